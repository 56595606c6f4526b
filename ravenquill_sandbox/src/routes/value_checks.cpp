// What a field accepts: the one check of a value against its field, shared by submissions and
// revisions.

#include <algorithm>

#include "ravenquill_sandbox/sandbox_state.hpp"
#include "ravenquill_text/codec.hpp"
#include "routes/value_checks.hpp"

namespace ravenquill::sandbox {

using nlohmann::ordered_json;

std::optional<std::string> refuse_value(const ordered_json& field, const std::string& value) {
  const std::string type = field.value("type", "");
  const auto named = [&] {
    return "the field '" + field.value("name", "") + "' (ID " + id_text(field["id"]) + ")";
  };
  // Text is UTF-8 wherever the service hands it out again: in JSON, on a page, in a PDF.
  if (!codec::is_valid_utf8(value))
    return "The value of " + named() + " is not UTF-8 text.";
  if (type == "readonly")
    return "'" + value + "' cannot be stored: " + named() + " is read-only.";
  if (type != "option" || value.empty())
    return std::nullopt;
  const auto options = field.find("options");
  if (options == field.end() || !options->is_array() ||
      std::find(options->begin(), options->end(), value) != options->end())
    return std::nullopt;
  return "'" + value + "' is not an option of " + named() + ".";
}

} // namespace ravenquill::sandbox
