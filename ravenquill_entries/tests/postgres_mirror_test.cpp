// `sync` into PostgreSQL as a user runs it, against a sandbox and a private server: the same
// entries, counts and views as in an SQLite file, in the server's own types, one sync of a form
// at a time, and no password taken from a command line.

#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include "child_program.hpp"
#include "mirror/postgres_connection.hpp"
#include "private_postgres.hpp"
#include "ravenquill_api/entry.hpp"
#include "ravenquill_api/request.hpp"
#include "ravenquill_api/settings.hpp"
#include "ravenquill_sandbox/sandbox_service.hpp"
#include "ravenquill_sandbox/webhooks.hpp"
#include "support.hpp"
#include "terminal_user.hpp"

namespace {

using namespace ravenquill;
using entries_cli::mirror::PostgresConnection;
using sandbox::SandboxService;
using testing::HasSubstr;

constexpr const char* kApiKey = "pg-api-key-3";
constexpr const char* kAccount = "RQA-1000001";
const std::string kEntriesProgram = rqtest::beside_test_program(RAVENQUILL_ENTRIES_CLI);

class PostgresMirror : public testing::Test {
protected:
  SandboxService service{{kAccount, kApiKey, "unused-prefill-key"}, default_settings().issuer};
  rqtest::PrivatePostgres server;

  void SetUp() override { service.add_demo(); }

  // How many entries the server holds; -1 while it cannot say (stopped, or no tables yet).
  int stored() const {
    try {
      PostgresConnection db(server.uri());
      return std::stoi(db.execute("SELECT count(*) FROM ravenquill.entries").text(0, 0));
    } catch (const std::exception&) {
      return -1;
    }
  }

  rqtest::CommandResult sync(const std::string& options) const {
    return rqtest::run_command("RAVENQUILL_API_KEY=" + std::string(kApiKey) + " '" +
                               kEntriesProgram + "' sync signup --db '" + server.uri() + "' " +
                               options + " --account-id " + kAccount + " --service-url " +
                               service.base_url() + " </dev/null");
  }
};

TEST_F(PostgresMirror, SyncsEachEntryOnceIntoTypedViews) {
  service.generate_demo_entries(600);
  auto result = sync("");
  EXPECT_EQ(result.exit_code, 2) << result.output;
  EXPECT_THAT(result.output, HasSubstr("give --from DATE"));

  result = sync("--from 2024-01-01");
  ASSERT_EQ(result.exit_code, 0) << result.output;
  EXPECT_EQ(result.output,
            "Synced 603 new and 0 changed entries into " + server.uri() + " (603 in all)\n");
  result = sync("");
  ASSERT_EQ(result.exit_code, 0) << result.output;
  EXPECT_THAT(result.output, HasSubstr("Synced 0 new and 0 changed entries"));
  EXPECT_THAT(result.output, HasSubstr("(603 in all)"));

  PostgresConnection db(server.uri());
  const auto row =
      db.execute("SELECT \"First name\", \"Member number\", \"Newsletter\", \"Date of birth\", "
                 "pg_typeof(\"Member number\")::text, pg_typeof(\"Submitted\")::text FROM "
                 "ravenquill.form_signup WHERE \"Reference number\" = 'RQ-1001'");
  ASSERT_EQ(row.rows(), 1u);
  EXPECT_EQ(row.text(0, 0), "Ann");
  EXPECT_EQ(row.text(0, 1), "1024.50"); // numeric: the decimal's digits as written
  EXPECT_EQ(row.text(0, 2), "t");
  EXPECT_EQ(row.text(0, 3), "1990-07-14");
  EXPECT_EQ(row.text(0, 4), "numeric");
  EXPECT_EQ(row.text(0, 5), "timestamp with time zone");
  EXPECT_EQ(db.execute("SELECT count(DISTINCT reference_number), count(*) FROM "
                       "ravenquill.entries")
                .text(0, 0),
            "603");
}

TEST_F(PostgresMirror, OneSyncOfAFormAtATimeAndNoPasswordOnACommandLine) {
  // Another sync of the form holds its lock.
  PostgresConnection other(server.uri());
  ASSERT_EQ(sync("--from 2024-01-01").exit_code, 0);
  other.execute("SELECT pg_advisory_lock(hashtextextended($1, 0))",
                {"ravenquill-sync/ravenquill/signup"});
  auto result = sync("");
  EXPECT_EQ(result.exit_code, 1) << result.output;
  EXPECT_THAT(result.output, HasSubstr("another sync of signup into " + server.uri() +
                                       " is running: wait for it to end, then try again"));
  other.execute("SELECT pg_advisory_unlock_all()");
  EXPECT_EQ(sync("").exit_code, 0);

  result = rqtest::run_command("'" + kEntriesProgram +
                               "' sync signup --db postgresql://ann:sekrit@db.example.org/team "
                               "--from 2024-01-01 --account-id RQA-1 </dev/null");
  EXPECT_EQ(result.exit_code, 2);
  EXPECT_THAT(result.output, HasSubstr("put it in PGPASSWORD or ~/.pgpass"));
  EXPECT_THAT(result.output, testing::Not(HasSubstr("sekrit")));
}

// A schema made by a newer version is refused as it is; a schema of its own, made by an
// administrator, serves a user with rights on nothing else; a password is asked of the
// environment, never of the address.
TEST_F(PostgresMirror, SchemasVersionsRightsAndPasswords) {
  ASSERT_EQ(sync("--from 2024-01-01").exit_code, 0);
  PostgresConnection admin(server.uri());
  admin.execute("UPDATE ravenquill.schema_info SET version = 9");
  auto result = sync("");
  EXPECT_EQ(result.exit_code, 1) << result.output;
  EXPECT_THAT(result.output, HasSubstr("was made by a newer version of ravenquill-entries (schema "
                                       "9; this one knows 2): it is left as it is"));
  EXPECT_EQ(admin.execute("SELECT version FROM ravenquill.schema_info").text(0, 0), "9");

  // A user who may use the schema "team" and nothing more.
  admin.execute("CREATE ROLE clerk LOGIN PASSWORD 'clerk-pw-9'");
  admin.execute("CREATE SCHEMA team AUTHORIZATION clerk");
  admin.execute("REVOKE CREATE ON DATABASE postgres FROM PUBLIC");
  admin.execute("REVOKE CREATE ON SCHEMA public FROM PUBLIC");
  server.require_password_for("clerk");
  const std::string clerk = server.uri("clerk");
  const auto as_clerk = [&](const std::string& environment) {
    return rqtest::run_command(environment + " RAVENQUILL_API_KEY=" + std::string(kApiKey) + " '" +
                               kEntriesProgram + "' sync signup --db '" + clerk +
                               "' --db-schema team --from 2024-01-01 --account-id " + kAccount +
                               " --service-url " + service.base_url() + " </dev/null");
  };
  result = as_clerk("PGPASSWORD=");
  EXPECT_EQ(result.exit_code, 1) << result.output;
  EXPECT_THAT(result.output, HasSubstr("cannot connect to the PostgreSQL server clerk@"));
  EXPECT_THAT(result.output, HasSubstr("password"));
  result = as_clerk("PGPASSWORD=clerk-pw-9");
  ASSERT_EQ(result.exit_code, 0) << result.output;
  EXPECT_THAT(result.output, HasSubstr("(3 in all)"));
  EXPECT_THAT(result.output, testing::Not(HasSubstr("clerk-pw-9")));
  EXPECT_EQ(admin.execute("SELECT count(*) FROM team.entries").text(0, 0), "3");

  // On a terminal, without PGPASSWORD, it is asked for, and what is typed is not shown.
  rqtest::TempDir terminal;
  result = rqtest::run_on_terminal(terminal, {{"Password for ", "clerk-pw-9"}},
                                   "PGPASSWORD= RAVENQUILL_API_KEY=" + std::string(kApiKey),
                                   "'" + kEntriesProgram + "' sync signup --db '" + clerk +
                                       "' --db-schema team --account-id " + kAccount +
                                       " --service-url " + service.base_url());
  EXPECT_EQ(result.exit_code, 0) << result.output;
  EXPECT_THAT(result.output, HasSubstr("Password for " + clerk + ": "));
  EXPECT_THAT(result.output, HasSubstr("Synced 0 new and 0 changed entries"));
  EXPECT_THAT(result.output, testing::Not(HasSubstr("clerk-pw-9")));
}

// The server stopped in the middle of a sync: the run fails naming the server, keeps the pages
// it stored, and the next run finishes with every entry once.
TEST_F(PostgresMirror, ASyncThatLosesTheServerKeepsItsPagesAndTheNextGoesOn) {
  service.generate_demo_entries(5000);
  rqtest::ChildProgram::Setup run;
  run.arguments = {kEntriesProgram, "sync",          "signup",          "--db",
                   server.uri(),    "--from",        "2024-01-01",      "--account-id",
                   kAccount,        "--service-url", service.base_url()};
  run.extra_environment = {std::string("RAVENQUILL_API_KEY=") + kApiKey};
  run.errors_with_output = true;
  rqtest::ChildProgram syncing(std::move(run));
  for (int i = 0; i < 400 && stored() < 500; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  server.stop();
  const int status = syncing.finish();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << syncing.output();
  // The server is named (without a password: it has none here), and the way on is said.
  EXPECT_THAT(syncing.output(),
              testing::ContainsRegex("PostgreSQL server ravenquill@[^ ]+:[0-9]+/postgres"));
  EXPECT_THAT(syncing.output(), HasSubstr("the next sync goes on from there"));
  server.start();
  const int kept = stored();
  EXPECT_GE(kept, 500);
  EXPECT_LT(kept, 5003);

  const auto result = sync("");
  ASSERT_EQ(result.exit_code, 0) << result.output;
  EXPECT_THAT(result.output, HasSubstr("(5003 in all)"));
  PostgresConnection db(server.uri());
  EXPECT_EQ(db.execute("SELECT count(*), count(DISTINCT reference_number) FROM "
                       "ravenquill.entries")
                .text(0, 1),
            "5003");
}

// Callbacks go on while the server is away: answered 503, retried by the service, and stored
// once it is back, each once.
TEST_F(PostgresMirror, ListenStoresCallbacksAndWaitsOutTheServerBeingAway) {
  constexpr const char* kWebhookKey = "pg-hook-key-3";
  rqtest::ScopedSettings settings{service.base_url(), default_settings().issuer};
  rqtest::ChildProgram listener({kEntriesProgram, "listen", "--db", server.uri(), "--port", "0",
                                 "--account-id", kAccount, "--service-url", service.base_url()},
                                {std::string("RAVENQUILL_WEBHOOK_KEY=") + kWebhookKey});
  const std::string first = listener.line();
  ASSERT_THAT(first, HasSubstr("Listening on http://127.0.0.1:"));
  const std::string url = first.substr(first.find("http"), first.size() - first.find("http") - 1);
  service.webhooks().set_retry_delays(
      {std::chrono::milliseconds(200), std::chrono::milliseconds(400),
       std::chrono::milliseconds(800), std::chrono::milliseconds(1600),
       std::chrono::milliseconds(3200)});
  service.webhooks().set_target(sandbox::WebhookTarget{url, kWebhookKey, "HS256"});
  const auto auth = std::make_shared<APIAuthenticator>(kAccount, kApiKey);
  const auto submit = [&](const std::string& name) {
    return FormEntry::submit(auth, "signup", {{FieldId(std::int64_t{101}), name}});
  };
  const auto wait_for = [&](int count) {
    for (int i = 0; i < 200 && stored() != count; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return stored();
  };
  for (const char* name : {"Ada", "Bo", "Cy"})
    submit(name);
  EXPECT_EQ(wait_for(3), 3);

  server.stop();
  const std::string away = submit("Di");
  std::this_thread::sleep_for(std::chrono::milliseconds(700)); // a delivery or two refused
  server.start();
  EXPECT_EQ(wait_for(4), 4);
  PostgresConnection db(server.uri());
  EXPECT_EQ(db.execute("SELECT source, \"First name\" FROM ravenquill.entries JOIN "
                       "ravenquill.form_signup ON \"Reference number\" = reference_number "
                       "WHERE reference_number = $1",
                       {away})
                .text(0, 1),
            "Di");
  const auto [status, rest] = listener.stop(SIGTERM);
  EXPECT_EQ(status, 0) << rest;
  request().close_idle_connections();
}

// Four listeners on one database, as behind a load balancer: 2,000 signed callbacks from eight
// senders spread over them, a share delivered again to another listener. Every entry is stored
// exactly once.
TEST_F(PostgresMirror, FourListenersOnOneDatabaseStoreEachDeliveryOnce) {
  constexpr const char* kWebhookKey = "pg-hook-key-4";
  constexpr std::size_t kCallbacks = 2000;
  service.generate_demo_entries(kCallbacks);
  const auto fields = *service.state().form("signup");
  std::vector<std::string> messages;
  for (std::size_t n = 1; n <= kCallbacks; ++n) {
    char reference[32];
    std::snprintf(reference, sizeof reference, "RQ-G%06zu", n);
    const auto entry = service.state().entry(reference);
    ASSERT_TRUE(entry) << reference;
    messages.push_back(
        sandbox::webhook_message(*entry, fields, "Sign up", service.base_url(), false).dump());
  }
  const auto token =
      service.webhooks().token(sandbox::WebhookTarget{"http://127.0.0.1:1/", kWebhookKey, "HS256"});

  std::vector<std::unique_ptr<rqtest::ChildProgram>> listeners;
  std::vector<int> ports;
  for (int l = 0; l < 4; ++l) {
    listeners.push_back(std::make_unique<rqtest::ChildProgram>(
        std::vector<std::string>{kEntriesProgram, "listen", "--db", server.uri(), "--port", "0",
                                 "--account-id", kAccount, "--service-url", service.base_url()},
        std::vector<std::string>{std::string("RAVENQUILL_WEBHOOK_KEY=") + kWebhookKey}));
    const std::string first = listeners.back()->line();
    ASSERT_THAT(first, HasSubstr("Listening on http://127.0.0.1:"));
    ports.push_back(std::stoi(first.substr(first.rfind(':') + 1)));
  }
  // Callback i goes to listener i % 4; every fifth also to the next listener, by another sender
  // at the same moment (the two deliveries are neighbours in the list the senders share).
  std::vector<std::pair<std::size_t, std::size_t>> deliveries; // message, listener
  for (std::size_t i = 0; i < messages.size(); ++i) {
    deliveries.emplace_back(i, i % ports.size());
    if (i % 5 == 0)
      deliveries.emplace_back(i, (i + 1) % ports.size());
  }
  std::atomic<std::size_t> next{0};
  std::atomic<std::size_t> failed{0};
  std::vector<std::thread> senders;
  senders.reserve(8);
  for (int s = 0; s < 8; ++s)
    senders.emplace_back([&] {
      std::vector<std::unique_ptr<httplib::Client>> clients;
      for (const int port : ports) {
        clients.push_back(std::make_unique<httplib::Client>("127.0.0.1", port));
        clients.back()->set_keep_alive(true);
        clients.back()->set_tcp_nodelay(true);
      }
      const httplib::Headers headers = {{"Authorization", "Bearer " + token}};
      for (std::size_t d = next++; d < deliveries.size(); d = next++) {
        const auto [message, listener] = deliveries[d];
        const auto reply =
            clients[listener]->Post("/", headers, messages[message], "application/json");
        if (!reply || reply->status != 200)
          ++failed;
      }
    });
  for (auto& sender : senders)
    sender.join();
  EXPECT_EQ(failed.load(), 0u);
  for (auto& listener : listeners)
    EXPECT_EQ(listener->stop(SIGTERM).first, 0);

  PostgresConnection db(server.uri());
  const auto counted = db.execute(
      "SELECT count(*), count(DISTINCT reference_number) FROM ravenquill.entries WHERE source = "
      "'webhook'");
  EXPECT_EQ(counted.text(0, 0), "2000");
  EXPECT_EQ(counted.text(0, 1), "2000");
  EXPECT_EQ(db.execute("SELECT count(*) FROM ravenquill.forms").text(0, 0), "1");
}

} // namespace
