/*
 * Loads a form's field descriptions from the service and finds fields by ID, type or name. Every
 * lookup goes through structure(), which uses the structure the Form already holds, then a
 * process-wide cache keyed by form ID, and last a request whose reply is turned into fields and
 * cached. Forms with the same ID share the same field objects, so a value pre-filled through one
 * is seen through the others. A load that throws caches nothing, and the next lookup tries again.
 */
#include "ravenquill_api/form.hpp"

#include <mutex>
#include <unordered_map>

#include "ravenquill_api/detail/unicode.hpp"
#include "ravenquill_api/errors.hpp"
#include "ravenquill_api/request.hpp"
#include "ravenquill_api/settings.hpp"

namespace ravenquill {

// A loaded form's fields and the three indexes derived from them. Its list and indexes never
// change once built (the fields' own values may: pre-filling stores them), so one instance is
// shared by the cache and every Form of that form ID.
struct Form::Structure {
  FieldList fields;
  std::map<FieldId, FieldPtr> by_id;
  std::unordered_map<std::string, FieldList> by_type;
  std::unordered_map<std::string, FieldList> by_name; // name lower-cased, not trimmed

  explicit Structure(FieldList list) : fields(std::move(list)) {
    for (const auto& field : fields) {
      // When two fields have the same ID the later one wins here, while the list and the other two
      // indexes keep both.
      by_id.insert_or_assign(field->id(), field);
      // Appending while walking the list keeps the form's field order within one type or name.
      by_type[field->type()].push_back(field);
      by_name[unicode::to_lower(field->name())].push_back(field);
    }
  }
};

namespace {

using Structure = Form::Structure;

// The mutex guards `forms`. No entry is removed or replaced, so a form edited on the service keeps
// its first loaded structure for the life of the process.
struct StructureCache {
  std::mutex mutex;
  std::unordered_map<std::string, std::shared_ptr<const Structure>> forms;
};

// A function-local static is built on first use, and the language makes that initialisation happen
// once even when threads race to it.
StructureCache& structure_cache() {
  static StructureCache cache;
  return cache;
}

// Absence throws, but a null member is returned as it is, so the caller decides what null means.
const nlohmann::ordered_json& member(const nlohmann::ordered_json& description, const char* name) {
  const auto found = description.find(name);
  if (found == description.end())
    throw std::out_of_range(std::string("Field description has no member '") + name + "'");
  return *found;
}

std::string text_of(const nlohmann::ordered_json& value, const char* name) {
  if (!value.is_string())
    throw TypeError(std::string("Field member '") + name + "' is not text");
  return value.get<std::string>();
}

// The ID keeps its JSON kind: the text "5" and the number 5 become different FieldId values and do
// not find each other in by_id.
FieldId id_of(const nlohmann::ordered_json& value) {
  if (value.is_string())
    return value.get<std::string>();
  if (value.is_number_integer())
    return value.get<std::int64_t>();
  throw TypeError("Field member 'id' is neither text nor a whole number");
}

FieldPtr field_from(const nlohmann::ordered_json& description) {
  if (!description.is_object())
    throw TypeError("Form fields reply is not an array of objects");
  // Headings and other fields that take no input may carry a null index: it is absent.
  const auto& index = member(description, "index");
  if (!index.is_null() && !index.is_number_integer())
    throw TypeError("Field member 'index' is not a whole number");
  FieldPtr field =
      make_field(id_of(member(description, "id")), text_of(member(description, "type"), "type"),
                 text_of(member(description, "name"), "name"));
  if (!index.is_null())
    field->index(index.get<std::int64_t>());
  // The class chosen by make_field, not the type text, decides which further members are required.
  // An Option must have `options`; its content is not checked here.
  if (auto* option = dynamic_cast<Option*>(field.get()))
    option->options(member(description, "options"));
  // Any field but a Readonly must carry this member, though null is accepted and leaves the
  // parameter unset. For a Readonly it is not even looked up.
  if (dynamic_cast<Readonly*>(field.get()) == nullptr) {
    const auto& parameter = member(description, "prefill_parameter");
    if (!parameter.is_null())
      field->prefill_parameter(text_of(parameter, "prefill_parameter"));
  }
  return field;
}

// One description that cannot be converted makes the whole load throw, so a structure with missing
// fields is not returned.
std::shared_ptr<const Structure> fetch_structure(APIAuthenticator& auth,
                                                 const std::string& form_id) {
  RequestOptions options;
  options.headers = {{std::string(APIAuthenticator::AUTH_HEADER), auth.get_authorization_header()}};
  const Reply reply = request()("GET", service_url(Form::FIELDS_URL, {form_id}), options);
  const nlohmann::ordered_json descriptions = reply.json();
  if (!descriptions.is_array())
    throw TypeError("Form fields reply is not an array of objects");
  FieldList fields;
  fields.reserve(descriptions.size());
  for (const auto& description : descriptions)
    fields.push_back(field_from(description));
  return std::make_shared<const Structure>(std::move(fields));
}

// Lookups return references, so a miss needs a list that outlives the call.
const FieldList& empty_list() {
  static const FieldList empty;
  return empty;
}

} // namespace

// Lower-casing the ID once here makes "AbC" and "abc" share one cache entry and send the same
// request.
Form::Form(std::shared_ptr<APIAuthenticator> api_authenticator, std::string_view form_id)
    : api_authenticator_(std::move(api_authenticator)), form_id_(unicode::to_lower(form_id)) {
  if (!api_authenticator_)
    throw std::invalid_argument("A form needs an APIAuthenticator; none was given.");
}

Form::~Form() = default;
Form::Form(Form&&) noexcept = default;
Form& Form::operator=(Form&&) noexcept = default;

// The mutex covers the cache but not structure_, so the first lookup on one Form must not run in
// two threads at once. The returned reference lasts as long as this Form, or another holder, keeps
// the structure.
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
  // try_emplace does not overwrite an existing entry, and its iterator leads to the kept one,
  // whichever thread entered it.
  structure_ = cache.forms.try_emplace(form_id_, std::move(loaded)).first->second;
  return *structure_;
}

const FieldList& Form::fields() {
  return structure().fields;
}

// An unknown ID throws, whereas an unknown type or name gives an empty list.
FieldPtr Form::field_by_id(const FieldId& field_id) {
  const auto& by_id = structure().by_id;
  const auto found = by_id.find(field_id);
  if (found == by_id.end())
    throw std::out_of_range("No field with ID " + to_string(field_id) + " in form " + form_id_);
  return found->second;
}

const FieldList& Form::fields_by_type(std::string_view field_type) {
  const auto& by_type = structure().by_type;
  const auto found = by_type.find(unicode::to_lower(field_type));
  return found == by_type.end() ? empty_list() : found->second;
}

const FieldList& Form::fields_by_name(std::string_view field_name) {
  const auto& by_name = structure().by_name;
  // The asked name is trimmed and lower-cased to fit the index keys: " Email " becomes "email" and
  // finds a field named "EMAIL".
  const auto found = by_name.find(unicode::to_lower(unicode::trim(field_name)));
  return found == by_name.end() ? empty_list() : found->second;
}

} // namespace ravenquill
