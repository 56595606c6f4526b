// The entries command line as a user runs it, against a sandbox: every entry exported once and
// in order, read back by other programs' readers with the types the library gives; bad input
// refused with a reason and nothing written; an interrupted export leaves no file.

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <sstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "child_program.hpp"
#include "ravenquill_api/auth.hpp"
#include "ravenquill_api/entry.hpp"
#include "ravenquill_api/entry_search.hpp"
#include "ravenquill_api/field_kinds.hpp"
#include "ravenquill_api/request.hpp"
#include "ravenquill_api/settings.hpp"
#include "ravenquill_sandbox/sandbox_service.hpp"
#include "support.hpp"

namespace {

using namespace ravenquill;
using nlohmann::ordered_json;
using sandbox::SandboxService;
using testing::HasSubstr;

constexpr const char* kApiKey = "entries-api-key-3";
constexpr const char* kAccount = "RQA-1000001";
// Made whole before any test starts a program.
const std::string kEntriesProgram = rqtest::beside_test_program(RAVENQUILL_ENTRIES_CLI);
// Run with Python by read_back(): it prints an export of any of the three formats as one JSON
// document.
const std::string kReadExport = rqtest::beside_test_program(RAVENQUILL_READ_EXPORT);

std::string iso_local(const DateTime& time) {
  // "2024-03-05T14:30:00": the wall-clock time as written, as openpyxl shows a date-time cell.
  const auto text = time.to_string();
  // The first 19 characters reach to the seconds. The offset after them, as in
  // "2024-03-05T14:30:00+00:00", is dropped because a workbook's date-time cell holds no time
  // zone.
  return text.substr(0, 19);
}

// The values a field holds as the library types them, as each reader is expected to see them.
struct Expected {
  ordered_json workbook; // openpyxl's value, typed as read_export.py tells types
  std::string text;      // CSV's text
  ordered_json json;     // JSON Lines' value, decimal numbers as their text
  // The address the workbook's cell links to: set only for an upload that has a file, and compared
  // only for .xlsx.
  std::optional<std::string> link;
};

// Works out, from the library's own reading of a field, what the reader of each format should
// report. Signatures and uploads are settled before the typed value is asked for, because they are
// exported as the signed text and the file's name.
Expected expected_of(const Field& field) {
  if (const auto* signature = dynamic_cast<const Signature*>(&field)) {
    // The pointer is null when the raw value is not text. That and an empty text both count as no
    // signature: null in the workbook and in JSON Lines, nothing in CSV.
    const auto* text = std::get_if<std::string>(&signature->raw_value());
    if (text == nullptr || text->empty())
      return {nullptr, "", nullptr, std::nullopt};
    return {*text, *text, *text, std::nullopt};
  }
  if (const auto* upload = dynamic_cast<const Upload*>(&field)) {
    if (!upload->filename())
      return {nullptr, "", nullptr, std::nullopt};
    // The presigned address is preferred, and the plain one is used only when there is none.
    return {*upload->filename(), *upload->filename(), *upload->filename(),
            upload->presigned_url() ? upload->presigned_url() : upload->url()};
  }
  const Value value = field.value();
  return std::visit(
      [&](const auto& held) -> Expected {
        using Held = std::decay_t<decltype(held)>;
        if constexpr (std::is_same_v<Held, std::monostate>) {
          return {nullptr, "", nullptr, std::nullopt};
        } else if constexpr (std::is_same_v<Held, std::string>) {
          // An empty text leaves an empty cell, which reads back as null, while JSON Lines still
          // tells "" from null.
          return {held.empty() ? ordered_json() : ordered_json(held), held, held, std::nullopt};
        } else if constexpr (std::is_same_v<Held, Decimal>) {
          // For 1024.50 the workbook is expected to hold the double 1024.5, while CSV and JSON
          // Lines keep the text "1024.50" with its last zero.
          const auto digits = held.to_string();
          return {{{"number", std::stod(digits)}}, digits, digits, std::nullopt};
        } else if constexpr (std::is_same_v<Held, std::int64_t>) {
          // A workbook's numbers are doubles, so 7 is expected there as the number 7.0, in CSV as
          // "7" and in JSON Lines as the integer 7.
          return {
              {{"number", static_cast<double>(held)}}, std::to_string(held), held, std::nullopt};
        } else if constexpr (std::is_same_v<Held, bool>) {
          return {{{"bool", held}}, held ? "True" : "False", held, std::nullopt};
        } else if constexpr (std::is_same_v<Held, std::chrono::year_month_day>) {
          // openpyxl reads a date cell as a date-time, so a date is expected at midnight there and
          // bare in the two text formats.
          const auto date = format_iso_date(held);
          return {{{"datetime", date + "T00:00:00"}}, date, date, std::nullopt};
        } else {
          // What remains are structured values, written as their JSON text in all three formats;
          // in JSON Lines too they are a string, not a nested object.
          return {held.dump(), held.dump(), held.dump(), std::nullopt};
        }
      },
      value);
}

// Gives each test a sandbox service, library settings and a temporary folder of its own. Members
// are made in order and destroyed in reverse: `settings` needs the service's address, so it has to
// stay declared after `service`.
class EntriesCli : public testing::Test {
protected:
  SandboxService service{{kAccount, kApiKey, "unused-prefill-key"}, default_settings().issuer};
  // The library in this process reads from the same sandbox as the program.
  rqtest::ScopedSettings settings{service.base_url(), default_settings().issuer};
  rqtest::TempDir dir;

  // The demo data brings the form "signup" and the entries RQ-1001 to RQ-1003, which the tests
  // name; generated entries come on top of them.
  void SetUp() override { service.add_demo(); }
  // TearDown runs before the fixture's members are destroyed, so the library's idle connections
  // are closed while the service at their other end still runs.
  void TearDown() override { request().close_idle_connections(); }

  // Builds a shell line, so `arguments` and `key` are split and unquoted by the shell: a key made
  // of spaces has to bring its own quotes, as the blank key in the table of refusals does. The
  // account and the service's address are added to every command, and input comes from /dev/null
  // so that the program can't wait for the terminal.
  std::string command(const std::string& arguments, const std::string& key = kApiKey) const {
    return "RAVENQUILL_API_KEY=" + key + " " + kEntriesProgram + " " + arguments +
           " --account-id " + kAccount + " --service-url " + service.base_url() + " </dev/null";
  }

  rqtest::CommandResult cli(const std::string& arguments, const std::string& key = kApiKey) const {
    return rqtest::run_command(command(arguments, key));
  }

  // A failing reader is reported with its output before the parse, which throws on anything but
  // JSON. The check is an EXPECT because googletest's ASSERT can't be used in a function that
  // returns a value.
  static ordered_json read_back(const std::filesystem::path& file) {
    const auto result =
        rqtest::run_command(std::string(rqtest::kPython) + " " + kReadExport + " " + file.string());
    EXPECT_EQ(result.exit_code, 0) << result.output;
    return ordered_json::parse(result.output);
  }

  // The form's entries of 2024 as the library reads them.
  std::vector<std::shared_ptr<APIEntry>> library_entries() const {
    // This reading is what the exports are compared with, so its form and dates must stay the same
    // as those in the export command.
    auto auth = std::make_shared<APIAuthenticator>(kAccount, kApiKey);
    return FormEntry::search_by_dates(auth, "signup", std::string("2024-01-01"),
                                      std::string("2024-12-31"))
        .to_vector();
  }

  // Counts what lies directly in the folder, subfolders and temporary files included, so a
  // leftover of any name shows up in the count.
  std::size_t files_in(const std::filesystem::path& folder) const {
    return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator(folder),
                                                  std::filesystem::directory_iterator()));
  }
};

// The demo form's header: two fixed columns, then one for each field that takes input, so the
// field at index 0 is in column 2. The second "Email" is told apart by its field's ID, and "
// Comments  " keeps its spaces.
const std::vector<std::string> kColumns = {
    "Reference number", "Submitted", "First name", "Last name",          "Email",
    "Date of birth",    "Team",      "Newsletter", "Ville de résidence", "Email (108)",
    "Member number",    "Photo",     "Signature",  "  Comments  "};

TEST_F(EntriesCli, ExportsEveryEntryOnceInOrderWithTheLibrarysTypesInEachFormat) {
  // Without openpyxl the whole test is skipped, CSV and JSON Lines included.
  if (!rqtest::python_has_module("openpyxl"))
    GTEST_SKIP() << "python3-openpyxl is not installed";
  service.generate_demo_entries(2000);
  const auto entries = library_entries();
  // The 3 demo entries and the 2000 generated ones. Rows and entries are paired by index below, so
  // both counts are settled with ASSERT first.
  ASSERT_EQ(entries.size(), 2003u);

  for (const char* name : {"march.xlsx", "march.csv", "march.jsonl"}) {
    SCOPED_TRACE(name);
    const auto file = dir.path() / name;
    // The form ID is written "SignUp" here and "signup" in library_entries(): its letter case must
    // not matter.
    const auto result = cli("export SignUp --from 2024-01-01 --to 2024-12-31 -o " + file.string());
    ASSERT_EQ(result.exit_code, 0) << result.output;
    // Without a terminal, nothing but the final line.
    EXPECT_EQ(result.output, "Exported 2003 entries to " + file.string() + "\n");
    const auto read = read_back(file);
    const auto& rows = read["rows"];
    // Reading a const JSON array past its end is undefined, so an export with too few rows has to
    // stop the test here.
    ASSERT_EQ(rows.size(), entries.size());
    const std::string format = file.extension().string();
    // JSON Lines has no header row: its column names are the keys of each line's values, looked up
    // below.
    if (format != ".jsonl") {
      EXPECT_EQ(read["header"], ordered_json(kColumns));
    }
    for (std::size_t index = 0; index < entries.size(); ++index) {
      auto& entry = *entries[index];
      const auto& row = rows[index];
      SCOPED_TRACE(*entry.reference_number());
      std::vector<Expected> expected;
      // Read-only fields take no input and get no column. Leaving them out here is what lines up
      // expected[column] with kColumns[column + 2].
      for (const auto& field : entry.fields())
        if (field->type() != "readonly")
          expected.push_back(expected_of(*field));
      if (format == ".jsonl") {
        EXPECT_EQ(row["reference_number"], *entry.reference_number());
        EXPECT_EQ(row["date_submitted"], entry.date_submitted()->to_string());
        // Looking up the expected names alone would not notice an extra value, so the count is
        // compared as well.
        ASSERT_EQ(row["values"].size(), expected.size());
        for (std::size_t column = 0; column < expected.size(); ++column)
          EXPECT_EQ(row["values"][kColumns[column + 2]], expected[column].json)
              << kColumns[column + 2];
        continue;
      }
      // Each row has all 14 cells, even when the entry's last fields are empty.
      ASSERT_EQ(row.size(), kColumns.size());
      EXPECT_EQ(row[0], *entry.reference_number());
      if (format == ".xlsx") {
        EXPECT_EQ(row[1], ordered_json({{"datetime", iso_local(*entry.date_submitted())}}));
        for (std::size_t column = 0; column < expected.size(); ++column) {
          EXPECT_EQ(row[column + 2], expected[column].workbook) << kColumns[column + 2];
          // A null link means that the cell has none. As it is compared in every field's column, a
          // link where none belongs fails as well.
          const auto& link = read["links"][index][column + 2];
          EXPECT_EQ(link.is_null() ? std::nullopt : std::optional<std::string>(link),
                    expected[column].link)
              << kColumns[column + 2];
        }
      } else {
        EXPECT_EQ(row[1], entry.date_submitted()->to_string());
        for (std::size_t column = 0; column < expected.size(); ++column)
          EXPECT_EQ(row[column + 2], expected[column].text) << kColumns[column + 2];
      }
    }
  }
  // Nothing else was left beside the outputs.
  EXPECT_EQ(files_in(dir.path()), 3u);
}

TEST_F(EntriesCli, SearchesShowsAndSavesPdfs) {
  const auto found = dir.path() / "ann.csv";
  auto result = cli("search ann@example.org --form signup -o " + found.string());
  ASSERT_EQ(result.exit_code, 0) << result.output;
  EXPECT_EQ(result.output, "Exported 1 entry to " + found.string() + "\n");
  // Without --form the columns come from the entries' own forms: the same here.
  const auto anywhere = dir.path() / "anywhere.csv";
  // This file and the one above are compared byte for byte, so the columns' names and order must
  // agree too.
  ASSERT_EQ(cli("search ann@example.org -o " + anywhere.string()).exit_code, 0);
  EXPECT_EQ(rqtest::read_file(found), rqtest::read_file(anywhere));
  EXPECT_THAT(rqtest::read_file(found), HasSubstr("RQ-1001,2024-03-05T14:30:00+00:00,Ann,O'Neil,"));

  // The reference number is given in lower case and must still find RQ-1001.
  result = cli("show rq-1001");
  ASSERT_EQ(result.exit_code, 0) << result.output;
  for (const char* line : {"Reference number: RQ-1001\n", "Submitted: 2024-03-05T14:30:00+00:00\n",
                           "First name (text): Ann\n", "Newsletter (boolean): True\n",
                           "Member number (number): 1024.50\n", "Photo (upload): ann.jpg <",
                           "Signature (signature): Ann O'Neil\n"})
    EXPECT_THAT(result.output, HasSubstr(line));
  EXPECT_THAT(result.output, testing::Not(HasSubstr("Welcome!"))); // takes no input

  result = cli("show RQ-1001 --json");
  ASSERT_EQ(result.exit_code, 0) << result.output;
  // Parsing makes 1024.50 a double and loses its last zero, so the decimal is looked for in the
  // raw output further down.
  const auto json = ordered_json::parse(result.output);
  EXPECT_EQ(json["reference_number"], "RQ-1001");
  // The whole object is compared, so a key added to or dropped from a field's JSON fails here.
  EXPECT_EQ(json["fields"][0],
            ordered_json::parse(
                R"({"id": "101", "name": "First name", "type": "text", "value": "Ann"})"));
  EXPECT_EQ(json["fields"][5]["value"], true);
  // A decimal is a JSON number with its digits kept.
  EXPECT_THAT(result.output,
              HasSubstr(R"("name": "Member number", "type": "number", "value": 1024.50})"));

  // One reference is in lower case, yet its file is expected below under the upper-case name
  // RQ-1002.pdf.
  result = cli("pdf RQ-1001 rq-1002 RQ-1003 -d " + dir.path().string());
  ASSERT_EQ(result.exit_code, 0) << result.output;
  EXPECT_THAT(result.output, HasSubstr("Saved 3 PDF documents to " + dir.path().string()));
  for (const char* reference : {"RQ-1001", "RQ-1002", "RQ-1003"}) {
    SCOPED_TRACE(reference);
    // With "-" pdftotext writes to its standard output. Finding the reference there shows that the
    // file is a readable PDF and holds the entry it is named after.
    const auto text =
        rqtest::run_command("pdftotext " + (dir.path() / reference).string() + ".pdf -");
    EXPECT_EQ(text.exit_code, 0);
    EXPECT_THAT(text.output, HasSubstr(reference));
  }
}

TEST_F(EntriesCli, RefusesBadInputWithAReasonAndWritesNothing) {
  // The folder's name ends in .xlsx so that it passes the check of the format and reaches the one
  // for folders.
  std::filesystem::create_directory(dir.path() / "folder.xlsx");
  const auto out = [&](const char* name) { return (dir.path() / name).string(); };
  const struct {
    const char* what;
    std::string arguments;
    std::string key;
    // In these cases 2 goes with arguments or a key refused for how they are written, such as a
    // malformed ID or date, and 1 with what has to be looked up, such as a form, an entry or a
    // folder.
    int exit_code;
    // Each text must be somewhere in the output; their order is not checked.
    std::vector<std::string> lines;
  } cases[] = {
      {"a wrong key",
       "export signup --from 2024-01-01 -o " + out("a.xlsx"),
       "wrong-key",
       1,
       {"Error: ", "The API key was not accepted: check RAVENQUILL_API_KEY",
        "Nothing was written to " + out("a.xlsx") + ": the export stopped after 0 entries."}},
      {"an unknown form",
       "export nothing --from 2024-01-01 -o " + out("a.csv"),
       kApiKey,
       1,
       {"No form 'nothing' in account RQA-1000001: check the form ID."}},
      {"an unknown time zone",
       "export signup --from 2024-01-01 --timezone Mars/Base -o " + out("a.jsonl"),
       kApiKey,
       1,
       {"Unknown time zone", "Time zones are named as in the tz database"}},
      {"a folder for the output",
       "export signup --from 2024-01-01 -o " + out("folder.xlsx"),
       kApiKey,
       1,
       {out("folder.xlsx") + " is a folder: give a file name with -o FILE."}},
      {"a folder that is not there",
       "export signup --from 2024-01-01 -o " + out("none/a.xlsx"),
       kApiKey,
       1,
       {"There is no folder " + out("none")}},
      {"a folder that cannot be written",
       "export signup --from 2024-01-01 -o /sys/a.xlsx",
       kApiKey,
       1,
       {"Can't write in the folder /sys"}},
      {"another format",
       "export signup --from 2024-01-01 -o " + out("a.txt"),
       kApiKey,
       2,
       {"must end in .xlsx, .csv or .jsonl"}},
      {"a path for a form", "export ../x --from 2024-01-01", kApiKey, 2, {"is not a form ID"}},
      {"a path for an entry", "pdf RQ-1/../../x", kApiKey, 2, {"is not a reference number"}},
      {"an unknown entry",
       "show RQ-999",
       kApiKey,
       1,
       {"No entry RQ-999 in account RQA-1000001: check the reference number."}},
      {"a key as an option",
       "show RQ-1001 --api-key k",
       kApiKey,
       2,
       {"not taken from the command line"}},
      {"dates the wrong way round",
       "export signup --from 2024-03-31 --to 2024-03-01",
       kApiKey,
       2,
       {"--to 2024-03-01 is before --from 2024-03-31"}},
      {"an option for a date",
       "export signup --from --to 2024-03-01",
       kApiKey,
       2,
       {"--from needs a date"}},
      {"a day that is not",
       "export signup --from 2024-02-30",
       kApiKey,
       2,
       {"--from 2024-02-30: there is no such day"}},
      {"a blank key", "show RQ-1001", "'  '", 2, {"RAVENQUILL_API_KEY holds only spaces"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto result = cli(c.arguments, c.key);
    EXPECT_EQ(result.exit_code, c.exit_code) << result.output;
    for (const auto& line : c.lines)
      EXPECT_THAT(result.output, HasSubstr(line));
    // Even a temporary file left behind by a refused export would raise the count to 2.
    EXPECT_EQ(files_in(dir.path()), 1u) << "only the folder made above";
    // Messages end up on screens and in logs, so none may show the key.
    EXPECT_THAT(result.output, testing::Not(HasSubstr(kApiKey)));
  }
}

// One value the library will not type (a whole number beyond 64 bits, a number that is not
// one) does not cost the export: its entry's values go out as the service sent them, and a
// warning names the entry. Fields whose names clash keep columns of their own.
TEST_F(EntriesCli, OddValuesAndClashingNamesLoseNothing) {
  // The values are keyed by field ID. Field 3 clashes with field 2 and becomes "Dup (3)"; field 4
  // really has that name, finds it taken, and becomes "Dup (3) (4)". In RQ-O2 the count lies above
  // 9223372036854775807, the largest 64-bit whole number, and "abc" is no number.
  service.add_forms(ordered_json::parse(R"json({
    "forms": {"odd": [
      {"id": 1, "type": "posint", "name": "Count", "index": 0, "prefill_parameter": "count"},
      {"id": 2, "type": "number", "name": "Dup", "index": 1, "prefill_parameter": "a"},
      {"id": 3, "type": "text", "name": "Dup", "index": 2, "prefill_parameter": "b"},
      {"id": 4, "type": "text", "name": "Dup (3)", "index": 3, "prefill_parameter": "c"}]},
    "entries": [
      {"form": "odd", "reference_number": "RQ-O1", "date_submitted": "2024-05-01T10:00:00Z",
       "values": {"1": "7", "2": "1.5", "3": "second", "4": "third"}},
      {"form": "odd", "reference_number": "RQ-O2", "date_submitted": "2024-05-02T10:00:00Z",
       "values": {"1": "99999999999999999999", "2": "abc", "3": "x", "4": "y"}}]})json"));
  // A private file stays private when it is replaced.
  const auto file = dir.write("odd.jsonl", "old");
  // Mode 0600, set on a file that already exists, so the export has to carry the permissions over
  // to what replaces it.
  const auto private_file =
      std::filesystem::perms::owner_read | std::filesystem::perms::owner_write;
  std::filesystem::permissions(file, private_file);
  const auto result = cli("export odd --from 2024-05-01 -o " + file.string());
  // Values that can't be typed bring a warning, not a failure: the exit code stays 0.
  ASSERT_EQ(result.exit_code, 0) << result.output;
  EXPECT_THAT(result.output, HasSubstr("Warning: RQ-O2: "));
  EXPECT_THAT(result.output, HasSubstr("its values are written as the service sent them."));
  // One line for each entry, the earlier submission first: RQ-O1, then RQ-O2.
  std::istringstream lines(rqtest::read_file(file));
  std::string first;
  std::string second;
  std::getline(lines, first);
  std::getline(lines, second);
  const auto typed =
      R"json({"Count": 7, "Dup": 1.5, "Dup (3)": "second", "Dup (3) (4)": "third"})json";
  const auto as_sent =
      R"json({"Count": "99999999999999999999", "Dup": "abc", "Dup (3)": "x", "Dup (3) (4)": "y"})json";
  // ordered_json compares objects with the order of their keys, so this checks the order of the
  // columns as well as the values.
  EXPECT_EQ(ordered_json::parse(first)["values"], ordered_json::parse(typed));
  EXPECT_EQ(ordered_json::parse(second)["values"], ordered_json::parse(as_sent));
  EXPECT_EQ(std::filesystem::status(file).permissions(), private_file);

  // `show` has to cope with the same entry, and prints the count's digits as they were sent.
  const auto shown = cli("show RQ-O2");
  EXPECT_EQ(shown.exit_code, 0) << shown.output;
  EXPECT_THAT(shown.output, HasSubstr("Count (posint): 99999999999999999999\n"));
}

TEST_F(EntriesCli, SavesThePdfsOfTheEntriesThatExist) {
  // Four references name three entries, since rq-1001 is RQ-1001 again: hence "2 of 3". The
  // missing one makes the exit code 1 but does not stop RQ-1002, which comes after it, from being
  // saved.
  const auto result = cli("pdf RQ-1001 RQ-9999 rq-1001 RQ-1002 -d " + dir.path().string());
  EXPECT_EQ(result.exit_code, 1) << result.output;
  EXPECT_THAT(result.output, HasSubstr("Saved 2 of 3 PDF documents to " + dir.path().string() +
                                       "; not found: RQ-9999."));
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "RQ-1001.pdf"));
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "RQ-1002.pdf"));
  EXPECT_EQ(files_in(dir.path()), 2u);
}

TEST_F(EntriesCli, AnInterruptedExportLeavesNoFile) {
  service.generate_demo_entries(2000);
  const auto target = dir.path() / "all.xlsx";
  // Started as a child program because cli() returns only when the program has ended, and here a
  // signal must reach it while it runs.
  rqtest::ChildProgram exporting({kEntriesProgram, "export", "signup", "--from", "2024-01-01", "-o",
                                  target.string(), "--account-id", kAccount, "--service-url",
                                  service.base_url()},
                                 {std::string("RAVENQUILL_API_KEY=") + kApiKey});
  // Interrupted once its temporary file is there: mid-way, as the pages take a second at least.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // The deadline keeps a program that never makes its file from hanging the test: the loop then
  // ends with a count of 0 and the ASSERT below fails.
  while (files_in(dir.path()) == 0 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_EQ(files_in(dir.path()), 1u);
  const auto [status, output] = exporting.stop(SIGINT);
  // 128 plus the signal's number is the shell's convention for a program ended by a signal: 130
  // for SIGINT, which is 2.
  EXPECT_EQ(status, 128 + SIGINT) << output;
  EXPECT_EQ(files_in(dir.path()), 0u);
}

TEST_F(EntriesCli, RetriesCarryAnExportThroughAFlakyServiceAndWithoutThemItFailsCleanly) {
  service.generate_demo_entries(2000);
  const auto steady = dir.path() / "steady.jsonl";
  // The export made before any failures are switched on is the one the flaky run has to match.
  ASSERT_EQ(cli("export signup --from 2024-01-01 -o " + steady.string()).exit_code, 0);

  // One request in five answered 503 or left without an answer.
  service.server().set_flakiness({0.2, 7});
  const auto flaky = dir.path() / "flaky.jsonl";
  auto result = cli("export signup --from 2024-01-01 -o " + flaky.string());
  ASSERT_EQ(result.exit_code, 0) << result.output;
  // At least one request must really have failed, or the equal files below would prove nothing
  // about retries.
  EXPECT_GT(service.server().flaky_failures().refused + service.server().flaky_failures().closed,
            0u);
  // Equal bytes mean that a repeated request neither doubled a page's entries nor lost any, nor
  // changed their order.
  EXPECT_EQ(rqtest::read_file(flaky), rqtest::read_file(steady));

  // Without retries the first failure ends it: with this seed, after two pages.
  service.server().set_flakiness({0.2, 2});
  const auto unretried = dir.path() / "unretried.jsonl";
  result = cli("export signup --from 2024-01-01 --retries 0 -o " + unretried.string());
  EXPECT_EQ(result.exit_code, 1) << result.output;
  // The 500 entries are those of the two pages already read. They are counted in the message but
  // must not be left in a partial file.
  EXPECT_THAT(result.output, HasSubstr("Nothing was written to " + unretried.string() +
                                       ": the export stopped after 500 entries."));
  EXPECT_FALSE(std::filesystem::exists(unretried));
  // Only steady.jsonl and flaky.jsonl remain, so the failed export left no temporary file either.
  EXPECT_EQ(files_in(dir.path()), 2u);
}

} // namespace
