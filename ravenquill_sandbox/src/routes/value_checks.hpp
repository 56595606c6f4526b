#pragma once
// What a field accepts, checked alike for submissions and revisions.

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace ravenquill::sandbox {

// Why a value does not fit its field (text that is not UTF-8, an option the field does not
// offer, a read-only field), or nothing.
std::optional<std::string> refuse_value(const nlohmann::ordered_json& field,
                                        const std::string& value);

} // namespace ravenquill::sandbox
