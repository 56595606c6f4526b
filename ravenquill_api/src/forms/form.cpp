#include "ravenquill_api/form.hpp"

#include <mutex>
#include <unordered_map>

#include "auth/authorized.hpp"
#include "http/url_segment.hpp"
#include "ravenquill_api/errors.hpp"
#include "ravenquill_api/field_index.hpp"
#include "ravenquill_api/field_kinds.hpp"
#include "ravenquill_api/request.hpp"
#include "ravenquill_api/settings.hpp"
#include "ravenquill_text/unicode.hpp"
#include "json/json_members.hpp"

namespace ravenquill {

// A loaded form's fields and their lookups. Its list and lookups never change once built (the
// fields' own values may: pre-filling stores them), so one instance is shared by the cache and
// every Form of that form ID, in every thread.
struct Form::Structure {
  FieldIndex index;

  explicit Structure(FieldList fields) : index(std::move(fields)) { index.build_lookups(); }
};

namespace {

using Structure = Form::Structure;

constexpr std::string_view kDescription = "Field description";

struct StructureCache {
  std::mutex mutex;
  std::unordered_map<std::string, std::shared_ptr<const Structure>> forms;
};

StructureCache& structure_cache() {
  static StructureCache cache;
  return cache;
}

using detail::member;

// Field descriptions read their text members strictly: a number is not a name or a type.
std::string strict_text(const nlohmann::ordered_json& value, const char* name) {
  if (!value.is_string())
    throw TypeError(std::string("Field member '") + name + "' is not text");
  return value.get<std::string>();
}

FieldPtr field_from(const nlohmann::ordered_json& description) {
  if (!description.is_object())
    throw TypeError("Form fields reply is not an array of objects");
  // Headings and other fields that take no input may carry a null index: it is absent.
  const auto& index = member(description, "index", kDescription);
  if (!index.is_null() && !index.is_number_integer())
    throw TypeError("Field member 'index' is not a whole number");
  FieldPtr field = make_field(field_id_from_json(member(description, "id", kDescription)),
                              strict_text(member(description, "type", kDescription), "type"),
                              strict_text(member(description, "name", kDescription), "name"));
  if (!index.is_null())
    field->index(index.get<std::int64_t>());
  if (auto* option = dynamic_cast<Option*>(field.get()))
    option->options(member(description, "options", kDescription));
  if (dynamic_cast<Readonly*>(field.get()) == nullptr) {
    const auto& parameter = member(description, "prefill_parameter", kDescription);
    if (!parameter.is_null())
      field->prefill_parameter(strict_text(parameter, "prefill_parameter"));
  }
  return field;
}

std::shared_ptr<const Structure> fetch_structure(APIAuthenticator& auth,
                                                 const std::string& form_id) {
  const Reply reply = authorized_request(
      auth, "GET", service_url(Form::FIELDS_URL, {detail::url_segment(form_id, "form ID")}));
  const nlohmann::ordered_json descriptions = reply.json();
  if (!descriptions.is_array())
    throw TypeError("Form fields reply is not an array of objects");
  FieldList fields;
  fields.reserve(descriptions.size());
  for (const auto& description : descriptions)
    fields.push_back(field_from(description));
  return std::make_shared<const Structure>(std::move(fields));
}

} // namespace

Form::Form(std::shared_ptr<APIAuthenticator> api_authenticator, std::string_view form_id)
    : api_authenticator_(std::move(api_authenticator)), form_id_(unicode::to_lower(form_id)) {
  (void)detail::given_authenticator(api_authenticator_);
}

Form::~Form() = default;
Form::Form(Form&&) noexcept = default;
Form& Form::operator=(Form&&) noexcept = default;

const Form::Structure& Form::structure() {
  if (structure_)
    return *structure_;
  auto& cache = structure_cache();
  {
    const std::lock_guard lock(cache.mutex);
    if (const auto found = cache.forms.find(form_id_); found != cache.forms.end()) {
      structure_ = found->second;
      return *structure_;
    }
  }
  // The request is made outside the lock. Two threads loading the same form may both fetch it;
  // the structure entered first is kept and both forms use it.
  auto loaded = fetch_structure(*api_authenticator_, form_id_);
  const std::lock_guard lock(cache.mutex);
  structure_ = cache.forms.try_emplace(form_id_, std::move(loaded)).first->second;
  return *structure_;
}

const FieldList& Form::fields() {
  return structure().index.fields();
}

FieldPtr Form::field_by_id(const FieldId& field_id) {
  const FieldPtr* field = structure().index.find(field_id);
  if (field == nullptr)
    throw std::out_of_range("No field with ID " + to_string(field_id) + " in form " + form_id_);
  return *field;
}

const FieldList& Form::fields_by_type(std::string_view field_type) {
  return structure().index.by_type(field_type);
}

const FieldList& Form::fields_by_name(std::string_view field_name) {
  return structure().index.by_name(field_name);
}

} // namespace ravenquill
