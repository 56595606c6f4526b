#pragma once
// The request gate's insides that the library's tests and benchmarks reach: how it reads time
// and waits (replaced so that its spacing can be checked exactly, or switched off), and a send
// that skips it.

#include <chrono>
#include <functional>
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
};

struct RequestInternals {
  static void set_pacing(Request& gate, RequestPacing pacing);
  // Sends at once, without waiting for the gate, and maps the reply as the gate does.
  static Reply send_ungated(Request& gate, std::string_view method, const std::string& url,
                            const RequestOptions& options = {});
};

} // namespace ravenquill::detail
