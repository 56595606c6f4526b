// The flaky sandbox: a share of requests failed on purpose, over real sockets, so that a client's
// retries can be tried against it.

#include <sys/wait.h>

#include <chrono>
#include <cmath>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "http/request_internals.hpp"
#include "ravenquill_api/auth.hpp"
#include "ravenquill_api/entry.hpp"
#include "ravenquill_api/entry_search.hpp"
#include "ravenquill_api/request.hpp"
#include "ravenquill_sandbox/sandbox_service.hpp"
#include "sandbox_process.hpp"
#include "support.hpp"

namespace {

using namespace ravenquill;
using namespace std::chrono_literals;
using sandbox::Flakiness;
using sandbox::SandboxService;
using testing::HasSubstr;

// What a request sent on a connection of its own got: "closed" when no reply came, else the
// reply's status, with "+retry-after" when it said how long to wait.
std::string flaky_outcome(int port, const std::string& request) {
  // With a connection for each request, one that the server closes cannot affect the next. The raw
  // socket also shows the reply as it came, with no client library to retry or interpret it.
  rqtest::RawConnection connection(port);
  // The tests accept no "unsent", so a request that could not be sent is not mistaken for one the
  // server closed.
  if (!connection.send(request))
    return "unsent";
  const std::string reply = connection.receive(5s);
  if (reply.empty())
    return "closed";
  std::string seen = std::to_string(rqtest::status_of(reply));
  // The whole header line is matched, value included: a wait other than 0 seconds would not be
  // marked.
  if (reply.find("Retry-After: 0\r\n") != std::string::npos)
    seen.append("+retry-after");
  return seen;
}

// HTTP/1.1 requires the Host header, and the empty line ends the request; without it the server
// would go on waiting for headers.
std::string raw_get(const std::string& target) {
  std::string request = "GET ";
  request.append(target).append(" HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  return request;
}

// The length is counted in bytes from the body itself, so the server knows where the request ends.
// For "{}" it sends 2.
std::string raw_post_json(const std::string& target, const std::string& body) {
  std::string request = "POST ";
  request.append(target)
      .append(" HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: ")
      .append(std::to_string(body.size()))
      .append("\r\n\r\n")
      .append(body);
  return request;
}

// The API's routes, a page and a path no route serves.
std::vector<std::string> every_kind_of_request() {
  return {
      raw_get("/api/v1/forms/signup/fields"),
      raw_get("/api/v1/entries/RQ-1001"),
      raw_get("/api/v1/entries/RQ-1001.pdf"),
      raw_get("/api/v1/entries/search?query=latest"),
      raw_get("/api/v1/forms/signup/entries/by/dates?start_date=2024-01-01&end_date=2024-12-31"),
      raw_get("/api/v1/entries/RQ-1001/tags"),
      raw_get("/api/v1/attachments/1"),
      raw_post_json("/api/v1/forms/signup/entries/batch", R"({"reference_numbers":["RQ-1001"]})"),
      raw_post_json("/api/v1/entries/RQ-1001/share", R"({"emails":["a@example.org"]})"),
      raw_post_json("/api/v1/forms/signup/entries", "{}"),
      raw_get("/api/v1/no/such/route"),
      raw_get("/form/signup"),
  };
}

// A service with the demo entries, and the library's settings pointed at it. The settings are
// built from the service's address, so the service must be declared first.
class FlakySandbox : public testing::Test {
protected:
  SandboxService service{{"RQA-77", "api-key", "prefill-key"}, "sandbox.test"};
  rqtest::ScopedSettings settings{service.base_url(), "sandbox.test"};

  void SetUp() override { service.add_demo(); }
};

} // namespace

// Counts the outcomes as the client saw them and compares them with the server's own counters. The
// 12 requests in 3 rounds make 36 failures, which have to include both kinds.
TEST_F(FlakySandbox, AtRateOneEveryRequestIsRefusedOrClosed) {
  // The first number is the share of requests to fail, the second the seed. With the seed fixed, a
  // run can be repeated with the same outcomes.
  service.server().set_flakiness({1.0, 1});
  std::size_t refused = 0;
  std::size_t closed = 0;
  std::size_t sent = 0;
  for (int round = 0; round < 3; ++round) {
    for (const auto& request : every_kind_of_request()) {
      // Shows just the request line in a failure message: everything before the first carriage
      // return.
      SCOPED_TRACE(request.substr(0, request.find('\r')));
      const std::string seen = flaky_outcome(service.port(), request);
      EXPECT_THAT(seen, testing::AnyOf("503+retry-after", "closed"));
      (seen == "closed" ? closed : refused) += 1;
      ++sent;
    }
  }
  EXPECT_GT(refused, 0u);
  EXPECT_GT(closed, 0u);
  const auto failed = service.server().flaky_failures();
  EXPECT_EQ(failed.refused, refused);
  EXPECT_EQ(failed.closed, closed);
  // Requests that were refused or closed are counted as received too, so the total must match what
  // was sent.
  EXPECT_EQ(service.server().request_count(), sent);
}

TEST_F(FlakySandbox, ARefusalSaysWhyInJson) {
  service.server().set_flakiness({1.0, 1});
  // A failed request may be closed without a word, so the test asks up to ten times and examines
  // the first reply that comes.
  for (int i = 0; i < 10; ++i) {
    rqtest::RawConnection connection(service.port());
    ASSERT_TRUE(connection.send(raw_get("/api/v1/entries/RQ-1001")));
    const std::string reply = connection.receive(5s);
    if (reply.empty())
      continue;
    EXPECT_EQ(rqtest::status_of(reply), 503);
    EXPECT_THAT(reply, HasSubstr("Content-Type: application/json"));
    EXPECT_THAT(reply, HasSubstr(R"({"message":"The service is unavailable for a moment)"));
    return;
  }
  // Reached only when all ten connections ended without a reply, in which case the message was
  // never checked.
  ADD_FAILURE() << "no request was answered 503";
}

// Sends 200 requests through a gate whose retries must hide every failure from the caller, then
// checks that the server really failed about the share it was asked to.
TEST_F(FlakySandbox, TheLibrarysRetriesCarryEveryRequestThrough) {
  service.server().set_flakiness({0.3, 1});
  // A gate of the test's own, so the pacing and retry settings below leave the process-wide one
  // alone.
  Request gate;
  detail::RequestPacing no_spacing;
  // Takes the time out of the spacing between requests. The waits before retries are kept short by
  // the policy below instead.
  no_spacing.sleep = [](detail::RequestPacing::Clock::duration) {};
  detail::RequestInternals::set_pacing(gate, no_spacing);
  RetryPolicy policy;
  // A request fails for good only if its first try and all eight retries fail: 0.3 to the ninth
  // power, about 0.00002, or roughly 0.4 % over the 200 requests.
  policy.max_retries = 8;
  policy.first_delay = 1ms;
  policy.max_delay = 5ms;
  gate.set_retries(policy);
  APIAuthenticator auth("RQA-77", "api-key");
  RequestOptions options;
  options.headers.emplace_back(APIAuthenticator::AUTH_HEADER, auth.get_authorization_header());

  int succeeded = 0;
  for (int i = 0; i < 200; ++i) {
    // An exception is reported for its own request and the loop goes on, so one run shows all the
    // requests that failed.
    EXPECT_NO_THROW({
      const Reply reply = gate("GET", service.base_url() + "/api/v1/entries/RQ-1001", options);
      succeeded += reply.status() == 200 ? 1 : 0;
    }) << "request "
       << i;
  }
  EXPECT_EQ(succeeded, 200);
  const auto failed = service.server().flaky_failures();
  // Counts each attempt, retries included, so it exceeds 200. At a rate of 0.3 about 286 are
  // expected, some 86 of them failed.
  const std::size_t received = service.server().request_count();
  const double share =
      static_cast<double>(failed.refused + failed.closed) / static_cast<double>(received);
  // The bounds lie well to either side of 0.3, because a few hundred draws only come near the
  // rate.
  EXPECT_GT(share, 0.2) << failed.refused << " refused, " << failed.closed << " closed of "
                        << received;
  EXPECT_LT(share, 0.4) << failed.refused << " refused, " << failed.closed << " closed of "
                        << received;
  EXPECT_GT(failed.refused, 0u);
  EXPECT_GT(failed.closed, 0u);
}

TEST(FlakyServer, TheSameSeedFailsTheSameRequests) {
  // Sends its 40 requests one after another, so the order in which the server decides their fates
  // is the order of the list.
  const auto sequence = [](sandbox::LoopbackServer& server) {
    std::vector<std::string> seen;
    seen.reserve(40);
    for (int i = 0; i < 40; ++i)
      seen.push_back(flaky_outcome(server.port(), raw_get("/ping")));
    return seen;
  };
  sandbox::LoopbackServer first;
  sandbox::LoopbackServer second;
  sandbox::LoopbackServer other;
  for (auto* server : {&first, &second, &other})
    server->script("GET", "/ping", sandbox::Reply::json({{"ok", true}}));
  first.set_flakiness({0.5, 42});
  second.set_flakiness({0.5, 42});
  other.set_flakiness({0.5, 43});
  const auto seen = sequence(first);
  // These three checks show that the sequence is mixed. If all outcomes were the same, comparing
  // two servers would prove nothing about the seed.
  EXPECT_THAT(seen, testing::Contains("200"));
  EXPECT_THAT(seen, testing::Contains("503+retry-after"));
  EXPECT_THAT(seen, testing::Contains("closed"));
  EXPECT_EQ(sequence(second), seen);
  EXPECT_NE(sequence(other), seen);
  // Set again, it starts the same sequence afresh.
  first.set_flakiness({0.5, 42});
  EXPECT_EQ(sequence(first), seen);
}

TEST(FlakyServer, RefusesARateOutsideZeroToOne) {
  sandbox::LoopbackServer server;
  // NaN has a place of its own here: every ordering comparison with it is false, so a test for
  // "below 0 or above 1" would let it pass.
  for (const double rate : {-0.1, 1.5, std::nan("")}) {
    SCOPED_TRACE(rate);
    EXPECT_THROW(server.set_flakiness({rate, 1}), std::invalid_argument);
  }
  server.script("GET", "/ping", sandbox::Reply::json({{"ok", true}}));
  EXPECT_EQ(flaky_outcome(server.port(), raw_get("/ping")), "200"); // unchanged: none fail
}

// Checks the same behaviour through the command line: the flags reach the server, and a bad value
// ends the process with a message before it serves anything.
TEST(FlakySandboxProcess, FailsRequestsWithFlakyAndRefusesABadRate) {
  {
    // The inner block ends this sandbox's lifetime before the refused command lines are tried.
    rqtest::SandboxProcess sandbox({"--flaky", "1", "--flaky-seed", "7"});
    ASSERT_TRUE(sandbox.running()) << sandbox.output();
    EXPECT_THAT(sandbox.output(), HasSubstr("on purpose (seed 7)"));
    for (int i = 0; i < 5; ++i)
      EXPECT_THAT(flaky_outcome(sandbox.port(), raw_get("/api/v1/forms/signup/fields")),
                  testing::AnyOf("503+retry-after", "closed"));
  }
  struct Case {
    std::vector<std::string> arguments;
    std::string message;
  };
  // "0.3x" starts with a good number, so the whole argument must be read as one. "nan" can parse
  // as a number and still has to be refused, and a flag given last has no value to read.
  const Case cases[] = {
      {{"--flaky", "1.5"}, "--flaky needs a share from 0 to 1, such as 0.3, not '1.5'"},
      {{"--flaky", "-0.1"}, "--flaky needs a share from 0 to 1"},
      {{"--flaky", "nan"}, "--flaky needs a share from 0 to 1"},
      {{"--flaky", "0.3x"}, "--flaky needs a share from 0 to 1"},
      {{"--flaky"}, "--flaky needs a share of requests"},
      {{"--flaky-seed", "seven"}, "--flaky-seed needs a whole number, not 'seven'"},
  };
  for (const auto& c : cases) {
    // A row with a single argument has no second element to name.
    SCOPED_TRACE(c.arguments.front() + " " + (c.arguments.size() > 1 ? c.arguments[1] : ""));
    rqtest::SandboxProcess sandbox(c.arguments);
    const auto status = sandbox.wait_exit(10s);
    ASSERT_TRUE(status.has_value());
    // The status is the raw one from waiting on the process, so it has to be seen as a normal exit
    // before its exit code means anything.
    EXPECT_TRUE(WIFEXITED(*status));
    EXPECT_EQ(WEXITSTATUS(*status), 2);
    EXPECT_THAT(sandbox.output(), HasSubstr(c.message));
  }
}

// Covers retries inside a search, where a page that failed must be asked for again without losing
// or doubling its entries.
TEST_F(FlakySandbox, ASearchComesThroughWithItsBatchesSentAgain) {
  service.generate_demo_entries(300);
  service.server().set_flakiness({0.3, 1});
  // The process-wide gate, as FormEntry uses it: spacing off, retries on, both put back after.
  detail::RequestPacing no_spacing;
  no_spacing.sleep = [](detail::RequestPacing::Clock::duration) {};
  // The waits before retries are skipped as well here, since the policy below sets only the number
  // of retries and leaves its delays at their defaults.
  no_spacing.back_off = [](detail::RequestPacing::Clock::duration) {};
  detail::RequestInternals::set_pacing(request(), no_spacing);
  RetryPolicy policy;
  policy.max_retries = 8;
  request().set_retries(policy);
  // Puts the gate back to its defaults, not to what it held before, however the test body is left.
  // As a local it is destroyed before the fixture's service, so the idle connections are dropped
  // while their server still exists.
  struct Restore {
    ~Restore() {
      request().set_retries({});
      detail::RequestInternals::set_pacing(request(), {});
      request().close_idle_connections();
    }
  } restore;

  const auto auth = std::make_shared<APIAuthenticator>("RQA-77", "api-key");
  // The 300 generated entries and the three of the demo. A page lost or fetched twice would change
  // the count.
  EXPECT_EQ(FormEntry::search(auth, "latest").to_vector().size(), 303u);
  std::size_t batches = 0;
  for (const auto& sent : service.server().requests())
    batches += sent.path == "/api/v1/forms/signup/entries/batch" ? 1 : 0;
  // A batch a page, and more: the failed ones were sent again.
  EXPECT_GT(batches, 4u);
}
