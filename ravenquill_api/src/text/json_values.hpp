#pragma once
// The library's values read from JSON through a view, so that they read the same from either
// JSON tree (the public functions that take nlohmann's tree call these).

#include <optional>
#include <string>
#include <string_view>

#include "http/json_view.hpp"
#include "ravenquill_api/field.hpp"
#include "ravenquill_api/value.hpp"

namespace ravenquill::detail {

// As value_from_json.
Value value_of(const JsonView& json);
// A number as the decimal of its text: whole numbers exactly (whatever their size), fractions by
// their shortest round-trip text (the JSON writer's), so that 0.1 is 0.1 and not its binary
// neighbour.
Decimal decimal_of_number(const JsonView& number);
// As FormEntry::to_value.
Value typed_value(std::string_view field_type, const JsonView& value);
// As field_id_from_json.
FieldId field_id_of(const JsonView& id);

// What the JSON value of an upload or a signature holds: its attachment data and its `text`,
// each member as text (any other JSON value as its JSON text) and absent where it is missing
// or null; all absent for a value that is no object. Read in one pass over the members.
struct AttachmentValue {
  Upload::Attachment attachment;
  std::optional<std::string> text;
};
AttachmentValue attachment_of(const JsonView& value);

} // namespace ravenquill::detail
