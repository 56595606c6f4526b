#include "ravenquill_sandbox/loopback_server.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdint>
#include <stdexcept>

#include "ravenquill_http_server/http_server.hpp"
#include "ravenquill_text/unicode.hpp"
#include "server/multipart.hpp"

namespace ravenquill::sandbox {
namespace {

// Returns -1 for anything but a hex digit, which percent_decode() relies on to recognise a broken
// escape.
int hex_value(char c) {
  if (c >= '0' && c <= '9')
    return c - '0';
  // tolower is undefined for negative values, which bytes above 0x7F are where char is signed.
  c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (c >= 'a' && c <= 'f')
    return c - 'a' + 10;
  return -1;
}

// Decodes in one pass, so "%2541" becomes "%41" and no further. An incomplete or malformed escape
// such as "%4" or "%zz" is kept as it stands. A plus sign means a space in queries but is an
// ordinary character in paths, hence the flag.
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
  // With exceptions off, malformed JSON gives a discarded value; request.json is then left alone
  // and the text can still be read from the body. The empty body that admit() passes ends the same
  // way.
  auto parsed = nlohmann::ordered_json::parse(request.body, nullptr, false);
  if (!parsed.is_discarded())
    request.json = std::move(parsed);
}

// Connections and time, as a local service for tests and trials needs them: up to 32 requests
// answered at once (the load tests' clients), keep-alive connections idle for 2 s at most.
http_server::Limits sandbox_limits() {
  http_server::Limits limits;
  limits.workers = 32;
  limits.idle = std::chrono::seconds(2);
  limits.headers = std::chrono::seconds(5);
  return limits;
}

// The 19 characters compared are the length of "multipart/form-data", so parameters such as the
// boundary are ignored. A shorter value simply fails the comparison.
bool is_multipart(std::optional<std::string_view> content_type) {
  return content_type &&
         unicode::to_lower_ascii(std::string(content_type->substr(0, 19))) == "multipart/form-data";
}

Reply body_refusal(int status, const std::string& message) {
  return Reply::json({{"message", message}}, status);
}

http_server::Response to_response(Reply reply) {
  http_server::Response response;
  response.status = reply.status;
  response.content_type = std::move(reply.content_type);
  response.headers = std::move(reply.headers);
  response.body = std::move(reply.body);
  // Closing takes precedence when a reply asks for both endings; with neither, the response keeps
  // its default ending.
  if (reply.close_without_reply)
    response.ending = http_server::Response::Ending::close_without_reply;
  else if (reply.stall)
    response.ending = http_server::Response::Ending::stall;
  return response;
}

// A well-spread 64-bit value of each input (splitmix64's finaliser): a request's fate is a
// function of the seed and its number, with no generator state shared between workers.
std::uint64_t spread(std::uint64_t x) {
  // The arithmetic is unsigned and meant to wrap at 64 bits.
  x += 0x9E3779B97F4A7C15ULL;
  x = (x ^ (x >> 30U)) * 0xBF58476D1CE4E5B9ULL;
  x = (x ^ (x >> 27U)) * 0x94D049BB133111EBULL;
  return x ^ (x >> 31U);
}

// A value's top 53 bits as a fraction in [0, 1).
double fraction_of(std::uint64_t bits) {
  // Dropping 11 bits leaves 53, which a double holds exactly. The largest result is 1 - 2^-53, so
  // a rate of 1 fails every request.
  return static_cast<double>(bits >> 11U) * 0x1.0p-53;
}

} // namespace

// Counts open brackets without recursion, so deep input costs no stack. Brackets inside strings do
// not count, and an escaped quote does not end a string. For "[[1]]" a depth of 1 gives true and a
// depth of 2 gives false. It does not check that the text is valid JSON.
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
      // Surplus closing brackets are ignored, as the unsigned count would otherwise wrap below
      // zero.
      --open;
    }
  }
  return false;
}

// Keeps the target as it came beside its decoded parts: "/a%20b?x=1" gives the path "/a b" and the
// raw query "x=1". find() needs the undecoded form to split segments correctly.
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
  // Names are stored in lower case because header() looks them up that way. Headers and body must
  // both be in place before attach_json(), which reads them.
  for (const auto& [name, value] : headers)
    out.headers.emplace(unicode::to_lower_ascii(name), value);
  out.body = std::move(body);
  attach_json(out);
  return out;
}

// Splits first and decodes afterwards, so an escaped "&" or "=" stays inside its value.
// "a=1&b&c=x%20y" gives (a, 1), (b, empty) and (c, "x y"). Repeated names are kept in order, "&&"
// yields a pair of empty strings, and a trailing "&" adds nothing.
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

// Expects the path undecoded: each segment is decoded after the split, so "RQ%2F1" fills one slot
// with "RQ/1" instead of becoming two segments. Both sides must run out together, so "/a/" does
// not match "/a".
std::optional<std::vector<std::string>> match_path(std::string_view path_template,
                                                   std::string_view raw_path) {
  // Segment by segment; a template segment holds at most one "{}", which takes the rest of the
  // path segment between the literal text around it.
  std::vector<std::string> values;
  while (true) {
    const std::size_t template_end = std::min(path_template.find('/'), path_template.size());
    const std::size_t path_end = std::min(raw_path.find('/'), raw_path.size());
    const std::string_view pattern = path_template.substr(0, template_end);
    std::string_view segment = raw_path.substr(0, path_end);
    std::string decoded; // only a segment with escapes is copied
    if (segment.find('%') != std::string_view::npos) {
      decoded = percent_decode(segment, false);
      segment = decoded;
    }
    const std::size_t slot = pattern.find("{}");
    if (slot == std::string_view::npos) {
      if (pattern != segment)
        return std::nullopt;
    } else {
      const std::string_view before = pattern.substr(0, slot);
      const std::string_view after = pattern.substr(slot + 2);
      // The slot must take at least one character: "{}.pdf" gives "RQ-1" for "RQ-1.pdf" but
      // rejects ".pdf". The length test also keeps the literal text before and after the slot from
      // overlapping.
      if (segment.size() <= before.size() + after.size() || !segment.starts_with(before) ||
          !segment.ends_with(after))
        return std::nullopt;
      // Copied into a string, since the segment may point into decoded, which ends with this round
      // of the loop.
      values.emplace_back(
          segment.substr(before.size(), segment.size() - before.size() - after.size()));
    }
    const bool template_done = template_end == path_template.size();
    const bool path_done = path_end == raw_path.size();
    if (template_done || path_done)
      return template_done && path_done ? std::optional(values) : std::nullopt;
    path_template.remove_prefix(template_end + 1);
    raw_path.remove_prefix(path_end + 1);
  }
}

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  const auto found = headers.find(unicode::to_lower_ascii(name));
  if (found == headers.end())
    return std::nullopt;
  return found->second;
}

// The default handler would throw on bytes that are not UTF-8; this one puts a replacement
// character in their place.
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
  http_server::ServerOptions options;
  options.port = port;
  options.limits = sandbox_limits();
  options.log_name = "ravenquill-sandbox";
  if (tls)
    options.tls = http_server::TlsFiles{tls->certificate, tls->private_key};
  try {
    server_ = std::make_unique<http_server::HttpServer>(
        std::move(options), [this](const http_server::Request& head) { return admit(head); },
        [this](const http_server::Request& request) { return handle(request); });
  } catch (const std::runtime_error&) {
    if (port == 0)
      throw std::runtime_error("the loopback server could not bind a port");
    throw std::runtime_error("cannot listen on 127.0.0.1:" + std::to_string(port) + ": port " +
                             std::to_string(port) + " is in use or not allowed");
  }
  // Read back from the server, since the port asked for may be 0.
  port_ = server_->port();
}

// Stops the server while the members its callbacks use still exist.
LoopbackServer::~LoopbackServer() {
  stop();
}

void LoopbackServer::stop(std::chrono::milliseconds grace) {
  if (server_)
    server_->stop(grace);
}

namespace {

// Whether the request announces a body small enough to handle on the thread that read it: none,
// or a length of at most 64 KiB (a chunked body's length is not known beforehand).
bool has_small_body(const http_server::Request& head) {
  constexpr std::uint64_t kSmallBody = std::uint64_t{64} * 1024;
  if (head.header("transfer-encoding"))
    return false;
  const auto length = head.header("content-length");
  if (!length)
    return true;
  std::uint64_t bytes = 0;
  const auto [end, error] = std::from_chars(length->data(), length->data() + length->size(), bytes);
  // The whole header must be a number: "12abc" or a value too large for 64 bits counts as not
  // small. 65,536 bytes still pass and 65,537 do not.
  return error == std::errc() && end == length->data() + length->size() && bytes <= kSmallBody;
}

} // namespace

// Runs before the body is read, so the request described here has an empty one. The steps depend
// on their order: once a missing match has become a 404, any request not refused has a match, and
// the later uses of match rely on that.
http_server::Admission LoopbackServer::admit(const http_server::Request& head) {
  http_server::Admission admission;
  const RecordedRequest recorded = describe_request(head.method, head.target, head.headers, {});
  const auto type = recorded.header("content-type");
  // JSON gets the lower of the two limits, as it is parsed into memory whole.
  admission.body_limit = type && type->starts_with("application/json")
                             ? std::min(payload_max_length_.load(), MAX_JSON_BODY)
                             : payload_max_length_.load();
  const auto match = find(recorded);
  // A request failed on purpose, that no route takes, or whose headers its route refuses, is
  // answered from its headers: its body is never read. It is still recorded, for the tests that
  // look for it.
  std::optional<Reply> refused = flaky_failure();
  if (!refused && !match)
    refused = body_refusal(404, "Not found: " + recorded.method + " " + recorded.path);
  else if (!refused && match->options.check_headers)
    refused = match->options.check_headers(recorded);
  // A route can lower the limit but not raise it.
  if (!refused && match->options.body_limit)
    admission.body_limit = std::min(admission.body_limit, *match->options.body_limit);
  if (refused) {
    RecordedRequest whole = recorded;
    whole.connection = head.peer;
    // handle() does not run for a refused request, so this is the one place that records it.
    record(whole);
    admission.refusal = to_response(std::move(*refused));
  } else if ((match->scripted || match->options.cost == RouteOptions::Cost::memory) &&
             has_small_body(head)) {
    // A large body's parts take long enough to read that every connection of the event thread
    // would wait for them: those requests go to a worker, whatever their route.
    admission.lane = http_server::Admission::Lane::event_thread;
  } else if (match->options.cost == RouteOptions::Cost::memory) {
    admission.lane = http_server::Admission::Lane::ordinary;
  } else if (match->options.cost == RouteOptions::Cost::peer) {
    admission.lane = http_server::Admission::Lane::outbound;
  }
  return admission;
}

http_server::Response LoopbackServer::handle(const http_server::Request& request) {
  const auto content_type = request.header("content-type");
  const bool multipart = is_multipart(content_type);
  // For a multipart request the record holds the parts instead of the raw body, which would
  // otherwise be kept twice.
  RecordedRequest recorded = describe_request(request.method, request.target, request.headers,
                                              multipart ? std::string() : request.body);
  recorded.connection = request.peer;
  if (multipart) {
    const auto boundary = detail::multipart_boundary(*content_type);
    if (!boundary)
      return to_response(
          body_refusal(400, "A multipart/form-data body needs a boundary in its Content-Type."));
    // Gives either the parts or a text saying why the body cannot be read. That text goes out with
    // status 400, and the request returns before it is recorded.
    auto parts = detail::read_multipart(request.body, *boundary);
    if (auto* why = std::get_if<std::string>(&parts))
      return to_response(body_refusal(400, *why));
    recorded.parts = std::move(std::get<std::vector<RecordedPart>>(parts));
  }
  record(recorded);
  // admit() has run the route's header check already, so it is not repeated.
  return to_response(answer(recorded, /*headers_checked=*/true));
}

std::string LoopbackServer::base_url() const {
  return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
}

// The path is compared with the decoded one without its query. A second script for the same method
// and path replaces the first, and a script is used for each matching request, not just once.
void LoopbackServer::script(const std::string& method, const std::string& path, Reply reply) {
  const std::lock_guard lock(mutex_);
  scripted_[{method, path}] = std::move(reply);
}

// Routes are tried in the order they were added and the first match wins, so a narrower template
// has to come before a wider one that would also take its paths.
void LoopbackServer::route(const std::string& method, const std::string& path_template,
                           Handler handler, RouteOptions options) {
  const std::lock_guard lock(mutex_);
  routes_.push_back({method, path_template, std::move(handler), std::move(options)});
}

void LoopbackServer::record(const RecordedRequest& request) {
  const std::lock_guard lock(mutex_);
  // The connection is noted even while recording is off, so connection_count() goes on counting.
  connections_.insert(request.connection);
  if (recording_)
    requests_.push_back(request);
}

void LoopbackServer::set_recording(bool recording) {
  const std::lock_guard lock(mutex_);
  recording_ = recording;
}

void LoopbackServer::set_payload_max_length(std::size_t bytes) {
  payload_max_length_ = bytes;
}

void LoopbackServer::set_flakiness(Flakiness flakiness) {
  if (!(flakiness.rate >= 0 && flakiness.rate <= 1)) // NaN too
    throw std::invalid_argument("The share of requests to fail must be from 0 to 1.");
  flaky_rate_ = 0; // none fail while the rest changes
  flaky_seed_ = flakiness.seed;
  // Numbering restarts, so the same seed and rate give the same run of failures for requests in
  // the same order.
  flaky_sequence_ = 0;
  flaky_refused_ = 0;
  flaky_closed_ = 0;
  // Set last, so that a request which sees the new rate also sees the new seed and counters.
  flaky_rate_ = flakiness.rate;
}

FlakyFailures LoopbackServer::flaky_failures() const {
  return {flaky_refused_.load(), flaky_closed_.load()};
}

// Must run once per request, since each call with a rate above 0 takes the next number in the
// sequence. A request fails when its fraction is below the rate: at 0.25, a fraction of 0.2 fails
// and 0.25 passes. Over TLS the kind of failure is fixed: a 503 reply, never a closed connection.
std::optional<Reply> LoopbackServer::flaky_failure() {
  const double rate = flaky_rate_.load();
  if (rate <= 0)
    return std::nullopt;
  // The number is spread before the seed is mixed in, so that neighbouring seeds do not give
  // shifted copies of one sequence.
  const std::uint64_t bits = spread(flaky_seed_.load() ^ spread(flaky_sequence_++));
  if (fraction_of(bits) >= rate)
    return std::nullopt;
  // The lowest bit, which the fraction does not use, picks the kind of failure.
  if ((bits & 1U) != 0 && !tls_) {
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

// Scripts come before routes. The match holds copies, so it stays valid after the lock is
// released, even if a route is added or a script replaced meanwhile.
std::optional<LoopbackServer::Match> LoopbackServer::find(const RecordedRequest& request) const {
  const std::lock_guard lock(mutex_);
  if (const auto found = scripted_.find({request.method, request.path}); found != scripted_.end())
    return Match{found->second, {}, {}, {}};
  // A HEAD is answered as a GET is (the server leaves the body out).
  const std::string method = request.method == "HEAD" ? "GET" : request.method;
  // Taken from the raw target and not from request.path, where an escaped slash would already look
  // like a separator.
  const std::string_view raw_path =
      std::string_view(request.target).substr(0, request.target.find('?'));
  for (const auto& route : routes_) {
    if (route.method != method)
      continue;
    if (auto matched = match_path(route.path_template, raw_path))
      return Match{std::nullopt, route.handler, std::move(*matched), route.options};
  }
  return std::nullopt;
}

// For callers that have not been through admit(): here the route's header check still has to run.
Reply LoopbackServer::answer(const RecordedRequest& request) {
  return answer(request, /*headers_checked=*/false);
}

Reply LoopbackServer::answer(const RecordedRequest& request, bool headers_checked) {
  // attach_json() leaves such a body unparsed without a word; this turns it into a 400 before a
  // handler could take it for a missing one.
  if (is_json(request) && json_nesting_exceeds(request.body, MAX_JSON_DEPTH))
    return Reply::json({{"message", "The JSON body is nested more than " +
                                        std::to_string(MAX_JSON_DEPTH) + " levels deep."}},
                       400);
  auto match = find(request);
  if (!match)
    return Reply::json({{"message", "Not found: " + request.method + " " + request.path}}, 404);
  if (match->scripted)
    return std::move(*match->scripted);
  if (!headers_checked && match->options.check_headers)
    if (auto refused = match->options.check_headers(request))
      return std::move(*refused);
  // mutex_ is not held here, so a handler may call methods that lock it, such as requests() or
  // script().
  return match->handler(request, match->values);
}

// Returns a copy of all records, bodies included; request_count() gives the number without that
// cost.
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

// Forgets connections too, so one that stays open is counted again at its next request.
void LoopbackServer::clear_records() {
  const std::lock_guard lock(mutex_);
  requests_.clear();
  connections_.clear();
}

} // namespace ravenquill::sandbox
