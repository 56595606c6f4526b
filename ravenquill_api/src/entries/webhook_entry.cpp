/*
 * Turns one webhook message, held as shared JSON, into a form entry. The constructor reads the
 * entry's own values at once and throws when the date or version cannot be used, so a constructed
 * entry has both. The fields wait in the message until the base class calls make_fields, which it
 * does on a field read while its own index is still empty.
 */
#include "ravenquill_api/webhook_entry.hpp"

#include <cmath>

#include "ravenquill_api/errors.hpp"
#include "json/json_members.hpp"

namespace ravenquill {
namespace {

using nlohmann::ordered_json;

constexpr std::string_view kMessage = "The webhook message";
constexpr std::string_view kField = "A webhook field";

// An absent member and an explicit JSON null both give nullopt; any other value has to pass
// text_of.
std::optional<std::string> optional_text(const ordered_json& object, std::string_view name) {
  const auto* value = detail::find_member(object, name);
  if (value == nullptr || value->is_null())
    return std::nullopt;
  return detail::text_of(*value, name);
}

// Takes a JSON integer, a whole float or text, so 2, 2.0 and "2" all give 2. A float that fails
// its check falls past the text test to the throw at the end.
std::int64_t version_of(const ordered_json& version) {
  if (version.is_number_integer())
    return parse_whole_number(version.dump()); // beyond 64 bits: refused, never wrapped
  if (version.is_number_float()) {
    // 2.0 is the whole number 2; 2.5, or a number past 64 bits, is no version.
    const double number = version.get<double>();
    // The range test has to come before the cast, because converting a double outside the
    // std::int64_t range is undefined behaviour. 0x1p63 is one more than the largest std::int64_t,
    // hence the strict comparison.
    if (std::trunc(number) == number && std::abs(number) < 0x1p63)
      return static_cast<std::int64_t>(number);
  }
  if (version.is_string())
    return parse_whole_number(version.get_ref<const std::string&>());
  throw std::invalid_argument("api_version is not a whole number: " + version.dump());
}

} // namespace

WebhookEntry::WebhookEntry(ordered_json message)
    : WebhookEntry(std::make_shared<const ordered_json>(std::move(message))) {}

WebhookEntry::WebhookEntry(SharedJson message) : message_(std::move(message)) {
  // The member is tested, not the parameter, which has just been moved from.
  if (!message_)
    throw std::invalid_argument("A webhook entry needs a message.");
  const ordered_json& msg = *message_;
  // Required: a null one is as missing as an absent one.
  const auto text = [&msg](std::string_view name) {
    return detail::text_of(detail::required_member(msg, name, kMessage), name);
  };
  form_id_ = text("form_id");
  ref_num_ = text("rq_ref_num");
  form_name_ = text("form_name");
  const auto& api_date = detail::member(msg, "api_date", kMessage);
  if (!api_date.is_string())
    throw std::invalid_argument("api_date is not text: " + api_date.dump());
  // The service writes UTC without saying so: "Z" makes it say so, and makes a date that
  // already carries a zone invalid.
  date_ = DateTime::parse(api_date.get_ref<const std::string&>() + "Z");
  version_ = version_of(detail::member(msg, "api_version", kMessage));
  set_optional_entry_attributes(msg);
}

// A missing action, or one that is not text, means no validation hook rather than an error.
bool WebhookEntry::is_validation_hook() const {
  const auto* action = detail::find_member(*message_, "action");
  return action != nullptr && action->is_string() && *action == "validate";
}

// Adds the fields in message order. A throw part-way leaves `fields` incomplete, which is why the
// base class passes a temporary index and keeps it only after a normal return.
void WebhookEntry::make_fields(FieldIndex& fields, const std::weak_ptr<FormEntry>& entry) {
  const auto& list = detail::member(*message_, "fields", kMessage);
  if (!list.is_array())
    throw TypeError("The webhook message's fields are not a JSON array");
  for (const auto& object : list) {
    const auto& datatype = detail::required_member(object, "field_datatype", kField);
    const auto& raw = detail::member(object, "field_value", kField);
    if (!datatype.is_string())
      throw TypeError("field_datatype is not text: " + datatype.dump());
    std::string type = datatype.get<std::string>();
    // Both flags are read from the original type: it is rewritten for attachments just below and
    // moved into the field before the flags are last used.
    const bool is_signature = type == "signature";
    const bool is_attachment = type == "attachment";
    if (is_attachment)
      type = "upload"; // found under "upload", as uploads are everywhere else
    Value value = to_value(type, raw);
    FieldId id = field_id_from_json(detail::member(object, "field_id", kField));
    std::string name =
        detail::text_of(detail::required_member(object, "field_name", kField), "field_name");
    FieldPtr field =
        make_entry_field(std::move(id), std::move(type), std::move(name), std::move(value), entry);
    if (is_attachment || is_signature) {
      // Both types are registered with classes built on Upload (Signature derives from it), so the
      // cast holds; a registry that mapped them elsewhere would make it throw std::bad_cast.
      auto& upload = dynamic_cast<Upload&>(*field);
      if (is_attachment)
        upload.filename(optional_text(object, "attachment_filename"));
      // The URL setters throw if a URL is already held, so they are called once per field; a
      // nullopt leaves the URL unset.
      upload.url(optional_text(object, "attachment_url"));
      upload.presigned_url(optional_text(object, "attachment_presigned_url"));
    }
    fields.add(std::move(field));
  }
}

} // namespace ravenquill
