#pragma once
/// @file
/// The request gate: the one way this library talks to the service. It spaces request starts at
/// least DELAY_BTW_REQS apart across the whole process, sends over a pooled HTTP client and turns
/// every reply but status 200 into an APIRequestError. On request it sends again the requests that
/// met a passing failure (RetryPolicy).

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

namespace ravenquill {

/// A file sent as one part of a multipart/form-data body.
struct FilePart {
  std::string filename;     ///< the part's file name
  std::string content;      ///< the file's bytes
  std::string content_type; ///< its media type, e.g. "application/pdf"
};

/// A form field's value: sent in its text form (dates as YYYY-MM-DD), or as a file part.
using FieldValue = std::variant<std::string, std::int64_t, std::chrono::year_month_day, FilePart>;
/// Ordered name/value pairs: the query of a GET, the parts of a POST.
using FormFields = std::vector<std::pair<std::string, FieldValue>>;
/// Request headers (name, value), sent in this order.
using Headers = std::vector<std::pair<std::string, std::string>>;

/// What a request carries besides its method and URL.
struct RequestOptions {
  Headers headers;                            ///< added to the request's own
  FormFields fields;                          ///< the query of a GET, the multipart body of a POST
  std::optional<nlohmann::ordered_json> json; ///< sent as an application/json body
  /// A POST that changes nothing on the service (a fetch whose references travel in its body), so
  /// that sending it twice does no harm: a retry policy may send it again. A GET always may.
  bool repeatable = false;
  /// The most bytes the reply's body may hold, for a request that expects more (or less) than the
  /// gate allows a reply, such as a document's download (Request::MAX_DOWNLOAD_BYTES); 0: the
  /// gate's limit.
  std::size_t max_reply_bytes = 0;
};

/// When a request that met a passing failure is sent again: no reply at all (TransportError, but
/// for a reply refused for its size, which would be as large again), or status 429, 502, 503 or
/// 504. Only requests that are safe to repeat are (GET, and a POST marked repeatable): a
/// submission, an upload or an amendment is never sent twice.
struct RetryPolicy {
  /// Sends after the first; 0 (the default) sends each request once.
  int max_retries = 0;
  /// The back-off before the first retry; it doubles for each one after, up to max_delay, and
  /// the wait is drawn at random below it so that many clients do not come back at once.
  std::chrono::milliseconds first_delay{500};
  /// The longest wait, also for a reply's Retry-After (a service's word is not a promise to
  /// wait for hours).
  std::chrono::milliseconds max_delay{30'000};
};

/// Whether a status says the service is busy or between restarts rather than refusing the
/// request (429, 502, 503, 504): what the gate sends again under a RetryPolicy.
bool is_passing_status(int status) noexcept;

/// A reply with status 200.
class Reply {
public:
  /// A reply with this status and body.
  Reply(int status, std::string body);

  /// The HTTP status.
  int status() const noexcept { return status_; }
  /// The body as received.
  const std::string& body() const noexcept { return body_; }
  /// The body read as JSON; the JSON reader's parse error passes through unchanged.
  nlohmann::ordered_json json() const;

private:
  int status_;
  std::string body_;
};

/// The text form of a field value (a file part has none and gives its file name).
std::string text_form(const FieldValue& value);

/// How long a request may take to connect, to stall mid-transfer, and in all.
struct RequestTimeouts {
  /// To open a connection.
  std::chrono::milliseconds connect{10'000};
  /// A transfer slower than one byte per second for this long is abandoned.
  std::chrono::seconds stall{60};
  /// A request not finished this long after it started is abandoned: a reply that trickles in
  /// just fast enough never to stall still ends. It counts as a passing failure, as a stall does.
  std::chrono::seconds whole{120};
};

namespace detail {
struct RequestInternals; ///< the library's tests and benchmarks: the gate's clock, ungated sends
}

/// The request gate: every request of the library goes through one (request()), which spaces
/// their starts DELAY_BTW_REQS apart across all threads, sends them over pooled connections and
/// turns replies other than 200 into errors. Thread-safe.
class Request {
public:
  static constexpr double DELAY_BTW_REQS = 0.1; ///< seconds between request starts

  /// The most bytes a reply's body may hold unless the gate or the request says otherwise: far
  /// beyond any page of entries, and a bound on what one reply can make the library hold.
  static constexpr std::size_t MAX_REPLY_BYTES = std::size_t{64} << 20;
  /// The most bytes of a document or an attachment downloaded in one piece (an entry's PDF, an
  /// uploaded file): those requests ask for this limit instead of the gate's.
  static constexpr std::size_t MAX_DOWNLOAD_BYTES = std::size_t{1} << 30;

  using Timeouts = RequestTimeouts; ///< the gate's time limits

  /// A gate with the default time limits.
  Request();
  /// A gate with these time limits.
  explicit Request(Timeouts timeouts);
  ~Request();
  Request(const Request&) = delete;
  Request& operator=(const Request&) = delete;

  /// Waits for the gate, then sends. `method` is "GET" or "POST" (others are sent as given).
  /// Status 200 is returned; anything else raises APIRequestError, no reply at all
  /// TransportError. A reply whose body would pass its limit (max_reply_bytes(), or the
  /// request's own) is refused as it arrives, with TransportError, and never sent again: at its
  /// headers when its announced length is over the limit, else as soon as the bytes received
  /// pass it, so that no more than the limit is ever held.
  Reply operator()(std::string_view method, const std::string& url,
                   const RequestOptions& options = {});

  /// The time limits of the requests sent from now on.
  void set_timeouts(Timeouts timeouts);

  /// The most bytes a reply's body may hold, for the requests sent from now on that give no
  /// limit of their own (RequestOptions::max_reply_bytes); std::invalid_argument for 0.
  void set_max_reply_bytes(std::size_t bytes);
  /// The limit in force for replies; MAX_REPLY_BYTES unless set.
  std::size_t max_reply_bytes() const;

  /// Turns sending again on (max_retries > 0) or off; std::invalid_argument for a negative count
  /// or delay. Each retry waits its back-off outside the gate, then queues at the gate like any
  /// request. After the last one the last failure is raised, as for a single attempt.
  void set_retries(RetryPolicy policy);
  /// The retry policy in force.
  RetryPolicy retries() const;

  /// Closes the pooled connections that no request is using; later requests open new ones.
  void close_idle_connections();

private:
  friend struct detail::RequestInternals;
  class Client;
  class Gate;
  struct Exchange; ///< one send's outcome, as the client reports it

  /// Sends without waiting and maps the reply.
  Reply do_request(std::string_view method, const std::string& url, const RequestOptions& options);
  /// The waits before a retry of the exchange that has just failed (`retry` counts from 1).
  void back_off(const RetryPolicy& policy, int retry, const Exchange& failed);

  std::unique_ptr<Gate> gate_;
  std::unique_ptr<Client> client_;
};

/// The process-wide gate that every request of the library goes through.
Request& request();

} // namespace ravenquill
