// The generation run against the service simulator, over real HTTP.

#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "form_fixture.hpp"
#include "ravenquill_api/auth.hpp"
#include "ravenquill_api/errors.hpp"
#include "ravenquill_api/request.hpp"
#include "ravenquill_prefill/generation.hpp"
#include "ravenquill_prefill/url_workbook.hpp"
#include "ravenquill_sandbox/sandbox_service.hpp"
#include "ravenquill_sheets/spreadsheet.hpp"

namespace {

using namespace ravenquill::prefill;
using namespace ravenquill::sheets;
using nlohmann::ordered_json;
using ravenquill::sandbox::SandboxService;
using Lines = std::vector<std::string>;

// Builds an in-memory table whose cells all start as text, as a CSV file would give them. Rows are
// not padded or checked against the number of labels, so a caller has to give each row one value
// per label.
Table table_of(const std::vector<std::string>& labels,
               const std::vector<std::vector<std::string>>& rows) {
  Table table;
  for (const auto& label : labels)
    table.labels.emplace_back(label);
  for (const auto& row : rows)
    table.rows.push_back(std::vector<Cell>(row.begin(), row.end()));
  return table;
}

// Only the last dot of the last component counts, and only when a name stands before it. In
// "/home/ann.b/people" the dot belongs to a folder and nothing is cut, while the leading dots of
// ".people" and "..people" are part of the name. A lone trailing dot is dropped, and an input
// already ending in "_urls" gets a second suffix instead of mapping to itself.
TEST(OutputPath, ReplacesTheExtensionOfTheLastComponent) {
  const struct {
    const char* input;
    const char* output;
  } cases[] = {
      {"/home/ann/people.csv", "/home/ann/people_urls.xlsx"},
      {"/home/ann/list.2024.xlsx", "/home/ann/list.2024_urls.xlsx"},
      {"/home/ann.b/people", "/home/ann.b/people_urls.xlsx"},
      {"/home/ann/.people", "/home/ann/.people_urls.xlsx"},
      {"/home/ann/..people", "/home/ann/..people_urls.xlsx"},
      {"/home/ann/people_urls.xlsx", "/home/ann/people_urls_urls.xlsx"},
      {"people.XLS", "people_urls.xlsx"},
      {"data.csv.xlsx", "data.csv_urls.xlsx"},
      {"trailing.", "trailing_urls.xlsx"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(output_path_for(c.input).string(), c.output);
  }
}

// White space is trimmed first, Unicode spaces such as U+00A0 and U+3000 included, then trailing
// slashes, and what follows the last remaining slash is the id. A query or fragment stays in it
// and case is kept. Text with nothing but slashes or spaces gives an empty id, not an error.
TEST(ExtractFormId, TakesTheLastPathSegment) {
  const struct {
    const char* text;
    const char* id;
  } cases[] = {
      {"  xyz  ", "xyz"},
      {"https://ravenquill.com/form/signup\u00A0", "signup"}, // pasted from a web page
      {"\u3000signup\u2003\n", "signup"},
      {"https://ravenquill.com/form/xyz/", "xyz"},
      {"https://ravenquill.com/form/xyz///", "xyz"},
      {"https://ravenquill.com/form/abc?x=1", "abc?x=1"},
      {"https://ravenquill.com/form/SignUp#top", "SignUp#top"},
      {"///", ""},
      {" \t\n", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    // The quotes make leading and trailing white space visible in a failure message.
    SCOPED_TRACE(std::string("'") + c.text + "'");
    EXPECT_EQ(extract_form_id(c.text), c.id);
  }
}

// Runs generate_urls against a live simulator and collects its log lines. Members are built in the
// order declared, so the service has to stand before the settings that take its base URL, and it
// is destroyed after them. TearDown closes idle client connections while the service is still
// running.
class GenerationRun : public testing::Test {
protected:
  SandboxService service{{"RQA-77", "api-key", "prefill-key"}, "sandbox.test"};
  rqtest::ScopedSettings settings{service.base_url(), "sandbox.test"};
  rqtest::TempDir dir;
  // Form structures are cached for the life of the process, so each test takes a fresh id. With a
  // shared one, an earlier test's fetch would upset the request counts.
  std::string form_id = rqtest::unique_form_id("run");
  Lines lines;

  void SetUp() override { service.add_form(form_id, SandboxService::demo_form_fields()); }
  void TearDown() override { ravenquill::request().close_idle_connections(); }

  std::filesystem::path input() const { return dir.path() / "people.csv"; }

  // An empty argument means the fixture's own form. No output path is set, so a run writes
  // people_urls.xlsx beside the input.
  RunSettings run_settings(const std::string& form = "") const {
    return {form.empty() ? form_id : form, "RQA-77", "api-key", "prefill-key", {}};
  }

  // Clears the log first, so that `lines` holds the latest run only. The table is passed in
  // directly and the input path merely names it, which is why most tests never create people.csv.
  // An empty result means the run failed.
  std::optional<std::filesystem::path> run(const Table& table, const ReadonlyMapping& mapping,
                                           const RunSettings& run_settings) {
    lines.clear();
    return generate_urls(table, input(), mapping, run_settings,
                         [this](const std::string& line) { lines.push_back(line); });
  }

  std::size_t field_requests() const {
    return service.requests_for("/api/v1/forms/" + form_id + "/fields");
  }

  // What the service makes of the URLs in the output workbook, row by row.
  std::vector<ordered_json> checked_urls(const std::filesystem::path& output) {
    // The URL is the last column, after those copied from the input. Each one is fetched, so the
    // service itself decodes the query and the tests compare fields, not URL text.
    const auto table = smart_load_spreadsheet(output);
    std::vector<ordered_json> checked;
    for (const auto& row : table.rows) {
      const auto url = text_form(row.back());
      // EXPECT and not ASSERT, because a fatal assertion can't be used in a function that returns
      // a value.
      EXPECT_THAT(url, testing::StartsWith(service.base_url() + "/form/" + form_id + "?"));
      const auto reply = ravenquill::request()("GET", url, {});
      checked.push_back(reply.json()["fields"]);
    }
    return checked;
  }
};

// The output is pointed at the input on purpose. The run has to refuse, and the file's bytes have
// to be the same afterwards.
TEST_F(GenerationRun, NeverWritesOverItsInput) {
  dir.write("people.csv", "First name\nAnn\n");
  auto settings = run_settings();
  settings.output = input();
  EXPECT_FALSE(run(table_of({"First name"}, {{"Ann"}}), {{"First name", false}}, settings));
  EXPECT_THAT(lines.back(), testing::HasSubstr("would replace the spreadsheet it is made from"));
  std::ifstream in(input());
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "First name\nAnn\n");
}

// With 12 rows the lines come at 5, 10 and 12. With 5 rows the fifth is also the last and is
// logged once. With none there is no row line, yet the run succeeds and writes a workbook with
// labels only.
TEST_F(GenerationRun, LogsProgressAtEveryFifthRowAndTheLast) {
  const std::string processing = "--- Processing " + input().string() + " ---";
  const std::string success =
      "Success! File created: " + (dir.path() / "people_urls.xlsx").string();
  const struct {
    std::size_t rows;
    Lines progress;
  } cases[] = {
      {12, {"Row 5/12...", "Row 10/12...", "Row 12/12..."}},
      {5, {"Row 5/5..."}},
      {3, {"Row 3/3..."}},
      {0, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.rows) + " rows");
    const auto table =
        table_of({"First name"}, std::vector<std::vector<std::string>>(c.rows, {"Ann"}));
    ASSERT_TRUE(run(table, {{"First name", false}}, run_settings()));
    Lines expected = {processing};
    expected.insert(expected.end(), c.progress.begin(), c.progress.end());
    expected.push_back(success);
    EXPECT_EQ(lines, expected) << c.rows << " rows";
    const auto written = smart_load_spreadsheet(dir.path() / "people_urls.xlsx");
    EXPECT_EQ(written.row_count(), c.rows);
    // Label indexes start at zero, so 1 is the column added after "First name".
    EXPECT_EQ(written.label_text(1), "Pre-filled URL");

    // A progress callback of the caller's own is told every row, in place of the row lines.
    std::vector<std::pair<std::size_t, std::size_t>> told;
    // This call bypasses run(), which takes no progress callback, so the log has to be cleared by
    // hand.
    lines.clear();
    ASSERT_TRUE(generate_urls(
        table, input(), {{"First name", false}}, run_settings(),
        [this](const std::string& line) { lines.push_back(line); },
        [&](std::size_t done, std::size_t total) { told.emplace_back(done, total); }));
    EXPECT_EQ(lines, (Lines{processing, success})) << c.rows << " rows";
    ASSERT_EQ(told.size(), c.rows);
    for (std::size_t row = 0; row < c.rows; ++row)
      EXPECT_EQ(told[row], std::make_pair(row + 1, c.rows));
  }
}

// Labels match whatever their case and surrounding spaces: " email " fills "Email". The flag in
// the mapping is the lock, and "YES" reaches the newsletter field as "true".
TEST_F(GenerationRun, FillsTheFirstMatchingFieldOfEachOfferedColumn) {
  const auto table =
      table_of({" email ", "first name", "FIRST NAME", "Colour", "Newsletter", "Team", "Last name"},
               {{"ann@example.org", "Ann", "Annie", "teal", "YES", "", "O'Neil"},
                {"", "", "", "red", "", "", ""}});
  // "Last name" is not offered (not a key), so it is never filled.
  const ReadonlyMapping mapping = {{" email ", true}, {"first name", false}, {"FIRST NAME", true},
                                   {"Colour", true},  {"Newsletter", false}, {"Team", true}};
  const auto output = run(table, mapping, run_settings());
  ASSERT_TRUE(output) << testing::PrintToString(lines);
  const auto checked = checked_urls(*output);
  ASSERT_EQ(checked.size(), 2u);
  // The later of two columns matching one field wins, value and lock alike; only the first
  // of the two "Email" fields is filled; an empty cell leaves its field out, lock included.
  EXPECT_EQ(checked[0], ordered_json::parse(R"([
      {"parameter":"email","name":"Email","value":"ann@example.org","locked":true},
      {"parameter":"first_name","name":"First name","value":"Annie","locked":true},
      {"parameter":"newsletter","name":"Newsletter","value":"true","locked":false}])"));
  EXPECT_EQ(checked[1], ordered_json::array()) << "a row that fills nothing still gets a URL";
}

// The structure is fetched when a run first has a value to place, then reused by later runs. Three
// runs here make one request in total.
TEST_F(GenerationRun, MakesOneRequestPerFormPerProcess) {
  const auto table = table_of({"First name"}, {{"Ann"}, {"Bob"}});
  const ReadonlyMapping mapping = {{"First name", false}};
  const auto empty = table_of({"First name"}, {{""}});
  ASSERT_TRUE(run(empty, mapping, run_settings()));
  EXPECT_EQ(field_requests(), 0u) << "no non-empty offered cell, no request";

  ASSERT_TRUE(run(table, mapping, run_settings()));
  // Read now, because the next run writes to the same path.
  const auto first = smart_load_spreadsheet(dir.path() / "people_urls.xlsx").rows;
  // A capitalised form link gives the same URLs, from the same cached structure.
  auto capitalised = run_settings();
  for (auto& c : capitalised.form_id)
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  ASSERT_TRUE(run(table, mapping, capitalised));
  EXPECT_EQ(smart_load_spreadsheet(dir.path() / "people_urls.xlsx").rows, first);
  EXPECT_EQ(field_requests(), 1u);
}

TEST_F(GenerationRun, ReportsFailuresOnItsLastLineAndWritesNothing) {
  const auto table = table_of({"First name"}, {{"Ann"}});
  const ReadonlyMapping mapping = {{"First name", false}};
  const std::string processing = "--- Processing " + input().string() + " ---";

  std::string bad_account_message;
  // The expected wording is taken from the library's own exception, so the test holds if that
  // message changes. Should nothing be thrown, the check below stops the test.
  try {
    ravenquill::APIAuthenticator("ABC-1", "api-key");
  } catch (const ravenquill::AuthenticationError& error) {
    bad_account_message = error.what();
  }
  ASSERT_FALSE(bad_account_message.empty());
  auto bad_account = run_settings();
  bad_account.account_id = "ABC-1";
  EXPECT_FALSE(run(table, mapping, bad_account));
  EXPECT_EQ(lines, (Lines{processing, "Error: " + bad_account_message}));

  EXPECT_FALSE(run(table, mapping, run_settings("nosuchform")));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_THAT(lines[1], testing::StartsWith("Error: "));
  EXPECT_THAT(lines[1], testing::HasSubstr("Form not found."));

  // A form id not used before has no cached structure, so the wrong key really is sent to the
  // service and refused there.
  auto wrong_key = run_settings(rqtest::unique_form_id("run"));
  service.add_form(wrong_key.form_id, SandboxService::demo_form_fields());
  wrong_key.api_key = "not-the-key";
  EXPECT_FALSE(run(table, mapping, wrong_key));
  EXPECT_THAT(lines.back(), testing::HasSubstr("signature does not verify"));
  for (const auto& line : lines)
    EXPECT_THAT(line, testing::Not(testing::HasSubstr("not-the-key")));

  // Checked once at the end, so it covers all three failed runs.
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "people_urls.xlsx"));
}

} // namespace
