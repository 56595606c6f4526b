#pragma once
// Webhook callbacks of the simulated service: each new entry is sent to the account's receiver
// as the service sends it (a JSON message with a signed token in its Authorization header), off
// the request thread, retried with back-off and logged; validation webhooks are sent at once and
// their answer returned.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace httplib {
enum class Error; // the HTTP client's reasons a request got no answer
} // namespace httplib

namespace ravenquill::sandbox {

struct StoredEntry;

// Why a request to a receiver got no answer, in words for the log ("connection refused",
// "timed out connecting after 2 s", ...).
std::string delivery_failure(httplib::Error error);

struct WebhookTarget {
  std::string url;                 // http://127.0.0.1:PORT/path, or localhost, or [::1]
  std::string key;                 // the webhook key the token is signed with
  std::string algorithm = "HS256"; // HS256, HS384 or HS512
};

// Throws std::invalid_argument saying what is wrong: a URL that is not http(s) on a loopback
// host (the sandbox sends nothing off this machine), an empty key, an unknown algorithm.
void check_webhook_target(const WebhookTarget& target);

// What a receiver answered; status 0 when it gave no answer (`error` says why).
struct WebhookAnswer {
  int status = 0;
  std::string body;
  std::string error;
};

// The message the service sends for an entry of a form: `api_id` "RQEVAPI", the form and
// entry, `api_date` in UTC without a zone designator, and each field with its ID, name, type
// ("attachment" for uploads) and value; "action": "validate" for a validation webhook.
// `attachment_base_url` is the service's address, for attachment URLs.
nlohmann::ordered_json webhook_message(const StoredEntry& entry,
                                       const nlohmann::ordered_json& fields,
                                       const std::string& form_name,
                                       const std::string& attachment_base_url, bool validate);

// A delivery queued and not yet delivered or given up, as a journal keeps it.
struct QueuedDelivery {
  std::int64_t number = 0; // the journal's
  std::string reference;
  std::string body;
};

// Where queued deliveries are kept until they are delivered or given up, so that a sandbox that
// is stopped or killed sends them after its restart.
struct DeliveryJournal {
  std::function<std::int64_t(const std::string& reference, const std::string& body)> add;
  std::function<void(std::int64_t number)> remove;
};

class Webhooks {
public:
  using Log = std::function<void(const std::string& line)>;

  // Tokens name `issuer` and `account_id`. Log lines go to `log` (from the delivery thread too).
  Webhooks(std::string issuer, std::string account_id, Log log);
  // Stops after the attempt under way; messages still queued are logged as not delivered.
  ~Webhooks();
  Webhooks(const Webhooks&) = delete;
  Webhooks& operator=(const Webhooks&) = delete;

  // Where callbacks go from now on (checked as check_webhook_target does); none by default, and
  // then nothing is sent.
  void set_target(std::optional<WebhookTarget> target);
  bool has_target() const;
  // The waits before each retry of a failed delivery (by default 0.5, 1, 2 and 4 s).
  void set_retry_delays(std::vector<std::chrono::milliseconds> delays);

  // Keeps queued deliveries in `journal` from now on, and queues `pending` (left there by an
  // earlier run) first.
  void set_journal(DeliveryJournal journal, std::vector<QueuedDelivery> pending);

  // Queues `message` for delivery, about `reference` (for the log).
  void deliver(const std::string& reference, const nlohmann::ordered_json& message);
  // Sends `message` now, once, and returns the answer (validation webhooks).
  WebhookAnswer send_now(const std::string& reference, const nlohmann::ordered_json& message);
  // Waits until every queued message is delivered or given up (tests, shutdown).
  void wait_until_idle();
  // The token a delivery to `target` carries (valid for five minutes): for a receiver's tests
  // that send callbacks of their own.
  std::string token(const WebhookTarget& target) const;

private:
  struct Pending {
    std::string reference;
    std::string body;
    std::optional<std::int64_t> number; // in the journal
  };
  WebhookAnswer post(const WebhookTarget& target, const std::string& body) const;
  void run();

  std::string issuer_;
  std::string account_id_;
  Log log_;

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::optional<WebhookTarget> target_;
  std::vector<std::chrono::milliseconds> retry_delays_;
  std::deque<Pending> queue_;
  std::optional<DeliveryJournal> journal_;
  bool busy_ = false;
  bool stopping_ = false;
  std::thread worker_; // last: it starts once everything above is ready
};

} // namespace ravenquill::sandbox
