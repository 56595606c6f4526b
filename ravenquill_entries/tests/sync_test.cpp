// `sync` as a user runs it against a sandbox: entries kept once each in an SQLite file, later runs
// reading only from where the last stopped, amended entries brought up to date, a killed run
// losing nothing, views typed as the export types its values, and bad input refused with the
// file untouched.

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <random>
#include <sstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "child_program.hpp"
#include "either_store.hpp"
#include "ravenquill_api/request.hpp"
#include "ravenquill_api/settings.hpp"
#include "ravenquill_sandbox/sandbox_service.hpp"
#include "support.hpp"

namespace {

using namespace ravenquill;
using nlohmann::ordered_json;
using sandbox::SandboxService;
using testing::HasSubstr;

constexpr const char* kApiKey = "sync-api-key-5";
constexpr const char* kAccount = "RQA-1000001";
const std::string kEntriesProgram = rqtest::beside_test_program(RAVENQUILL_ENTRIES_CLI);

class Sync : public testing::Test {
protected:
  SandboxService service{{kAccount, kApiKey, "unused-prefill-key"}, default_settings().issuer};
  rqtest::TempDir dir;
  std::filesystem::path db = dir.path() / "entries.db";

  void SetUp() override { service.add_demo(); }

  std::vector<std::string> words(const std::string& arguments) const {
    std::vector<std::string> out = {kEntriesProgram};
    std::istringstream in(arguments);
    for (std::string word; in >> word;)
      out.push_back(word);
    if (arguments.find("--account-id") == std::string::npos)
      out.insert(out.end(), {"--account-id", kAccount});
    out.insert(out.end(), {"--service-url", service.base_url()});
    return out;
  }

  rqtest::CommandResult cli(const std::string& arguments, const std::string& key = kApiKey) const {
    std::string line = "RAVENQUILL_API_KEY=" + key;
    for (const auto& word : words(arguments))
      line += " '" + word + "'";
    return rqtest::run_command(line + " </dev/null");
  }

  rqtest::CommandResult sqlite(const std::string& script) const {
    return rqtest::run_command(std::string(rqtest::kPython) + " -c 'import sqlite3, sys, json\n" +
                               script + "' " + db.string());
  }

  // The by-dates requests the sandbox has received, by their start date.
  std::vector<std::string> start_dates() {
    std::vector<std::string> dates;
    for (const auto& request : service.server().requests())
      if (request.path.ends_with("/entries/by/dates"))
        for (const auto& [name, value] : request.query)
          if (name == "start_date")
            dates.push_back(value);
    return dates;
  }

  // Ten entries submitted now; the reference number of the last.
  std::string submit_ten() {
    std::string reference;
    for (int i = 0; i < 10; ++i) {
      sandbox::StoredEntry entry;
      entry.form_id = "signup";
      entry.submitted = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
      entry.values = {{"101", "New " + std::to_string(i)}, {"106", true}};
      reference = service.state().add_entry_with_new_reference(entry).reference_number;
    }
    return reference;
  }
};

// The same behaviour in either store: an SQLite file, or PostgreSQL (a private server).
class SyncIntoEitherStore : public Sync, public testing::WithParamInterface<rqtest::Store> {
protected:
  rqtest::EitherStore store{GetParam(), db};
};

INSTANTIATE_TEST_SUITE_P(Stores, SyncIntoEitherStore,
                         testing::Values(rqtest::Store::sqlite, rqtest::Store::postgres),
                         [](const auto& info) { return rqtest::store_name(info.param); });

TEST_P(SyncIntoEitherStore, KeepsEachEntryOnceAndReadsOnlyWhatIsNew) {
  service.generate_demo_entries(2000);
  auto result = cli("sync signup --db " + store.database());
  EXPECT_EQ(result.exit_code, 2);
  EXPECT_THAT(result.output, HasSubstr("give --from DATE"));
  if (!store.postgres()) {
    EXPECT_FALSE(std::filesystem::exists(db)) << "no file is made";
  }

  result = cli("sync SignUp --db " + store.database() + " --from 2024-01-01");
  ASSERT_EQ(result.exit_code, 0) << result.output;
  EXPECT_EQ(result.output,
            "Synced 2003 new and 0 changed entries into " + store.database() + " (2003 in all)\n");

  service.server().clear_records();
  result = cli("sync signup --db " + store.database());
  ASSERT_EQ(result.exit_code, 0) << result.output;
  EXPECT_THAT(result.output, HasSubstr("Synced 0 new and 0 changed entries"));
  // From the day of the newest entry stored, not from the start.
  EXPECT_THAT(start_dates(), testing::ElementsAre("2024-12-31"));

  const std::string newest = submit_ten();
  result = cli("sync signup --db " + store.database());
  EXPECT_THAT(result.output, HasSubstr("Synced 10 new and 0 changed entries"));
  EXPECT_THAT(result.output, HasSubstr("(2013 in all)"));

  // An amendment is announced by no webhook: --revisit reads the last days again.
  (void)service.state().revise_value(
      newest, "101", [](const ordered_json*) { return true; }, "Amended");
  result = cli("sync signup --db " + store.database() + " --revisit 1");
  EXPECT_THAT(result.output, HasSubstr("Synced 0 new and 1 changed entries"));
  EXPECT_EQ(store.rows("SELECT \"First name\" FROM form_signup WHERE \"Reference number\" = '" +
                       newest + "'"),
            "Amended\n");
}

TEST_F(Sync, TheViewsHoldTheValuesTheExportGives) {
  // A number no double holds exactly stays text in the view, digits and all.
  sandbox::StoredEntry precise;
  precise.form_id = "signup";
  precise.submitted = std::chrono::sys_days(std::chrono::year{2024} / 6 / 1);
  precise.values = {{"101", "Precise"}, {"member_no", "12345678901234567.25"}};
  const auto reference = service.state().add_entry_with_new_reference(precise).reference_number;
  const auto jsonl = dir.path() / "all.jsonl";
  ASSERT_EQ(cli("export signup --from 2024-01-01 -o " + jsonl.string()).exit_code, 0);
  ASSERT_EQ(cli("sync signup --db " + db.string() + " --from 2024-01-01").exit_code, 0);
  // Each view value against the export's: numbers as numbers, booleans as 1 and 0, dates and
  // files as their text, absent as NULL.
  const auto compared = sqlite(R"(
from decimal import Decimal
rows = {}
for line in open(")" + jsonl.string() +
                               R"("):
    entry = json.loads(line, parse_float=Decimal)
    rows[entry["reference_number"]] = entry["values"]
db = sqlite3.connect(sys.argv[1])
cursor = db.execute("SELECT * FROM form_signup")
names = [d[0] for d in cursor.description]
checked = 0
texts = []
for row in cursor:
    values = rows[row[0]]
    for name, got in zip(names[2:], row[2:]):
        want = values[name]
        if isinstance(want, bool):
            want = int(want)
        if isinstance(want, Decimal):
            if isinstance(got, str):
                texts.append(got)
                got = Decimal(got)
            else:
                want = float(want)
        assert got == want, (row[0], name, got, want)
        checked += 1
print(len(rows), checked > 0, texts)
)");
  EXPECT_EQ(compared.output, "4 True ['12345678901234567.25']\n") << compared.output << reference;
}

// Killed at a random moment, then run again: every entry exactly once, every round.
TEST_P(SyncIntoEitherStore, AKilledSyncLosesNothingAndStoresNothingTwice) {
  service.generate_demo_entries(2000);
  // The same moments in every run, so that a failure can be seen again.
  std::mt19937 random(7); // NOLINT(cert-msc32-c,cert-msc51-cpp)
  const std::string key = std::string("RAVENQUILL_API_KEY=") + kApiKey;
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    store.empty();
    rqtest::ChildProgram syncing(words("sync signup --from 2024-01-01 --db " + store.database()),
                                 {key});
    // Every other round within its first tenth of a second, while the database is being made.
    std::this_thread::sleep_for(
        std::chrono::milliseconds(random() % (round % 2 == 0 ? 100 : 1200)));
    syncing.kill_now();
    const auto result = store.has_position()
                            ? cli("sync signup --db " + store.database())
                            : cli("sync signup --from 2024-01-01 --db " + store.database());
    ASSERT_EQ(result.exit_code, 0) << result.output;
    EXPECT_THAT(result.output, HasSubstr("(2003 in all)"));
    EXPECT_EQ(store.rows("SELECT count(*) || ',' || count(DISTINCT reference_number) FROM entries"),
              "2003,2003\n");
  }
}

TEST_F(Sync, RefusesBadInputAndLeavesTheFileAsItWas) {
  const auto not_a_database = dir.write("notes.db", "these are not entries\n");
  auto result = cli("sync signup --db " + not_a_database.string() + " --from 2024-01-01");
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_THAT(result.output, HasSubstr("not a database"));
  EXPECT_EQ(rqtest::read_file(not_a_database), "these are not entries\n");

  struct Case {
    const char* name;
    std::string arguments;
    std::string key;
    const char* says;
  };
  const std::vector<Case> cases = {
      {"a form that is not one", "sync nosuchform --from 2024-01-01", kApiKey, "No form"},
      {"a wrong key", "sync signup --from 2024-01-01", "wrong-key", "Error: "},
      {"another account", "sync signup --from 2024-01-01 --account-id RQA-1000002", kApiKey,
       "Error: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    result = cli(c.arguments + " --db " + db.string(), c.key);
    EXPECT_EQ(result.exit_code, 1) << result.output;
    EXPECT_THAT(result.output, HasSubstr(c.says));
    EXPECT_FALSE(std::filesystem::exists(db)) << "nothing is made";
  }

  ASSERT_EQ(cli("sync signup --db " + db.string() + " --from 2024-01-01").exit_code, 0);
  // Made by a newer version: refused, never changed.
  ASSERT_EQ(sqlite("db = sqlite3.connect(sys.argv[1]); db.execute(\"PRAGMA user_version = 9\"); "
                   "db.commit()")
                .exit_code,
            0);
  const auto before = rqtest::read_file(db);
  result = cli("sync signup --db " + db.string());
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_THAT(result.output, HasSubstr("made by a newer version"));
  EXPECT_EQ(rqtest::read_file(db), before);
}

TEST_F(Sync, ASecondSyncOfTheSameFileWaitsForNone) {
  service.generate_demo_entries(2000);
  ASSERT_EQ(cli("sync signup --db " + db.string() + " --from 2024-12-31").exit_code, 0);
  // The first holds the file for its whole run (2,000 entries, several pages apart).
  std::thread first([&] { (void)cli("sync signup --db " + db.string() + " --from 2024-01-01"); });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const auto second = cli("sync signup --db " + db.string());
  first.join();
  EXPECT_EQ(second.exit_code, 1);
  EXPECT_THAT(second.output, HasSubstr("another sync holds " + db.string()));
}

} // namespace
