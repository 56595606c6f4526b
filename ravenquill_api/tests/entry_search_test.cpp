// Searches, listings by dates and batches, paged over real HTTP against the sandbox, which
// records every request.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <ranges>
#include <set>

#include "ravenquill_api/entry_search.hpp"
#include "ravenquill_api/errors.hpp"
#include "sandbox_fixture.hpp"

using namespace ravenquill;
using nlohmann::ordered_json;
using sandbox::StoredEntry;
using testing::ElementsAre;
using testing::Pair;
using testing::StrEq;
using testing::ThrowsMessage;

namespace {

using Query = std::vector<std::pair<std::string, std::string>>;

} // namespace

// Seeds a sandbox service with forms and entries, walks the sequences that FormEntry returns, and
// compares both the entries yielded and the requests recorded on the way. Searches go in pages of
// 100, with a batch request per form to turn the results into entries, while listings by dates go
// in pages of 250 that hold the entries themselves. The sequences are lazy, so the point at which
// a request is counted matters as much as how many there are. The service and its record last for
// the whole test, so a test in several parts clears the record before a part that counts from
// zero.
class EntrySearch : public rqtest::SandboxTest {
protected:
  // The two forms have the same fields, so that one search can return results of more than one
  // form and the entries of both can be filled in the same way.
  void SetUp() override {
    SandboxTest::SetUp();
    service.add_form("signup", sandbox::SandboxService::demo_form_fields());
    service.add_form("other", sandbox::SandboxService::demo_form_fields());
  }

  // `count` entries of a form, a day apart from 1 March 2024 at 12:00 UTC.
  void add_entries(const std::string& form, std::size_t count, const std::string& stem = "RQ-") {
    // Number and date rise together: i = 0 gives RQ-1000 on 1 March and i = 99 gives RQ-1099 on 8
    // June. The tests lean on this when they expect the newest entry first or work out a person
    // from a reference number.
    for (std::size_t i = 0; i < count; ++i) {
      StoredEntry entry;
      entry.form_id = form;
      entry.reference_number = stem + std::to_string(1000 + i);
      entry.submitted = std::chrono::sys_days(std::chrono::year(2024) / 3 / 1) +
                        std::chrono::hours(12) + std::chrono::hours(24 * i);
      // The member number is stored as text with a trailing zero, so a reader that passed it
      // through a floating-point number would give 10.5 and fail the comparisons with "10.50".
      entry.values = {{"101", "Person " + std::to_string(i)}, {"member_no", "10.50"}};
      service.state().add_entry(std::move(entry));
    }
  }

  // The requests made for a path, in order.
  std::vector<sandbox::RecordedRequest> requests_to(const std::string& path) {
    std::vector<sandbox::RecordedRequest> found;
    // The match is exact and in the letter case sent: a request for the form "SignUp" is not found
    // under "signup". The query is recorded apart from the path and plays no part here.
    for (auto& request : service.server().requests())
      if (request.path == path)
        found.push_back(std::move(request));
    return found;
  }
};

// 100 is the page limit, so a full page cannot tell whether more results follow. The walk has to
// ask again at offset 100, and the empty answer ends it: two searches and one batch in all.
TEST_F(EntrySearch, AFullPageIsFollowedByOneMoreRequestAndNoEmptyBatch) {
  add_entries("signup", 100);
  auto results = FormEntry::search(auth, "latest");
  EXPECT_EQ(service.server().request_count(), 0u); // nothing until the first entry is asked for
  const auto entries = results.to_vector();
  ASSERT_EQ(entries.size(), 100u);
  EXPECT_EQ(entries.front()->reference_number(), "RQ-1099"); // newest first
  EXPECT_EQ(entries.front()->form_id(), "signup");
  EXPECT_EQ(entries.front()->authenticator(), auth);
  EXPECT_EQ(text_form(entries.front()->field_by_id(std::string("member_no"))->value()), "10.50");

  const auto searches = requests_to("/api/v1/entries/search");
  ASSERT_EQ(searches.size(), 2u);
  EXPECT_EQ(searches[0].query, (Query{{"query", "latest"}, {"limit", "100"}, {"offset", "0"}}));
  EXPECT_EQ(searches[1].query, (Query{{"query", "latest"}, {"limit", "100"}, {"offset", "100"}}));
  const auto batches = requests_to("/api/v1/forms/signup/entries/batch");
  ASSERT_EQ(batches.size(), 1u); // none for the empty page
  EXPECT_EQ((*batches[0].json)["structure"], true);
  // In a batch's JSON body a time zone that was not given is sent as null, whereas in a query the
  // parameter is left out.
  EXPECT_EQ((*batches[0].json)["timezone"], nullptr);
  EXPECT_EQ((*batches[0].json)["reference_numbers"].size(), 100u);
}

TEST_F(EntrySearch, SendsFiltersInOrderAndOneBatchPerFormPerPage) {
  add_entries("signup", 3, "RQ-S");
  add_entries("other", 2, "RQ-O");
  const struct {
    std::string name;
    std::string form_id;
    // A list is joined with commas before it is judged empty: {"", "red"} becomes ",red" and is
    // sent, while {""} becomes an empty text and is left out, just like an empty list.
    Tags tags, system_tags;
    // Compared as a list of pairs, so the order counts as well as the values. The offset comes
    // last, after the filters.
    Query sent;
    std::size_t found;
    // The forms whose batches are expected, in the order they are posted. The results come newest
    // first, and signup's entry of 3 March is newer than both of the other form's.
    std::vector<std::string> batches;
  } cases[] = {
      {"every form",
       "",
       {},
       {},
       {{"query", "person"}, {"limit", "100"}, {"offset", "0"}},
       5,
       {"signup", "other"}},
      {"one form, tags as a list and as text",
       "other",
       std::vector<std::string>{"red", "blue"},
       std::string("api,web"),
       {{"query", "person"},
        {"limit", "100"},
        {"form_id", "other"},
        {"tags", "red,blue"},
        {"system_tags", "api,web"},
        {"offset", "0"}},
       0,
       {}}, // no results, so no batch
      {"a list keeps its items as given, empty ones too",
       "other",
       std::vector<std::string>{"", "red"},
       std::vector<std::string>{""},
       {{"query", "person"},
        {"limit", "100"},
        {"form_id", "other"},
        {"tags", ",red"},
        {"offset", "0"}},
       0,
       {}},
      {"empty tags are not sent",
       "other",
       std::vector<std::string>{},
       std::string(),
       {{"query", "person"}, {"limit", "100"}, {"form_id", "other"}, {"offset", "0"}},
       2,
       {"other"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this the requests of earlier cases would be counted again, and the single search
    // expected below would fail from the second case on.
    service.server().clear_records();
    const auto entries =
        FormEntry::search(auth, "person", c.form_id, c.tags, c.system_tags).to_vector();
    EXPECT_EQ(entries.size(), c.found);
    const auto searches = requests_to("/api/v1/entries/search");
    ASSERT_EQ(searches.size(), 1u);
    EXPECT_EQ(searches[0].query, c.sent);
    std::vector<std::string> batched;
    // A search is a GET, so the POSTs here are the batches. "/api/v1/forms/" is 14 characters
    // long; for signup "/entries/batch" is found at 20, which leaves the 6 characters of the
    // form's id.
    for (const auto& request : service.server().requests())
      if (request.method == "POST")
        batched.push_back(request.path.substr(14, request.path.find("/entries/batch") - 14));
    EXPECT_EQ(batched, c.batches);
  }
}

TEST_F(EntrySearch, CountsResultsWithoutAReferenceNumberButNeverYieldsThem) {
  // The search reply is scripted below but the batch is answered from the stored entries, so
  // RQ-1000 has to exist for it to be yielded.
  add_entries("signup", 1);
  // A reference number can be absent or null, and the reply has one result of each kind, both of
  // the other form, besides one that is complete.
  service.server().script("GET", "/api/v1/entries/search",
                          sandbox::Reply::json(ordered_json::parse(R"([
                            {"form_id": "other"},
                            {"form_id": "other", "reference_number": null},
                            {"form_id": "signup", "reference_number": "RQ-1000"}])")));
  const auto entries = FormEntry::search(auth, "x").to_vector();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0]->reference_number(), "RQ-1000");
  // The form whose only result had no reference number still gets its (empty) batch.
  const auto other = requests_to("/api/v1/forms/other/entries/batch");
  ASSERT_EQ(other.size(), 1u);
  EXPECT_EQ((*other[0].json)["reference_numbers"], ordered_json::array());
  EXPECT_EQ(requests_to("/api/v1/entries/search").size(), 1u); // 3 results: a short page
}

TEST_F(EntrySearch, SequencesAreInputRangesThatAskForPagesOnlyAsTheWalkNeedsThem) {
  add_entries("signup", 230); // three pages of search results: 100, 100 and 30
  std::vector<std::string> seen;
  // The loop keeps the temporary sequence alive until it ends, so the pages still to come can be
  // asked for from within it.
  for (const auto& entry : FormEntry::search(auth, "latest"))
    seen.push_back(*entry->reference_number());
  ASSERT_EQ(seen.size(), 230u);
  // The count alone would not notice one page read twice in place of another; 230 different
  // reference numbers do.
  EXPECT_EQ(std::set<std::string>(seen.begin(), seen.end()).size(), 230u);
  EXPECT_EQ(requests_to("/api/v1/entries/search").size(), 3u);

  auto listing = FormEntry::search(auth, "latest");
  auto it = listing.begin();
  const auto first = *it;
  EXPECT_EQ(*it, first); // read twice: the same entry
  EXPECT_EQ((*it).get(), first.get());
  ++it;
  EXPECT_NE(*it, first);
  for (auto& entry : listing) // the rest, through a non-const reference
    EXPECT_TRUE(entry->reference_number());

    // Three entries of a walk that could go on for three pages: one page is asked for. (Clang 14,
    // which builds the sanitizer suites, cannot compile libstdc++ 12's views at all.)
#if !defined(__clang__) || __clang_major__ >= 15
  service.server().clear_records();
  std::vector<std::string> three;
  // Piping a temporary into take moves the sequence into the view, so this also holds the type to
  // being movable and a proper input range.
  for (const auto& entry : FormEntry::search(auth, "latest") | std::views::take(3))
    three.push_back(*entry->reference_number());
  EXPECT_EQ(three, (std::vector<std::string>(seen.begin(), seen.begin() + 3)));
  EXPECT_EQ(requests_to("/api/v1/entries/search").size(), 1u);
#endif

  std::size_t counted = 0;
  // A listing by dates has to satisfy the same range concepts, or for_each would not compile. The
  // comparison adds 1 for an entry and 0 for a null pointer, so a null entry would show as a lower
  // count.
  auto by_dates = FormEntry::search_by_dates(auth, "signup", "2024-01-01");
  std::ranges::for_each(by_dates, [&counted](const auto& entry) { counted += entry != nullptr; });
  EXPECT_EQ(counted, 230u);
}

TEST_F(EntrySearch, EmptyOptionalArgumentsAreNotSent) {
  add_entries("signup", 2);
  // An object without members, not a null pointer: it has to be treated as no structure at all, so
  // the three calls below still ask the service for one.
  const auto empty_structure = std::make_shared<const ordered_json>(ordered_json::object());
  const auto entries =
      FormEntry::search_by_dates(auth, "signup", "2024-03-01", std::string(), "", empty_structure)
          .to_vector();
  EXPECT_EQ(entries.size(), 2u);
  EXPECT_EQ(
      requests_to("/api/v1/forms/signup/entries/by/dates").at(0).query,
      (Query{
          {"start_date", "2024-03-01"}, {"limit", "250"}, {"structure", "true"}, {"offset", "0"}}));
  (void)FormEntry::fetch(auth, "RQ-1000", empty_structure, "");
  EXPECT_EQ(requests_to("/api/v1/entries/RQ-1000").at(0).query, (Query{{"structure", "true"}}));
  // The time zone comes before the structure here and in search_by_dates, but after it in fetch.
  // The empty time zone ends up as null in the body checked next.
  EXPECT_EQ(
      FormEntry::fetch_batch(auth, "signup", {"RQ-1000"}, "", empty_structure).to_vector().size(),
      1u);
  EXPECT_EQ(*requests_to("/api/v1/forms/signup/entries/batch").at(0).json,
            (ordered_json{
                {"reference_numbers", {"RQ-1000"}}, {"structure", true}, {"timezone", nullptr}}));
}

TEST_F(EntrySearch, ListsByDatesPageByPageWithTheStructureAskedForOnce) {
  add_entries("signup", 250);
  const auto start = DateTime::parse("2024-03-01T23:30:00+02:00"); // its own date, not UTC's
  // The start is a DateTime and the end a calendar date; both are sent as plain year-month-day
  // text, without the hour or the offset.
  auto listing = FormEntry::search_by_dates(auth, "SignUp", start, std::chrono::year(2025) / 1 / 1,
                                            "Europe/Oslo");
  std::size_t count = 0;
  SharedJson first_message;
  for (const auto& entry : listing) {
    if (count == 0)
      first_message = dynamic_cast<APIEntry&>(*entry).message();
    EXPECT_EQ(entry->form_id(), "SignUp"); // as the caller gave it
    EXPECT_EQ(entry->authenticator(), auth);
    ++count;
  }
  EXPECT_EQ(count, 250u);
  // The path keeps the letter case the caller used, so the requests have to be looked up as
  // "SignUp". 250 entries fill the first page, hence the second request.
  const auto pages = requests_to("/api/v1/forms/SignUp/entries/by/dates");
  ASSERT_EQ(pages.size(), 2u);
  EXPECT_EQ(pages[0].query, (Query{{"start_date", "2024-03-01"},
                                   {"limit", "250"},
                                   {"structure", "true"},
                                   {"end_date", "2025-01-01"},
                                   {"timezone", "Europe/Oslo"},
                                   {"offset", "0"}}));
  // The same query but for the offset and the structure, which is left out because the first page
  // already brought it.
  EXPECT_EQ(pages[1].query, (Query{{"start_date", "2024-03-01"},
                                   {"limit", "250"},
                                   {"end_date", "2025-01-01"},
                                   {"timezone", "Europe/Oslo"},
                                   {"offset", "250"}}));
  EXPECT_EQ((*first_message)["form"], (ordered_json{{"id", "SignUp"}}));

  // An entry lists its form's entries with its own structure: "structure" is never sent.
  service.server().clear_records();
  const auto entry = FormEntry::fetch(auth, "RQ-1000");
  auto& api_entry = dynamic_cast<APIEntry&>(*entry);
  // The end date counts as a whole day: the entry submitted at noon on 3 March is included, which
  // makes three entries from 1 to 3 March.
  const auto from_entry = api_entry.entries_by_dates("2024-03-01", "2024-03-03").to_vector();
  ASSERT_EQ(from_entry.size(), 3u);
  // Shared pointers are compared, so the listed entries must hold the very structure of the entry
  // they were listed from, not an equal copy.
  EXPECT_EQ(dynamic_cast<APIEntry&>(*from_entry[0]).form_structure(), api_entry.form_structure());
  EXPECT_EQ(requests_to("/api/v1/forms/signup/entries/by/dates").at(0).query,
            (Query{{"start_date", "2024-03-01"},
                   {"limit", "250"},
                   {"end_date", "2024-03-03"},
                   {"offset", "0"}}));

  // Without an authenticator the listing can still be made; the error comes from begin(), where
  // the first page is needed. The sequence has then ended, so a second begin() equals end() and
  // does not throw again.
  api_entry.set_authenticator(nullptr);
  auto unauthorised = api_entry.entries_by_dates(std::chrono::year(2024) / 3 / 1);
  EXPECT_THAT([&] { unauthorised.begin(); },
              ThrowsMessage<APIError>(StrEq("API Authenticator isn't set.")));
  EXPECT_TRUE(unauthorised.begin() == unauthorised.end());
}

TEST_F(EntrySearch, ReadsEachPageWithTheStructureThatCameWithItWhenAskedTo) {
  add_entries("signup", 260);
  const auto demo = sandbox::SandboxService::demo_form_fields();
  // The form as edited during the walk: a field put before all the others shifts every value.
  ordered_json edited = demo;
  edited.insert(edited.begin(),
                ordered_json{{"id", 99}, {"type", "text"}, {"name", "Nickname"}, {"index", 0}});
  const SharedJson known =
      dynamic_cast<APIEntry&>(*FormEntry::fetch(auth, "RQ-1000")).form_structure();
  const struct {
    std::string name;
    SharedJson structure;
  } cases[] = {{"no structure given", nullptr}, {"a structure given", known}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The case before left the form edited, so the original fields are put back before the walk
    // starts.
    service.add_form("signup", demo);
    service.server().clear_records();
    std::vector<EntriesPageInfo> pages;
    ByDatesOptions options;
    options.structure_every_page = true;
    // Called when page 1 has arrived and page 2 has not been asked for, so the edit reaches the
    // second page alone. A walk that fetched ahead would get the old structure twice and fail the
    // check for field 99.
    options.on_page = [&](const EntriesPageInfo& page) {
      pages.push_back(page);
      if (page.number == 1)
        service.add_form("signup", edited);
    };
    const auto entries = FormEntry::search_by_dates(auth, "signup", "2024-01-01", std::nullopt, "",
                                                    c.structure, options)
                             .to_vector();
    ASSERT_EQ(entries.size(), 260u);

    const auto requests = requests_to("/api/v1/forms/signup/entries/by/dates");
    ASSERT_EQ(requests.size(), 2u);
    // Both pages ask for the structure, in the second case too: with structure_every_page set, a
    // structure given by the caller does not replace the one sent with a page.
    for (std::size_t i = 0; i < requests.size(); ++i)
      EXPECT_EQ(requests[i].query, (Query{{"start_date", "2024-01-01"},
                                          {"limit", "250"},
                                          {"structure", "true"},
                                          {"offset", std::to_string(250 * i)}}));

    ASSERT_EQ(pages.size(), 2u);
    // The first field tells the two versions of the form apart: its id is 100 before the edit and
    // 99 after it.
    EXPECT_EQ((*pages[0].structure)["fields"][0]["id"], 100);
    EXPECT_EQ((*pages[1].structure)["fields"][0]["id"], 99);
    std::size_t misread = 0;
    for (std::size_t i = 0; i < entries.size(); ++i) {
      auto& entry = dynamic_cast<APIEntry&>(*entries[i]);
      // Entries 0 to 249 belong to the first page and 250 to 259 to the second. The pointers must
      // match, so each entry is read with the structure its own page brought.
      EXPECT_EQ(entry.form_structure(), pages[i < 250 ? 0 : 1].structure) << i;
      const std::string number = entry.reference_number()->substr(3);
      // The expected name comes from the entry's own number, so the order of the listing does not
      // matter: "RQ-1007" gives "1007", then 7, then "Person 7".
      const std::string person = "Person " + std::to_string(std::stoi(number) - 1000);
      misread += text_form(entry.field_by_id(std::int64_t{101})->value()) != person ||
                 text_form(entry.field_by_id(std::string("member_no"))->value()) != "10.50";
    }
    EXPECT_EQ(misread, 0u);
    // The last entry lies on the second page, so it knows the added field, but it was stored
    // before that field existed and has no value for it.
    EXPECT_EQ(text_form(entries[259]->field_by_id(std::int64_t{99})->value()), "");
  }
}

TEST_F(EntrySearch, TellsOfEachPageBeforeItsFirstEntryIsYielded) {
  struct Page {
    // The last member is the number of entries the loop had received when the page was announced.
    // It equals the offset if the page is announced after all earlier entries and before its own
    // first one.
    std::size_t number, offset, size, yielded_before;
    bool operator==(const Page&) const = default;
  };
  // A page is announced even when there are no entries. A full page always leads to another: 250
  // entries give a second page of size 0, and 510 give pages of 250, 250 and 10.
  const struct {
    std::size_t entries;
    std::vector<Page> pages;
  } cases[] = {
      {0, {{1, 0, 0, 0}}},
      {10, {{1, 0, 10, 0}}},
      {250, {{1, 0, 250, 0}, {2, 250, 0, 250}}}, // an empty last page too
      {510, {{1, 0, 250, 0}, {2, 250, 250, 250}, {3, 500, 10, 500}}},
  };
  for (const auto& c : cases) {
    for (const bool every_page : {false, true}) {
      SCOPED_TRACE(std::to_string(c.entries) + (every_page ? " entries, every page" : " entries"));
      const std::string form = "form-" + std::to_string(c.entries);
      // The form is filled on the first pass and used again on the second; adding the entries
      // twice would double the counts. The count in the stem keeps reference numbers of different
      // forms apart, as in RQ-10-1000 and RQ-250-1000.
      if (!every_page) {
        service.add_form(form, sandbox::SandboxService::demo_form_fields());
        add_entries(form, c.entries, "RQ-" + std::to_string(c.entries) + "-");
      }
      std::vector<Page> pages;
      std::vector<SharedJson> structures;
      std::size_t yielded = 0;
      ByDatesOptions options;
      options.structure_every_page = every_page;
      // The counter is captured by reference, so the callback records its value at that moment:
      // for the third page of 510 entries it reads 500.
      options.on_page = [&](const EntriesPageInfo& page) {
        pages.push_back({page.number, page.offset, page.size, yielded});
        structures.push_back(page.structure);
      };
      for (const auto& entry : FormEntry::search_by_dates(auth, form, "2024-01-01", std::nullopt,
                                                          "", nullptr, options)) {
        // This holds only if the callback runs before the page's first entry is yielded; otherwise
        // the last structure recorded would be that of the page before, or there would be none
        // yet.
        EXPECT_EQ(dynamic_cast<APIEntry&>(*entry).form_structure(), structures.back());
        ++yielded;
      }
      EXPECT_EQ(yielded, c.entries);
      EXPECT_EQ(pages, c.pages);
      for (std::size_t i = 0; i < structures.size(); ++i) {
        // An empty page brings a structure too, so this must hold for a form without entries. It
        // stops the test on failure because the next line reads through the pointer.
        ASSERT_NE(structures[i], nullptr);
        EXPECT_EQ((*structures[i])["fields"].size(), 13u);
        // Read once and shared by every page, unless each page brings its own.
        if (i > 0) {
          EXPECT_EQ(structures[i] == structures[0], !every_page);
        }
      }
    }
  }
}

TEST_F(EntrySearch, DefaultOptionsSendTheQueriesOfAPlainWalk) {
  add_entries("signup", 260);
  const SharedJson known =
      dynamic_cast<APIEntry&>(*FormEntry::fetch(auth, "RQ-1000")).form_structure();
  // Just the callback is set. Being told of pages must not change what is sent, so its two cases
  // expect the same queries as the two without it.
  ByDatesOptions only_told;
  only_told.on_page = [](const EntriesPageInfo&) {};
  const struct {
    std::string name;
    SharedJson structure;
    ByDatesOptions options;
    bool structure_asked; // on the first page
  } cases[] = {
      {"no structure given", nullptr, {}, true},
      {"no structure given, told of pages", nullptr, only_told, true},
      {"a structure given", known, {}, false},
      {"a structure given, told of pages", known, only_told, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    service.server().clear_records();
    EXPECT_EQ(FormEntry::search_by_dates(auth, "signup", "2024-01-01", std::string("2025-01-01"),
                                         "UTC", c.structure, c.options)
                  .to_vector()
                  .size(),
              260u);
    Query first{{"start_date", "2024-01-01"}, {"limit", "250"}};
    // The structure is asked for between the limit and the end date, and the order is compared, so
    // it has to be added before the rest. With a structure given, neither page asks for one.
    if (c.structure_asked)
      first.emplace_back("structure", "true");
    first.insert(first.end(), {{"end_date", "2025-01-01"}, {"timezone", "UTC"}, {"offset", "0"}});
    const Query second{{"start_date", "2024-01-01"},
                       {"limit", "250"},
                       {"end_date", "2025-01-01"},
                       {"timezone", "UTC"},
                       {"offset", "250"}};
    const auto requests = requests_to("/api/v1/forms/signup/entries/by/dates");
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].query, first);
    EXPECT_EQ(requests[1].query, second);
  }
}

TEST_F(EntrySearch, BatchesFollowTheReplyAndCheckTheStructureAtTheFirstEntry) {
  add_entries("signup", 3);
  const auto raw = FormEntry::fetch_batch_raw(auth, "SIGNUP", {"RQ-1002", "RQ-9", "RQ-1000"});
  EXPECT_EQ(raw["form"], (ordered_json{{"id", "signup"}})); // as the service sent it
  EXPECT_EQ(raw["entries"].size(), 2u);                     // the unknown one left out
  EXPECT_EQ(*service.server().requests().back().json,
            (ordered_json{{"reference_numbers", {"RQ-1002", "RQ-9", "RQ-1000"}},
                          {"structure", true},
                          {"timezone", nullptr}}));

  // The entries come in the order of the reply, here the later reference number first. They carry
  // the form id as the caller wrote it, although the service's own reply says "signup".
  const auto entries = FormEntry::fetch_batch(auth, "SIGNUP", {"RQ-1002", "RQ-1000"}).to_vector();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0]->reference_number(), "RQ-1002");
  EXPECT_EQ(entries[0]->form_id(), "SIGNUP");
  EXPECT_EQ(dynamic_cast<APIEntry&>(*entries[0]).message(),
            dynamic_cast<APIEntry&>(*entries[1]).message()); // one shared reply

  // The structure names another form. Its field list is empty but the object is not, so it counts
  // as given and the batch does not ask for one.
  const auto wrong = std::make_shared<const ordered_json>(
      ordered_json{{"form", {{"id", "other"}}}, {"fields", ordered_json::array()}});
  const std::size_t before = service.server().request_count();
  // Unlike a search or a listing by dates, a batch is sent when the function is called. The
  // structure is compared with the form only at begin(), so a wrong one costs a request before the
  // error is seen.
  auto refused = FormEntry::fetch_batch(auth, "signup", {"RQ-1000"}, "Europe/Paris", wrong);
  EXPECT_EQ(service.server().request_count(), before + 1); // the request is made at once
  EXPECT_EQ(*service.server().requests().back().json,
            (ordered_json{{"reference_numbers", {"RQ-1000"}},
                          {"structure", false},
                          {"timezone", "Europe/Paris"}}));
  EXPECT_THAT([&] { refused.begin(); },
              ThrowsMessage<APIError>(StrEq("Did you pass the structure of the wrong form?")));
}

TEST_F(EntrySearch, StoppingEarlyAsksForNothingMoreAndErrorsEndTheSequence) {
  // One full page and 50 entries more, so a second page exists both for the walk that stops early
  // and for the one that fails.
  add_entries("signup", 300);
  {
    auto listing = FormEntry::search_by_dates(auth, "signup", "2024-01-01");
    auto it = listing.begin();
    ASSERT_FALSE(it == listing.end());
    EXPECT_TRUE(*it);
  }
  EXPECT_EQ(service.server().request_count(), 1u);

  // A failing second page: the error comes from the step that needed it and ends the walk.
  service.server().clear_records();
  auto listing = FormEntry::search_by_dates(auth, "signup", "2024-01-01");
  auto it = listing.begin();
  // begin() already stands on the first entry, so 249 steps lead to the 250th, the last of the
  // first page.
  for (int walked = 1; walked < 250; ++walked)
    ASSERT_FALSE(++it == listing.end());
  EXPECT_EQ(service.server().request_count(), 1u); // the first page holds all 250
  // Scripted once the first page is in, so that the 503 meets the request for the second.
  service.server().script("GET", "/api/v1/forms/signup/entries/by/dates",
                          sandbox::Reply::json({{"message", "Try later."}}, 503));
  ++it; // a step asks for nothing until the next entry is looked at
  EXPECT_EQ(service.server().request_count(), 1u);
  EXPECT_THROW((void)(it == listing.end()), APIRequestError);
  // The failed step has ended the sequence: comparing again gives the end and does not repeat the
  // request, which is why the count stays at 2.
  EXPECT_TRUE(it == listing.end());
  EXPECT_EQ(service.server().request_count(), 2u);
}
