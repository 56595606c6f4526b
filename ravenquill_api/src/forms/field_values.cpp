/*
 * Converts JSON field data into typed values, field IDs and attachment records. The value path
 * picks a parser by field type and by whether the JSON holds text; input that no branch accepts
 * ends in a TypeError quoting its JSON. The functions share no state and can be called in any
 * order.
 */
#include "forms/field_values.hpp"

#include <algorithm>

#include "ravenquill_api/errors.hpp"
#include "text/json_values.hpp"

namespace ravenquill::detail {
namespace {

// Being noreturn, it lets typed_value end on this call without a return statement.
[[noreturn]] void not_text(std::string_view field_type, const JsonView& value) {
  throw TypeError("A \"" + std::string(field_type) + "\" value must be text, not " + value.dump());
}

} // namespace

bool is_true_text(std::string_view text) noexcept {
  return std::find(Boolean::TRUE_VALS.begin(), Boolean::TRUE_VALS.end(), text) !=
         Boolean::TRUE_VALS.end();
}

Value typed_value(std::string_view field_type, const JsonView& value) {
  // Type names are compared exactly, so "Number" would take the untyped value_of path.
  const bool number = field_type == "number";
  const bool posint = field_type == "posint";
  const bool boolean = field_type == "boolean";
  if (!number && !posint && !boolean)
    return value_of(value);
  if (value.is_string()) {
    const std::string_view text = value.text();
    // Tested before the parsers, so blank text gives an empty Value, and a blank boolean is empty
    // rather than false.
    if (text.empty())
      return {};
    if (number)
      return Decimal::parse(text);
    if (posint)
      return parse_whole_number(text);
    return is_true_text(text);
  }
  // Any other non-text value, such as 1, gives false here and never reaches not_text.
  if (boolean) // a check box is only ever sent as text; a JSON boolean means itself
    return value.is_boolean() && value.boolean();
  if (number && value.is_number())
    return decimal_of_number(value);
  if (posint && value.is_whole_number())
    return parse_whole_number(value.dump()); // beyond 64 bits: refused, never wrapped
  not_text(field_type, value);
}

FieldId field_id_of(const JsonView& id) {
  // Digits sent as text stay text: "7" is not turned into the number 7.
  if (id.is_string())
    return std::string(id.text());
  if (const auto whole = id.whole_number())
    return *whole;
  throw TypeError("A field ID is neither text nor a whole number of 64 bits: " + id.dump());
}

AttachmentValue attachment_of(const JsonView& value) {
  AttachmentValue read;
  value.each_member([&read](std::string_view key, const JsonView& member) {
    // Points into `read`, or is null for an unlisted key, which is skipped. A later null resets
    // its slot, so "a" followed by null ends absent.
    std::optional<std::string>* slot = key == "filename"        ? &read.attachment.filename
                                       : key == "attachment_id" ? &read.attachment.upload_id
                                       : key == "presigned_url" ? &read.attachment.presigned_url
                                       : key == "text"          ? &read.text
                                                                : nullptr;
    if (slot == nullptr)
      return;
    // A repeated key: its last value, as everywhere else.
    if (member.is_null())
      slot->reset();
    else
      *slot = member.is_string() ? std::string(member.text()) : member.dump();
  });
  return read;
}

} // namespace ravenquill::detail
