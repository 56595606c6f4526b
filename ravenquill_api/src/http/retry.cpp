#include "http/retry.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <ctime>

namespace ravenquill {
namespace detail {
namespace {

// The most seconds of a Retry-After read as a number; any wait is capped far below it anyway,
// and the cap keeps the conversion to milliseconds from overflowing.
constexpr unsigned long long kMaxRetryAfterSeconds = 1'000'000'000;

} // namespace

std::optional<std::chrono::milliseconds> retry_after_wait(std::string_view value) {
  while (!value.empty() && std::isspace(static_cast<unsigned char>(value.front())))
    value.remove_prefix(1);
  while (!value.empty() && std::isspace(static_cast<unsigned char>(value.back())))
    value.remove_suffix(1);
  if (value.empty())
    return std::nullopt;
  if (std::all_of(value.begin(), value.end(),
                  [](char c) { return std::isdigit(static_cast<unsigned char>(c)); })) {
    unsigned long long seconds = 0;
    const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), seconds);
    if (error != std::errc() || seconds > kMaxRetryAfterSeconds)
      seconds = kMaxRetryAfterSeconds;
    return std::chrono::seconds(seconds);
  }
  const std::string text(value);
  const std::time_t at = curl_getdate(text.c_str(), nullptr);
  if (at == -1)
    return std::nullopt;
  const auto left = std::chrono::system_clock::from_time_t(at) - std::chrono::system_clock::now();
  return std::max(std::chrono::duration_cast<std::chrono::milliseconds>(left),
                  std::chrono::milliseconds::zero());
}

std::chrono::milliseconds retry_wait(const RetryPolicy& policy, int retry,
                                     const std::optional<std::string>& retry_after,
                                     const std::function<double()>& jitter) {
  using std::chrono::milliseconds;
  milliseconds wait{};
  if (const auto asked = retry_after ? retry_after_wait(*retry_after) : std::nullopt) {
    wait = std::min(*asked, policy.max_delay);
  } else {
    // Full jitter: anywhere from nothing to the doubled ceiling, so that clients refused at the
    // same moment spread out instead of returning together.
    milliseconds ceiling = std::min(policy.first_delay, policy.max_delay);
    for (int doubled = 1; doubled < retry && ceiling < policy.max_delay; ++doubled)
      ceiling = ceiling > policy.max_delay / 2 ? policy.max_delay : ceiling * 2;
    const double share = std::clamp(jitter(), 0.0, 1.0);
    wait =
        milliseconds(static_cast<milliseconds::rep>(static_cast<double>(ceiling.count()) * share));
  }
  // A day is as long as any policy means: longer waits would overflow the clock's unit.
  wait = std::min(wait, milliseconds(std::chrono::hours(24)));
  return wait;
}

} // namespace detail

bool is_passing_status(int status) noexcept {
  return status == 429 || status == 502 || status == 503 || status == 504;
}

} // namespace ravenquill
