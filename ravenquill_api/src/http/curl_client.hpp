#pragma once
// The pooled HTTP client under the request gate: libcurl easy handles that threads check out
// and give back, each keeping its connections alive, and what one send brought back.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "ravenquill_api/request.hpp"

namespace ravenquill {

// One send's outcome: a reply, or why none came.
struct Request::Exchange {
  int status = 0; // 0: no reply came
  std::string body;
  std::string failure; // why no reply came
  bool failure_may_pass = false;
  std::optional<std::string> retry_after; // read only for the statuses worth a retry

  bool worth_retrying() const { return status == 0 ? failure_may_pass : is_passing_status(status); }

  // The reply of status 200; any other status raises APIRequestError, no reply TransportError.
  Reply into_reply(const std::string& url) &&;
};

class Request::Client {
public:
  explicit Client(Timeouts timeouts);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  void set_timeouts(Timeouts timeouts);
  // Performs one transfer, its reply's body held to `max_reply_bytes`. A failed transfer is
  // reported, not raised: whether it is raised depends on whether it will be tried again. A
  // request that cannot be set up raises TransportError.
  Exchange perform(std::string_view method, const std::string& url, const RequestOptions& options,
                   std::size_t max_reply_bytes);
  // Closes the pooled connections that no request is using.
  void close_idle();

private:
  class Pool; // the handles, and all that touches libcurl
  std::unique_ptr<Pool> pool_;
};

} // namespace ravenquill
