#pragma once
// The library's values read from JSON through a view, so that they read the same from either
// JSON tree (the public functions that take nlohmann's tree call these).

#include <optional>
#include <string>
#include <string_view>

#include "json_view.hpp"
#include "ravenquill_api/field.hpp"
#include "ravenquill_api/value.hpp"

namespace ravenquill::detail {

// As value_from_json.
Value value_of(const JsonView& json);
// As FormEntry::to_value.
Value typed_value(std::string_view field_type, const JsonView& value);
// As field_id_from_json.
FieldId field_id_of(const JsonView& id);

// The member `name` of an object as text: text as it is, any other value as its JSON text;
// absent when the member is missing or null, or when `object` is no object.
std::optional<std::string> member_text(const JsonView& object, std::string_view name);
// The attachment data that an upload's JSON value holds (all absent for a value that is no
// object).
Upload::Attachment attachment_of(const JsonView& value);

} // namespace ravenquill::detail
