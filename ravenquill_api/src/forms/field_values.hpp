#pragma once
// The typed values of fields, read from JSON through a view so that they read the same from
// either JSON tree.

#include <optional>
#include <string>
#include <string_view>

#include "ravenquill_api/field_kinds.hpp"
#include "ravenquill_api/value.hpp"
#include "json/json_view.hpp"

namespace ravenquill::detail {

// Whether a check box's stored text means checked: one of Boolean::TRUE_VALS, compared exactly
// (a pre-filled value is lower-cased first; a value read from the service is not).
bool is_true_text(std::string_view text) noexcept;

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
