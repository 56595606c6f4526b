/*
 * Builds the error raised for a failed reply, moving the optional text and JSON in beside the
 * status.
 */
#include "ravenquill_api/errors.hpp"

namespace ravenquill {

APIRequestError::APIRequestError(const std::string& message, int status,
                                 std::optional<std::string> text,
                                 std::optional<nlohmann::ordered_json> json)
    : APIError(message), status_(status), text_(std::move(text)), json_(std::move(json)) {}

} // namespace ravenquill
