#pragma once
// When and how long the request gate waits before sending a request again.

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "ravenquill_api/request.hpp"

namespace ravenquill::detail {

// The wait a Retry-After value asks for: whole seconds, or an HTTP date (none for a date past).
// Nothing when it is neither.
std::optional<std::chrono::milliseconds> retry_after_wait(std::string_view value);

// The wait before retry number `retry` (from 1): what the failed reply's Retry-After asks, up to
// the policy's longest delay; else a full-jitter back-off below a ceiling that doubles from the
// first delay, `jitter` (a draw in [0, 1], made only then) saying where. Never more than a day.
std::chrono::milliseconds retry_wait(const RetryPolicy& policy, int retry,
                                     const std::optional<std::string>& retry_after,
                                     const std::function<double()>& jitter);

} // namespace ravenquill::detail
