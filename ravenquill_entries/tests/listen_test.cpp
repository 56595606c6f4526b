// `listen` as a user runs it beside a sandbox that sends webhooks: entries stored once however
// often they are delivered, callbacks that do not verify refused unread, a forged body under a
// valid token stored as the service holds the entry with --confirm, nothing lost across a
// restart while the sandbox retries, and a clean stop.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include "child_program.hpp"
#include "either_store.hpp"
#include "ravenquill_api/auth.hpp"
#include "ravenquill_api/entry.hpp"
#include "ravenquill_api/prefilled_form.hpp"
#include "ravenquill_api/request.hpp"
#include "ravenquill_api/settings.hpp"
#include "ravenquill_sandbox/sandbox_service.hpp"
#include "ravenquill_sandbox/webhooks.hpp"
#include "support.hpp"

namespace {

using namespace ravenquill;
using nlohmann::ordered_json;
using sandbox::SandboxService;
using testing::HasSubstr;

constexpr const char* kApiKey = "listen-api-key-8";
constexpr const char* kWebhookKey = "listen-hook-key-8";
constexpr const char* kAccount = "RQA-1000001";
constexpr const char* kPrefillKey = "listen-prefill-key-8";
const std::string kEntriesProgram = rqtest::beside_test_program(RAVENQUILL_ENTRIES_CLI);

// `ravenquill-entries listen` running, its first line read.
class Listener {
public:
  Listener(const std::filesystem::path& db, const std::string& service_url, int port,
           const std::vector<std::string>& more = {})
      : program_(arguments(db, service_url, port, more),
                 {std::string("RAVENQUILL_WEBHOOK_KEY=") + kWebhookKey,
                  std::string("RAVENQUILL_API_KEY=") + kApiKey}),
        first_line(program_.line()) {}

  // "http://127.0.0.1:PORT/", from "Listening on http://127.0.0.1:PORT/".
  std::string url() const {
    const auto at = first_line.find("http");
    return at == std::string::npos ? std::string()
                                   : first_line.substr(at, first_line.size() - at - 1);
  }
  int port() const { return std::stoi(url().substr(url().rfind(':') + 1)); }
  void kill_now() { program_.kill_now(); }
  std::pair<int, std::string> stop() { return program_.stop(SIGTERM); }

private:
  static std::vector<std::string> arguments(const std::filesystem::path& db,
                                            const std::string& service_url, int port,
                                            const std::vector<std::string>& more) {
    std::vector<std::string> words = {
        kEntriesProgram,      "listen",       "--db",   db.string(),     "--port",
        std::to_string(port), "--account-id", kAccount, "--service-url", service_url};
    words.insert(words.end(), more.begin(), more.end());
    return words;
  }

  rqtest::ChildProgram program_;

public:
  const std::string first_line;
};

class Listen : public testing::Test {
protected:
  SandboxService service{{kAccount, kApiKey, kPrefillKey}, default_settings().issuer};
  rqtest::ScopedSettings settings{service.base_url(), default_settings().issuer};
  std::shared_ptr<APIAuthenticator> auth = std::make_shared<APIAuthenticator>(kAccount, kApiKey);
  rqtest::TempDir dir;
  std::filesystem::path db = dir.path() / "entries.db";

  void SetUp() override {
    service.add_demo();
    service.webhooks().set_retry_delays(
        {std::chrono::milliseconds(200), std::chrono::milliseconds(400),
         std::chrono::milliseconds(800), std::chrono::milliseconds(1600),
         std::chrono::milliseconds(3200)});
  }
  void TearDown() override { request().close_idle_connections(); }

  void send_webhooks_to(const Listener& listener) {
    service.webhooks().set_target(sandbox::WebhookTarget{listener.url(), kWebhookKey, "HS256"});
  }

  std::string submit(const std::string& first_name) {
    return FormEntry::submit(auth, "signup", {{FieldId(std::int64_t{101}), first_name}});
  }

  // Submitted through the form's page, as a browser does with a pre-filled link.
  std::string submit_through_page(const std::string& first_name) {
    PreFilledForm form(auth, "signup", kPrefillKey);
    const std::string url = form.get_url();
    httplib::Client client(service.base_url());
    const auto reply = client.Post(url.substr(url.find("/form/")), "first_name=" + first_name,
                                   "application/x-www-form-urlencoded");
    EXPECT_TRUE(reply && reply->status == 200) << (reply ? reply->body : "no reply");
    return reply ? ordered_json::parse(reply->body).value("reference_number", "") : "";
  }

  // The rows `sql` reads from the SQLite file.
  std::string query(const std::string& sql) const {
    return rqtest::EitherStore(rqtest::Store::sqlite, db).rows(sql);
  }

  // A callback as the service sends it: the message of a stored entry, signed with `key`.
  httplib::Result deliver(const Listener& listener, const ordered_json& message,
                          const std::string& key = kWebhookKey) {
    const sandbox::WebhookTarget target{listener.url(), key, "HS256"};
    httplib::Client client("127.0.0.1", listener.port());
    return client.Post("/", {{"Authorization", "Bearer " + service.webhooks().token(target)}},
                       message.dump(), "application/json");
  }

  ordered_json message_of(const std::string& reference) {
    const auto entry = service.state().entry(reference);
    return sandbox::webhook_message(*entry, *service.state().form("signup"), "Sign up",
                                    service.base_url(), false);
  }
};

// The same behaviour in either store: an SQLite file, or PostgreSQL (a private server).
class ListenIntoEitherStore : public Listen, public testing::WithParamInterface<rqtest::Store> {
protected:
  rqtest::EitherStore store{GetParam(), db};
  std::filesystem::path database() const { return store.database(); }
};

INSTANTIATE_TEST_SUITE_P(Stores, ListenIntoEitherStore,
                         testing::Values(rqtest::Store::sqlite, rqtest::Store::postgres),
                         [](const auto& info) { return rqtest::store_name(info.param); });

TEST_P(ListenIntoEitherStore, StoresEachEntryOnceAndRefusesWhatDoesNotVerify) {
  Listener listener(database(), service.base_url(), 0);
  ASSERT_THAT(listener.first_line,
              testing::MatchesRegex("Listening on http://127\\.0\\.0\\.1:[0-9]+/\n"));
  send_webhooks_to(listener);
  const std::string first = submit("Ann");
  const std::string second = submit_through_page("Bob");
  service.webhooks().wait_until_idle();
  EXPECT_EQ(store.rows("SELECT \"First name\", count(*) FROM form_signup GROUP BY 1 ORDER BY 1"),
            "Ann 1\nBob 1\n");
  EXPECT_EQ(store.rows("SELECT DISTINCT source FROM entries"), "webhook\n");

  // The same delivery again: answered 200, stored once.
  auto reply = deliver(listener, message_of(first));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(store.rows("SELECT count(*) FROM entries"), "2\n");

  struct Case {
    const char* name;
    std::function<httplib::Result()> send;
    int status;
  };
  const std::vector<Case> cases = {
      {"a wrong key", [&] { return deliver(listener, message_of(first), "another-key"); }, 401},
      {"no token",
       [&] {
         return httplib::Client("127.0.0.1", listener.port())
             .Post("/", message_of(first).dump(), "application/json");
       },
       401},
      {"not an entry",
       [&] {
         return deliver(listener, ordered_json{{"hello", 1}});
       },
       400},
      {"over a mebibyte",
       [&] {
         auto message = message_of(first);
         message["padding"] = std::string(std::size_t{2} << 20, 'x');
         return deliver(listener, message);
       },
       413},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto result = c.send();
    ASSERT_TRUE(result);
    EXPECT_EQ(result->status, c.status);
  }
  EXPECT_EQ(store.rows("SELECT count(*) FROM entries"), "2\n");

  const auto [status, rest] = listener.stop();
  EXPECT_EQ(status, 0);
  EXPECT_EQ(rest, "Stopped listening.\n");
}

// The token does not cover the body: with --confirm the entry is read back from the service.
TEST_F(Listen, ConfirmStoresTheServicesValuesNotTheBodys) {
  Listener listener(db, service.base_url(), 0, {"--confirm"});
  const std::string reference = submit("Ann");
  auto forged = message_of(reference);
  for (auto& field : forged["fields"])
    if (field["id"] == 101)
      field["value"] = "Mallory";
  const auto reply = deliver(listener, forged);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200) << reply->body;
  EXPECT_EQ(query("SELECT \"First name\" FROM form_signup"), "Ann\n");
}

// Killed while the sandbox delivers: the deliveries it could not make are retried, and the
// restarted receiver stores each entry once.
TEST_P(ListenIntoEitherStore, NothingIsLostAcrossARestartWhileTheServiceRetries) {
  auto listener = std::make_unique<Listener>(database(), service.base_url(), 0);
  const int port = listener->port();
  send_webhooks_to(*listener);
  for (int i = 0; i < 5; ++i)
    submit("Before " + std::to_string(i));
  listener->kill_now();
  for (int i = 0; i < 5; ++i)
    submit("During " + std::to_string(i));
  listener = std::make_unique<Listener>(database(), service.base_url(), port);
  ASSERT_THAT(listener->first_line, HasSubstr(std::to_string(port)));
  service.webhooks().wait_until_idle();
  EXPECT_EQ(store.rows("SELECT count(*), count(DISTINCT reference_number) FROM entries"),
            "10 10\n");
}

// sync and listen on one file at once: an entry that reaches both is stored once.
TEST_P(ListenIntoEitherStore, SyncBesideListenStoresEachEntryOnce) {
  Listener listener(database(), service.base_url(), 0);
  send_webhooks_to(listener);
  for (int i = 0; i < 20; ++i)
    submit("Both " + std::to_string(i));
  const auto result = rqtest::run_command(
      "RAVENQUILL_API_KEY=" + std::string(kApiKey) + " " + kEntriesProgram +
      " sync signup --from 2024-01-01 --db '" + store.database() + "'" + " --account-id " +
      kAccount + " --service-url " + service.base_url() + " </dev/null");
  ASSERT_EQ(result.exit_code, 0) << result.output;
  service.webhooks().wait_until_idle();
  // The demo's three entries and the twenty new ones, each once.
  EXPECT_EQ(store.rows("SELECT count(*), count(DISTINCT reference_number) FROM entries"),
            "23 23\n");
}

TEST_F(Listen, AnAddressOthersReachNeedsTls) {
  const auto result =
      rqtest::run_command("RAVENQUILL_WEBHOOK_KEY=k " + kEntriesProgram + " listen --db " +
                          db.string() + " --bind 0.0.0.0 --account-id " + kAccount);
  EXPECT_EQ(result.exit_code, 2);
  EXPECT_THAT(result.output, HasSubstr("--tls-cert FILE --tls-key FILE"));
  EXPECT_FALSE(std::filesystem::exists(db));
}

// Slow connections from one address take that address's share of the slots, not every slot:
// callbacks from another address are answered meanwhile.
TEST_F(Listen, OneAddressCannotHoldEveryConnection) {
  Listener listener(db, service.base_url(), 0);
  std::vector<int> held;
  for (int i = 0; i < 1100; ++i) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    from.sin_addr.s_addr = ::inet_addr("127.0.0.2");
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<std::uint16_t>(listener.port()));
    to.sin_addr.s_addr = ::inet_addr("127.0.0.1");
    if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
        ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0 ||
        ::send(fd, "P", 1, MSG_NOSIGNAL) != 1) {
      ::close(fd);
      continue;
    }
    held.push_back(fd); // the start of a request line, and nothing more
  }
  for (int i = 0; i < 15; ++i) {
    SCOPED_TRACE(i);
    const auto reference = submit("Crowded " + std::to_string(i));
    const auto answer = deliver(listener, message_of(reference));
    EXPECT_TRUE(answer && answer->status == 200);
  }
  // The listener kept no more of them than one address may hold; it closed the others.
  std::size_t kept = 0;
  for (const int fd : held) {
    char byte = 0;
    const auto read = ::recv(fd, &byte, 1, MSG_DONTWAIT | MSG_PEEK);
    kept += read < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) ? 1 : 0;
    ::close(fd);
  }
  EXPECT_LE(kept, 64U);
  EXPECT_EQ(query("SELECT count(*) FROM entries"), "15\n");
}

} // namespace
