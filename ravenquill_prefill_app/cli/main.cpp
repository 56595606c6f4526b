// ravenquill-prefill: the generator's command-line face, for automation and very large sheets.

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include "ravenquill_api/auth.hpp"
#include "ravenquill_api/errors.hpp"
#include "ravenquill_api/settings.hpp"
#include "ravenquill_command_line/arguments.hpp"
#include "ravenquill_command_line/interruption.hpp"
#include "ravenquill_command_line/keys.hpp"
#include "ravenquill_command_line/output_files.hpp"
#include "ravenquill_command_line/service_errors.hpp"
#include "ravenquill_command_line/usage_error.hpp"
#include "ravenquill_prefill/column_check.hpp"
#include "ravenquill_prefill/generation.hpp"
#include "ravenquill_prefill/url_workbook.hpp"
#include "ravenquill_sheets/spreadsheet.hpp"
#include "ravenquill_sheets/xlsx_writer.hpp"
#include "ravenquill_text/unicode.hpp"

namespace {

using namespace ravenquill::command_line;
using namespace ravenquill::prefill;
using namespace ravenquill::sheets;

// The options here mirror parse_arguments and the exit statuses mirror check, run and main, so a
// change there needs one here too. In a raw string the backslash in the example is printed as it
// stands.
constexpr const char* kUsage =
    R"(Usage: ravenquill-prefill SHEET --form URL_OR_ID --account-id ID [options]

Turns every row of SHEET (.csv, .xlsx or .xls) into a signed pre-filled URL of one form and
writes SHEET's table with a "Pre-filled URL" column to SHEET_urls.xlsx beside it.
Columns are matched to the form's fields by name (letter case and surrounding spaces aside).

  --form URL_OR_ID      the form's link (https://.../form/abc123) or its ID (abc123)
  --account-id ID       your account ID (RQA- and digits)
  --readonly COLUMN     lock this column's fields in the form (repeat for more columns)
  --all-readonly        lock every column's fields
  -o, --output FILE     write the workbook there instead (never onto SHEET itself)
  --check               write nothing: report which columns fill which of the form's fields,
                        the closest field names for a column that fills none, the fields no
                        column fills, and the columns left out (needs the API key only)
  --json                with --check: the report as JSON
  --service-url URL     another service address, e.g. a local sandbox
                        (https://host[:port], or http:// to this computer only)
  -h, --help            show this help
  --version             show the program's version

Keys are never taken from the command line. They come from the environment:
  RAVENQUILL_API_KEY      the account's API key
  RAVENQUILL_PREFILL_KEY  the account's pre-fill key
or, when missing and the input is a terminal, from a prompt that does not echo.

Exit status: 0 when the workbook is written (with --check: every column fills a field),
1 when the run fails, 2 on a usage error, 3 with --check when some column fills no field.
After a run, one line says how many columns filled form fields and which were not used.
Example:
  RAVENQUILL_API_KEY=... RAVENQUILL_PREFILL_KEY=... \
    ravenquill-prefill people.xlsx --form https://ravenquill.com/form/signup \
      --account-id RQA-123456 --readonly Email
)";

// The command line as typed, before any key is known. An empty string stands for an option that
// was not given, which is how the later checks and run recognise it.
struct Arguments {
  std::string sheet;
  std::string form;
  std::string account_id;
  std::vector<std::string> readonly_columns;
  bool all_readonly = false;
  std::string service_url;
  std::string output;
  bool check = false;
  bool json = false;
};

// Reads all the arguments first and checks how they go together afterwards, so the order of the
// options does not matter. A repeated option replaces its earlier value, except --readonly, which
// collects them. Whatever is wrong is thrown as UsageError, which main turns into exit status 2.
Arguments parse_arguments(int argc, char** argv) {
  Arguments arguments;
  ArgumentReader reader(argc, argv);
  while (reader.next()) {
    const std::string& argument = reader.argument();
    answer_help_or_version(argument, kUsage, "ravenquill-prefill " RAVENQUILL_VERSION);
    if (argument == "--form") {
      arguments.form = reader.value("the form's link or ID");
    } else if (argument == "--account-id") {
      arguments.account_id = reader.value("your account ID");
    } else if (argument == "--readonly") {
      arguments.readonly_columns.push_back(reader.value("a column label"));
    } else if (argument == "--all-readonly") {
      arguments.all_readonly = true;
    } else if (argument == "--service-url") {
      arguments.service_url = reader.value("a URL");
    } else if (argument == "--output" || argument == "-o") {
      arguments.output = reader.value("a file to write");
    } else if (argument == "--check") {
      arguments.check = true;
    } else if (argument == "--json") {
      arguments.json = true;
    } else if (argument == "--api-key" || argument == "--prefill-key") {
      // These two are caught by name ahead of the general unknown-option case, so that the user
      // learns where the keys belong.
      throw UsageError{"keys are not taken from the command line, where other users and the "
                       "shell history can see them; set RAVENQUILL_API_KEY and "
                       "RAVENQUILL_PREFILL_KEY instead"};
    } else if (argument.starts_with("-") && argument != "-") {
      // A lone "-" is not taken for an option; it falls through to the spreadsheet's name.
      throw UsageError{"unknown option " + argument};
    } else if (arguments.sheet.empty()) {
      arguments.sheet = argument;
    } else {
      throw UsageError{"only one spreadsheet at a time (got '" + arguments.sheet + "' and '" +
                       argument + "')"};
    }
  }
  if (arguments.sheet.empty())
    throw UsageError{"which spreadsheet? Give its path"};
  // Trimmed for the test, so that a value of nothing but spaces counts as missing.
  if (trimmed(arguments.form).empty())
    throw UsageError{"--form is required"};
  arguments.account_id = checked_account_id(arguments.account_id);
  if (arguments.json && !arguments.check)
    throw UsageError{"--json goes with --check"};
  if (!arguments.output.empty() && arguments.check)
    throw UsageError{"--check writes nothing; leave out --output"};
  if (!arguments.output.empty()) {
    // equivalent compares the files themselves, not the spelling of their paths, so
    // "./people.xlsx" and a link to people.xlsx are both recognised as the input. The overload
    // with an error code gives false, where the other could throw, when the output does not exist
    // yet.
    std::error_code ignored;
    if (std::filesystem::equivalent(arguments.output, arguments.sheet, ignored))
      throw UsageError{"--output " + arguments.output +
                       " is the spreadsheet itself; the input is never overwritten"};
    if (std::filesystem::is_directory(arguments.output))
      throw UsageError{"--output " + arguments.output + " is a folder; give a file name"};
  }
  return arguments;
}

// A bar on the terminal in place of the row lines, redrawn a few times a second.
class ProgressBar {
public:
  // Drawings closer than 100 ms to the last one are skipped, which keeps a fast run from spending
  // its time on the terminal. The final row is exempt, so the bar always ends full.
  void operator()(std::size_t done, std::size_t total) {
    const auto now = std::chrono::steady_clock::now();
    if (done != total && now - last_ < std::chrono::milliseconds(100))
      return;
    last_ = now;
    constexpr std::size_t width = 40;
    // For 3 rows of 8 this is 3 * 40 / 8 = 15 marks and 25 spaces. A total of zero counts as full,
    // which avoids dividing by it.
    const std::size_t filled = total == 0 ? width : done * width / total;
    // The carriage return goes back to the start of the line, so each drawing covers the one
    // before.
    std::fprintf(stderr, "\r[%s%s] %zu/%zu rows", std::string(filled, '#').c_str(),
                 std::string(width - filled, ' ').c_str(), done, total);
    // Ends the bar's line, so that the next output does not land on it.
    if (done == total)
      std::fputc('\n', stderr);
    std::fflush(stderr);
  }

private:
  // Starts at the clock's epoch, long enough ago in practice for the first call to draw.
  std::chrono::steady_clock::time_point last_{};
};

// A line of advice for an error whose likely cause is known, printed after the error's own text.
std::optional<std::string> advice_for(const std::exception& error, const RunSettings& settings) {
  // The general advice has precedence; a 404 is explained as an unknown form only when that has
  // nothing to say.
  if (auto advice = service_advice(error, settings.account_id))
    return advice;
  // The cast gives null for any other kind of error, so the status is read only from a refused
  // request.
  if (const auto* refused = dynamic_cast<const ravenquill::APIRequestError*>(&error);
      refused != nullptr && refused->status() == 404)
    return no_such_form(settings.form_id, settings.account_id, "check --form");
  return std::nullopt;
}

// Used by --check, where nothing has logged the error yet. A generation run logs its own "Error: "
// line, so there only the advice is added.
void print_error(const std::exception& error, const RunSettings& settings) {
  std::cout << "Error: " << error.what() << "\n";
  if (const auto advice = advice_for(error, settings))
    std::cout << *advice << "\n";
  std::cout << std::flush;
}

// --check: the report, and 3 when some column fills no field.
int check(const Table& table, const ReadonlyMapping& mapping, const RunSettings& settings,
          bool json) {
  ColumnReport report;
  try {
    const auto auth =
        std::make_shared<ravenquill::APIAuthenticator>(settings.account_id, settings.api_key);
    // Everything that can fail at the service happens inside this block and ends with 1, keeping 3
    // for a report that was made but has unfilled columns.
    report = check_columns(table, mapping, auth, settings.form_id);
  } catch (const std::exception& error) {
    print_error(error, settings);
    return 1;
  }
  if (json)
    std::cout << report_json(report).dump(2) << std::endl;
  else
    std::cout << report_text(report) << std::flush;
  return report.all_filled() ? 0 : 3;
}

// Goes from the cheap checks to the costly ones: form ID, keys, sheet, column labels, output, and
// then the run. Mistakes in the arguments are thrown as UsageError and give 2 through main;
// failures of the sheet, the output or the service are printed here and return 1.
int run(const Arguments& arguments) {
  // Comes before any authenticator is built or request made.
  use_service_url(arguments.service_url);
  // The values follow the order of RunSettings' members: the two empty braces are the API key and
  // the pre-fill key, filled in below.
  RunSettings settings{
      extract_form_id(arguments.form), arguments.account_id, {}, {}, arguments.output};
  if (settings.form_id.empty())
    throw UsageError{"--form holds no form ID"};
  // Asked for before the sheet is read, so that nobody waits on a large sheet to be asked.
  settings.api_key = secret("RAVENQUILL_API_KEY", "API key");
  // A check signs no URL, so it does not ask for this key, and settings.complete() stays false for
  // it.
  if (!arguments.check)
    settings.prefill_key = secret("RAVENQUILL_PREFILL_KEY", "Pre-fill key");

  Table table;
  try {
    table = smart_load_spreadsheet(arguments.sheet);
  } catch (const std::exception& error) {
    std::cout << "Error: " << error.what() << std::endl;
    return 1;
  }
  // Done before the labels and rows are used, so that later steps do not have to deal with missing
  // cells.
  fill_missing_cells(table);
  const auto headers = offered_columns(table);
  if (headers.empty()) {
    std::cout << "Error: No valid headers found.\nNo row of " << arguments.sheet
              << " holds column labels: its header row is the first row with labels in it."
              << std::endl;
    return 1;
  }
  // The labels given to --readonly are compared exactly: 'email' does not find a column 'Email',
  // though form fields are matched without regard to case. A label that is not found stops the
  // run, since otherwise the user would believe a column locked that is not.
  const std::set<std::string, std::less<>> offered(headers.begin(), headers.end());
  for (const auto& column : arguments.readonly_columns)
    if (!offered.contains(column)) {
      std::string message = "--readonly '" + column + "': the sheet has no such column (it has ";
      for (std::size_t index = 0; index < headers.size(); ++index)
        message.append(index == 0 ? "'" : ", '").append(headers[index]).append("'");
      throw UsageError{message.append(")")};
    }
  // Every offered column gets an entry, locked or not, because a column without one is not used at
  // all. With columns Name and Email and --readonly Email, the mapping is Name: false, Email:
  // true.
  ReadonlyMapping mapping;
  for (const auto& header : headers)
    mapping[header] =
        arguments.all_readonly ||
        std::find(arguments.readonly_columns.begin(), arguments.readonly_columns.end(), header) !=
            arguments.readonly_columns.end();

  // Placed before the test for data rows, so that a sheet with only a header row can still be
  // checked.
  if (arguments.check)
    return check(table, mapping, settings, arguments.json);
  if (table.row_count() == 0) {
    std::cout << "Error: " << arguments.sheet
              << ": the sheet has no data rows (only its header row), so there is nothing to "
                 "write."
              << std::endl;
    return 1;
  }
  const std::filesystem::path output =
      settings.output.empty() ? output_path_for(arguments.sheet) : settings.output;
  // Only a read-only workbook is refused here: a folder that may not be written in is found by
  // the run, which then says what the system answered too.
  if (is_read_only(output)) {
    // The bare path is printed when there is no fuller explanation to give.
    std::cout << "Error: " << unwritable_output(output, "-o FILE").value_or(output.string())
              << std::endl;
    return 1;
  }

  // On a terminal a bar stands in for the log's row lines.
  const bool terminal = isatty(STDOUT_FILENO) && isatty(STDERR_FILENO);
  ProgressBar bar;
  // Each line is flushed, so a program reading the output through a pipe sees it as it is logged.
  const auto log = [](const std::string& line) { std::cout << line << std::endl; };
  // Called after the error itself has been logged, so it prints only advice: first what is known
  // about service errors, then what is known about the output's folder.
  const auto advise = [&](const std::exception& error) {
    if (auto advice = advice_for(error, settings)) {
      std::cout << *advice << std::endl;
      return;
    }
    // A folder the run may not write in: named in full, with the way out.
    if (auto advice = unwritable_output(output, "-o FILE"))
      std::cout << *advice << std::endl;
  };
  // std::ref makes the sink use this very bar, not a copy with its own time of last drawing. An
  // empty sink tells generate_urls to log row lines.
  const auto result =
      generate_urls(table, arguments.sheet, mapping, settings, log,
                    terminal ? ProgressSink(std::ref(bar)) : ProgressSink(), advise);
  // The error and its advice have already been printed through log and advise.
  if (!result)
    return 1;
  // The form's fields are in the process's cache by now: this asks the service nothing.
  try {
    const auto auth =
        std::make_shared<ravenquill::APIAuthenticator>(settings.account_id, settings.api_key);
    std::cout << summary_line(check_columns(table, mapping, auth, settings.form_id)) << std::endl;
  } catch (const std::exception&) {
    // The workbook is written; a summary that cannot be made is no failure of the run.
  }
  return 0;
}

} // namespace

int main(int argc, char** argv) {
  try {
    // Set up before the arguments are read, so it is in place for the key prompts and the whole
    // run.
    end_cleanly_on_signals();
  } catch (const std::system_error& error) {
    std::cerr << "ravenquill-prefill: " << error.what() << "\n";
    return 1;
  }
  try {
    // Both parse_arguments and run may throw UsageError, and both are answered below with the hint
    // and status 2.
    return run(parse_arguments(argc, argv));
  } catch (const UsageError& error) {
    std::cerr << "ravenquill-prefill: " << error.message << "\nTry 'ravenquill-prefill --help'.\n";
    return 2;
  }
}
