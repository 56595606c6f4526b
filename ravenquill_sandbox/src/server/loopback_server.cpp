#include "ravenquill_sandbox/loopback_server.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <stdexcept>
#include <system_error>

#include <httplib.h>

#include "ravenquill_api/detail/unicode.hpp"
#include "server/pooled_server.hpp"

namespace ravenquill::sandbox {
namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9')
    return c - '0';
  c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (c >= 'a' && c <= 'f')
    return c - 'a' + 10;
  return -1;
}

std::string percent_decode(std::string_view text, bool plus_is_space) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '+' && plus_is_space) {
      out += ' ';
    } else if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 &&
               hex_value(text[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

std::string form_decode(std::string_view text) {
  return percent_decode(text, true);
}

bool is_json(const RecordedRequest& request) {
  const auto type = request.header("content-type");
  return type && type->starts_with("application/json");
}

void attach_json(RecordedRequest& request) {
  // A value nested deeper is never parsed: copying, printing or comparing it would recurse once
  // per level, and a few hundred thousand "[" exhaust the stack.
  if (!is_json(request) || json_nesting_exceeds(request.body, MAX_JSON_DEPTH))
    return;
  auto parsed = nlohmann::ordered_json::parse(request.body, nullptr, false);
  if (!parsed.is_discarded())
    request.json = std::move(parsed);
}

thread_local bool answered_by_route = false;

// Room for bursts of connections; httplib listens with a backlog of 5, compiled in.
constexpr int kBacklog = 1024;
// Threads serving the requests of TLS connections, which httplib serves by itself.
constexpr std::size_t kTlsWorkers = 32;

// httplib keeps the listening socket to itself; listening again on it is how its backlog grows.
struct ListeningSocket : httplib::Server {
  static socket_t of(const httplib::Server& server) {
    return (server.*(&ListeningSocket::svr_sock_)).load();
  }
};

// Binds without SO_REUSEPORT, which httplib sets by default: with it a second server on the same
// port would also "listen" and take half of the requests.
void exclusive_address(socket_t sock) {
  const int yes = 1;
  // SO_REUSEADDR only lets a restarted sandbox bind past connections in TIME_WAIT; if it fails,
  // the bind that follows says whether the port can be had.
  (void)::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
}

Reply body_refusal(int status, const std::string& message) {
  return Reply::json({{"message", message}}, status);
}

// A message for the refusals httplib makes by itself, which come without a body.
std::string status_message(int status) {
  switch (status) {
  case 400:
    return "The request is malformed: its request line or headers could not be read in time.";
  case 413:
    return "The request's body is too large.";
  case 414:
    return "The request's target is too long.";
  default:
    return "HTTP status " + std::to_string(status) + ".";
  }
}

bool names_boundary(const std::string& content_type) {
  const auto at = content_type.find("boundary=");
  if (at == std::string::npos)
    return false;
  const std::string value = content_type.substr(at + 9);
  return !value.empty() && value != "\"\"" && value.front() != ';';
}

// Reads the body whole into `recorded` (as parts when it is multipart), counting it as it comes:
// the refusal when it is larger than `limit`, cut short or malformed.
std::optional<Reply> read_body(const httplib::Request& req, const httplib::ContentReader& reader,
                               RecordedRequest& recorded, std::size_t limit) {
  const auto too_large = [limit] {
    return body_refusal(413, "The request's body is larger than the limit of " +
                                 std::to_string(limit) + " bytes.");
  };
  std::optional<std::uint64_t> declared;
  if (req.has_header("Content-Length")) {
    const std::string text = req.get_header_value("Content-Length");
    std::uint64_t length = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), length);
    if (text.empty() || error != std::errc() || end != text.data() + text.size())
      return body_refusal(400, "Content-Length \"" + text + "\" is not a number of bytes.");
    if (length > limit)
      return too_large();
    declared = length;
  }
  std::uint64_t received = 0;
  bool over = false;
  const auto counted = [&](std::size_t length) {
    received += length;
    over = received > limit;
    return !over;
  };
  const bool multipart = req.is_multipart_form_data();
  if (multipart && !names_boundary(req.get_header_value("Content-Type")))
    return body_refusal(400, "A multipart/form-data body needs a boundary in its Content-Type.");
  bool whole = false;
  if (multipart) {
    whole = reader(
        [&](const httplib::MultipartFormData& header) {
          recorded.parts.push_back({header.name, header.filename, header.content_type, {}});
          return counted(header.name.size() + header.filename.size());
        },
        [&](const char* data, std::size_t length) {
          if (!counted(length))
            return false;
          recorded.parts.back().content.append(data, length);
          return true;
        });
  } else {
    whole = reader([&](const char* data, std::size_t length) {
      if (!counted(length))
        return false;
      recorded.body.append(data, length);
      return true;
    });
  }
  if (over)
    return too_large();
  if (whole && declared && received < *declared && !multipart)
    whole = false;
  if (!whole && multipart)
    return body_refusal(400, "The multipart body is not whole: a part is cut short or malformed, "
                             "or the closing boundary line is missing.");
  if (!whole && declared)
    return body_refusal(400, "The body ended after " + std::to_string(received) + " of the " +
                                 std::to_string(*declared) +
                                 " bytes its Content-Length announced.");
  if (!whole)
    return body_refusal(400, "The chunked body is cut short or malformed.");
  return std::nullopt;
}

// A well-spread 64-bit value of each input (splitmix64's finaliser): a request's fate is a
// function of the seed and its number, with no generator state shared between workers.
std::uint64_t spread(std::uint64_t x) {
  x += 0x9E3779B97F4A7C15ULL;
  x = (x ^ (x >> 30U)) * 0xBF58476D1CE4E5B9ULL;
  x = (x ^ (x >> 27U)) * 0x94D049BB133111EBULL;
  return x ^ (x >> 31U);
}

// A value's top 53 bits as a fraction in [0, 1).
double fraction_of(std::uint64_t bits) {
  return static_cast<double>(bits >> 11U) * 0x1.0p-53;
}

RecordedRequest describe(const httplib::Request& req) {
  Pairs headers(req.headers.begin(), req.headers.end());
  RecordedRequest out = describe_request(req.method, req.target, headers, {});
  out.connection = req.remote_addr + ":" + std::to_string(req.remote_port);
  return out;
}

} // namespace

bool json_nesting_exceeds(std::string_view text, std::size_t depth) {
  std::size_t open = 0;
  bool in_string = false;
  bool escaped = false;
  for (const char c : text) {
    if (in_string) {
      if (escaped)
        escaped = false;
      else if (c == '\\')
        escaped = true;
      else if (c == '"')
        in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++open > depth)
        return true;
    } else if ((c == ']' || c == '}') && open > 0) {
      --open;
    }
  }
  return false;
}

RecordedRequest describe_request(std::string method, std::string_view target, const Pairs& headers,
                                 std::string body) {
  RecordedRequest out;
  out.method = std::move(method);
  out.target = target;
  const auto question = target.find('?');
  out.path = percent_decode(target.substr(0, question), false);
  if (question != std::string_view::npos)
    out.raw_query = target.substr(question + 1);
  out.query = parse_query(out.raw_query);
  for (const auto& [name, value] : headers)
    out.headers.emplace(unicode::to_lower_ascii(name), value);
  out.body = std::move(body);
  attach_json(out);
  return out;
}

Pairs parse_query(const std::string& query) {
  Pairs pairs;
  std::size_t start = 0;
  while (start < query.size()) {
    const std::size_t end = std::min(query.find('&', start), query.size());
    const std::string_view pair = std::string_view(query).substr(start, end - start);
    const std::size_t equals = pair.find('=');
    if (equals == std::string_view::npos)
      pairs.emplace_back(form_decode(pair), "");
    else
      pairs.emplace_back(form_decode(pair.substr(0, equals)), form_decode(pair.substr(equals + 1)));
    start = end + 1;
  }
  return pairs;
}

std::optional<std::vector<std::string>> match_path(std::string_view path_template,
                                                   std::string_view path) {
  // Segment by segment; a template segment holds at most one "{}", which takes the rest of the
  // path segment between the literal text around it.
  std::vector<std::string> values;
  while (true) {
    const std::size_t template_end = std::min(path_template.find('/'), path_template.size());
    const std::size_t path_end = std::min(path.find('/'), path.size());
    const std::string_view pattern = path_template.substr(0, template_end);
    const std::string_view segment = path.substr(0, path_end);
    const std::size_t slot = pattern.find("{}");
    if (slot == std::string_view::npos) {
      if (pattern != segment)
        return std::nullopt;
    } else {
      const std::string_view before = pattern.substr(0, slot);
      const std::string_view after = pattern.substr(slot + 2);
      if (segment.size() <= before.size() + after.size() || !segment.starts_with(before) ||
          !segment.ends_with(after))
        return std::nullopt;
      values.emplace_back(
          segment.substr(before.size(), segment.size() - before.size() - after.size()));
    }
    const bool template_done = template_end == path_template.size();
    const bool path_done = path_end == path.size();
    if (template_done || path_done)
      return template_done && path_done ? std::optional(values) : std::nullopt;
    path_template.remove_prefix(template_end + 1);
    path.remove_prefix(path_end + 1);
  }
}

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  const auto found = headers.find(unicode::to_lower_ascii(name));
  if (found == headers.end())
    return std::nullopt;
  return found->second;
}

Reply Reply::json(const nlohmann::ordered_json& value, int status) {
  // Replies echo what they were sent (a path, a reference number), which need not be UTF-8.
  return Reply{status,
               value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace),
               "application/json",
               {},
               false,
               false};
}

Reply Reply::text(std::string body, int status) {
  return Reply{status, std::move(body), "text/plain; charset=utf-8", {}, false, false};
}

LoopbackServer::LoopbackServer(std::optional<TlsFiles> tls, int port) : tls_(tls.has_value()) {
  if (tls) {
    server_ =
        std::make_unique<httplib::SSLServer>(tls->certificate.c_str(), tls->private_key.c_str());
    // httplib owns and deletes the queue it is handed.
    server_->new_task_queue = [] { return new httplib::ThreadPool(kTlsWorkers); };
    // An idle keep-alive connection holds one of those workers until this passes.
    server_->set_keep_alive_timeout(2);
  } else {
    auto pooled = std::make_unique<PooledServer>();
    pooled_ = pooled.get();
    server_ = std::move(pooled);
  }
  if (!server_->is_valid())
    throw std::runtime_error("the loopback server could not be set up");

  // Without TCP_NODELAY each keep-alive reply waits for the peer's delayed ACK.
  server_->set_tcp_nodelay(true);
  server_->set_keep_alive_max_count(100'000);
  server_->set_socket_options(exclusive_address);
  // httplib's own refusals (a request it cannot read) come without a body: they get a message.
  // Whether a route answered is told on the thread that writes the reply, which is the one that
  // ran the route; it is cleared once each reply is written.
  server_->set_error_handler(
      httplib::Server::HandlerWithResponse([](const httplib::Request&, httplib::Response& res) {
        if (answered_by_route)
          return httplib::Server::HandlerResponse::Unhandled;
        res.set_content(nlohmann::ordered_json{{"message", status_message(res.status)}}.dump(),
                        "application/json");
        return httplib::Server::HandlerResponse::Handled;
      }));

  server_->set_post_routing_handler(
      [](const httplib::Request&, httplib::Response&) { answered_by_route = false; });

  const auto respond = [this](const RecordedRequest& recorded, httplib::Response& res) {
    answered_by_route = true;
    record(recorded);
    std::optional<Reply> failure = flaky_failure();
    Reply reply = failure ? std::move(*failure) : answer(recorded);
    if (reply.close_without_reply && pooled_ != nullptr)
      PooledServer::close_without_reply();
    res.status = reply.status;
    for (const auto& [name, value] : reply.headers)
      res.set_header(name, value);
    if (reply.stall) {
      auto body = std::make_shared<std::string>(std::move(reply.body));
      res.set_content_provider(
          body->size() + 1, reply.content_type,
          [this, body](std::size_t offset, std::size_t, httplib::DataSink& sink) {
            if (offset == 0 && !body->empty())
              sink.write(body->data(), 1);
            wait_until_stopped(std::chrono::seconds(60));
            return false;
          });
    } else {
      res.set_content(reply.body, reply.content_type);
    }
  };

  server_->Get(".*", [respond](const httplib::Request& req, httplib::Response& res) {
    respond(describe(req), res);
  });
  const auto with_body = [this, respond](const httplib::Request& req, httplib::Response& res,
                                         const httplib::ContentReader& reader) {
    RecordedRequest recorded = describe(req);
    const std::size_t limit = req.get_header_value("Content-Type").starts_with("application/json")
                                  ? std::min(payload_max_length_.load(), MAX_JSON_BODY)
                                  : payload_max_length_.load();
    if (const auto refused = read_body(req, reader, recorded, limit)) {
      answered_by_route = true;
      // What is left of the body would be read as the next request.
      PooledServer::close_after_reply();
      res.status = refused->status;
      res.set_header("Connection", "close");
      res.set_content(refused->body, refused->content_type);
      return;
    }
    attach_json(recorded);
    respond(recorded, res);
  };
  server_->Post(".*", with_body);
  server_->Put(".*", with_body);

  if (port == 0)
    port_ = server_->bind_to_any_port("127.0.0.1");
  else
    port_ = server_->bind_to_port("127.0.0.1", port) ? port : -1;
  if (port_ <= 0)
    throw std::runtime_error(port == 0 ? std::string("the loopback server could not bind a port")
                                       : "cannot listen on 127.0.0.1:" + std::to_string(port) +
                                             ": port " + std::to_string(port) +
                                             " is in use or not allowed");
  if (::listen(ListeningSocket::of(*server_), kBacklog) != 0)
    throw std::runtime_error("cannot listen on port " + std::to_string(port_) + ": " +
                             std::error_code(errno, std::system_category()).message());
  listener_ = std::thread([this] { server_->listen_after_bind(); });
  while (!server_->is_running())
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

LoopbackServer::~LoopbackServer() {
  stop();
}

void LoopbackServer::stop() {
  {
    const std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  stopped_.notify_all();
  server_->stop();
  if (listener_.joinable())
    listener_.join();
  if (pooled_ != nullptr)
    pooled_->stop_connections();
}

void LoopbackServer::wait_until_stopped(std::chrono::seconds at_most) {
  std::unique_lock lock(mutex_);
  stopped_.wait_for(lock, at_most, [this] { return stopping_; });
}

std::string LoopbackServer::base_url() const {
  return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
}

void LoopbackServer::script(const std::string& method, const std::string& path, Reply reply) {
  const std::lock_guard lock(mutex_);
  scripted_[{method, path}] = std::move(reply);
}

void LoopbackServer::route(const std::string& method, const std::string& path_template,
                           Handler handler) {
  const std::lock_guard lock(mutex_);
  routes_.push_back({method, path_template, std::move(handler)});
}

void LoopbackServer::record(const RecordedRequest& request) {
  const std::lock_guard lock(mutex_);
  connections_.insert(request.connection);
  if (recording_)
    requests_.push_back(request);
}

void LoopbackServer::set_recording(bool recording) {
  const std::lock_guard lock(mutex_);
  recording_ = recording;
}

void LoopbackServer::set_payload_max_length(std::size_t bytes) {
  // Bodies of POST and PUT are counted as they are read (read_body); httplib holds the others.
  payload_max_length_ = bytes;
  server_->set_payload_max_length(bytes);
}

void LoopbackServer::set_flakiness(Flakiness flakiness) {
  if (!(flakiness.rate >= 0 && flakiness.rate <= 1)) // NaN too
    throw std::invalid_argument("The share of requests to fail must be from 0 to 1.");
  flaky_rate_ = 0; // none fail while the rest changes
  flaky_seed_ = flakiness.seed;
  flaky_sequence_ = 0;
  flaky_refused_ = 0;
  flaky_closed_ = 0;
  flaky_rate_ = flakiness.rate;
}

FlakyFailures LoopbackServer::flaky_failures() const {
  return {flaky_refused_.load(), flaky_closed_.load()};
}

std::optional<Reply> LoopbackServer::flaky_failure() {
  const double rate = flaky_rate_.load();
  if (rate <= 0)
    return std::nullopt;
  const std::uint64_t bits = spread(flaky_seed_.load() ^ spread(flaky_sequence_++));
  if (fraction_of(bits) >= rate)
    return std::nullopt;
  // The lowest bit, which the fraction does not use, picks the kind of failure.
  if ((bits & 1U) != 0 && pooled_ != nullptr) {
    ++flaky_closed_;
    Reply closed;
    closed.close_without_reply = true;
    return closed;
  }
  ++flaky_refused_;
  Reply refused =
      Reply::json({{"message", "The service is unavailable for a moment (this request "
                               "was failed on purpose, to try retries): send it again."}},
                  503);
  // No wait: a client that honours it retries at once, and tests stay fast.
  refused.headers = {{"Retry-After", "0"}};
  return refused;
}

Reply LoopbackServer::answer(const RecordedRequest& request) {
  if (is_json(request) && json_nesting_exceeds(request.body, MAX_JSON_DEPTH))
    return Reply::json({{"message", "The JSON body is nested more than " +
                                        std::to_string(MAX_JSON_DEPTH) + " levels deep."}},
                       400);
  Handler handler;
  std::vector<std::string> values;
  {
    const std::lock_guard lock(mutex_);
    if (const auto found = scripted_.find({request.method, request.path}); found != scripted_.end())
      return found->second;
    for (const auto& route : routes_) {
      if (route.method != request.method)
        continue;
      if (auto matched = match_path(route.path_template, request.path)) {
        values = std::move(*matched);
        handler = route.handler;
        break;
      }
    }
  }
  if (!handler)
    return Reply::json({{"message", "Not found: " + request.method + " " + request.path}}, 404);
  return handler(request, values);
}

std::vector<RecordedRequest> LoopbackServer::requests() const {
  const std::lock_guard lock(mutex_);
  return requests_;
}

std::size_t LoopbackServer::request_count() const {
  const std::lock_guard lock(mutex_);
  return requests_.size();
}

std::size_t LoopbackServer::connection_count() const {
  const std::lock_guard lock(mutex_);
  return connections_.size();
}

void LoopbackServer::clear_records() {
  const std::lock_guard lock(mutex_);
  requests_.clear();
  connections_.clear();
}

} // namespace ravenquill::sandbox
