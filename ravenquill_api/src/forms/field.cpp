#include "ravenquill_api/field.hpp"

#include <algorithm>
#include <unordered_map>

#include "auth/authorized.hpp"
#include "forms/field_layout.hpp"
#include "forms/field_values.hpp"
#include "http/url_segment.hpp"
#include "ravenquill_api/entry.hpp"
#include "ravenquill_api/errors.hpp"
#include "ravenquill_api/request.hpp"
#include "ravenquill_api/settings.hpp"
#include "ravenquill_text/codec.hpp"
#include "ravenquill_text/unicode.hpp"
#include "text/boolean_text.hpp"
#include "json/json_members.hpp"

namespace ravenquill {
namespace {

bool present(const std::optional<std::string>& text) {
  return text && !text->empty();
}

const FieldList& empty_list() {
  static const FieldList empty;
  return empty;
}

// A revision reply: accepted when its `code` is "ok"; any other code, or none, is a refusal,
// told with the reply's `message` (text as it is, anything else as its JSON text).
RevisionOutcome outcome_of(const nlohmann::ordered_json& reply) {
  const auto text = [&reply](std::string_view name) -> std::string {
    const auto* member = detail::find_member(reply, name);
    if (member == nullptr || member->is_null())
      return {};
    return member->is_string() ? member->get<std::string>() : member->dump();
  };
  RevisionOutcome outcome{false, text("code"), text("message")};
  outcome.accepted = outcome.code == "ok";
  if (!outcome.accepted && outcome.message.empty())
    outcome.message = outcome.code.empty() ? "The service's reply gave no code."
                                           : "The service answered " + outcome.code + ".";
  return outcome;
}

} // namespace

std::string to_string(const FieldId& id) {
  if (const auto* text = std::get_if<std::string>(&id))
    return *text;
  return std::to_string(std::get<std::int64_t>(id));
}

Field::Field(FieldId id, std::string type, std::string name, Value value)
    : own_description_(std::make_unique<const FieldDescription>(
          FieldDescription{std::move(id), std::move(type), std::move(name)})),
      description_(own_description_.get()), value_(std::move(value)) {}

Field::Field(const detail::FieldSlot& slot, Value value)
    : description_(&slot.description), value_(std::move(value)) {}

Value Field::value() const {
  return value_;
}

const std::optional<std::string>& Field::prefill_parameter() const noexcept {
  static const std::optional<std::string> none;
  return placement_ ? placement_->prefill_parameter : none;
}

void Field::prefill_parameter(std::optional<std::string> parameter) {
  if (parameter || placement_)
    placement().prefill_parameter = std::move(parameter);
}

std::optional<std::int64_t> Field::index() const noexcept {
  return placement_ ? placement_->index : std::nullopt;
}

void Field::index(std::optional<std::int64_t> index) {
  if (index || placement_)
    placement().index = index;
}

Field::Placement& Field::placement() {
  if (!placement_)
    placement_ = std::make_unique<Placement>();
  return *placement_;
}

std::shared_ptr<FormEntry> Field::owning_entry() const {
  auto entry = entry_.lock();
  if (!entry)
    throw APIError("The field belongs to no entry.");
  return entry;
}

RevisionOutcome Field::revise(const std::string& new_value, const std::string& current_value,
                              const std::optional<std::string>& file_hash) {
  const auto entry = owning_entry();
  const auto url =
      service_url(REVISION_URL,
                  {detail::url_segment(entry->reference_number().value_or(""), "reference number"),
                   detail::url_segment(to_string(id()), "field ID")});
  RequestOptions options;
  // SHA-1 as a checksum of the value the service should hold now, not as a safeguard.
  options.fields = {{"new_value", new_value},
                    {"hash", codec::hex_digest(codec::Digest::sha1, current_value)}};
  if (file_hash)
    options.fields.emplace_back("file_hash", *file_hash);
  return outcome_of(
      detail::held_request(entry->authenticator(), "POST", url, std::move(options)).json());
}

RevisionOutcome Field::value(const Value& new_value) {
  // An absent raw value is hashed as the empty text an empty field holds on the service.
  auto outcome = revise(text_form(new_value), text_form(value_));
  if (outcome.accepted)
    set_value(new_value);
  return outcome;
}

RevisionOutcome Readonly::value(const Value&) {
  return {false, {}, "Content that takes no input is not revised; nothing was sent."};
}

RevisionOutcome Option::value(const Value& new_value) {
  if (options_ && options_->is_array() && !options_->empty()) {
    const bool offered = std::any_of(options_->begin(), options_->end(), [&](const auto& option) {
      return value_from_json(option) == new_value;
    });
    if (!offered) {
      std::string listed;
      for (const auto& option : *options_)
        listed += (listed.empty() ? "'" : ", '") + text_form(value_from_json(option)) + "'";
      throw std::invalid_argument("Invalid option: \"" + text_form(new_value) +
                                  "\", valid options are: [" + listed + "].");
    }
  }
  return Field::value(new_value);
}

RevisionOutcome Date::value(const Value& new_value) {
  auto outcome = Field::value(new_value);
  cached_date_.reset(); // accepted or not, the next read parses the raw value again
  return outcome;
}

void Field::set_value(Value new_value) {
  value_ = std::move(new_value);
  raw_value_changed();
}

std::string Field::api_value() const {
  return text_form(value_);
}

std::string Boolean::api_value() const {
  if (const auto* flag = std::get_if<bool>(&raw_value()))
    return std::string(detail::api_text_of(*flag));
  bool checked = false;
  if (const auto* text = std::get_if<std::string>(&raw_value())) {
    checked = detail::is_true_text(unicode::to_lower(*text));
  }
  return std::string(detail::api_text_of(checked));
}

Value Date::value() const {
  const Value& raw = raw_value();
  const auto* text = std::get_if<std::string>(&raw);
  if (text == nullptr || text->empty())
    return raw; // absent, empty text, or already a date
  if (!cached_date_)
    cached_date_ = parse_iso_date(*text);
  return *cached_date_;
}

Upload::Upload(FieldId id, std::string type, std::string name, Value value)
    : Field(std::move(id), std::move(type), std::move(name), std::move(value)) {
  read_attachment();
}

Upload::Upload(const detail::FieldSlot& slot, Value value) : Field(slot, std::move(value)) {
  read_attachment();
}

Upload::Upload(const detail::FieldSlot& slot, Value value, Attachment attachment)
    : Field(slot, std::move(value)), filename_(std::move(attachment.filename)),
      upload_id_(std::move(attachment.upload_id)),
      presigned_url_(std::move(attachment.presigned_url)) {}

void Upload::read_attachment() {
  if (const auto* json = std::get_if<nlohmann::ordered_json>(&raw_value())) {
    auto attachment = detail::attachment_of(*json).attachment;
    filename_ = std::move(attachment.filename);
    upload_id_ = std::move(attachment.upload_id);
    presigned_url_ = std::move(attachment.presigned_url);
  }
}

RevisionOutcome Upload::value(const Value&) {
  return {false, {}, "An attachment is changed with replace(); nothing was sent."};
}

const std::optional<std::string>& Upload::upload_id() const {
  if (!present(upload_id_) && present(url_))
    upload_id_ = url_->substr(url_->rfind('/') + 1);
  return upload_id_;
}

const std::optional<std::string>& Upload::url() const {
  if (!present(url_) && present(upload_id_))
    url_ = service_url(ACCESS_URL, {*upload_id_});
  return url_;
}

void Upload::url(std::optional<std::string> url) {
  if (url_)
    throw APIError("URL was already set.");
  url_ = std::move(url);
}

void Upload::presigned_url(std::optional<std::string> url) {
  if (presigned_url_)
    throw APIError("URL was already set.");
  presigned_url_ = std::move(url);
}

std::optional<std::string> Upload::api_url() const {
  const auto& id = upload_id();
  if (!present(id))
    return std::nullopt;
  return service_url(DOWN_URL, {*id});
}

Signature::Signature(FieldId id, std::string type, std::string name, Value value)
    : Upload(std::move(id), std::move(type), std::move(name), std::move(value)) {
  keep_text_only();
}

Signature::Signature(const detail::FieldSlot& slot, Value value) : Upload(slot, std::move(value)) {
  keep_text_only();
}

Signature::Signature(const detail::FieldSlot& slot, std::optional<std::string> text,
                     Attachment attachment)
    : Upload(slot, text ? Value(std::move(*text)) : Value(), std::move(attachment)) {}

void Signature::keep_text_only() {
  std::optional<std::string> text;
  if (const auto* json = std::get_if<nlohmann::ordered_json>(&raw_value()))
    text = detail::attachment_of(*json).text;
  set_value(text ? Value(std::move(*text)) : Value());
}

const FieldKinds& field_kinds() {
  using detail::field_kind_of;
  static const FieldKinds kinds{
      {"readonly", field_kind_of<Readonly>()}, {"boolean", field_kind_of<Boolean>()},
      {"option", field_kind_of<Option>()},     {"date", field_kind_of<Date>()},
      {"upload", field_kind_of<Upload>()},     {"signature", field_kind_of<Signature>()},
  };
  return kinds;
}

const FieldKind& field_kind(std::string_view type, const FieldKinds& kinds) {
  static constexpr FieldKind plain = detail::field_kind_of<Field>();
  const auto kind = kinds.find(type);
  return kind == kinds.end() ? plain : kind->second;
}

FieldPtr make_field(FieldId id, std::string type, std::string name, Value value,
                    const FieldKinds& kinds) {
  const FieldFactory make = field_kind(type, kinds).make;
  return make(std::move(id), std::move(type), std::move(name), std::move(value));
}

FieldId field_id_from_json(const nlohmann::ordered_json& id) {
  return detail::field_id_of(id);
}

struct FieldIndex::Lookups {
  std::map<FieldId, FieldPtr> by_id; // a later field replaces an earlier one of the same ID
  std::unordered_map<std::string, FieldList> by_type;
  std::unordered_map<std::string, FieldList> by_name; // name lower-cased, not trimmed
};

FieldIndex::FieldIndex() = default;
FieldIndex::~FieldIndex() = default;
FieldIndex::FieldIndex(FieldIndex&&) noexcept = default;
FieldIndex& FieldIndex::operator=(FieldIndex&&) noexcept = default;

FieldIndex::FieldIndex(FieldList fields) : fields_(std::move(fields)) {}

void FieldIndex::reserve(std::size_t count) {
  fields_.reserve(count);
}

void FieldIndex::add(FieldPtr field) {
  fields_.push_back(std::move(field));
  lookups_.reset();
}

void FieldIndex::build_lookups() const {
  if (lookups_)
    return;
  auto lookups = std::make_unique<Lookups>();
  for (const auto& field : fields_) {
    lookups->by_id.insert_or_assign(field->id(), field);
    lookups->by_type[field->type()].push_back(field);
    lookups->by_name[unicode::to_lower(field->name())].push_back(field);
  }
  lookups_ = std::move(lookups);
}

const FieldPtr* FieldIndex::find(const FieldId& field_id) const {
  build_lookups();
  const auto found = lookups_->by_id.find(field_id);
  return found == lookups_->by_id.end() ? nullptr : &found->second;
}

const FieldList& FieldIndex::by_type(std::string_view field_type) const {
  build_lookups();
  const auto found = lookups_->by_type.find(unicode::to_lower(field_type));
  return found == lookups_->by_type.end() ? empty_list() : found->second;
}

const FieldList& FieldIndex::by_name(std::string_view field_name) const {
  build_lookups();
  const auto found = lookups_->by_name.find(unicode::to_lower(unicode::trim(field_name)));
  return found == lookups_->by_name.end() ? empty_list() : found->second;
}

} // namespace ravenquill
