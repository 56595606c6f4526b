// `sync` against a service that misbehaves as a careless service or an attacker would: a form
// edited between two pages, a page that repeats entries, values no column type holds, a day that
// is another day in the run's time zone, a reply that trickles or never ends. Every entry's every
// value lands in its own field's column, the counts are exact, and a run that cannot finish says
// which page stopped it, within its limits, and frees the database for the next run.

#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "child_program.hpp"
#include "either_store.hpp"
#include "mirror/postgres_entry_store.hpp"
#include "mirror/sqlite_entry_store.hpp"
#include "ravenquill_api/settings.hpp"
#include "ravenquill_sandbox/loopback_server.hpp"
#include "ravenquill_sandbox/sandbox_service.hpp"
#include "raw_reply_server.hpp"
#include "support.hpp"

namespace {

using namespace ravenquill;
using nlohmann::ordered_json;
using testing::HasSubstr;

// The program gets the key through its environment and the account as an argument. FakeService
// checks neither; the tests that use SandboxService set it up with the same two values.
constexpr const char* kApiKey = "exact-api-key-3";
constexpr const char* kAccount = "RQA-1000001";
const std::string kEntriesProgram = rqtest::beside_test_program(RAVENQUILL_ENTRIES_CLI);

// A field as the form's fields reply and an entries page describe it.
struct FakeField {
  // Kept as JSON so that a reply carries the id in the kind it was written in, here a number.
  ordered_json id;
  std::string type;
  std::string name;
};

// A service whose form and pages the test writes: each page by its offset, with the fields it
// was written in.
class FakeService {
public:
  // The page at `offset`: its fields and its entries' items.
  struct Page {
    // Sent only when the request asks for structure=true. Their order is the order in which the
    // page's entries list their values.
    std::vector<FakeField> fields;
    // Starts as an empty array, so a page without entries says [] and not null.
    ordered_json entries = ordered_json::array();
    std::optional<std::string> body; // served as it is instead, when given
  };
  using Pages = std::function<Page(std::size_t offset)>;

  // `form_fields` is what the form's own fields reply says, and may differ from what a page says.
  // `pages` is called anew for each entries request, so it must give the same page for the same
  // offset if a page is read again.
  FakeService(std::vector<FakeField> form_fields, Pages pages)
      : form_fields_(std::move(form_fields)), pages_(std::move(pages)) {
    server_.route("GET", "/api/v1/forms/{}/fields",
                  [this](const sandbox::RecordedRequest&, const std::vector<std::string>&) {
                    ordered_json fields = ordered_json::array();
                    int index = 0;
                    // A braced list is evaluated from left to right, so index++ has already run
                    // when the parameter is named: the first field gets index 0 and p1, the second
                    // index 1 and p2.
                    for (const auto& field : form_fields_)
                      fields.push_back({{"id", field.id},
                                        {"type", field.type},
                                        {"name", field.name},
                                        {"index", index++},
                                        {"prefill_parameter", "p" + std::to_string(index)}});
                    return sandbox::Reply::json(fields);
                  });
    server_.route("GET", "/api/v1/forms/{}/entries/by/dates",
                  [this](const sandbox::RecordedRequest& request, const std::vector<std::string>&) {
                    std::size_t offset = 0;
                    bool structure = false;
                    // A request without an offset gets the page at 0, and one without
                    // structure=true gets no fields.
                    for (const auto& [name, value] : request.query) {
                      if (name == "offset")
                        offset = std::stoul(value);
                      structure = structure || (name == "structure" && value == "true");
                    }
                    const Page page = pages_(offset);
                    // Sent as plain text, past the JSON writer, so that a test can serve a body
                    // that is not valid JSON.
                    if (page.body)
                      return sandbox::Reply::text(*page.body);
                    // The form's id is the same whatever form the path names, which is why the
                    // tests sync one called "exact".
                    ordered_json reply = {{"form", {{"id", "exact"}}}};
                    if (structure) {
                      reply["fields"] = ordered_json::array();
                      for (const auto& field : page.fields)
                        reply["fields"].push_back(
                            {{"id", field.id}, {"type", field.type}, {"name", field.name}});
                    }
                    reply["entries"] = page.entries;
                    return sandbox::Reply::json(reply);
                  });
  }

  std::string base_url() const { return server_.base_url(); }

private:
  std::vector<FakeField> form_fields_;
  Pages pages_;
  // Declared last and so destroyed first: its handlers reach the fields and the page maker through
  // `this`, and those must outlive it.
  sandbox::LoopbackServer server_;
};

// An entries page's item.
ordered_json item(const std::string& reference, const std::string& submitted, ordered_json values) {
  return {{"metadata", {{"reference_number", reference}, {"date_submitted", submitted}}},
          {"entry", std::move(values)}};
}

// Each test runs once with an SQLite file and once with PostgreSQL, and has to give the same
// counts and messages in both.
class SyncExactly : public testing::TestWithParam<rqtest::Store> {
protected:
  // Declared before the store, whose SQLite file lies in it, so the folder is made first and
  // removed last.
  rqtest::TempDir dir;
  rqtest::EitherStore store{GetParam(), dir.path() / "entries.db"};

  // Runs the program through a shell, which splits `arguments` into words. The database is quoted
  // because a PostgreSQL URI can hold an &, which would end the command there. With input from
  // /dev/null the program cannot wait for someone to type.
  rqtest::CommandResult sync(const std::string& service_url, const std::string& arguments) const {
    return rqtest::run_command("RAVENQUILL_API_KEY=" + std::string(kApiKey) + " '" +
                               kEntriesProgram + "' sync " + arguments + " --db '" +
                               store.database() + "' --account-id " + kAccount + " --service-url " +
                               service_url + " </dev/null");
  }
  // The same command for a ChildProgram, which takes a list of words. It is split at white space
  // only, so quotes in `arguments` would not hold a word together, and the key is not in it: the
  // caller adds that to the environment.
  std::vector<std::string> words(const std::string& service_url,
                                 const std::string& arguments) const {
    std::vector<std::string> out = {kEntriesProgram, "sync"};
    std::istringstream in(arguments);
    for (std::string word; in >> word;)
      out.push_back(word);
    out.insert(out.end(),
               {"--db", store.database(), "--account-id", kAccount, "--service-url", service_url});
    return out;
  }
};

INSTANTIATE_TEST_SUITE_P(Stores, SyncExactly,
                         testing::Values(rqtest::Store::sqlite, rqtest::Store::postgres),
                         [](const auto& info) { return rqtest::store_name(info.param); });

TEST_P(SyncExactly, AFormEditedBetweenPagesKeepsEveryValueInItsOwnFieldsColumn) {
  const std::vector<FakeField> before = {{1, "text", "Name"}, {2, "posint", "Age"}};
  // A field added before "Age" while the sync reads: later pages list their values in the new
  // order.
  const std::vector<FakeField> after = {
      {1, "text", "Name"}, {3, "text", "City"}, {2, "posint", "Age"}};
  // The fields reply already gives the new form, while the first page is still written in the old
  // one. Read by position in one fixed order, "Paris" would land in "Age" or an age in "City".
  FakeService service(after, [&](std::size_t offset) {
    FakeService::Page page;
    page.fields = offset < 250 ? before : after;
    // A full page of 250, then a short one of 50, then nothing: 300 entries, RQ-10000 to RQ-10299.
    const std::size_t count = offset == 0 ? 250 : offset == 250 ? 50 : 0;
    for (std::size_t i = offset; i < offset + count; ++i) {
      const std::string reference = "RQ-" + std::to_string(10000 + i);
      // One age that is no whole number: read twice, counted once.
      const std::string age = i == 0 ? "thirty" : "30";
      page.entries.push_back(item(reference, "2024-03-05T10:00:00Z",
                                  offset < 250
                                      ? ordered_json{"N" + std::to_string(i), age}
                                      : ordered_json{"N" + std::to_string(i), "Paris", age}));
    }
    return page;
  });
  auto result = sync(service.base_url(), "exact --from 2024-03-01");
  ASSERT_EQ(result.exit_code, 0) << result.output;
  EXPECT_THAT(result.output, HasSubstr("exact changed while it was read"));
  EXPECT_THAT(result.output, HasSubstr("Synced 300 new and 0 changed entries"));
  EXPECT_THAT(result.output, HasSubstr("1 value is not of its field's type"));
  // All but RQ-10000, whose "thirty" is no whole number: 300 - 1 = 299. An age read from the wrong
  // place on the second page would lower this further.
  EXPECT_EQ(store.rows("SELECT count(*) FROM form_exact WHERE \"Age\" = 30"), "299\n");
  // Only the second page's 50 entries have a city; the 250 before it were written without the
  // field.
  EXPECT_EQ(store.rows("SELECT count(*) FROM form_exact WHERE \"City\" = 'Paris'"), "50\n");
  EXPECT_EQ(store.rows("SELECT count(*) FROM form_exact WHERE \"Name\" LIKE 'N%'"), "300\n");
}

TEST_P(SyncExactly, APageThatRepeatsEntriesCountsEachOnce) {
  const std::vector<FakeField> fields = {{1, "text", "Name"}};
  FakeService service(fields, [&](std::size_t offset) {
    FakeService::Page page;
    page.fields = fields;
    // The references run from RQ-0 to RQ-124 and then again, so each comes twice with different
    // names: RQ-0 as N0 and N125. The braces around a single value make a JSON array of one, as an
    // entry's values must be.
    for (std::size_t i = 0; offset == 0 && i < 250; ++i)
      page.entries.push_back(item("RQ-" + std::to_string(i % 125), "2024-03-05T10:00:00Z",
                                  ordered_json{"N" + std::to_string(i)}));
    return page;
  });
  const auto result = sync(service.base_url(), "exact --from 2024-03-01");
  ASSERT_EQ(result.exit_code, 0) << result.output;
  EXPECT_THAT(result.output, HasSubstr("page 1 of exact repeats 125 entries"));
  EXPECT_THAT(result.output, HasSubstr("Synced 125 new and 0 changed entries"));
  // The last of each stands.
  EXPECT_EQ(store.rows("SELECT count(*) FROM form_exact WHERE \"Name\" = 'N249'"), "1\n");
}

TEST_P(SyncExactly, ValuesNoColumnHoldsAreStoredAsSentAndCounted) {
  // The third name has a NUL inside, so its length is given: without it the string would end after
  // the N. The fourth field has no name at all, and its column must still get one.
  const std::vector<FakeField> fields = {{1, "posint", "Count"},
                                         {2, "number", "Amount"},
                                         {3, "text", std::string("N\0L", 3)},
                                         {4, "text", ""},
                                         {5, "date", "Day"}};
  FakeService service(fields, [&](std::size_t offset) {
    FakeService::Page page;
    page.fields = fields;
    if (offset == 0) {
      // Three values miss their types: "abc" is no number, 1e999999 is beyond the range of a
      // double, and February 2024 has 29 days. The NUL in the text is a trap of another kind,
      // since PostgreSQL's text cannot hold one, but it does not add to the count of three.
      page.entries.push_back(
          item("RQ-1", "2024-03-05T10:00:00Z",
               {"abc", "1e999999", std::string("x\0y", 3), "empty name", "2024-02-30"}));
      // The control: each value fits its field, the leap day included.
      page.entries.push_back(
          item("RQ-2", "2024-03-05T11:00:00Z", {"12", "1.5", "z", "e", "2024-02-29"}));
    }
    return page;
  });
  const auto result = sync(service.base_url(), "exact --from 2024-03-01");
  ASSERT_EQ(result.exit_code, 0) << result.output;
  EXPECT_THAT(result.output, HasSubstr("Synced 2 new and 0 changed entries"));
  EXPECT_THAT(result.output, HasSubstr("3 values are not of its field's type (the first: "
                                       "\"Count\" of RQ-1)"));
  // count(column) passes over NULL, so each 1 is RQ-2 alone: the values of RQ-1 that miss their
  // types are NULL in the view, and its row is still there.
  EXPECT_EQ(
      store.rows("SELECT count(\"Count\") || ' ' || count(\"Amount\") || ' ' || count(\"Day\") "
                 "FROM form_exact"),
      "1 1 1\n");
  // The nameless field with id 4 is found in the view as "Field 4".
  EXPECT_EQ(store.rows("SELECT count(*) FROM form_exact WHERE \"Field 4\" = 'empty name'"), "1\n");
}

// A day in New York is not the day in UTC: an entry at 02:00 UTC is the evening before there.
TEST_P(SyncExactly, TheNextRunStartsOnTheDayOfTheRunsOwnZone) {
  sandbox::SandboxService service{{kAccount, kApiKey, "unused"}, default_settings().issuer};
  service.add_demo();
  // Adds an entry with a chosen reference and time, so that one can be submitted before another
  // and still arrive after it.
  const auto add = [&](const char* reference, std::chrono::sys_seconds submitted) {
    sandbox::StoredEntry entry;
    entry.form_id = "signup";
    entry.reference_number = reference;
    entry.submitted = submitted;
    entry.values = {{"101", reference}};
    service.state().add_entry(entry);
  };
  using namespace std::chrono;
  // New York is five hours behind UTC in winter: 03:00 on 1 January is 22:00 on 31 December.
  add("RQ-LATE", sys_days(year{2025} / 1 / 1) + hours(3)); // the 31st in New York
  auto result = sync(service.base_url(), "signup --from 2024-01-01 --timezone America/New_York");
  ASSERT_EQ(result.exit_code, 0) << result.output;
  // The demo's three entries and RQ-LATE.
  EXPECT_THAT(result.output, HasSubstr("Synced 4 new"));
  // Submitted earlier, arriving later (a delayed submission): still the 31st there.
  add("RQ-EARLY", sys_days(year{2025} / 1 / 1) + hours(2));
  // Without --from the run starts on the day of the newest entry stored. That is 31 December in
  // New York, which takes in RQ-EARLY at 21:00. Started on RQ-LATE's UTC day, 1 January, it would
  // miss the entry, as that day begins in New York at 05:00 UTC.
  result = sync(service.base_url(), "signup --timezone America/New_York");
  ASSERT_EQ(result.exit_code, 0) << result.output;
  EXPECT_THAT(result.output, HasSubstr("Synced 1 new"));
}

TEST_P(SyncExactly, AFormThatOnlyListenStoredNeedsFromForItsFirstSync) {
  sandbox::SandboxService service{{kAccount, kApiKey, "unused"}, default_settings().issuer};
  service.add_demo();
  {
    using namespace ravenquill::entries_cli::mirror;
    // Lives only in this block, so the store is closed before the program opens the same database.
    std::unique_ptr<EntryStore> opened;
    if (store.postgres())
      opened = std::make_unique<PostgresEntryStore>(store.database(), "ravenquill");
    else
      opened =
          std::make_unique<SqliteEntryStore>(store.database(), SqliteEntryStore::Opening::create);
    // One of the demo's three entries, stored the way a webhook's delivery is and with no values.
    // It is stored with Position::keep, so the database holds an entry of the form but no day for
    // a sync to go on from.
    MirroredEntry hooked;
    hooked.reference_number = "RQ-1003";
    hooked.form_id = "signup";
    hooked.submitted_utc = "2024-12-31T23:30:00.000000Z";
    hooked.source = "webhook";
    hooked.fields = "{}";
    (void)opened->store_page("signup", {}, {hooked}, EntryStore::Position::keep);
  }
  auto result = sync(service.base_url(), "signup");
  // 2 is the exit code for a command that lacks something; a run that fails on the way ends with
  // 1.
  EXPECT_EQ(result.exit_code, 2) << result.output;
  EXPECT_THAT(result.output, HasSubstr("signup has not been synced into " + store.database() +
                                       " yet: give --from DATE (the day of its first entries) "
                                       "for its first sync"));
  result = sync(service.base_url(), "signup --from 2024-01-01");
  ASSERT_EQ(result.exit_code, 0) << result.output;
  // Two of the demo's entries were not there yet; RQ-1003 was, and counts as changed because its
  // empty values are replaced by the service's.
  EXPECT_THAT(result.output, HasSubstr("Synced 2 new and 1 changed entries"));
}

// Replies no limit would end on its own: one that trickles, one that never ends.
TEST_P(SyncExactly, ARunThatCannotFinishEndsWithinItsLimitsNamingThePage) {
  // `reply` has the connection to itself and writes raw bytes, headers included; `says` is what
  // the run's error must contain.
  struct Case {
    const char* name;
    std::function<void(rqtest::RawReplyServer::Peer&)> reply;
    const char* says;
  };
  const std::string fields =
      R"([{"id": 1, "type": "text", "name": "Name", "index": 0, "prefill_parameter": "n"}])";
  const std::vector<Case> cases = {
      {"two bytes a second",
       [](rqtest::RawReplyServer::Peer& peer) {
         // At two bytes a second the promised 100000 would take almost 14 hours. Something arrives
         // every second, so a limit on silence alone would not end it; the limit has to cover the
         // whole reply.
         if (!peer.send("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
                        "Content-Length: 100000\r\n\r\n"))
           return;
         // Spaces are valid before a JSON value, so the content gives no reason to stop early. The
         // loop ends when a send fails.
         while (peer.send("  "))
           std::this_thread::sleep_for(std::chrono::seconds(1));
       },
       "no whole reply within 2 s"},
      {"two gigabytes",
       [](rqtest::RawReplyServer::Peer& peer) {
         // The body opens a string that is never closed, so no parser could finish early either.
         if (!peer.send("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
                        "Content-Length: 2147483648\r\n\r\n{\"entries\": [\""))
           return;
         const std::string block(1 << 16, 'x');
         // 32768 blocks of 65536 bytes make the 2147483648 promised; a failed send ends the loop
         // sooner.
         for (int i = 0; i < (1 << 15) && peer.send(block); ++i) {
         }
       },
       "larger than"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both cases share one store, and the position left by the first would otherwise carry over
    // into the second.
    store.empty();
    // Atomic because the server's handler counts while the test sets it back; declared before the
    // server, so it outlives the handler that refers to it.
    std::atomic<int> connections = 0;
    rqtest::RawReplyServer server([&](rqtest::RawReplyServer::Peer& peer) {
      // The form's fields first, on a connection of their own; then the pages.
      if (connections++ == 0) {
        (void)peer.send("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nConnection: "
                        "close\r\nContent-Length: " +
                        std::to_string(fields.size()) + "\r\n\r\n" + fields);
        return;
      }
      c.reply(peer);
    });
    const std::string url = server.url("");
    const std::string base = url.substr(0, url.find('/', 8));
    rqtest::ChildProgram::Setup setup;
    // With no retries and 2 seconds for a request, one bad reply is enough to end the run.
    setup.arguments = words(base, "slow --from 2024-03-01 --retries 0 --request-timeout 2");
    setup.extra_environment = {std::string("RAVENQUILL_API_KEY=") + kApiKey};
    setup.errors_with_output = true;
    rqtest::ChildProgram run(std::move(setup));
    // Its memory is read while it runs: the kernel keeps its highest mark.
    std::size_t peak = 0;
    std::optional<int> status;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // Each turn waits up to 100 ms for the exit and then reads the memory mark. After 60 seconds
    // the loop gives up with `status` still empty, so a run that hangs fails the test and does not
    // block it.
    while (!(status = run.wait_exit(std::chrono::milliseconds(100))) &&
           std::chrono::steady_clock::now() < until)
      peak = std::max(peak, run.peak_memory());
    ASSERT_TRUE(status) << "the run did not end";
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 1) << run.output();
    EXPECT_THAT(run.output(), HasSubstr("page 1 of slow (entries 0 to 249 from 2024-03-01)"));
    EXPECT_THAT(run.output(), HasSubstr(c.says));
    // 200 MiB, about a tenth of the 2 GiB on offer: the run has to give up while reading, not
    // after holding the whole reply.
    EXPECT_LT(peak, std::size_t{200} << 20);
    // The database is free for the next run, which goes on from the same day.
    connections = 0;
    // No --from is given: had the failed run not kept its starting day, this one would stop and
    // ask for it before reaching page 1.
    const auto next = sync(base, "slow --retries 0 --request-timeout 2");
    EXPECT_THAT(next.output, testing::Not(HasSubstr("another sync")));
    EXPECT_THAT(next.output, HasSubstr("page 1 of slow"));
  }
}

TEST_P(SyncExactly, AFailureSaysWhichPageStoppedTheRunAndWhatToDo) {
  const std::vector<FakeField> fields = {{1, "text", "Name"}};
  FakeService service(fields, [&](std::size_t offset) {
    FakeService::Page page;
    page.fields = fields;
    // The first page is full, so the run asks for another; any other offset gets a body cut off in
    // the middle of an object.
    if (offset == 0)
      for (int i = 0; i < 250; ++i)
        page.entries.push_back(
            item("RQ-" + std::to_string(i), "2024-03-05T10:00:00Z", ordered_json{"N"}));
    else
      page.body = R"({"form": {"id": "exact"}, "entries": [{"metadata": )";
    return page;
  });
  const auto result = sync(service.base_url(), "exact --from 2024-03-01 --retries 0");
  EXPECT_EQ(result.exit_code, 1);
  // Page 2 starts at entry 250 because a page holds 250. The cut body is 51 bytes long, so the
  // parser fails at byte 52, where the next value should begin.
  EXPECT_THAT(result.output,
              HasSubstr("Error: page 2 of exact (entries 250 to 499 from 2024-03-01): the "
                        "service's reply is not valid JSON (at byte 52)"));
  EXPECT_THAT(result.output, HasSubstr("the pages before it are stored (250 new and 0 changed"));
  // Each page is stored as it is read, so the failure on the second does not undo the first.
  EXPECT_EQ(store.rows("SELECT count(*) FROM entries"), "250\n");
  // Only SQLite has a file whose folder can be missing. The command is written out because sync()
  // always names the store's own database.
  if (!store.postgres()) {
    const auto nowhere = rqtest::run_command(
        "RAVENQUILL_API_KEY=" + std::string(kApiKey) + " '" + kEntriesProgram +
        "' sync exact --from 2024-03-01 --db " + (dir.path() / "no/such/folder.db").string() +
        " --account-id " + kAccount + " --service-url " + service.base_url() + " </dev/null");
    EXPECT_THAT(
        nowhere.output,
        HasSubstr("no/such of " + (dir.path() / "no/such/folder.db").string() + " does not exist"));
    // The message speaks of the path the user gave, with no name ending in .new that the user
    // never typed.
    EXPECT_THAT(nowhere.output, testing::Not(HasSubstr(".new")));
  }
}

} // namespace
