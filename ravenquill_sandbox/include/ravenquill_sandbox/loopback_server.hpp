#pragma once
// An HTTP(S) server on 127.0.0.1 with an ephemeral port, on the project's one server component
// (its limits, framing and shutdown). It answers through routes (handlers per method and exact
// path or path pattern) or replies scripted per path, and records every request and every TCP
// connection, so tests can assert on what a client really sent.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace ravenquill::http_server {
class HttpServer;
struct Request;
struct Response;
struct Admission;
} // namespace ravenquill::http_server

namespace ravenquill::sandbox {

// JSON bodies nested deeper than this are refused with 400 before they are parsed.
constexpr std::size_t MAX_JSON_DEPTH = 64;
// JSON bodies larger than this are refused with 413 as they are read: a parsed value takes many
// times its text's size, and no request of the service needs more.
constexpr std::size_t MAX_JSON_BODY = std::size_t{1024} * 1024;

using Pairs = std::vector<std::pair<std::string, std::string>>;

struct RecordedPart {
  std::string name;
  std::string filename;
  std::string content_type;
  std::string content;
};

struct RecordedRequest {
  std::string method;
  std::string path;
  std::string target;                              // path and query exactly as sent
  Pairs query;                                     // decoded, in the order sent
  std::string raw_query;                           // as sent, without "?"
  std::multimap<std::string, std::string> headers; // names lower-cased
  std::vector<RecordedPart> parts;                 // multipart/form-data parts, in the order sent
  std::string body;                                // the raw body when it is not multipart
  std::optional<nlohmann::ordered_json> json;      // the body, when it is JSON
  std::string connection; // client address and port: one per TCP connection

  // The first value of a header (name in any case), or nullopt.
  std::optional<std::string> header(std::string_view name) const;
};

struct Reply {
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
  Pairs headers;
  // Send the headers and the first byte of the body, then nothing more until the server
  // stops: a reply that never completes.
  bool stall = false;
  // Close the connection once the request is read, with no reply at all: a failure the client
  // sees as a transport error. A TLS server sends the reply as it is instead.
  bool close_without_reply = false;

  static Reply json(const nlohmann::ordered_json& value, int status = 200);
  static Reply text(std::string body, int status = 200);
};

// A route's handler: the recorded request and the path segments that filled the route's "{}"
// placeholders, in order.
using Handler = std::function<Reply(const RecordedRequest&, const std::vector<std::string>&)>;

struct RouteOptions {
  // Looked at once a request's headers are in, before its body is read (a token check): the
  // reply it gives is the answer, and the body is never read.
  std::function<std::optional<Reply>(const RecordedRequest& head)> check_headers;
  // How the handler spends its time, which decides where it runs. `memory`: it answers in
  // microseconds from what the service holds, on the thread that read the request (saving two
  // hand-overs between threads). `work`: it may take longer (drawing, files, a test's waits), on
  // a worker. `peer`: it waits on another server (a webhook receiver), in a small pool of its
  // own, so that a peer that never answers cannot hold up other requests.
  enum class Cost { memory, work, peer } cost = Cost::work;
  // The largest body the route takes, in bytes, when it takes less than the server's limit (a
  // route anyone may reach, say): larger ones are refused with 413 as the server refuses any.
  std::optional<std::size_t> body_limit;
};

// A share of requests failed on purpose, as by a service under strain, so that a client's
// retries can be tried: each is answered 503 with "Retry-After: 0", or its connection is closed
// without a reply, before any route sees it (so it changes nothing). Which requests fail, and
// how, follows from the seed and each request's place in the order of arrival alone: the same
// seed fails the same requests of a client that sends one at a time.
struct Flakiness {
  double rate = 0; // from 0 (none fail) to 1 (all do)
  std::uint64_t seed = 1;
};

// The requests failed on purpose so far.
struct FlakyFailures {
  std::size_t refused = 0; // answered 503
  std::size_t closed = 0;  // closed without a reply
};

struct TlsFiles {
  std::string certificate;
  std::string private_key;
};

class LoopbackServer {
public:
  // Port 0 takes any free port.
  explicit LoopbackServer(std::optional<TlsFiles> tls = std::nullopt, int port = 0);
  ~LoopbackServer();
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  int port() const noexcept { return port_; }
  // "http://127.0.0.1:PORT" (or https://).
  std::string base_url() const;

  // Answers every `method` request for exactly `path` with `reply` (replacing an earlier one).
  void script(const std::string& method, const std::string& path, Reply reply);
  // Answers `method` requests whose path matches `path_template`, in which each "{}" stands for
  // one or more characters other than "/" (e.g. "/api/v1/forms/{}/fields").
  // GET routes answer HEAD requests too (the reply's body is not sent).
  void route(const std::string& method, const std::string& path_template, Handler handler,
             RouteOptions options = {});

  std::vector<RecordedRequest> requests() const;
  std::size_t request_count() const;
  // How many distinct TCP connections have carried requests.
  std::size_t connection_count() const;
  void clear_records();
  // Whether requests are kept for requests() (on by default, for tests); a long-running
  // service turns it off so that bodies do not pile up. Connections are counted either way.
  void set_recording(bool recording);
  // Requests with a larger body are refused with 413: before their body is read when its
  // Content-Length says so, else as soon as the bytes read pass the limit (unlimited by default).
  void set_payload_max_length(std::size_t bytes);
  // Fails a share of the requests from now on (none by default), counting afresh;
  // std::invalid_argument for a rate outside 0 to 1. A TLS server answers 503 to all of them:
  // it cannot close a connection unanswered.
  void set_flakiness(Flakiness flakiness);
  FlakyFailures flaky_failures() const;

  // Stops accepting connections, lets requests in flight finish for up to `grace`, then closes
  // every connection. Called by the destructor.
  void stop(std::chrono::milliseconds grace = std::chrono::seconds(2));

  // The reply a request gets, as the network side asks for it (nothing is recorded): for
  // requests that come by other means, such as a fuzzer's.
  Reply answer(const RecordedRequest& request);

private:
  struct Route {
    std::string method;
    std::string path_template;
    Handler handler;
    RouteOptions options;
  };
  // What answers a request: a scripted reply, or a route's handler with the path's values.
  struct Match {
    std::optional<Reply> scripted;
    Handler handler;
    std::vector<std::string> values;
    RouteOptions options;
  };

  std::optional<Match> find(const RecordedRequest& request) const;
  http_server::Admission admit(const http_server::Request& head);
  http_server::Response handle(const http_server::Request& request);
  Reply answer(const RecordedRequest& request, bool headers_checked);
  void record(const RecordedRequest& request);
  // The failure the next request gets on purpose, if it gets one.
  std::optional<Reply> flaky_failure();

  std::atomic<std::size_t> payload_max_length_{SIZE_MAX};
  // Read by every worker without the lock; set before serving, or between requests.
  std::atomic<double> flaky_rate_{0};
  std::atomic<std::uint64_t> flaky_seed_{1};
  std::atomic<std::uint64_t> flaky_sequence_{0}; // requests that have passed the flaky layer
  std::atomic<std::size_t> flaky_refused_{0};
  std::atomic<std::size_t> flaky_closed_{0};
  int port_ = 0;
  bool tls_ = false;

  mutable std::mutex mutex_;
  std::map<std::pair<std::string, std::string>, Reply> scripted_;
  std::vector<Route> routes_;
  std::vector<RecordedRequest> requests_;
  std::set<std::string> connections_;
  bool recording_ = true;

  std::unique_ptr<http_server::HttpServer> server_; // last: it stops before the rest goes
};

// Matches `raw_path` (the path as sent, percent-escaped) against a template with "{}"
// placeholders; the placeholders' values, or nullopt. Each segment is unescaped on its own, so
// an escaped "/" stays inside its segment: an ID can never reach another route.
std::optional<std::vector<std::string>> match_path(std::string_view path_template,
                                                   std::string_view raw_path);

// Whether `text` opens more than `depth` arrays or objects inside each other (a linear scan that
// needs no parse).
bool json_nesting_exceeds(std::string_view text, std::size_t depth);

// Decodes an application/x-www-form-urlencoded query into ordered pairs.
Pairs parse_query(const std::string& query);

// A request as routes see it, from its method, target (path and query, percent-encoded as
// sent), headers and body: what the server makes of one that arrives over the network.
RecordedRequest describe_request(std::string method, std::string_view target, const Pairs& headers,
                                 std::string body);

} // namespace ravenquill::sandbox
