/*
 * Sends signed webhook messages to a receiver on this machine, at once or through a queue.
 * deliver() records a message in the journal, if one is set, and appends it to queue_; a worker
 * thread in run() takes messages one at a time, posts them with retries and strikes them off.
 * send_now() bypasses queue and journal and posts on the caller's thread. mutex_ guards the
 * target, journal, delays and queue, and is released around network and journal calls so that they
 * do not hold up other callers. changed_ signals new work, stopping and idleness.
 */
#include "ravenquill_sandbox/webhooks.hpp"

#include <algorithm>
#include <charconv>
#include <stdexcept>

#include <date/date.h>
#include <httplib.h>

#include "ravenquill_sandbox/sandbox_state.hpp"
#include "ravenquill_text/codec.hpp"

namespace ravenquill::sandbox {
namespace {

using nlohmann::ordered_json;
using namespace std::chrono_literals;

struct ParsedUrl {
  std::string scheme_host_port; // what the HTTP client connects to
  std::string host;
  std::string path;
};

// For localhost with port 9000 and the path /hook, authority is localhost:9000, host is localhost
// and path is /hook. The client needs the port, while is_loopback() compares the host without it.
ParsedUrl parse_url(const std::string& url) {
  const auto scheme_end = url.find("://");
  if (scheme_end == std::string::npos)
    throw std::invalid_argument("the webhook URL '" + url + "' is not an http:// or https:// URL");
  const std::string scheme = url.substr(0, scheme_end);
  if (scheme != "http" && scheme != "https")
    throw std::invalid_argument("the webhook URL '" + url + "' is not an http:// or https:// URL");
  const auto authority_start = scheme_end + 3;
  // Without a slash after the host, find() gives npos, the largest value, and min() turns it into
  // the end of the text. The path then becomes "/".
  const auto path_start = std::min(url.find('/', authority_start), url.size());
  const std::string authority = url.substr(authority_start, path_start - authority_start);
  std::string host = authority;
  // An IPv6 address has colons of its own, so it is cut at its bracket. If the bracket is missing,
  // npos + 1 wraps to 0, and the empty host is refused below.
  if (host.starts_with('[')) {
    host = host.substr(0, host.find(']') + 1);
  } else if (const auto colon = host.find(':'); colon != std::string::npos) {
    host = host.substr(0, colon);
  }
  // User information before an '@' may hold a colon, and the cut above would then take the user
  // name for the host.
  if (authority.find('@') != std::string::npos || host.empty())
    throw std::invalid_argument("the webhook URL '" + url + "' has no plain host");
  return {scheme + "://" + authority, host,
          path_start == url.size() ? std::string("/") : url.substr(path_start)};
}

// Judges the text alone and looks up no names, so localhost is the one name accepted.
bool is_loopback(const std::string& host) {
  if (host == "localhost" || host == "[::1]")
    return true;
  // 127.0.0.0/8, written as four numbers.
  std::string_view rest = host;
  for (int part = 0; part < 4; ++part) {
    unsigned value = 0;
    const auto [end, error] = std::from_chars(rest.data(), rest.data() + rest.size(), value);
    if (error != std::errc() || end == rest.data() || value > 255 || (part == 0 && value != 127))
      return false;
    rest.remove_prefix(static_cast<std::size_t>(end - rest.data()));
    if (part < 3) {
      if (!rest.starts_with('.'))
        return false;
      rest.remove_prefix(1);
    }
  }
  // Anything left over means a longer name that merely starts like an address, such as
  // 127.0.0.1.example.
  return rest.empty();
}

codec::HashAlgorithm hash_of(const std::string& algorithm) {
  if (const auto hash = codec::jws_hmac_hash(algorithm))
    return *hash;
  throw std::invalid_argument("the webhook algorithm must be HS256, HS384 or HS512, not '" +
                              algorithm + "'");
}

std::string milliseconds_text(std::chrono::milliseconds time) {
  return std::to_string(time.count()) + " ms";
}

} // namespace

// set_target() runs this before storing a target, so a bad URL or algorithm is reported to its
// caller. post() parses both again on the worker thread, where an uncaught exception would end the
// process.
void check_webhook_target(const WebhookTarget& target) {
  const auto url = parse_url(target.url);
  if (!is_loopback(url.host))
    throw std::invalid_argument("the webhook URL must name this machine (127.0.0.1, localhost "
                                "or [::1]): the sandbox sends nothing elsewhere, not '" +
                                url.host + "'");
  if (target.key.empty())
    throw std::invalid_argument("the webhook key is empty");
  (void)hash_of(target.algorithm);
}

// Fields follow the order of the form's definition, not of the answers. An item without an id is
// skipped, as its answer could not be looked up.
ordered_json webhook_message(const StoredEntry& entry, const ordered_json& fields,
                             const std::string& form_name, const std::string& attachment_base_url,
                             bool validate) {
  ordered_json message = {
      {"api_id", "RQEVAPI"},
      {"form_id", entry.form_id},
      {"rq_ref_num", entry.reference_number},
      {"form_name", form_name},
      {"api_date", date::format("%Y-%m-%dT%H:%M:%S", entry.submitted)},
      {"api_version", 1},
  };
  if (validate)
    message["action"] = "validate";
  ordered_json items = ordered_json::array();
  for (const auto& field : fields) {
    if (!field.is_object() || !field.contains("id"))
      continue;
    const std::string type = field.value("type", "");
    // A field without a stored answer is sent with an empty string instead of being left out.
    const auto stored = entry.values.find(id_text(field["id"]));
    const ordered_json value = stored == entry.values.end() ? ordered_json("") : *stored;
    ordered_json item = {{"field_id", field["id"]},
                         {"field_name", field.value("name", "")},
                         {"field_datatype", type == "upload" ? std::string("attachment") : type},
                         {"field_value", value}};
    // The stored value becomes the last part of the link: f1 gives the base URL followed by
    // /attachments/f1. An empty value gets no link.
    if ((type == "upload" || type == "signature") && value.is_string() &&
        !value.get<std::string>().empty())
      item["attachment_url"] = attachment_base_url + "/attachments/" + value.get<std::string>();
    items.push_back(std::move(item));
  }
  message["fields"] = std::move(items);
  for (const char* extra : {"context", "payment", "amount_due"})
    if (const auto found = entry.extras.find(extra); found != entry.extras.end())
      message[extra] = *found;
  return message;
}

// The thread may enter run() before the constructor ends, so the members it uses have to be
// initialized before worker_; their order in the class decides that, not this list. Four delays
// mean up to five attempts, with 7.5 seconds of pauses in all.
Webhooks::Webhooks(std::string issuer, std::string account_id, Log log)
    : issuer_(std::move(issuer)), account_id_(std::move(account_id)),
      log_(std::move(log)), retry_delays_{500ms, 1000ms, 2000ms, 4000ms},
      worker_([this] { run(); }) {}

// Messages still queued are not sent: run() takes each one out, logs it and leaves its journal
// record alone. A post under way is not cut short, so join() waits for it.
Webhooks::~Webhooks() {
  {
    const std::lock_guard lock(mutex_);
    // Set under the lock, or the worker could test its condition, miss the change and sleep
    // through the notification.
    stopping_ = true;
  }
  changed_.notify_all();
  worker_.join();
}

// A target that fails the check throws before anything changes, so the earlier one stays. An empty
// optional turns delivery off.
void Webhooks::set_target(std::optional<WebhookTarget> target) {
  if (target)
    check_webhook_target(*target);
  const std::lock_guard lock(mutex_);
  target_ = std::move(target);
}

bool Webhooks::has_target() const {
  const std::lock_guard lock(mutex_);
  return target_.has_value();
}

// There is one attempt more than there are delays, so an empty list means no retry. run() copies
// the list for each message, and a change applies from the next one.
void Webhooks::set_retry_delays(std::vector<std::chrono::milliseconds> delays) {
  const std::lock_guard lock(mutex_);
  retry_delays_ = std::move(delays);
}

void Webhooks::set_journal(DeliveryJournal journal, std::vector<QueuedDelivery> pending) {
  {
    const std::lock_guard lock(mutex_);
    journal_ = std::move(journal);
    // These messages already have a journal number, so they are queued under it and not added to
    // the journal again.
    for (auto& delivery : pending)
      queue_.push_back({std::move(delivery.reference), std::move(delivery.body), delivery.number});
  }
  changed_.notify_all();
}

// Without a target the message is dropped and not journalled. If the journal's add throws, nothing
// is queued and the caller gets the exception.
void Webhooks::deliver(const std::string& reference, const ordered_json& message) {
  std::optional<DeliveryJournal> journal;
  {
    const std::lock_guard lock(mutex_);
    if (!target_)
      return;
    journal = journal_;
  }
  // Bytes that are not valid UTF-8 are replaced in the text; by default dump() would throw on
  // them.
  Pending pending{reference, message.dump(-1, ' ', false, ordered_json::error_handler_t::replace),
                  std::nullopt};
  // Kept before the entry is acknowledged, outside this lock: the journal has its own.
  if (journal)
    pending.number = journal->add(pending.reference, pending.body);
  {
    const std::lock_guard lock(mutex_);
    // Queued only once the number is known, since the worker may take the message at once and
    // needs the number to strike it off.
    queue_.push_back(std::move(pending));
  }
  // The worker and wait_until_idle() wait on the same condition variable, so waking just one
  // thread could wake the wrong one.
  changed_.notify_all();
}

// Makes a single attempt and returns its outcome. Status 0 means that no HTTP answer came, and
// error then says why.
WebhookAnswer Webhooks::send_now(const std::string& reference, const ordered_json& message) {
  std::optional<WebhookTarget> target;
  {
    const std::lock_guard lock(mutex_);
    target = target_;
  }
  if (!target)
    return {0, {}, "no webhook URL is set (start the sandbox with --webhook-url)"};
  auto answer = post(*target, message.dump(-1, ' ', false, ordered_json::error_handler_t::replace));
  log_("validation webhook " + reference + " -> " + target->url + ": " +
       (answer.status != 0 ? std::to_string(answer.status) + " " + answer.body : answer.error));
  return answer;
}

void Webhooks::wait_until_idle() {
  std::unique_lock lock(mutex_);
  // The message being sent has already left the queue, so busy_ is checked as well.
  changed_.wait(lock, [this] { return queue_.empty() && !busy_; });
}

// Builds a JWT whose signature covers exactly the encoded text in front of it. With now at 1000 it
// holds from 1000 to 1300. post() makes a new one for each attempt, so pauses between retries do
// not use up its lifetime.
std::string Webhooks::token(const WebhookTarget& target) const {
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  const ordered_json head = {{"alg", target.algorithm}, {"typ", "JWT"}};
  const ordered_json claims = {{"iss", issuer_}, {"sub", account_id_}, {"aud", "webhook"},
                               {"iat", now},     {"nbf", now},         {"exp", now + 300}};
  const std::string input = codec::base64url_encode(head.dump(), false) + "." +
                            codec::base64url_encode(claims.dump(), false);
  return input + "." +
         codec::base64url_encode(codec::hmac(hash_of(target.algorithm), target.key, input), false);
}

namespace {

// How long a receiver has to accept a connection, and then to read the message and answer.
constexpr std::chrono::seconds kConnectTimeout{2};
constexpr std::chrono::seconds kExchangeTimeout{10};

std::string seconds_text(std::chrono::seconds time) {
  return std::to_string(time.count()) + " s";
}

} // namespace

// Unknown, and any error without a case here, reaches the last line, which adds the client's own
// name for it.
std::string delivery_failure(httplib::Error error) {
  switch (error) {
  case httplib::Error::Success:
    return "no error";
  case httplib::Error::Connection:
    // What a failed connect() means on a loopback address: nothing listens on that port.
    return "connection refused: is the receiver running on that port?";
  case httplib::Error::ConnectionTimeout:
    return "timed out connecting (after " + seconds_text(kConnectTimeout) + ")";
  case httplib::Error::BindIPAddress:
    return "could not bind the local address";
  case httplib::Error::Read:
    // The client reports a read that timed out as a read error.
    return "no answer was read: the receiver closed the connection or took over " +
           seconds_text(kExchangeTimeout) + " to answer";
  case httplib::Error::Write:
    return "the message could not be sent: the receiver closed the connection or took over " +
           seconds_text(kExchangeTimeout) + " to read it";
  case httplib::Error::ExceedRedirectCount:
    return "too many redirects";
  case httplib::Error::Canceled:
    return "the request was cancelled";
  case httplib::Error::SSLConnection:
    return "the TLS handshake failed";
  case httplib::Error::SSLLoadingCerts:
    return "the TLS certificates could not be loaded";
  case httplib::Error::SSLServerVerification:
    return "the receiver's TLS certificate could not be verified";
  case httplib::Error::UnsupportedMultipartBoundaryChars:
    return "the message's multipart boundary has characters that are not allowed";
  case httplib::Error::Compression:
    return "the answer's compression could not be decoded";
  case httplib::Error::Unknown:
    break;
  }
  return "an unknown error of the HTTP client (" + httplib::to_string(error) + ")";
}

WebhookAnswer Webhooks::post(const WebhookTarget& target, const std::string& body) const {
  const auto url = parse_url(target.url);
  httplib::Client client(url.scheme_host_port);
  client.set_connection_timeout(kConnectTimeout);
  client.set_read_timeout(kExchangeTimeout);
  client.set_write_timeout(kExchangeTimeout);
  const httplib::Headers headers = {{"Authorization", "Bearer " + token(target)}};
  const auto result = client.Post(url.path, headers, body, "application/json");
  // Only a missing answer counts as a failure here; an answer such as 500 is returned with its
  // status for the caller to judge.
  if (!result)
    return {0, {}, delivery_failure(result.error())};
  return {result->status, result->body, {}};
}

// Holds the lock except while it posts, logs an attempt or calls the journal, and returns only
// when stopping with an empty queue.
void Webhooks::run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    changed_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
    if (queue_.empty())
      return; // stopping, with nothing left
    Pending pending = std::move(queue_.front());
    queue_.pop_front();
    busy_ = true;
    // Copied because set_retry_delays() may replace the list while the lock is released, and the
    // indexes below must stay in range.
    const auto delays = retry_delays_;
    const std::size_t attempts = delays.size() + 1;
    std::string last;
    bool delivered = false;
    for (std::size_t attempt = 0; attempt < attempts && !delivered; ++attempt) {
      if (stopping_) {
        last = "the sandbox is stopping";
        break;
      }
      // Read again for each attempt, so a retry goes to a target set in the meantime, and a
      // cleared target ends the delivery.
      const auto target = target_;
      if (!target) {
        last = "no webhook URL is set";
        break;
      }
      lock.unlock();
      const WebhookAnswer answer = post(*target, pending.body);
      delivered = answer.status >= 200 && answer.status < 300;
      last = answer.status != 0 ? std::to_string(answer.status) : answer.error;
      std::string line = "webhook ";
      line.append(pending.reference).append(" -> ").append(target->url).append(": ");
      if (delivered) {
        log_(line.append("delivered (").append(last).append(")"));
      } else if (attempt + 1 < attempts) {
        line.append("attempt ").append(std::to_string(attempt + 1)).append(" of ");
        line.append(std::to_string(attempts)).append(" failed (").append(last);
        log_(line.append("); retrying in ").append(milliseconds_text(delays[attempt])));
      }
      lock.lock();
      // New messages do not end the pause, but stopping does. The test also keeps the index valid:
      // with four delays, attempts 0 to 3 are followed by a pause and attempt 4 is not.
      if (!delivered && attempt + 1 < attempts)
        changed_.wait_for(lock, delays[attempt], [this] { return stopping_; });
    }
    if (!delivered)
      log_("webhook " + pending.reference + ": not delivered (" + last + ")" +
           (attempts > 1 && !stopping_ ? " after every attempt" : ""));
    // One cut short by stopping stays in the journal, to be sent after a restart.
    if (pending.number && journal_ && (delivered || !stopping_)) {
      // Messages given up while the sandbox runs are struck off too, so a restart does not send
      // them again. The copy allows the call to be made without the lock.
      const auto journal = *journal_;
      lock.unlock();
      try {
        journal.remove(*pending.number);
      } catch (const std::exception& error) {
        log_("webhook " + pending.reference + ": cannot be struck off the queue kept on disk (" +
             error.what() + "); it will be sent again after a restart");
      }
      lock.lock();
    }
    // Cleared after the journal call, so wait_until_idle() does not return while a message is
    // still being struck off.
    busy_ = false;
    changed_.notify_all();
  }
}

} // namespace ravenquill::sandbox
