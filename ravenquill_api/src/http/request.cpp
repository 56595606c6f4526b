/*
 * Spaces out, sends and retries HTTP requests. A call reads the retry policy and reply limit once,
 * then loops: it waits its turn at the gate, performs one transfer through the pooled client, and
 * either turns the exchange into a reply or an exception, or backs off and goes round again. The
 * gate's mutex guards the last start, the pacing hooks and the policy, and is released before the
 * transfer, so starts are spaced but transfers may overlap. The ungated send skips both spacing
 * and retries, yet shares the same client and reply limit.
 */
#include "ravenquill_api/request.hpp"

#include <algorithm>
#include <atomic>
#include <exception>
#include <mutex>
#include <stdexcept>

#include "http/curl_client.hpp"
#include "http/request_internals.hpp"
#include "http/retry.hpp"
#include "ravenquill_api/errors.hpp"
#include "ravenquill_api/value.hpp"
#include "ravenquill_text/codec.hpp"
#include "json/json_reader.hpp"

namespace ravenquill {
namespace {

// The text carried by a failed reply: a JSON object's "message", else the whole JSON, else
// the body as UTF-8 text.
std::pair<std::string, std::optional<nlohmann::ordered_json>> error_text(const std::string& body) {
  // With exceptions off, a body that is not JSON comes back as a discarded value, so an HTML error
  // page still yields text.
  auto payload = nlohmann::ordered_json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (payload.is_discarded())
    return {codec::decode_utf8_lossy(body), std::nullopt};
  std::string text;
  if (payload.is_object() && payload.contains("message")) {
    const auto& message = payload["message"];
    // Asking a non-string for a std::string would throw, so a message such as ["a","b"] is carried
    // as its JSON text.
    text = message.is_string() ? message.get<std::string>() : message.dump();
  } else {
    text = payload.dump();
  }
  return {std::move(text), std::move(payload)};
}

} // namespace

// Callable only on an rvalue because it moves the body out, which leaves the exchange spent.
// Success is exactly 200: a 204 raises too.
Reply Request::Exchange::into_reply(const std::string& url) && {
  if (status == 0)
    throw TransportError(failure);
  if (status == 200)
    return Reply(status, std::move(body));
  auto [text, payload] = error_text(body);
  // Built while the text is still whole, since the throw below moves it away.
  std::string message = "Request to " + url + " returned status code: " + std::to_string(status) +
                        " with the message: " + text;
  throw APIRequestError(message, status, std::move(text), std::move(payload));
}

// The visitor needs an overload that accepts each alternative of FieldValue. A file is represented
// by its name alone, not its content.
std::string text_form(const FieldValue& value) {
  struct Visitor {
    std::string operator()(const std::string& text) const { return text; }
    std::string operator()(std::int64_t number) const { return std::to_string(number); }
    std::string operator()(const std::chrono::year_month_day& date) const {
      return format_iso_date(date);
    }
    std::string operator()(const FilePart& file) const { return file.filename; }
  };
  return std::visit(Visitor{}, value);
}

Reply::Reply(int status, std::string body) : status_(status), body_(std::move(body)) {
  // Room for the JSON reader's read-ahead, so that the body is read where it is.
  body_.reserve(body_.size() + detail::kReadAhead);
}

// The spare capacity is checked at each call, because a copied string need not keep what the
// constructor reserved.
nlohmann::ordered_json Reply::json() const {
  return detail::parse_json(body_, detail::has_read_ahead(body_));
}

// The spacing of request starts: at least DELAY_BTW_REQS from one start to the next, across
// every thread that uses the gate.
class Request::Gate {
public:
  using Clock = detail::RequestPacing::Clock;

  // Waits until a request may start, and records its start.
  void pass() {
    // Held through the sleep as well, so waiting threads leave one at a time, each measuring from
    // the start recorded before it. Callers that read or set the policy or pacing wait here too.
    const std::lock_guard lock(mutex_);
    const auto delay =
        std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(DELAY_BTW_REQS));
    Clock::time_point now = pacing_.now();
    // With a delay of 1 s and the last start 0.3 s ago, this sleeps for 0.7 s.
    if (last_start_ && now - *last_start_ < delay) {
      pacing_.sleep(delay - (now - *last_start_));
      // The clock is read again because a sleep can overrun, and the next request must be spaced
      // from the real start.
      now = pacing_.now();
    }
    last_start_ = now;
    if (pacing_.on_start)
      pacing_.on_start(now);
  }

  void set_pacing(detail::RequestPacing pacing) {
    const std::lock_guard lock(mutex_);
    pacing_ = std::move(pacing);
  }

  // A copy, so that a back-off is waited out without the lock.
  detail::RequestPacing pacing() const {
    const std::lock_guard lock(mutex_);
    return pacing_;
  }

  void set_retries(RetryPolicy policy) {
    const std::lock_guard lock(mutex_);
    retries_ = policy;
  }

  RetryPolicy retries() const {
    const std::lock_guard lock(mutex_);
    return retries_;
  }

  void set_max_reply_bytes(std::size_t bytes) { max_reply_bytes_ = bytes; }
  std::size_t max_reply_bytes() const { return max_reply_bytes_; }

  // The limit of a request's reply: its own, else the gate's.
  std::size_t reply_limit(const RequestOptions& options) const {
    return options.max_reply_bytes != 0 ? options.max_reply_bytes : max_reply_bytes();
  }

private:
  mutable std::mutex mutex_;
  std::optional<Clock::time_point> last_start_; // none yet: the first request does not wait
  detail::RequestPacing pacing_;
  RetryPolicy retries_;
  // Atomic rather than guarded by the mutex, so reading the limit does not wait behind a thread
  // sleeping in pass().
  std::atomic<std::size_t> max_reply_bytes_{MAX_REPLY_BYTES};
};

Request::Request() : Request(Timeouts{}) {}

Request::Request(Timeouts timeouts)
    : gate_(std::make_unique<Gate>()), client_(std::make_unique<Client>(timeouts)) {}

Request::~Request() = default;

void Request::set_timeouts(Timeouts timeouts) {
  client_->set_timeouts(timeouts);
}

void Request::close_idle_connections() {
  client_->close_idle();
}

// Both checks come before the store, so a refused policy leaves the old one in force. Zero retries
// is valid and means a single send.
void Request::set_retries(RetryPolicy policy) {
  if (policy.max_retries < 0)
    throw std::invalid_argument("A retry policy's max_retries cannot be negative.");
  if (policy.first_delay.count() < 0 || policy.max_delay.count() < 0)
    throw std::invalid_argument("A retry policy's delays cannot be negative.");
  gate_->set_retries(policy);
}

RetryPolicy Request::retries() const {
  return gate_->retries();
}

void Request::set_max_reply_bytes(std::size_t bytes) {
  // Zero is refused because in a request's options it means "use the gate's limit".
  if (bytes == 0)
    throw std::invalid_argument("A reply's size limit must be at least one byte.");
  gate_->set_max_reply_bytes(bytes);
}

std::size_t Request::max_reply_bytes() const {
  return gate_->max_reply_bytes();
}

Reply Request::operator()(std::string_view method, const std::string& url,
                          const RequestOptions& options) {
  const RetryPolicy policy = gate_->retries();
  // Other methods are repeated only when the caller marks them repeatable, since a failed send may
  // still have taken effect on the server.
  const int retries = method == "GET" || options.repeatable ? policy.max_retries : 0;
  const std::size_t reply_limit = gate_->reply_limit(options);
  for (int retry = 1;; ++retry) {
    gate_->pass();
    Exchange exchange = client_->perform(method, url, options, reply_limit);
    // With 3 retries allowed there are at most 4 sends: on the fourth, retry is 4 and the outcome
    // is final, whether reply or exception. Each retry passes the gate again after its back-off.
    if (retry > retries || !exchange.worth_retrying())
      return std::move(exchange).into_reply(url);
    back_off(policy, retry, exchange);
  }
}

void Request::back_off(const RetryPolicy& policy, int retry, const Exchange& failed) {
  const detail::RequestPacing pacing = gate_->pacing();
  // With a first delay of 500 ms, a large enough maximum and no Retry-After, the third retry has a
  // 2 s ceiling, and a jitter of 0.25 gives 500 ms.
  const auto wait = detail::retry_wait(policy, retry, failed.retry_after, pacing.jitter);
  pacing.back_off(std::chrono::duration_cast<detail::RequestPacing::Clock::duration>(wait));
}

Reply Request::do_request(std::string_view method, const std::string& url,
                          const RequestOptions& options) {
  return client_->perform(method, url, options, gate_->reply_limit(options)).into_reply(url);
}

void detail::RequestInternals::set_pacing(Request& gate, RequestPacing pacing) {
  gate.gate_->set_pacing(std::move(pacing));
}

Reply detail::RequestInternals::send_ungated(Request& gate, std::string_view method,
                                             const std::string& url,
                                             const RequestOptions& options) {
  return gate.do_request(method, url, options);
}

Request& request() {
  // Built on the first call, once even if threads race, so its callers share one spacing and one
  // connection pool.
  static Request gate;
  return gate;
}

} // namespace ravenquill
