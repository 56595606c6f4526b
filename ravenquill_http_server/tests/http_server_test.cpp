// The server's guarantees, over real sockets: limits while reading, connection slots rather than
// workers for slow clients, decisions from the headers, strict framing, errors logged and never
// echoed, a bounded stop, and HTTPS.

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ravenquill_http_server/http_server.hpp"
#include "raw_connection.hpp"
#include "support.hpp"

namespace {

using namespace std::chrono_literals;
using ravenquill::http_server::Admission;
using ravenquill::http_server::HttpServer;
using ravenquill::http_server::Request;
using ravenquill::http_server::Response;
using ravenquill::http_server::ServerOptions;
using rqtest::RawConnection;
using rqtest::status_of;

// Routes of a small service: GET /hello; POST /echo with "Authorization: Bearer good" and a
// body of at most 1 KiB; GET /throw fails; GET /slow sleeps a second; POST /outbound waits on
// a peer that never answers (until released).
class Service {
public:
  // The server is made in the constructor's body, when handled and released already have their
  // values, because its callbacks reach both through `this`. For the same reason a Service must
  // stay at one address while its server lives.
  explicit Service(ServerOptions options = {}) {
    server = std::make_unique<HttpServer>(
        std::move(options), [this](const Request& head) { return admit(head); },
        [this](const Request& request) { return handle(request); });
  }
  // The release comes first: a handler in the /outbound loop returns only once released is true,
  // so ending the server before that could wait on it for good.
  ~Service() {
    released = true;
    server.reset();
  }

  Admission admit(const Request& head) {
    Admission admission;
    // The query is cut off before matching, so /throw?key=hidden is admitted as /throw. Without a
    // '?', find gives npos and substr keeps the whole target.
    const auto path = head.target.substr(0, head.target.find('?'));
    if (path == "/echo") {
      if (head.header("authorization") != "Bearer good")
        admission.refusal = Response::json_message(401, "No valid token.");
      admission.body_limit = 1024;
    } else if (path == "/outbound") {
      admission.lane = Admission::Lane::outbound;
    } else if (path != "/hello" && path != "/throw" && path != "/slow") {
      admission.refusal = Response::json_message(404, "Not found.");
    }
    return admission;
  }

  Response handle(const Request& request) {
    // Counted before anything can throw, so handled is the number of requests that got past
    // admission, failed ones included. Tests compare it to show that a refused request did not
    // come this far.
    ++handled;
    Response response;
    // Matched by prefix, unlike the routes below, because its test adds a query string and
    // handle() sees the target uncut.
    if (request.target.starts_with("/throw"))
      throw std::runtime_error("/home/secret/path");
    if (request.target == "/slow")
      std::this_thread::sleep_for(1s);
    if (request.target == "/outbound")
      while (!released)
        std::this_thread::sleep_for(10ms);
    // The two bytes of "hi" are what the HEAD test expects as `Content-Length: 2`.
    response.body = request.target == "/echo" ? request.body : "hi";
    response.content_type = "text/plain";
    return response;
  }

  std::unique_ptr<HttpServer> server;
  std::atomic<int> handled{0};
  // Atomic because the test's thread sets it while handlers poll it on the server's threads.
  std::atomic<bool> released{false};
};

// The Host field is needed: read_framing answers an HTTP/1.1 request without one with 400.
std::string get(const std::string& path) {
  return "GET " + path + " HTTP/1.1\r\nHost: x\r\n\r\n";
}

// VmHWM is Linux's high-water mark of resident memory, so the difference between two readings is
// the growth of the peak, not of current use. stol skips the blanks after the 6 characters of
// "VmHWM:" and stops at the unit. Where there is no such line the result is 0.
long peak_memory_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.starts_with("VmHWM:"))
      return std::stol(line.substr(6));
  return 0;
}

// Takes the value at the rank rounded down: for 200 values and a share of 0.99, 0.99 * 199 =
// 197.01 gives index 197, with two values above it. The list must not be empty, or size() - 1
// wraps around. It is passed by value because it gets sorted.
double percentile(std::vector<double> values, double share) {
  std::sort(values.begin(), values.end());
  return values[static_cast<std::size_t>(share * static_cast<double>(values.size() - 1))];
}

TEST(HttpServer, LimitsHoldWhileReadingBeforeAnyRouteRuns) {
  Service service;
  const int port = service.server->port();
  struct Case {
    const char* name;
    std::string request;
    int status;
  };
  // 150 fields of 8 to 10 bytes come to 1390 bytes, so this case is about the number of fields and
  // not their size.
  const std::string many_headers = [] {
    std::string text;
    for (int i = 0; i < 150; ++i)
      text += "X-" + std::to_string(i) + ": y\r\n";
    return text;
  }();
  // For /echo the limit is the 1024 bytes set in admit(). The 100000000-byte body is announced but
  // not sent, so its 413 has to come from the length alone. The chunked case announces no total;
  // its single chunk is 0x800 = 2048 bytes, so the limit has to be noticed from the chunks.
  const std::vector<Case> cases = {
      {"a long header line",
       "GET /hello HTTP/1.1\r\nHost: x\r\nX-Long: " + std::string(std::size_t{64} * 1024, 'a') +
           "\r\n\r\n",
       431},
      {"too many header fields", "GET /hello HTTP/1.1\r\nHost: x\r\n" + many_headers + "\r\n", 431},
      {"a body far over the route's limit, by its length, before it is sent",
       "POST /echo HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer good\r\nContent-Length: "
       "100000000\r\n\r\n",
       413},
      {"a body a little over the route's limit, sent whole",
       "POST /echo HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer good\r\nContent-Length: "
       "5000\r\n\r\n" +
           std::string(5000, 'b'),
       413},
      {"a chunked body over the route's limit",
       "POST /echo HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer good\r\nTransfer-Encoding: "
       "chunked\r\n\r\n800\r\n" +
           std::string(0x800, 'b') + "\r\n0\r\n\r\n",
       413},
      {"a request line over the memory limit",
       "GET /" + std::string(std::size_t{64} * 1024, 'a') + " HTTP/1.1\r\n\r\n", 414},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawConnection client(port);
    client.send(c.request);
    EXPECT_EQ(status_of(client.read_reply()), c.status);
    EXPECT_TRUE(client.closed_within(2s));
  }
  // Checked once after the loop: none of the cases may have reached handle().
  EXPECT_EQ(service.handled, 0);
}

TEST(HttpServer, AHeaderFloodCostsNoMoreThanItsConnectionsMemory) {
  Service service;
  // Read after the service is up, so that its start-up does not count as growth.
  const long before = peak_memory_kib();
  std::vector<std::thread> floods;
  floods.reserve(2);
  for (int connection = 0; connection < 2; ++connection)
    floods.emplace_back([&] {
      RawConnection client(service.server->port());
      client.send("GET /hello HTTP/1.1\r\n");
      const auto until = std::chrono::steady_clock::now() + 2s;
      // The empty line that would end the headers is not sent, so the request stays unfinished.
      // The flood stops after 2 seconds, or sooner when send() reports failure.
      while (std::chrono::steady_clock::now() < until && client.send("X-a: b\r\nX-a: b\r\n")) {
      }
    });
  for (auto& flood : floods)
    flood.join();
  const long grown = peak_memory_kib() - before;
  std::printf("two header floods for 2 s: peak memory grew by %ld KiB\n", grown);
  // Both sides are in KiB, so the bound is 32 MiB for the two connections together.
  EXPECT_LT(grown, 32 * 1024);
}

TEST(HttpServer, SlowClientsTakeSlotsNotWorkers) {
  ServerOptions options;
  options.limits.headers = 30s; // the drips below must not be cut during the measurement
  Service service(options);
  const int port = service.server->port();
  // These connections send nothing at all; they are kept in the vector so that they stay open
  // until the test ends.
  std::vector<std::unique_ptr<RawConnection>> idle;
  idle.reserve(300);
  for (int i = 0; i < 300; ++i)
    idle.push_back(std::make_unique<RawConnection>(port));
  std::vector<std::unique_ptr<RawConnection>> slow;
  for (int i = 0; i < 32; ++i) {
    slow.push_back(std::make_unique<RawConnection>(port));
    // There is no empty line after the last field, so the headers stay open and each dripped "X"
    // just lengthens the name of the next field.
    slow.back()->send("POST /echo HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer good\r\n");
  }
  std::atomic<bool> dripping{true};
  std::thread drip([&] {
    while (dripping) {
      for (auto& client : slow)
        client->send("X");
      std::this_thread::sleep_for(200ms);
    }
  });
  std::vector<double> latencies;
  for (int i = 0; i < 200; ++i) {
    // The clock starts before the connection is made, so the latency includes the wait to be
    // accepted as well as the wait for an answer.
    const auto start = std::chrono::steady_clock::now();
    RawConnection client(port);
    client.send(get("/hello"));
    EXPECT_EQ(status_of(client.read_reply(5s)), 200);
    latencies.push_back(
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
            .count());
  }
  // The drip thread uses `slow` and `dripping` by reference, so it has to be joined before either
  // goes out of scope.
  dripping = false;
  drip.join();
  std::printf("ordinary requests beside 300 idle and 32 slow connections: p50 %.2f ms, p99 %.2f "
              "ms\n",
              percentile(latencies, 0.5), percentile(latencies, 0.99));
  // With 200 samples this looks at index 197, so the two slowest requests are held only by the 5 s
  // given to read_reply().
  EXPECT_LT(percentile(latencies, 0.99), 2000.0) << "an ordinary request stalled";
}

TEST(HttpServer, RequestsThatTakeTooLongAreCut) {
  ServerOptions options;
  options.limits.headers = 500ms;
  options.limits.body = 500ms;
  Service service(options);
  struct Case {
    const char* name;
    std::string start;
  };
  // Neither request can complete during the drip: the first lacks the empty line after its
  // headers, and the second promises 100 bytes, sends 3 and gains at most 40 more.
  for (const auto& c : {Case{"headers", "GET /hello HTTP/1.1\r\nHost: x\r\n"},
                        Case{"body", "POST /echo HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer "
                                     "good\r\nContent-Length: 100\r\n\r\nabc"}}) {
    SCOPED_TRACE(c.name);
    RawConnection client(service.server->port());
    client.send(c.start);
    bool closed = false;
    // Forty steps of 100 ms give the server about 4 seconds to cut a request whose limit is 500
    // ms. A failed send counts as closed too.
    for (int i = 0; i < 40 && !closed; ++i) { // a byte every 100 ms: never idle
      std::this_thread::sleep_for(100ms);
      closed = !client.send("X") || client.closed_within(1ms);
    }
    EXPECT_TRUE(closed);
  }
}

TEST(HttpServer, ARequestRefusedFromItsHeadersNeverHasItsBodyRead) {
  Service service;
  RawConnection client(service.server->port());
  // There is no Authorization field, so admit() refuses with 401. The length is also over the
  // 1024-byte limit, so the expected 401 shows that the refusal is answered ahead of a 413. The
  // body is not sent, so a server waiting for it would not reply.
  client.send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 100000000\r\n\r\n");
  const std::string reply = client.read_reply();
  EXPECT_EQ(status_of(reply), 401);
  EXPECT_THAT(reply, testing::HasSubstr("Connection: close"));
  EXPECT_TRUE(client.closed_within(2s));
  EXPECT_EQ(service.handled, 0);
}

TEST(HttpServer, FramingIsStrict) {
  Service service;
  struct Case {
    const char* name;
    std::string bytes;
    std::vector<int> statuses; // the replies, in order
    bool closed;
  };
  // The first case puts a whole GET /hello where the HEAD's body would be; read as a request of
  // its own, it would be answered 200 and counted in handled. The pipelined case is the control:
  // three replies in order, with the 404 in the middle leaving the connection open.
  const std::vector<Case> cases = {
      {"a request hidden in a HEAD's body",
       "HEAD /nope HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(get("/hello").size()) +
           "\r\n\r\n" + get("/hello"),
       {400},
       true},
      {"two different lengths",
       "POST /echo HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer good\r\nContent-Length: "
       "3\r\nContent-Length: 5\r\n\r\nabcde",
       {400},
       true},
      {"a length and chunks",
       "POST /echo HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer good\r\nContent-Length: "
       "3\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
       {400},
       true},
      {"pipelined requests", get("/hello") + get("/nope") + get("/hello"), {200, 404, 200}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawConnection client(service.server->port());
    client.send(c.bytes);
    for (const int status : c.statuses)
      EXPECT_EQ(status_of(client.read_reply()), status);
    EXPECT_EQ(client.closed_within(500ms), c.closed);
  }
  // The two are the pipelined GET /hello requests; /nope is refused in admit() and the other cases
  // by their framing.
  EXPECT_EQ(service.handled, 2);

  RawConnection head(service.server->port());
  // A reply to HEAD gives the length of a body that does not follow. head_only tells the reader
  // not to wait for those 2 bytes, and the GET sent right behind shows that the next reply starts
  // in the right place.
  head.send("HEAD /hello HTTP/1.1\r\nHost: x\r\n\r\n" + get("/hello"));
  const std::string head_reply = head.read_reply(5s, /*head_only=*/true);
  EXPECT_EQ(status_of(head_reply), 200);
  EXPECT_THAT(head_reply, testing::HasSubstr("Content-Length: 2"));
  EXPECT_THAT(head.read_reply(), testing::EndsWith("\r\n\r\nhi")) << "the GET after the HEAD";
}

TEST(HttpServer, AHandlersExceptionIsLoggedNeverEchoed) {
  Service service;
  RawConnection client(service.server->port());
  // The capture starts before the request is sent and ends after the reply is read, so the log
  // line must be written by the time the reply arrives.
  testing::internal::CaptureStderr();
  client.send(get("/throw?key=hidden"));
  const std::string reply = client.read_reply();
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(status_of(reply), 500);
  EXPECT_THAT(reply, testing::Not(testing::HasSubstr("secret")));
  EXPECT_THAT(reply, testing::HasSubstr("The server failed to answer this request."));
  // The comparison is exact, so it also shows that the query string `key=hidden` stays out of the
  // log, while the exception's text, kept from the client, is in it.
  EXPECT_EQ(log, "server: error answering GET /throw: /home/secret/path\n");
}

TEST(HttpServer, APeerThatNeverAnswersTakesOnlyItsOwnLane) {
  Service service;
  std::vector<std::unique_ptr<RawConnection>> waiting;
  // These handlers stay in their loop until the Service's destructor sets released, so the
  // outbound lane remains occupied for the whole measurement.
  for (int i = 0; i < 32; ++i) {
    waiting.push_back(std::make_unique<RawConnection>(service.server->port()));
    waiting.back()->send(get("/outbound"));
  }
  // Gives the requests time to reach their handlers before the ordinary one is timed.
  std::this_thread::sleep_for(100ms);
  const auto start = std::chrono::steady_clock::now();
  RawConnection client(service.server->port());
  client.send(get("/hello"));
  EXPECT_EQ(status_of(client.read_reply(5s)), 200);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s) << "an ordinary request stalled";
}

TEST(HttpServer, StopLetsRequestsInFlightFinishThenEndsTheRest) {
  Service service;
  RawConnection slow(service.server->port());
  slow.send(get("/slow"));
  RawConnection stuck(service.server->port());
  stuck.send(get("/outbound"));
  // Both requests must be in flight before the stop, or it would have nothing to wait for.
  std::this_thread::sleep_for(100ms);
  const auto start = std::chrono::steady_clock::now();
  // /slow sleeps 1 s and began about 100 ms ago, so it has some 900 ms left and fits in the 1500
  // ms. /outbound is not released until the Service is destroyed, so it outlasts the grace period
  // and its connection has to be closed unanswered.
  service.server->stop(1500ms);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(status_of(slow.read_reply()), 200) << "answered within the grace period";
  EXPECT_TRUE(stuck.closed_within(1s));
  EXPECT_LT(took, 3s);
  EXPECT_THROW(RawConnection late(service.server->port()), std::runtime_error);
}

// Every test's fixture stops a server while clients may still be connecting: the event threads
// are busy with the listening socket at that moment, and stopping must not race with them.
TEST(HttpServer, StoppingWhileClientsConnectNeverAbortsTheProcess) {
  for (int round = 0; round < 200; ++round) {
    SCOPED_TRACE(round);
    Service service;
    const int port = service.server->port();
    std::atomic<bool> done{false};
    std::atomic<int> answered{0};
    std::vector<std::thread> clients(3);
    for (auto& client : clients)
      client = std::thread([&] {
        while (!done) {
          // The catch has to be inside the thread: an exception that leaves a std::thread's
          // function ends the process, which is the very thing this test watches for.
          try {
            RawConnection client(port);
            if (client.send(get("/hello")) && status_of(client.read_reply(1s)) == 200)
              ++answered;
          } catch (const std::runtime_error&) {
            // refused once the server has stopped
          }
        }
      });
    // The rounds wait for 0, 3, 6 or 9 answers in turn, so the stop falls at different moments, in
    // some rounds while the first clients are still connecting.
    while (answered < 3 * (round % 4))
      std::this_thread::yield();
    service.server->stop(0ms);
    // Set after stop() returns, so that the clients keep connecting while the server is stopping.
    done = true;
    for (auto& client : clients)
      client.join();
  }
}

TEST(HttpServer, ServesHttpsFromACertificateAndKeyFile) {
  const rqtest::TempDir dir;
  const auto key = dir.path() / "key.pem";
  const auto certificate = dir.path() / "certificate.pem";
  // The certificate is self-signed, and names the address as a subjectAltName because curl checks
  // the host it connects to against it. -nodes leaves the key without a passphrase.
  const auto made =
      rqtest::run_command("openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=127.0.0.1 "
                          "-addext subjectAltName=IP:127.0.0.1 -keyout " +
                          key.string() + " -out " + certificate.string());
  ASSERT_EQ(made.exit_code, 0) << made.output;
  ServerOptions options;
  options.tls = ravenquill::http_server::TlsFiles{certificate, key};
  Service service(options);
  EXPECT_THAT(service.server->base_url(), testing::StartsWith("https://127.0.0.1:"));

  // The unique_ptr frees the handle also when an ASSERT below returns early.
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), &curl_easy_cleanup);
  std::string body;
  const std::string url = service.server->base_url() + "/hello";
  curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
  // The certificate serves as its own authority, so curl's verification stays on and is part of
  // what is tested.
  curl_easy_setopt(curl.get(), CURLOPT_CAINFO, certificate.c_str());
  curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &body);
  // curl_easy_setopt is variadic, so the unary plus turns the lambda into a plain function pointer
  // before it is passed. Returning anything other than size * count would make curl abort the
  // transfer.
  curl_easy_setopt(
      curl.get(), CURLOPT_WRITEFUNCTION,
      +[](char* data, std::size_t size, std::size_t count, void* out) {
        static_cast<std::string*>(out)->append(data, size * count);
        return size * count;
      });
  ASSERT_EQ(curl_easy_perform(curl.get()), CURLE_OK);
  long status = 0;
  curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &status);
  EXPECT_EQ(status, 200);
  EXPECT_EQ(body, "hi");

  // The first Service took a copy of the options, so changing them here does not touch it. The
  // certificate still exists; just the key is missing, and the error must name it.
  options.tls->private_key = dir.path() / "missing.pem";
  EXPECT_THAT([&] { Service broken(options); },
              testing::ThrowsMessage<std::runtime_error>(testing::HasSubstr("missing.pem")));
}

TEST(HttpServer, ATakenPortIsAClearError) {
  // Stays alive to the end of the test, so its port is still taken when the second service tries
  // it.
  Service first;
  ServerOptions options;
  options.port = first.server->port();
  EXPECT_THAT([&] { Service second(options); },
              testing::ThrowsMessage<std::runtime_error>(testing::HasSubstr(
                  "cannot listen on 127.0.0.1:" + std::to_string(options.port))));
}

// The rules of RFC 9112 that this layer sees, each beside a well-formed control: what a proxy in
// front could read another way is refused, and the connection closed.
TEST(HttpServer, ReadsHeadersStrictly) {
  Service service;
  const int port = service.server->port();
  struct Case {
    const char* name;
    std::string request;
    int status;
  };
  // HTTP/1.0 without Host passes because read_framing asks for exactly one Host only when the
  // version is HTTP/1.1. The /echo case with the odd Content-Length carries a valid token, so its
  // 400 cannot be mistaken for a missing authorization.
  const std::vector<Case> cases = {
      {"well-formed", get("/hello"), 200},
      {"a space before a name's colon",
       "POST /echo HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer good\r\nContent-Length : "
       "5\r\n\r\nhello",
       400},
      {"a name with a character no token holds",
       "GET /hello HTTP/1.1\r\nHost: x\r\nX(y): z\r\n\r\n", 400},
      {"a bare CR in a value", "GET /hello HTTP/1.1\r\nHost: x\r\nX-A: a\rb\r\n\r\n", 400},
      {"HTTP/1.1 without Host", "GET /hello HTTP/1.1\r\nX-A: b\r\n\r\n", 400},
      {"HTTP/1.1 with two Hosts", "GET /hello HTTP/1.1\r\nHost: x\r\nHost: y\r\n\r\n", 400},
      {"HTTP/1.0 without Host", "GET /hello HTTP/1.0\r\n\r\n", 200},
      {"an expectation other than 100-continue",
       "GET /hello HTTP/1.1\r\nHost: x\r\nExpect: 999-foo\r\n\r\n", 417},
      {"100-continue",
       "POST /echo HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer good\r\nExpect: "
       "100-continue\r\nContent-Length: 2\r\n\r\nhi",
       200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawConnection client(port);
    client.send(c.request);
    std::string reply = client.read_reply();
    if (reply.starts_with("HTTP/1.1 100")) { // comes before the answer, maybe in the same read
      // The search starts at 1 to skip the interim reply's own status line at 0. If no second one
      // is found, the answer has not arrived yet and is read separately.
      const auto next = reply.find("HTTP/1.1 ", 1);
      reply = next != std::string::npos ? reply.substr(next) : client.read_reply();
    }
    EXPECT_EQ(status_of(reply), c.status) << reply;
  }
}

TEST(HttpServer, AMessageOfAnyTextIsOneValidJsonText) {
  // The third text is given its length, 15, because it holds a NUL at which the constructor from a
  // plain literal would stop.
  for (const std::string& message :
       {std::string("plain"), std::string("two\nlines \"quoted\" \\ tab\t"),
        std::string("ctl \x01 nul \0 end", 15), std::string("not utf-8 \xFF")}) {
    SCOPED_TRACE(message);
    const auto response = Response::json_message(400, message);
    // parse() throws on raw control characters and on bytes that are not UTF-8, so json_message
    // has to escape or replace them.
    const auto parsed = nlohmann::ordered_json::parse(response.body);
    EXPECT_TRUE(parsed.at("message").is_string());
  }
  // Beyond being valid, the text must come back unchanged, line break included.
  EXPECT_EQ(nlohmann::ordered_json::parse(Response::json_message(400, "a\nb").body)["message"],
            "a\nb");
}

} // namespace
