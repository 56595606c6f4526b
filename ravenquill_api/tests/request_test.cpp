/*
 * Tests the request gate: how it spaces sends, turns replies into results or exceptions, repeats
 * failed requests, and bounds the size and duration of a reply. Real HTTP goes to a server on
 * loopback, either LoopbackServer with scripted replies and a record of what arrived, or
 * RawReplyServer where the bytes themselves matter. Time is mostly replaced: set_pacing installs
 * callbacks for the clock, the sleep, the back-off and the jitter, and must run before the first
 * send. ManualTime and BackOffs record what those callbacks were asked for, and the assertions
 * read the records once the calls have returned or the threads are joined.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <iterator>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "internals.hpp"
#include "ravenquill_api/auth.hpp"
#include "ravenquill_api/errors.hpp"
#include "ravenquill_api/request.hpp"
#include "ravenquill_sandbox/loopback_server.hpp"
#include "raw_reply_server.hpp"
#include "support.hpp"

using namespace ravenquill;
using namespace std::chrono_literals;
using sandbox::LoopbackServer;
using Clock = detail::RequestPacing::Clock;
using detail::RequestInternals;
using Pacing = detail::RequestPacing;

namespace {

// A clock that moves only when told to, or when the gate sleeps.
struct ManualTime {
  // Guards the three members below, since the callbacks may run on several threads at once.
  std::mutex mutex;
  // One hour past the epoch, so that a real reading cannot be mistaken for a default, zero time
  // point.
  Clock::time_point now{std::chrono::hours(1)};
  std::vector<Clock::duration> sleeps;
  std::vector<Clock::time_point> starts;

  // The callbacks hold a pointer to this object, so copies of the result feed the same records,
  // and this object must outlive the sends of the gate that uses them.
  Pacing pacing() {
    Pacing pacing;
    pacing.now = [this] {
      const std::lock_guard lock(mutex);
      return now;
    };
    // Moves the clock by exactly what was asked, so the gate finds its wait over without real time
    // passing.
    pacing.sleep = [this](Clock::duration d) {
      const std::lock_guard lock(mutex);
      sleeps.push_back(d);
      now += d;
    };
    // Keeps the times at which the gate says requests start. They are compared with one another,
    // not with arrivals at the server, which would depend on the network and the scheduler.
    pacing.on_start = [this](Clock::time_point t) {
      const std::lock_guard lock(mutex);
      starts.push_back(t);
    };
    return pacing;
  }
  void advance(Clock::duration d) {
    const std::lock_guard lock(mutex);
    now += d;
  }
};

// No spacing at all: each reading is a second after the last.
Pacing unpaced() {
  // The counter sits behind a shared pointer because std::function copies its callable and an
  // atomic cannot be copied. Copies therefore continue one count, and readings stay a second
  // apart, ten times the 100 ms delay.
  Pacing pacing;
  pacing.now = [tick = std::make_shared<std::atomic<long>>(0)] {
    return Clock::time_point(std::chrono::seconds(++*tick));
  };
  pacing.sleep = [](Clock::duration) {};
  return pacing;
}

// GoogleTest builds the fixture anew for each test, so scripts and request counts start empty.
class RequestTest : public ::testing::Test {
protected:
  LoopbackServer server;
  std::string url(const std::string& path) const { return server.base_url() + path; }
};

} // namespace

TEST_F(RequestTest, SpacesRequestStartsByTheDelay) {
  server.script("GET", "/ping", sandbox::Reply::json({{"ok", true}}));
  ManualTime time;
  // A gate of the test's own: the process-wide one would carry over the start time of earlier
  // requests and the pacing set here would stay on it.
  Request gate;
  RequestInternals::set_pacing(gate, time.pacing());
  struct Step {
    Clock::duration after_previous;
    std::optional<Clock::duration> expected_wait;
  };
  // The delay counts from the previous start, not from the previous call. The second request comes
  // 30 ms after the first, waits 70 and starts at 100, so the third, 150 ms later, is measured
  // from 100 and goes at once.
  const Step steps[] = {
      {0ms, std::nullopt}, // the first request never waits
      {30ms, 70ms},        // 30 ms after the last start: waits the rest of the 100 ms
      {150ms, std::nullopt}, {100ms, std::nullopt}, // exactly the delay: no wait
      {0ms, 100ms},
  };
  for (const auto& step : steps) {
    time.advance(step.after_previous);
    // Cleared for each step, so that one recorded sleep below means one wait for this request.
    time.sleeps.clear();
    gate("GET", url("/ping"));
    if (step.expected_wait) {
      // An assertion that ends the test, because the next line reads the first element.
      ASSERT_EQ(time.sleeps.size(), 1u);
      EXPECT_EQ(time.sleeps[0], *step.expected_wait);
    } else {
      EXPECT_TRUE(time.sleeps.empty());
    }
  }
  EXPECT_EQ(server.request_count(), std::size(steps));
}

// Eight threads make five requests each through one gate. Choosing a start time and claiming it
// must be one step: two threads that read the same last start would otherwise pick the same slot.
TEST_F(RequestTest, RacingThreadsNeverStartCloserThanTheDelay) {
  server.script("GET", "/ping", sandbox::Reply::json({{"ok", true}}));
  ManualTime time;
  Request gate;
  RequestInternals::set_pacing(gate, time.pacing());
  std::vector<std::thread> threads;
  threads.reserve(8);
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 5; ++i)
        gate("GET", url("/ping"));
    });
  for (auto& thread : threads)
    thread.join();
  ASSERT_EQ(time.starts.size(), 40u);
  std::vector<Clock::time_point> starts = time.starts;
  // The gate may report starts in another order than their times when threads overtake each other,
  // so they are sorted before neighbours are compared.
  std::sort(starts.begin(), starts.end());
  for (std::size_t i = 1; i < starts.size(); ++i)
    EXPECT_GE(starts[i] - starts[i - 1], 100ms) << "starts " << i - 1 << " and " << i;
  EXPECT_EQ(server.request_count(), 40u);
}

TEST_F(RequestTest, MapsEveryReplyButStatus200ToAnError) {
  struct Case {
    std::string name;
    sandbox::Reply reply;
    int status;
    std::string text;
    // Empty when the body is not JSON, which differs from a body that is JSON but has no message.
    std::optional<nlohmann::ordered_json> json;
  };
  const nlohmann::ordered_json with_message = {{"message", "Form not found"}, {"code", 7}};
  const nlohmann::ordered_json without_message = {{"error", "boom"}};
  const nlohmann::ordered_json numeric_message = {{"message", 42}};
  // The text is the "message" member when there is one, written out as JSON if it isn't a string
  // (42 gives "42"), and otherwise the whole body. A byte that is not valid UTF-8, such as FF,
  // becomes the replacement character EF BF BD, so the error text stays valid. Successful codes
  // other than 200, such as 201 and 204, are errors too.
  const Case cases[] = {
      {"created", sandbox::Reply::json({{"id", 1}}, 201), 201, R"({"id":1})",
       nlohmann::ordered_json{{"id", 1}}},
      {"no-content", sandbox::Reply::text("", 204), 204, "", std::nullopt},
      {"json-message", sandbox::Reply::json(with_message, 404), 404, "Form not found",
       with_message},
      {"plain-text", sandbox::Reply::text("Form not found", 404), 404, "Form not found",
       std::nullopt},
      {"empty", sandbox::Reply::text("", 404), 404, "", std::nullopt},
      {"json-no-message", sandbox::Reply::json(without_message, 500), 500, R"({"error":"boom"})",
       without_message},
      {"json-array", sandbox::Reply::json({1, 2}, 400), 400, "[1,2]", nlohmann::ordered_json{1, 2}},
      {"numeric-message", sandbox::Reply::json(numeric_message, 422), 422, "42", numeric_message},
      {"not-utf8", sandbox::Reply::text("bad \xFF byte", 502), 502, "bad \xEF\xBF\xBD byte",
       std::nullopt},
  };
  Request gate;
  RequestInternals::set_pacing(gate, unpaced());
  for (const auto& c : cases) {
    const std::string path = "/api/v1/" + c.name;
    server.script("GET", path, c.reply);
    SCOPED_TRACE(c.name);
    // The thrown type and its four properties are matched together, so the status, text and JSON
    // are known to belong to the same exception as the composed message.
    EXPECT_THAT(
        [&] { gate("GET", url(path)); },
        testing::Throws<APIRequestError>(testing::AllOf(
            testing::Property(&APIRequestError::status, c.status),
            testing::Property(&APIRequestError::text, c.text),
            testing::Property(&APIRequestError::json, c.json),
            testing::Property(&APIRequestError::what,
                              testing::StrEq("Request to " + url(path) +
                                             " returned status code: " + std::to_string(c.status) +
                                             " with the message: " + c.text)))));
  }
}

TEST_F(RequestTest, DoesNotFollowRedirects) {
  sandbox::Reply moved = sandbox::Reply::text("", 302);
  moved.headers = {{"Location", url("/elsewhere")}};
  server.script("GET", "/moved", moved);
  server.script("GET", "/elsewhere", sandbox::Reply::json({{"ok", true}}));
  Request gate;
  RequestInternals::set_pacing(gate, unpaced());
  EXPECT_THAT([&] { gate("GET", url("/moved")); },
              testing::Throws<APIRequestError>(testing::Property(&APIRequestError::status, 302)));
  // The redirect's target would have answered 200, so the single request shows that it was never
  // fetched.
  EXPECT_EQ(server.request_count(), 1u);
}

TEST_F(RequestTest, ReturnsTheReplyOfStatus200) {
  server.script("GET", "/ok", sandbox::Reply::json({{"b", 1}, {"a", 2}}));
  server.script("GET", "/notjson", sandbox::Reply::text("%PDF-1.4 \x01\x02"));
  Request gate;
  RequestInternals::set_pacing(gate, unpaced());
  const Reply reply = gate("GET", url("/ok"));
  EXPECT_EQ(reply.status(), 200);
  // "b" stays ahead of "a": members keep the order of the reply and are not sorted.
  EXPECT_EQ(reply.json().dump(), R"({"b":1,"a":2})");
  const Reply pdf = gate("GET", url("/notjson"));
  EXPECT_EQ(pdf.body(), "%PDF-1.4 \x01\x02");
  // A 200 with a body that isn't JSON is a good reply. Parsing happens when json() is called, and
  // that is where the failure shows.
  EXPECT_THROW((void)pdf.json(), nlohmann::json::parse_error);
}

// A reply's JSON is read by a fast reader; it must make exactly what the JSON reader makes.
TEST(ReplyJson, ReadsAsTheJsonReaderDoes) {
  // The integers sit at the edges of the signed and unsigned 64-bit types, and
  // 99999999999999999999 lies beyond both, so it has to become a floating-point number as it does
  // in the JSON reader.
  const char* texts[] = {
      R"({"b": 1, "a": [true, false, null], "c": {"d": "e"}})",
      R"({"k": 1, "other": 2, "k": 3})", // a repeated key: its last value, in its first place
      R"([0, -0, 5, -5, 9223372036854775807, -9223372036854775808, 18446744073709551615])",
      R"([99999999999999999999, 1.5, 0.1, -2.5e-7, 1E+300, 123456789012345678901234567890.5])",
      R"(["Zo\u00e9", "\ud83d\ude00", "tab\there", "quote\"", "", "Zoé ☃"])",
      " \n\t{\"spaced\" : [ ] , \"empty\" : { } }\r\n",
      "\"just text\"",
      "42",
  };
  // Lists the type numbers of the direct elements and then of the value itself. It is needed
  // beside dump(), which prints 5 alike whether it is held as signed or unsigned. A scalar
  // iterates over itself once, so it is listed twice.
  const auto kinds = [](const nlohmann::ordered_json& value) {
    std::string out;
    for (auto it = value.cbegin(); it != value.cend(); ++it)
      out += std::to_string(static_cast<int>(it->type())) + ",";
    return out + std::to_string(static_cast<int>(value.type()));
  };
  for (const char* text : texts) {
    SCOPED_TRACE(text);
    const auto expected = nlohmann::ordered_json::parse(text);
    const auto read = Reply(200, text).json();
    EXPECT_EQ(read.dump(), expected.dump());
    EXPECT_EQ(kinds(read), kinds(expected)); // unsigned, signed and fractional alike
  }
  // Text cut short, a trailing comma, a missing colon, text after the value, a UTF-8 lead byte
  // without its continuation and a bare NaN must all raise the JSON library's own exception, so
  // callers need to catch one type only.
  for (const char* bad : {"", "{", "[1,]", "{\"a\" 1}", "nul", "[1] x", "\"\xC3\x28\"", "NaN"})
    EXPECT_THROW((void)Reply(200, bad).json(), nlohmann::json::parse_error) << bad;
}

TEST_F(RequestTest, GetSendsHeadersAndAnOrderedFormEncodedQuery) {
  server.script("GET", "/search", sandbox::Reply::json({}));
  Request gate;
  RequestInternals::set_pacing(gate, unpaced());
  RequestOptions options;
  options.headers = {{"Authorization", "Bearer abc.def.ghi"}};
  // The names are out of alphabetical order, so sorting would show in the query. The three value
  // types are text, integer and date.
  options.fields = {
      {"zeta", std::string("a b&c=d/é")},
      {"alpha", std::int64_t{-12}},
      {"date", std::chrono::year_month_day{std::chrono::year(2024), std::chrono::month(3),
                                           std::chrono::day(5)}}};
  gate("GET", url("/search"), options);
  gate("GET", url("/search"));
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].header("Authorization"), "Bearer abc.def.ghi");
  // A space becomes "+", "é" its two escaped UTF-8 bytes, and the date is padded with zeros to
  // 2024-03-05.
  EXPECT_EQ(requests[0].raw_query, "zeta=a+b%26c%3Dd%2F%C3%A9&alpha=-12&date=2024-03-05");
  EXPECT_EQ(requests[0].query,
            (sandbox::Pairs{{"zeta", "a b&c=d/é"}, {"alpha", "-12"}, {"date", "2024-03-05"}}));
  EXPECT_EQ(requests[1].target, "/search"); // no "?" for an empty map
}

// The same field list that makes a query for a GET becomes a multipart body for a POST, one part
// per field in the order given.
TEST_F(RequestTest, PostSendsMultipartPartsInOrder) {
  server.script("POST", "/upload", sandbox::Reply::json({{"ok", true}}));
  Request gate;
  RequestInternals::set_pacing(gate, unpaced());
  RequestOptions options;
  // The length of 6 is spelled out because the content has a zero byte in it: built from the
  // literal alone, the string would end after "%PDF".
  options.fields = {{"name", std::string("Zoë")},
                    {"file", FilePart{"scan.pdf", std::string("%PDF\0\xFF", 6), "application/pdf"}},
                    {"count", std::int64_t{3}}};
  gate("POST", url("/upload"), options);
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  ASSERT_EQ(requests[0].parts.size(), 3u);
  EXPECT_EQ(requests[0].parts[0].name, "name");
  EXPECT_EQ(requests[0].parts[0].content, "Zoë");
  EXPECT_EQ(requests[0].parts[0].filename, "");
  EXPECT_EQ(requests[0].parts[1].name, "file");
  EXPECT_EQ(requests[0].parts[1].filename, "scan.pdf");
  EXPECT_EQ(requests[0].parts[1].content_type, "application/pdf");
  EXPECT_EQ(requests[0].parts[1].content, std::string("%PDF\0\xFF", 6));
  EXPECT_EQ(requests[0].parts[2].content, "3");
  // Compared by its beginning, since the boundary that follows is chosen for the request.
  EXPECT_THAT(requests[0].header("Content-Type").value_or(""),
              ::testing::StartsWith("multipart/form-data"));
}

TEST_F(RequestTest, PostSendsJsonWithMemberOrderKept) {
  server.script("POST", "/batch", sandbox::Reply::json({{"ok", true}}));
  Request gate;
  RequestInternals::set_pacing(gate, unpaced());
  RequestOptions options;
  // Neither level is in alphabetical order, so sorting of the outer or the inner members would
  // show in the body.
  options.json = nlohmann::ordered_json{{"z", 1}, {"a", {{"y", "é"}, {"b", nullptr}}}};
  gate("POST", url("/batch"), options);
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
  EXPECT_EQ(requests[0].body, R"({"z":1,"a":{"y":"é","b":null}})");
}

TEST_F(RequestTest, ReusesConnections) {
  server.script("GET", "/ping", sandbox::Reply::json({{"ok", true}}));
  Request gate;
  RequestInternals::set_pacing(gate, unpaced());
  for (int i = 0; i < 40; ++i)
    gate("GET", url("/ping"));
  // Forty requests one after another share one connection.
  EXPECT_EQ(server.connection_count(), 1u);

  // Resets the counts, so the figures below belong to the second gate alone.
  server.clear_records();
  Request threaded;
  RequestInternals::set_pacing(threaded, unpaced());
  std::vector<std::thread> threads;
  threads.reserve(4);
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 10; ++i)
        threaded("GET", url("/ping"));
    });
  for (auto& thread : threads)
    thread.join();
  EXPECT_EQ(server.request_count(), 40u);
  // At most one connection per thread. Fewer are fine, because a connection that is idle may serve
  // another thread.
  EXPECT_LE(server.connection_count(), 4u);
}

TEST_F(RequestTest, AStalledReplyEndsInATransportError) {
  sandbox::Reply stalled = sandbox::Reply::json({{"never", "finished"}});
  stalled.stall = true;
  server.script("GET", "/stall", stalled);
  // The second limit, 1 s, is the one for a reply that stops arriving. The limit on the whole
  // request is left at its default of 120 s, so ending within the 30 s below means that the stall
  // was noticed.
  Request gate(Request::Timeouts{2s, 1s});
  RequestInternals::set_pacing(gate, unpaced());
  const auto started = std::chrono::steady_clock::now();
  EXPECT_THROW(gate("GET", url("/stall")), TransportError);
  // Generous bound: the point is that it ends, not how fast.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
}

TEST(RequestTransport, RefusesAnUntrustedCertificateAndAClosedPort) {
  rqtest::TempDir dir;
  const auto key = dir.path() / "key.pem";
  const auto cert = dir.path() / "cert.pem";
  // The certificate signs itself and names the address that is connected to, so what it lacks is
  // an issuer the client trusts.
  const auto made = rqtest::run_command(
      "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=127.0.0.1 -keyout " +
      key.string() + " -out " + cert.string());
  ASSERT_EQ(made.exit_code, 0) << made.output;
  int closed_port = 0;
  {
    LoopbackServer tls(sandbox::TlsFiles{cert.string(), key.string()});
    tls.script("GET", "/ping", sandbox::Reply::json({{"ok", true}}));
    Request gate;
    RequestInternals::set_pacing(gate, unpaced());
    EXPECT_THAT([&] { gate("GET", tls.base_url() + "/ping"); },
                testing::ThrowsMessage<TransportError>(testing::HasSubstr("certificate")));
    // The connection is refused during the handshake, before any HTTP is sent. Headers, which may
    // hold a token, thus do not reach such a server.
    EXPECT_EQ(tls.request_count(), 0u);
    // Noted before the block ends and takes the server with it. The port was in use a moment ago
    // and now has no listener, which gives an address that refuses connections.
    closed_port = tls.port();
  }
  Request gate;
  RequestInternals::set_pacing(gate, unpaced());
  EXPECT_THROW(gate("GET", "http://127.0.0.1:" + std::to_string(closed_port) + "/"),
               TransportError);
}

TEST_F(RequestTest, NoErrorTextCarriesTheApiKeyOrToken) {
  const std::string api_key = "sup3r-s3cret-api-key";
  APIAuthenticator auth("RQA-7", api_key);
  const std::string header = auth.get_authorization_header();
  // What follows the scheme and its space. Looking for the token alone also catches an error text
  // that quotes it without the scheme.
  const std::string token = header.substr(header.find(' ') + 1);
  server.script("GET", "/denied", sandbox::Reply::json({{"message", "Invalid token"}}, 401));
  sandbox::Reply stalled = sandbox::Reply::text("x");
  stalled.stall = true;
  server.script("GET", "/stall", stalled);

  std::vector<std::string> texts;
  Request gate(Request::Timeouts{2s, 1s});
  RequestInternals::set_pacing(gate, unpaced());
  RequestOptions options;
  options.headers = {{"Authorization", header}};
  // One path fails with a status and the other in transport, so both kinds of exception are
  // covered with the same header.
  for (const char* path : {"/denied", "/stall"}) {
    try {
      gate("GET", url(path), options);
    } catch (const std::exception& error) {
      texts.emplace_back(error.what());
    }
  }
  try {
    gate("GET", "http://127.0.0.1:1/", options);
  } catch (const std::exception& error) {
    texts.emplace_back(error.what());
  }
  try {
    // The ID is refused in construction, and that exception is raised while the key is at hand, so
    // its text is checked as well.
    APIAuthenticator bad("RQA-x", api_key);
  } catch (const std::exception& error) {
    texts.emplace_back(error.what());
  }
  // One text for each of the four failures. If one of them did not throw, the loop below would
  // have less to look at and still pass.
  ASSERT_EQ(texts.size(), 4u);
  for (const auto& text : texts) {
    EXPECT_EQ(text.find(api_key), std::string::npos) << text;
    EXPECT_EQ(text.find(token), std::string::npos) << text;
  }
}

TEST(RequestGate, IsOneProcessWideInstance) {
  EXPECT_EQ(&request(), &request());
}

TEST(LoopbackServer, MatchesPathTemplates) {
  using Values = std::optional<std::vector<std::string>>;
  struct Case {
    std::string path_template, path;
    Values values;
  };
  // A "{}" takes one or more characters but no slash, so "//" and "a/b" do not match, and text
  // after it, such as ".pdf", must match literally. A path without placeholders that matches gives
  // an empty list, which differs from no match.
  const Case cases[] = {
      {"/api/v1/forms/{}/fields", "/api/v1/forms/abc/fields", std::vector<std::string>{"abc"}},
      {"/api/v1/forms/{}/fields", "/api/v1/forms//fields", std::nullopt},
      {"/api/v1/forms/{}/fields", "/api/v1/forms/a/b/fields", std::nullopt},
      {"/api/v1/entries/{}.pdf", "/api/v1/entries/RQ-1.pdf", std::vector<std::string>{"RQ-1"}},
      {"/api/v1/entries/{}", "/api/v1/entries/RQ-1.pdf", std::vector<std::string>{"RQ-1.pdf"}},
      {"/api/v1/entries/{}/fields/{}/revisions", "/api/v1/entries/R/fields/7/revisions",
       std::vector<std::string>{"R", "7"}},
      {"/form/{}", "/form/x/", std::nullopt},
      {"/ping", "/ping", std::vector<std::string>{}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(sandbox::match_path(c.path_template, c.path), c.values) << c.path;
  }
}

TEST_F(RequestTest, ClosingIdleConnectionsMakesTheNextRequestConnectAfresh) {
  server.script("GET", "/ping", sandbox::Reply::json({{"ok", true}}));
  Request gate;
  RequestInternals::set_pacing(gate, unpaced());
  gate("GET", url("/ping"));
  gate("GET", url("/ping"));
  EXPECT_EQ(server.connection_count(), 1u);
  gate.close_idle_connections();
  gate("GET", url("/ping"));
  // The first two requests shared a connection, so the second one counted here was opened because
  // the idle one had been closed.
  EXPECT_EQ(server.connection_count(), 2u);
}

namespace {

// No spacing, each back-off recorded rather than waited, and each drawn at a fixed point of its
// range (1: its ceiling).
struct BackOffs {
  std::mutex mutex;
  std::vector<Clock::duration> waits;

  // Back-off is a separate callback from the sleep used for spacing, so `waits` holds the pauses
  // between attempts and nothing else. The callback points at this object, so the gate must not
  // send once it is gone.
  Pacing pacing(double jitter = 1.0) {
    Pacing pacing = unpaced();
    pacing.back_off = [this](Clock::duration d) {
      const std::lock_guard lock(mutex);
      waits.push_back(d);
    };
    pacing.jitter = [jitter] { return jitter; };
    return pacing;
  }
};

// The server closes the connection without a reply, which reaches the caller as a TransportError
// and not as a status.
sandbox::Reply dropped() {
  sandbox::Reply reply;
  reply.close_without_reply = true;
  return reply;
}

sandbox::Reply busy(std::string retry_after = {}) {
  sandbox::Reply reply = sandbox::Reply::json({{"message", "busy"}}, 503);
  // An empty argument leaves the header out altogether, so "no header" and "a header" can share
  // one table of cases.
  if (!retry_after.empty())
    reply.headers = {{"Retry-After", std::move(retry_after)}};
  return reply;
}

// Answers `method` requests for `path` with `failure` `failures` times, then with 200.
void fail_then_succeed(LoopbackServer& server, const std::string& method, const std::string& path,
                       sandbox::Reply failure, int failures) {
  // The count is shared by copies of the handler, and it is atomic because the handler runs on the
  // server's side.
  server.route(method, path,
               [count = std::make_shared<std::atomic<int>>(0), failure = std::move(failure),
                failures](const sandbox::RecordedRequest&, const std::vector<std::string>&) {
                 // Counts first and compares after: with `failures` at 2, requests one and two
                 // fail and the third gets 200.
                 return ++*count <= failures ? failure : sandbox::Reply::json({{"ok", true}});
               });
}

// Counts one path, because the cases of a test share a server and its total would mix them.
std::size_t requests_for(const LoopbackServer& server, const std::string& path) {
  const auto requests = server.requests();
  return static_cast<std::size_t>(std::count_if(
      requests.begin(), requests.end(), [&](const auto& request) { return request.path == path; }));
}

RetryPolicy retrying(int max_retries) {
  RetryPolicy policy;
  policy.max_retries = max_retries;
  return policy;
}

} // namespace

// A dropped connection and the statuses 429, 502, 503 and 504 may pass, so a GET is sent again
// after them.
TEST_F(RequestTest, RetriesAPassingFailureUntilARequestSucceeds) {
  struct Case {
    std::string name;
    sandbox::Reply failure;
  };
  const Case cases[] = {
      {"closed", dropped()},
      {"429", sandbox::Reply::json({{"message", "slow down"}}, 429)},
      {"502", sandbox::Reply::text("bad gateway", 502)},
      {"503", busy()},
      {"504", sandbox::Reply::text("", 504)},
  };
  for (const auto& c : cases) {
    for (const int failures : {1, 2}) {
      SCOPED_TRACE(c.name + " x" + std::to_string(failures));
      // The handler's count belongs to its route, so each combination of failure and number has a
      // path of its own.
      const std::string path = "/retry/" + c.name + "/" + std::to_string(failures);
      fail_then_succeed(server, "GET", path, c.failure, failures);
      // A gate of its own: no kept-alive connection whose loss libcurl would make up for itself.
      Request gate;
      BackOffs back_offs;
      RequestInternals::set_pacing(gate, back_offs.pacing());
      // One more retry than the most failures, so success ends the attempts and not the limit.
      gate.set_retries(retrying(3));
      EXPECT_EQ(gate("GET", url(path)).json(), (nlohmann::ordered_json{{"ok", true}}));
      // Two failures mean three requests but two back-offs: the wait comes between attempts and
      // not after the last.
      EXPECT_EQ(requests_for(server, path), static_cast<std::size_t>(failures) + 1);
      EXPECT_EQ(back_offs.waits.size(), static_cast<std::size_t>(failures));
    }
  }
}

// A 500 is in this list although 502 to 504 are retried.
TEST_F(RequestTest, DoesNotRetryAStatusThatWillNotPass) {
  for (const int status : {500, 400, 404, 401}) {
    SCOPED_TRACE(status);
    const std::string path = "/refused/" + std::to_string(status);
    // The second request would be answered with 200, so the exception below can come only from a
    // gate that stopped after the first.
    fail_then_succeed(server, "GET", path, sandbox::Reply::json({{"message", "no"}}, status), 1);
    Request gate;
    BackOffs back_offs;
    RequestInternals::set_pacing(gate, back_offs.pacing());
    gate.set_retries(retrying(3));
    EXPECT_THAT([&] { gate("GET", url(path)); }, testing::Throws<APIRequestError>(testing::Property(
                                                     &APIRequestError::status, status)));
    EXPECT_EQ(requests_for(server, path), 1u);
    EXPECT_TRUE(back_offs.waits.empty());
  }
}

TEST_F(RequestTest, RetriesOnlyRequestsSafeToRepeat) {
  struct Case {
    std::string name;
    std::string method;
    // The caller's word that sending twice does no harm. A POST needs it, because a lost reply
    // does not tell whether the server acted on the request. A GET is repeated without it.
    bool repeatable;
    sandbox::Reply failure;
    std::size_t expected_requests;
  };
  const Case cases[] = {
      {"post-busy", "POST", false, busy(), 1},
      {"post-closed", "POST", false, dropped(), 1},
      {"repeatable-post-busy", "POST", true, busy(), 2},
      {"repeatable-post-closed", "POST", true, dropped(), 2},
      {"get-busy", "GET", false, busy(), 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = "/safe/" + c.name;
    fail_then_succeed(server, c.method, path, c.failure, 1);
    Request gate;
    BackOffs back_offs;
    RequestInternals::set_pacing(gate, back_offs.pacing());
    gate.set_retries(retrying(3));
    RequestOptions options;
    options.json = nlohmann::ordered_json{{"reference_numbers", {"RQ-1"}}};
    options.repeatable = c.repeatable;
    // One expected request means that the failure reaches the caller, as a status for "busy" and
    // as a transport failure for "closed", so the type is left open here.
    if (c.expected_requests == 1)
      EXPECT_ANY_THROW(gate(c.method, url(path), options));
    else
      EXPECT_EQ(gate(c.method, url(path), options).status(), 200);
    EXPECT_EQ(requests_for(server, path), c.expected_requests);
  }
  // Each send of a repeated POST carries the whole body again.
  for (const auto& request : server.requests()) {
    // Seen for both sends on this path: the body must not be used up by the first one.
    if (request.path == "/safe/repeatable-post-busy") {
      EXPECT_EQ(request.body, R"({"reference_numbers":["RQ-1"]})");
    }
  }
}

TEST_F(RequestTest, WaitsWhatRetryAfterAsksUpToTheLongestDelay) {
  using std::chrono::milliseconds;
  struct Case {
    std::string retry_after;
    Clock::duration expected;
  };
  // first_delay 400 ms at a jitter of 0.5: 200 ms when the header says nothing usable.
  const Case cases[] = {
      {"7", 7s},
      {"0", 0s},
      {" 2 ", 2s},
      {"3600", 30s},                          // capped
      {"99999999999999999999999", 30s},       // capped, not overflowed
      {"Wed, 21 Oct 2015 07:28:00 GMT", 0s},  // a date past
      {"Fri, 01 Jan 2100 00:00:00 GMT", 30s}, // a date far ahead, capped
      {"soon", 200ms},                        // neither form: the back-off's own wait
      {"", 200ms},                            // none
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE("Retry-After: " + c.retry_after);
    const std::string path = "/after/" + std::to_string(i);
    // One failure and one permitted retry give exactly one wait to compare.
    fail_then_succeed(server, "GET", path, busy(c.retry_after), 1);
    Request gate;
    BackOffs back_offs;
    // The jitter halves the gate's own wait but not one the server asked for: "7" gives 7 s, not
    // 3.5.
    RequestInternals::set_pacing(gate, back_offs.pacing(0.5));
    RetryPolicy policy = retrying(1);
    policy.first_delay = milliseconds(400);
    policy.max_delay = 30s;
    gate.set_retries(policy);
    EXPECT_EQ(gate("GET", url(path)).status(), 200);
    EXPECT_THAT(back_offs.waits, testing::ElementsAre(c.expected));
  }
}

TEST_F(RequestTest, BacksOffExponentiallyWithJitterUpToTheLongestDelay) {
  struct Case {
    double jitter;
    std::vector<Clock::duration> expected;
  };
  // The ceiling doubles from 500 ms, and the fourth, 4000 ms, is cut to the longest delay of 3000.
  // The jitter is applied after the cut, so at 0.5 the fourth wait is 1500 ms and not 2000.
  const Case cases[] = {
      {1.0, {500ms, 1000ms, 2000ms, 3000ms, 3000ms}},
      {0.5, {250ms, 500ms, 1000ms, 1500ms, 1500ms}},
      {0.0, {0ms, 0ms, 0ms, 0ms, 0ms}},
  };
  server.script("GET", "/busy", busy());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.jitter);
    Request gate;
    BackOffs back_offs;
    RequestInternals::set_pacing(gate, back_offs.pacing(c.jitter));
    RetryPolicy policy = retrying(5);
    policy.first_delay = 500ms;
    policy.max_delay = 3s;
    gate.set_retries(policy);
    // Six requests are sent and five waits recorded: the last failure is raised at once, without a
    // wait.
    EXPECT_THROW(gate("GET", url("/busy")), APIRequestError);
    EXPECT_EQ(back_offs.waits, c.expected);
  }
}

TEST_F(RequestTest, RaisesTheLastFailureOnceTheRetriesRunOut) {
  server.route(
      "GET", "/always-busy",
      [count = std::make_shared<std::atomic<int>>(0)](const sandbox::RecordedRequest&,
                                                      const std::vector<std::string>&) {
        // The number in the message tells the attempts apart. "busy 3" below shows that the last
        // of three failures is the one reported, not the first.
        return sandbox::Reply::json({{"message", "busy " + std::to_string(++*count)}}, 503);
      });
  server.script("GET", "/always-closed", dropped());
  Request gate;
  BackOffs back_offs;
  RequestInternals::set_pacing(gate, back_offs.pacing());
  gate.set_retries(retrying(2));
  // First, while no connection is kept alive: libcurl sends again by itself when a kept-alive
  // one closes before a reply.
  EXPECT_THAT([&] { gate("GET", url("/always-closed")); },
              testing::ThrowsMessage<TransportError>(
                  testing::StartsWith("Request to " + url("/always-closed") + " failed: ")));
  EXPECT_EQ(requests_for(server, "/always-closed"), 3u);
  EXPECT_THAT([&] { gate("GET", url("/always-busy")); },
              testing::ThrowsMessage<APIRequestError>(
                  testing::StrEq("Request to " + url("/always-busy") +
                                 " returned status code: 503 with the message: busy 3")));
  EXPECT_EQ(requests_for(server, "/always-busy"), 3u);
  // Two waits for each of the two paths, on the same gate.
  EXPECT_EQ(back_offs.waits.size(), 4u);
}

TEST_F(RequestTest, SendsEachRequestOnceByDefault) {
  Request gate;
  EXPECT_EQ(gate.retries().max_retries, 0);
  EXPECT_EQ(request().retries().max_retries, 0);
  BackOffs back_offs;
  RequestInternals::set_pacing(gate, back_offs.pacing());
  // Both routes would succeed the second time, so a repeated send would show as a missing
  // exception as well as in the counts.
  fail_then_succeed(server, "GET", "/once-busy", busy("0"), 1);
  fail_then_succeed(server, "GET", "/once-closed", dropped(), 1);
  EXPECT_THROW(gate("GET", url("/once-busy")), APIRequestError);
  // libcurl sends again by itself when a kept-alive connection closes before a reply: only a
  // fresh connection shows what the gate does.
  gate.close_idle_connections();
  EXPECT_THROW(gate("GET", url("/once-closed")), TransportError);
  EXPECT_EQ(requests_for(server, "/once-busy"), 1u);
  EXPECT_EQ(requests_for(server, "/once-closed"), 1u);
  EXPECT_TRUE(back_offs.waits.empty());
}

TEST_F(RequestTest, ARetryQueuesAtTheGateLikeAnyRequest) {
  fail_then_succeed(server, "GET", "/spaced", busy("0"), 2);
  ManualTime time;
  Request gate;
  Pacing pacing = time.pacing();
  // Moves the manual clock instead of really waiting. With Retry-After at 0 it moves by nothing,
  // and the whole distance between starts is left to the gate's spacing.
  pacing.back_off = [&time](Clock::duration d) { time.advance(d); };
  RequestInternals::set_pacing(gate, pacing);
  gate.set_retries(retrying(3));
  EXPECT_EQ(gate("GET", url("/spaced")).status(), 200);
  // Retry-After: 0 asks for no back-off; the gate still spaces the sends.
  ASSERT_EQ(time.starts.size(), 3u);
  // Exactly 100 ms, since the manual clock stands still while the server answers.
  EXPECT_EQ(time.starts[1] - time.starts[0], 100ms);
  EXPECT_EQ(time.starts[2] - time.starts[1], 100ms);
}

TEST(RetryPolicy, RefusesNegativeCountsAndDelays) {
  Request gate;
  RetryPolicy negative_count = retrying(-1);
  RetryPolicy negative_delay = retrying(1);
  negative_delay.first_delay = -1ms;
  EXPECT_THROW(gate.set_retries(negative_count), std::invalid_argument);
  EXPECT_THROW(gate.set_retries(negative_delay), std::invalid_argument);
  // A refused policy leaves the earlier one in force.
  EXPECT_EQ(gate.retries().max_retries, 0);
  gate.set_retries(retrying(4));
  EXPECT_EQ(gate.retries().max_retries, 4);
}

namespace {

constexpr std::size_t kKiB = 1024;
constexpr std::size_t kMiB = 1024 * kKiB;

// How a reply's body is delimited: by its announced length, in chunks, or by the end of the
// connection.
enum class Framing { announced, chunked, until_close };

// The line that opens a chunk of `size` bytes: its size in hexadecimal.
std::string chunk_size_line(std::size_t size) {
  // Two hexadecimal digits per byte are the most a size can need, so the conversion always fits
  // and its error code needs no check.
  char digits[2 * sizeof size];
  const auto end = std::to_chars(std::begin(digits), std::end(digits), size, 16).ptr;
  // to_chars writes no terminating zero, so the string is built from the end it returns. For 65536
  // the line is "10000" and a line break.
  return std::string(digits, end) + "\r\n";
}

// A reply of `size` bytes of "x", written in 64 KiB pieces for as long as the client takes them.
// With `head_only` it sends its head (announcing `size` when `framing` does) and no byte of the
// body, then waits for the client to leave.
rqtest::RawReplyServer::Writer streaming(Framing framing, std::size_t size,
                                         bool head_only = false) {
  // Captured by value, because the server calls the writer on its own thread after this function
  // has returned.
  return [=](rqtest::RawReplyServer::Peer& peer) {
    std::string head = "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n";
    if (framing == Framing::announced)
      head += "Content-Length: " + std::to_string(size) + "\r\n";
    if (framing == Framing::chunked)
      head += "Transfer-Encoding: chunked\r\n";
    // With neither a length nor chunks announced, the end of the connection is what ends the body,
    // so until_close adds no header of its own.
    head += "Connection: close\r\n\r\n";
    if (!peer.send(head))
      return;
    if (head_only) {
      // Holds the connection open without sending on it. A client that refuses the announced
      // length leaves at once, while one that waits for the body would be noticed by the missing
      // departure.
      peer.wait_for_close(std::chrono::seconds(20));
      return;
    }
    const std::string piece(64 * kKiB, 'x');
    for (std::size_t left = size; left > 0;) {
      // The last piece is what remains: 1 MiB and one byte go out as sixteen pieces of 64 KiB and
      // one of a single byte.
      const std::string_view bytes(piece.data(), std::min(left, piece.size()));
      left -= bytes.size();
      // A chunk is its size line, its bytes and a line break. The first send that fails skips the
      // rest, as the client has gone.
      const bool sent = framing == Framing::chunked ? peer.send(chunk_size_line(bytes.size())) &&
                                                          peer.send(bytes) && peer.send("\r\n")
                                                    : peer.send(bytes);
      if (!sent)
        return;
    }
    // The chunk of size zero ends the body. Without it the client would take the reply for one cut
    // short.
    if (framing == Framing::chunked)
      peer.send("0\r\n\r\n");
  };
}

} // namespace

TEST(RequestLimits, DefaultToTheirConstantsAndRefuseAReplyLimitOfNothing) {
  EXPECT_EQ(Request::MAX_REPLY_BYTES, 64 * kMiB);
  EXPECT_EQ(Request::MAX_DOWNLOAD_BYTES, 1024 * kMiB);
  EXPECT_EQ(Request::Timeouts{}.whole, 120s);
  // Zero in the options means that the gate's limit applies, which is why the gate itself refuses
  // zero as a limit.
  EXPECT_EQ(RequestOptions{}.max_reply_bytes, 0u);
  EXPECT_EQ(request().max_reply_bytes(), Request::MAX_REPLY_BYTES);
  Request gate;
  EXPECT_EQ(gate.max_reply_bytes(), Request::MAX_REPLY_BYTES);
  gate.set_max_reply_bytes(5 * kKiB);
  EXPECT_EQ(gate.max_reply_bytes(), 5 * kKiB);
  EXPECT_THROW(gate.set_max_reply_bytes(0), std::invalid_argument);
  // The refused zero did not disturb the 5 KiB set before.
  EXPECT_EQ(gate.max_reply_bytes(), 5 * kKiB);
}

TEST(RequestLimits, RefusesAReplyLargerThanItsLimitAsItArrivesAndNeverSendsAgain) {
  // Far more than the client could take in before it leaves, whatever sits in socket buffers.
  constexpr std::size_t kOffered = 256 * kMiB;
  struct Case {
    std::string name;
    Framing framing;
    std::size_t size;
    bool head_only;            // its length announced, and not a byte of it sent
    std::size_t request_limit; // 0: the gate's, 1 MiB
    std::string limit_text;
  };
  // The announced cases must fail on the length in the head alone. The other framings tell no
  // length up front, so there the bytes have to be counted as they arrive. The request's own limit
  // takes the place of the gate's and is the one named in the message.
  const Case cases[] = {
      {"announced", Framing::announced, kOffered, true, 0, "1 MiB"},
      {"announced, one byte over", Framing::announced, kMiB + 1, true, 0, "1 MiB"},
      {"chunked", Framing::chunked, kOffered, false, 0, "1 MiB"},
      {"until close", Framing::until_close, kOffered, false, 0, "1 MiB"},
      {"chunked, one byte over", Framing::chunked, kMiB + 1, false, 0, "1 MiB"},
      {"the request's own limit", Framing::chunked, kOffered, false, 100 * kKiB, "100 KiB"},
      {"a limit of no round size", Framing::until_close, kOffered, false, 1000, "1000 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    rqtest::RawReplyServer server(streaming(c.framing, c.size, c.head_only));
    Request gate(Request::Timeouts{2s, 10s, 30s});
    BackOffs back_offs;
    RequestInternals::set_pacing(gate, back_offs.pacing());
    // Retries are allowed, so a single connection below shows that this failure is not one of
    // those repeated. The same reply would only be too large again.
    gate.set_retries(retrying(2));
    gate.set_max_reply_bytes(kMiB);
    RequestOptions options;
    options.max_reply_bytes = c.request_limit;
    EXPECT_THAT([&] { gate("GET", server.url(), options); },
                testing::ThrowsMessage<TransportError>(testing::StrEq(
                    "Request to " + server.url() + " failed: the reply is larger than the " +
                    c.limit_text + " a reply may be")));
    // Waits until the server has finished with the connection, so the figures are final when read.
    const auto served = server.served(1);
    ASSERT_EQ(served.size(), 1u); // not a failure that passes: never sent again
    EXPECT_TRUE(back_offs.waits.empty());
    if (c.head_only) {
      EXPECT_LT(served[0].sent, kKiB); // the head alone
    }
    // Left out for the chunked reply that is one byte over: the server may have written all of it
    // before the client closes, and then it sees no departure.
    if (c.head_only || c.size == kOffered) {
      EXPECT_TRUE(served[0].client_left);
    }
    if (c.size == kOffered) {
      // A quarter is 64 MiB against a limit of 1 MiB or less. The wide margin allows for bytes in
      // socket buffers, yet rules out a client that takes in the whole reply before it objects.
      EXPECT_LT(served[0].sent, kOffered / 4);
    }
  }
}

TEST(RequestLimits, PassesAReplyWithinItsLimit) {
  struct Case {
    std::string name;
    Framing framing;
    std::size_t size;
    std::size_t request_limit; // 0: the gate's, 1 MiB
  };
  // The limit itself is still allowed: 1 MiB passes here, and one byte more is refused in the test
  // above. A request may also raise the gate's limit, as 4 MiB does over 1 MiB.
  const Case cases[] = {
      {"announced, at the limit", Framing::announced, kMiB, 0},
      {"chunked, at the limit", Framing::chunked, kMiB, 0},
      {"until close, under the limit", Framing::until_close, kMiB - 1, 0},
      {"empty", Framing::announced, 0, 0},
      {"download, over the gate's limit", Framing::announced, 3 * kMiB, 4 * kMiB},
      {"download, chunked", Framing::chunked, 3 * kMiB + 5, Request::MAX_DOWNLOAD_BYTES},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    rqtest::RawReplyServer server(streaming(c.framing, c.size));
    Request gate;
    RequestInternals::set_pacing(gate, unpaced());
    gate.set_max_reply_bytes(kMiB);
    RequestOptions options;
    options.max_reply_bytes = c.request_limit;
    const Reply reply = gate("GET", server.url(), options);
    EXPECT_EQ(reply.body().size(), c.size);
    // Together with the size, this shows that the pieces were joined without chunk lines or gaps
    // among them.
    EXPECT_EQ(reply.body().find_first_not_of('x'), std::string::npos);
  }
}

// Unlike a reply that is too large, one that is too slow may do better the next time, so it counts
// among the failures that are retried.
TEST(RequestLimits, AReplyTricklingInEndsAtTheWholeRequestsLimitAndIsSentAgain) {
  // A byte every 200 ms: never slow enough to count as stalled.
  const auto dripping = [](rqtest::RawReplyServer::Peer& peer) {
    if (!peer.send("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n"))
      return;
    // Would run for 200 s if the client stayed. The loop ends when a send fails, which is how the
    // server learns that the client has gone.
    for (int i = 0; i < 1000 && peer.send("x"); ++i)
      std::this_thread::sleep_for(200ms);
  };
  // The stall limit of 60 s is far above the whole limit of 1 s, so only the latter can end these
  // requests.
  const Request::Timeouts timeouts{2s, 60s, 1s};
  struct Case {
    std::string name;
    bool at_construction; // else set on a gate of the default limits
  };
  const Case cases[] = {{"given at construction", true}, {"set", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    rqtest::RawReplyServer server(dripping);
    // Both ways of giving the limits must have the same effect, so the second case starts from the
    // defaults and sets them before the first send.
    Request gate(c.at_construction ? timeouts : Request::Timeouts{});
    if (!c.at_construction)
      gate.set_timeouts(timeouts);
    BackOffs back_offs;
    RequestInternals::set_pacing(gate, back_offs.pacing());
    gate.set_retries(retrying(1));
    EXPECT_THAT([&] { gate("GET", server.url()); },
                testing::ThrowsMessage<TransportError>(testing::StrEq(
                    "Request to " + server.url() + " failed: no whole reply within 1 s")));
    // Waits for both connections, since the second may still be closing on the server's side when
    // the gate throws.
    const auto served = server.served(2);
    ASSERT_EQ(served.size(), 2u); // a failure that may pass: sent again
    EXPECT_EQ(back_offs.waits.size(), 1u);
    for (const auto& connection : served) {
      EXPECT_TRUE(connection.client_left);
      // The head has 41 bytes and a second lets through about five more, so 200 leaves room for a
      // slow machine.
      EXPECT_LT(connection.sent, 200u); // of a reply over a thousand bytes long
    }
  }
}
