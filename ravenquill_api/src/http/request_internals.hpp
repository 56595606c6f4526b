#pragma once
// The request gate's insides that the library's tests and benchmarks reach: how it reads time
// and waits (replaced so that its spacing and a retry's back-off can be checked exactly, or
// switched off), the back-off's random draw, and a send that skips the gate.

#include <chrono>
#include <functional>
#include <random>
#include <string>
#include <string_view>
#include <thread>

#include "ravenquill_api/request.hpp"

namespace ravenquill::detail {

struct RequestPacing {
  using Clock = std::chrono::steady_clock;
  std::function<Clock::time_point()> now = [] { return Clock::now(); };
  std::function<void(Clock::duration)> sleep = [](Clock::duration d) {
    std::this_thread::sleep_for(d);
  };
  // Told each request's start time, under the gate's lock (for tests and tracing).
  std::function<void(Clock::time_point)> on_start;
  // Waits out the back-off before a retry; called outside the gate's lock.
  std::function<void(Clock::duration)> back_off = [](Clock::duration d) {
    std::this_thread::sleep_for(d);
  };
  // A fraction in [0, 1] that sets where a back-off falls below its ceiling; called outside the
  // gate's lock, from any thread.
  std::function<double()> jitter = [] {
    thread_local std::mt19937_64 engine{std::random_device{}()};
    return std::uniform_real_distribution<double>(0.0, 1.0)(engine);
  };
};

struct RequestInternals {
  static void set_pacing(Request& gate, RequestPacing pacing);
  // Sends at once, without waiting for the gate, and maps the reply as the gate does.
  static Reply send_ungated(Request& gate, std::string_view method, const std::string& url,
                            const RequestOptions& options = {});
};

} // namespace ravenquill::detail
