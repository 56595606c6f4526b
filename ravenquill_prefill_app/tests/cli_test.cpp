// The command-line generator as a user runs it: exit codes, output, keys kept out of sight,
// and a workbook that is never left half-written.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "child_program.hpp"
#include "ravenquill_api/request.hpp"
#include "ravenquill_api/settings.hpp"
#include "ravenquill_sandbox/sandbox_service.hpp"
#include "ravenquill_sheets/spreadsheet.hpp"
#include "support.hpp"
#include "terminal_user.hpp"

namespace {

using namespace ravenquill::sheets;
using ravenquill::sandbox::SandboxService;
using testing::HasSubstr;
using testing::MatchesRegex;

// Made whole before any test starts a program.
const std::string kPrefillProgram = rqtest::beside_test_program(RAVENQUILL_PREFILL_CLI);

// GoogleTest builds a new fixture for each test, so each one has its own sandbox service and
// folder. The program under test runs as a separate process and reaches the service only through
// the base URL on its command line.
class Cli : public testing::Test {
protected:
  // The account ID and both keys are repeated as literals in environment(), standard_arguments()
  // and several tests, so a change here has to be made there too. The issuer is the library's
  // default, and no command in these tests names another.
  SandboxService service{{"RQA-1000001", "cli-api-key-7", "cli-prefill-key-9"},
                         ravenquill::default_settings().issuer};
  // Holds the input sheets. Without -o the workbook lands beside its sheet, so people.csv gives
  // people_urls.xlsx in here.
  rqtest::TempDir dir;

  void SetUp() override {
    // The form is registered in lower case, while standard_arguments() links to it as
    // "/form/SignUp/". The links written to the workbook are expected to say "/form/signup".
    service.add_form("signup", SandboxService::demo_form_fields());
    // The rows cover a non-ASCII name, an empty email and a column, Colour, that matches no form
    // field and so has to be reported as not used.
    dir.write("people.csv", "First name,Email,Colour\nZoé,zoe@example.org,teal\nAnn,,red\n");
  }

  // Returns a shell prefix, so its trailing space is needed. The variant without keys unsets both
  // variables, because keys set in the shell that runs the tests would otherwise be inherited and
  // hide the missing-key behaviour.
  std::string environment(bool with_keys = true) const {
    return with_keys ? "RAVENQUILL_API_KEY=cli-api-key-7 RAVENQUILL_PREFILL_KEY=cli-prefill-key-9 "
                     : "env -u RAVENQUILL_API_KEY -u RAVENQUILL_PREFILL_KEY ";
  }

  // With standard input taken from /dev/null the program can't prompt on a terminal, so a missing
  // key ends the run with a usage error instead of leaving the test waiting. The arguments reach
  // the shell as they are: a caller must quote characters such as "?" itself.
  std::string command(const std::string& arguments) const {
    return kPrefillProgram + " " + arguments + " </dev/null";
  }

  // Tests append options to this string, and a repeated option replaces the earlier one: the
  // unknown-account case adds "--account-id RQA-42" after RQA-1000001 and expects the error to
  // name RQA-42.
  std::string standard_arguments(const std::string& sheet = "people.csv") const {
    return (dir.path() / sheet).string() + " --form '" + service.base_url() +
           "/form/SignUp/' --account-id RQA-1000001 --service-url " + service.base_url();
  }

  rqtest::CommandResult cli(const std::string& arguments, bool with_keys = true) const {
    return rqtest::run_command(environment(with_keys) + command(arguments));
  }
};

TEST_F(Cli, WritesTheWorkbookAndPrintsTheRunsLines) {
  const auto result = cli(standard_arguments() + " --readonly Email");
  EXPECT_EQ(result.exit_code, 0) << result.output;
  const auto output = dir.path() / "people_urls.xlsx";
  // The whole output is compared, so any extra line fails the test. Of the three columns, First
  // name and Email fill fields and Colour does not, hence "2 of 3".
  EXPECT_EQ(result.output, "--- Processing " + (dir.path() / "people.csv").string() +
                               " ---\nRow 2/2...\nSuccess! File created: " + output.string() +
                               "\n2 of 3 columns filled form fields; not used: Colour\n");
  const auto table = smart_load_spreadsheet(output);
  ASSERT_EQ(table.row_count(), 2u);
  // The sheet's own columns have indexes 0 to 2, so index 3 is the link column the run added.
  const auto url = text_form(table.rows[0][3]);
  // "é" is the UTF-8 bytes C3 A9 and "@" is 40, both percent-encoded. The read-only mark follows
  // the email directly, which shows that "teal" from the unused column was not slipped in between.
  // The signature's value is left open here and is put to the service next.
  EXPECT_THAT(
      url,
      HasSubstr(
          "/form/signup?pf_h=sha256&first_name=Zo%C3%A9&email=zoe%40example.org&pf_ro3=1&pf_s="));
  // Opening the link at the sandbox lets the service judge it. The two fields it returns
  // correspond to First name and Email.
  const auto checked = ravenquill::request()("GET", url, {});
  EXPECT_EQ(checked.json()["fields"].size(), 2u);
  // Drops this process's idle connections while the service still exists; the fixture destroys it
  // after the test body.
  ravenquill::request().close_idle_connections();
}

TEST_F(Cli, CheckReportsWhichColumnsFillWhichFields) {
  // Six columns, one without a label. " EMAIL " differs from the field's name only in case and
  // spaces and so matches, while "E-mail" has an extra character and only earns a suggestion. The
  // blank label is at index 4, hence "Unnamed: 4" in the report.
  dir.write("check.csv", "First name, EMAIL ,E-mail,Photo,,Newsletter\nZoé,z@x,z@y,p,q,yes\n");
  const auto arguments = standard_arguments("check.csv") + " --check --readonly Newsletter";
  EXPECT_EQ(cli(arguments, false).exit_code, 2); // it needs the API key
  // ... and only the API key.
  const auto result = rqtest::run_command("RAVENQUILL_API_KEY=cli-api-key-7 " + command(arguments));
  // Status 3 sets an incomplete match apart from a usage error (2) and a failed run (1). Here
  // E-mail and Photo fill nothing.
  EXPECT_EQ(result.exit_code, 3) << result.output; // some columns fill nothing
  for (const char* line :
       {"\"First name\" -> \"First name\" (text)\n",
        // Case and spaces aside; of two fields of one name, a run fills the first only. (One
        // line of the report, cut for width.)
        // NOLINTNEXTLINE(bugprone-suspicious-missing-comma)
        "\" EMAIL \" -> \"Email\" (email, ID 103); not filled (a run fills the first field of a "
        "name): \"Email\" (email, ID 108)\n",
        "\"E-mail\" -> no field of this name (did you mean \"Email\"?)\n", // a near miss
        "\"Photo\" -> only fields that can't be pre-filled: \"Photo\" (upload)\n",
        "\"Newsletter\" -> \"Newsletter\" (boolean), read-only\n",
        "Fields no column fills: \"Last name\" (text, ID 102), \"Date of birth\" (date, ID 104)",
        "Columns left out (no label): \"Unnamed: 4\"\n",
        "3 of 5 columns filled form fields; not used: E-mail, Photo\n"})
    EXPECT_THAT(result.output, HasSubstr(line));
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "check_urls.xlsx")); // nothing written

  // The arguments already hold --check, which --json needs: the next test expects status 2 for
  // --json alone. The status stays 3 in this format too.
  const auto json =
      rqtest::run_command("RAVENQUILL_API_KEY=cli-api-key-7 " + command(arguments + " --json"));
  EXPECT_EQ(json.exit_code, 3);
  // Parsing the entire output also proves that no progress or report text is mixed into the JSON.
  const auto parsed = nlohmann::ordered_json::parse(json.output);
  EXPECT_EQ(parsed["filled"], 3);
  // Six columns less the one without a label. The three filled are First name, EMAIL and
  // Newsletter.
  EXPECT_EQ(parsed["offered"], 5);
  EXPECT_EQ(parsed["columns"][2]["hints"], nlohmann::ordered_json({"Email"}));
  EXPECT_EQ(parsed["columns"][1]["fields"].size(), 1u);
  // The form has two fields named Email, 103 and 108. The first is filled and the second is listed
  // here, with its ID as a string.
  EXPECT_EQ(parsed["columns"][1]["not_filled"][0]["id"], "108");
  // Newsletter is column 5 of the sheet but entry 4 here, because the column without a label has
  // no entry.
  EXPECT_EQ(parsed["columns"][4]["read_only"], true);

  // Both columns fill a field, so the check ends with status 0.
  dir.write("good.csv", "First name,Email\nZoé,z@x\n");
  EXPECT_EQ(cli(standard_arguments("good.csv") + " --check").exit_code, 0);
}

TEST_F(Cli, WritesTheWorkbookWhereAskedButNeverOverTheInput) {
  // A second folder, so that the later check on the sheet's own folder can show that -o replaces
  // the default place rather than adding a copy.
  rqtest::TempDir elsewhere;
  const auto target = elsewhere.path() / "links.xlsx";
  const auto result = cli(standard_arguments() + " -o " + target.string());
  EXPECT_EQ(result.exit_code, 0) << result.output;
  EXPECT_THAT(result.output, HasSubstr("Success! File created: " + target.string()));
  EXPECT_EQ(smart_load_spreadsheet(target).row_count(), 2u);
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "people_urls.xlsx"));

  const auto input = dir.path() / "people.csv";
  // The second spelling names the same file through "/./", so a plain comparison of the two path
  // strings would miss it.
  for (const std::string& onto : {input.string(), dir.path().string() + "/./people.csv"}) {
    const auto refused = cli(standard_arguments() + " --output " + onto);
    EXPECT_EQ(refused.exit_code, 2) << refused.output;
    EXPECT_THAT(refused.output, HasSubstr("the input is never overwritten"));
  }
  // An existing folder is no valid output file either, and is refused as a usage error.
  EXPECT_EQ(cli(standard_arguments() + " --output " + dir.path().string()).exit_code, 2);
  EXPECT_EQ(cli(standard_arguments() + " --json").exit_code, 2);
  ravenquill::request().close_idle_connections();
}

TEST_F(Cli, RefusesUsageErrorsWithStatusTwo) {
  const struct {
    std::string arguments;
    bool with_keys;
    const char* message;
  } cases[] = {
      {"", true, "which spreadsheet?"},
      {standard_arguments() + " --api-key secret", true,
       "keys are not taken from the command line"},
      {standard_arguments() + " --colour", true, "unknown option --colour"},
      {(dir.path() / "people.csv").string() + " --account-id RQA-1", true, "--form is required"},
      {standard_arguments() + " --readonly Phone", true,
       "--readonly 'Phone': the sheet has no such column (it has 'First name', 'Email', 'Colour')"},
      {standard_arguments(), false, "RAVENQUILL_API_KEY is not set"},
      {standard_arguments() + " --service-url http://example.com", true, "--service-url"},
      {(dir.path() / "people.csv").string() + " --form signup --account-id ABC-1", true,
       "Invalid Account ID: ABC-1.\nAn account ID is \"RQA-\" followed by digits, e.g. "
       "RQA-123456."},
  };
  // Each message is matched as a part of the output, and each refusal must also end up pointing to
  // --help. ABC-1 is refused here for its form alone, whereas the well-formed RQA-42 in a later
  // test gets as far as the service and ends with status 1.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arguments);
    const auto result = cli(c.arguments, c.with_keys);
    EXPECT_EQ(result.exit_code, 2) << c.arguments << "\n" << result.output;
    EXPECT_THAT(result.output, HasSubstr(c.message)) << c.arguments;
    EXPECT_THAT(result.output, HasSubstr("Try 'ravenquill-prefill --help'."));
  }
  const auto help = cli("--help");
  EXPECT_EQ(help.exit_code, 0);
  EXPECT_THAT(help.output, HasSubstr("Usage: ravenquill-prefill SHEET --form URL_OR_ID"));
  const auto version = cli("--version");
  EXPECT_EQ(version.exit_code, 0);
  // MatchesRegex must match the entire output, so the version line has to stand alone.
  EXPECT_THAT(version.output, MatchesRegex("ravenquill-prefill [0-9]+\\.[0-9]+\\.[0-9]+\n"));
}

// On a terminal, keys missing from the environment are asked for, and what is typed is not
// echoed.
TEST_F(Cli, AsksForMissingKeysWithoutEchoingThem) {
  // The command is built by hand because command() would redirect standard input from /dev/null
  // and take the terminal away. Each pair is a prompt and the answer typed to it.
  const auto result = rqtest::run_on_terminal(
      dir, {{"API key: ", "cli-api-key-7"}, {"Pre-fill key: ", "cli-prefill-key-9"}},
      environment(false),
      kPrefillProgram + " " + (dir.path() / "people.csv").string() +
          " --form signup --account-id RQA-1000001 --service-url " + service.base_url());
  EXPECT_EQ(result.exit_code, 0) << result.output;
  EXPECT_THAT(result.output, HasSubstr("API key: "));
  EXPECT_THAT(result.output, HasSubstr("Success! File created: "));
  // A terminal shows typed characters unless the program turns echo off, so a key found in the
  // captured output means that echo was still on.
  for (const char* key : {"cli-api-key-7", "cli-prefill-key-9"})
    EXPECT_THAT(result.output, testing::Not(HasSubstr(key)));
  ravenquill::request().close_idle_connections();
}

// A failed run ends with status 1, the error's own text, and where the likely cause is known a
// line of advice after it; nothing is written and no key is ever shown.
TEST_F(Cli, FailedRunsEndWithStatusOneAdviceAndNeverAKey) {
  // The first four bytes are the signature of a ZIP file, the container of .xlsx, so the content
  // looks right at first and fails only when read further. The space after \x04 also ends the hex
  // escape.
  dir.write("broken.xlsx", "PK\x03\x04 not really a workbook");
  dir.write("header_only.csv", "First name,Email\n");
  dir.write("no_header.csv", ",,\n,,\n");
  // Ends in "RAVENQUILL_API_KEY=" so that a case can append its own key value and a space.
  const std::string keys = "RAVENQUILL_PREFILL_KEY=cli-prefill-key-9 RAVENQUILL_API_KEY=";
  const struct {
    std::string name;
    std::string command;
    std::vector<std::string> lines; // in the output, in this order
  } cases[] = {
      {"unreadable sheet",
       environment() + command(standard_arguments("broken.xlsx")),
       {"Error: broken.xlsx: "}},
      {"wrong API key",
       keys + "wrong-api-key-3 " + command(standard_arguments()),
       {"signature does not verify",
        "\nThe API key was not accepted: check RAVENQUILL_API_KEY and the account ID.\n"}},
      {"unknown account",
       environment() + command(standard_arguments() + " --account-id RQA-42"),
       {"unknown account", "\nThe account ID RQA-42 was not accepted: check --account-id"}},
      {"unknown form",
       environment() +
           command((dir.path() / "people.csv").string() +
                   " --form nosuch --account-id RQA-1000001 --service-url " + service.base_url()),
       {"404", "\nNo form 'nosuch' in account RQA-1000001: check --form.\n"}},
      {"a form link copied with its query",
       environment() +
           command((dir.path() / "people.csv").string() + " --form '" + service.base_url() +
                   "/form/signup?lang=fr' --account-id RQA-1000001 --service-url " +
                   service.base_url()),
       {"/api/v1/forms/signup%3Flang%3Dfr/fields",
        "\nNo form 'signup?lang=fr' in account RQA-1000001: copy the form's link without what "
        "follows \"?\".\n"}},
      {"a sheet without data rows",
       environment() + command(standard_arguments("header_only.csv")),
       {"Error: " + (dir.path() / "header_only.csv").string() + ": the sheet has no data rows"}},
      {"a sheet without labels",
       environment() + command(standard_arguments("no_header.csv")),
       {"Error: No valid headers found.\n", (dir.path() / "no_header.csv").string()}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto result = rqtest::run_command(c.command);
    EXPECT_EQ(result.exit_code, 1) << result.output;
    // Each search starts where the last match began, which enforces the order. After a miss the
    // position is npos, so the case's remaining lines are reported missing as well.
    std::size_t at = 0;
    for (const auto& line : c.lines) {
      at = result.output.find(line, at);
      EXPECT_NE(at, std::string::npos) << "missing: " << line << "\nin: " << result.output;
    }
    for (const char* key : {"cli-api-key-7", "wrong-api-key-3", "cli-prefill-key-9"})
      EXPECT_THAT(result.output, testing::Not(HasSubstr(key)));
  }
  for (const char* written : {"people_urls.xlsx", "header_only_urls.xlsx", "no_header_urls.xlsx"})
    EXPECT_FALSE(std::filesystem::exists(dir.path() / written)) << written;
}

// An output its owner made read-only is not replaced (judged by its mode: the tests run as
// root, who may write anything); a folder the run may not write in is named in full.
TEST_F(Cli, LeavesReadOnlyOutputsAndNamesFoldersItCannotWriteIn) {
  const auto output = dir.path() / "people_urls.xlsx";
  ASSERT_EQ(cli(standard_arguments()).exit_code, 0);
  // Keeps the workbook's bytes to show that the refused run changed nothing.
  const std::string before = rqtest::read_file(output);
  std::filesystem::permissions(output, std::filesystem::perms::owner_read |
                                           std::filesystem::perms::group_read |
                                           std::filesystem::perms::others_read);
  const auto refused = cli(standard_arguments());
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_THAT(refused.output, HasSubstr("Error: " + output.string() + " is read-only"));
  EXPECT_THAT(refused.output, HasSubstr("-o FILE"));
  EXPECT_EQ(rqtest::read_file(output), before);
  // The mask keeps only the permission bits. The mode must still be 0444, so the run may not have
  // loosened it to get its way.
  EXPECT_EQ(std::filesystem::status(output).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::group_read |
                std::filesystem::perms::others_read);

  // A user who may not write in the sheet's folder, running with a relative path.
  if (geteuid() != 0 || std::system("command -v setpriv >/dev/null") != 0)
    GTEST_SKIP() << "needs root and setpriv to run as another user";
  // Opened to everyone, so that the other user can pass through it to the locked folder inside.
  rqtest::TempDir shared;
  std::filesystem::permissions(shared.path(), std::filesystem::perms::all);
  const auto folder = shared.path() / "locked";
  std::filesystem::create_directory(folder);
  std::filesystem::copy_file(dir.path() / "people.csv", folder / "people.csv");
  // Mode 0755: the other user can enter the folder and read the sheet, but can't create a file
  // there.
  std::filesystem::permissions(
      folder, std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                  std::filesystem::perms::group_exec | std::filesystem::perms::others_read |
                  std::filesystem::perms::others_exec);
  // The variables follow "env" because setpriv starts a program and would not understand shell
  // assignments. Clearing the groups drops any rights root's extra groups would give. The sheet's
  // path is relative, yet the messages must name the full folder.
  const auto denied = rqtest::run_command(
      "cd " + folder.string() + " && setpriv --reuid=65534 --regid=65534 --clear-groups env " +
      environment() +
      command("people.csv --form signup --account-id RQA-1000001 --service-url " +
              service.base_url()));
  EXPECT_EQ(denied.exit_code, 1) << denied.output;
  EXPECT_THAT(denied.output, HasSubstr("cannot create a file in " + folder.string()));
  EXPECT_THAT(denied.output, HasSubstr("Can't write in the folder " + folder.string() +
                                       ": choose another place with -o FILE."));
}

// Killed at any moment, the run leaves either no workbook or a complete one.
TEST_F(Cli, AKilledRunNeverLeavesAHalfWrittenWorkbook) {
  std::string sheet = "First name,Email,Note\n";
  for (int row = 0; row < 60'000; ++row)
    sheet += "Person " + std::to_string(row) + ",p" + std::to_string(row) +
             "@example.org,a note long enough to make the workbook take a while\n";
  dir.write("many.csv", sheet);
  const auto output = dir.path() / "many_urls.xlsx";
  const std::string sheet_path = (dir.path() / "many.csv").string();
  const std::string form = service.base_url() + "/form/signup";
  const std::string base_url = service.base_url();
  // A run of the program; its output lines are read when `watched`, else discarded.
  const auto start_run = [&](bool watched) {
    rqtest::ChildProgram::Setup run;
    run.arguments = {kPrefillProgram, sheet_path,    "--form",        form,
                     "--account-id",  "RQA-1000001", "--service-url", base_url};
    run.extra_environment = {"RAVENQUILL_API_KEY=cli-api-key-7",
                             "RAVENQUILL_PREFILL_KEY=cli-prefill-key-9"};
    // Output that nobody reads goes nowhere instead of into a pipe, since a full pipe would block
    // the program and wait() would never return.
    run.output =
        watched ? rqtest::ChildProgram::Output::piped : rqtest::ChildProgram::Output::discarded;
    return std::make_unique<rqtest::ChildProgram>(std::move(run));
  };
  // Reads the run's lines until "Row {row}/..." (or the end of its output). Its output stays
  // open until the run has ended: closing it would end the run by SIGPIPE.
  const auto wait_for_row = [](rqtest::ChildProgram& run, int row) {
    // The slash ends the number, so that "Row 1000/" can't be taken for "Row 10000/".
    const std::string wanted = "Row " + std::to_string(row) + "/";
    for (std::string line = run.line(); !line.empty() && !line.starts_with(wanted);
         line = run.line())
      ;
  };
  // Four columns are the three of the sheet plus the links.
  const auto complete = [&] {
    const auto table = smart_load_spreadsheet(output);
    return table.row_count() == 60'000 && table.column_count() == 4;
  };

  // A whole run, then runs ended at points spread over the rows, told by the run's own lines.
  const int status = start_run(false)->wait();
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ASSERT_TRUE(complete());
  // The first round starts each run with no workbook, so afterwards none or a complete one is
  // right. The second starts with a complete one in place, so one must be there after each run as
  // well.
  for (const bool with_previous : {false, true}) {
    if (with_previous) {
      start_run(false)->wait();
      ASSERT_TRUE(complete());
    }
    // Odd steps use SIGKILL, at rows 10,000, 30,000 and 50,000; even steps use SIGTERM, at 20,000,
    // 40,000 and 60,000.
    for (int step = 1; step <= 6; ++step) {
      if (!with_previous)
        std::filesystem::remove(output);
      // What a SIGKILL left (it cannot be cleaned up after) must not count against SIGTERM.
      for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
        if (entry.path().extension() == ".tmp")
          std::filesystem::remove(entry.path());
      const auto run = start_run(true);
      // Rows 10,000 to 60,000: signing and writing under way, and at the last row the workbook
      // being finished and put in place.
      wait_for_row(*run, 10'000 * step);
      // Half of the runs end the hard way, half are asked to (as Ctrl+C does).
      run->signal(step % 2 ? SIGKILL : SIGTERM);
      // The folder can be judged only once the process is gone, since until then it could still be
      // writing, renaming or cleaning up.
      run->wait();
      if (step % 2 == 0) {
        for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
          EXPECT_FALSE(entry.path().extension() == ".tmp")
              << "a temporary workbook was left after SIGTERM at step " << step;
      }
      // A run that finished before the signal reached it passes too, because its workbook is
      // complete.
      if (std::filesystem::exists(output))
        EXPECT_TRUE(complete()) << "killed at step " << step;
      else
        EXPECT_FALSE(with_previous) << "the previous workbook vanished at step " << step;
    }
  }
}

} // namespace
