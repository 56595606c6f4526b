#pragma once
// Reading a reply's JSON text fast. The result is the same ordered_json the JSON reader makes
// (member order, numbers' kinds, a repeated key's last value in its first place), and text it
// does not take ends in the JSON reader's own parse error.

#include <string_view>

#include <nlohmann/json.hpp>

namespace ravenquill::detail {

nlohmann::ordered_json parse_json(std::string_view text);

} // namespace ravenquill::detail
