// ravenquill-prefill: the generator's command-line face, for automation and very large sheets.

#include <pthread.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "ravenquill_api/auth.hpp"
#include "ravenquill_api/detail/unicode.hpp"
#include "ravenquill_api/errors.hpp"
#include "ravenquill_api/settings.hpp"
#include "ravenquill_prefill/column_check.hpp"
#include "ravenquill_prefill/generation.hpp"
#include "ravenquill_sheets/spreadsheet.hpp"
#include "ravenquill_sheets/xlsx_writer.hpp"

namespace {

using namespace ravenquill::prefill;
using namespace ravenquill::sheets;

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

struct UsageError {
  std::string message;
};

// Unicode white space at either end goes, as in the desktop app's entries.
std::string trimmed(std::string_view text) {
  return std::string(ravenquill::unicode::trim(text));
}

Arguments parse_arguments(int argc, char** argv) {
  Arguments arguments;
  for (int i = 1; i < argc; ++i) {
    const std::string argument = argv[i];
    const auto value = [&](const char* what) {
      if (i + 1 >= argc)
        throw UsageError{argument + " needs " + what};
      return std::string(argv[++i]);
    };
    if (argument == "--help" || argument == "-h") {
      std::cout << kUsage;
      std::exit(0); // NOLINT(concurrency-mt-unsafe): before any thread starts
    } else if (argument == "--version") {
      std::cout << "ravenquill-prefill " RAVENQUILL_VERSION "\n";
      std::exit(0); // NOLINT(concurrency-mt-unsafe): before any thread starts
    } else if (argument == "--form") {
      arguments.form = value("the form's link or ID");
    } else if (argument == "--account-id") {
      arguments.account_id = value("your account ID");
    } else if (argument == "--readonly") {
      arguments.readonly_columns.push_back(value("a column label"));
    } else if (argument == "--all-readonly") {
      arguments.all_readonly = true;
    } else if (argument == "--service-url") {
      arguments.service_url = value("a URL");
    } else if (argument == "--output" || argument == "-o") {
      arguments.output = value("a file to write");
    } else if (argument == "--check") {
      arguments.check = true;
    } else if (argument == "--json") {
      arguments.json = true;
    } else if (argument == "--api-key" || argument == "--prefill-key") {
      throw UsageError{"keys are not taken from the command line, where other users and the "
                       "shell history can see them; set RAVENQUILL_API_KEY and "
                       "RAVENQUILL_PREFILL_KEY instead"};
    } else if (argument.starts_with("-") && argument != "-") {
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
  if (trimmed(arguments.form).empty())
    throw UsageError{"--form is required"};
  if (trimmed(arguments.account_id).empty())
    throw UsageError{"--account-id is required"};
  try {
    ravenquill::APIAuthenticator::validate_account_id(trimmed(arguments.account_id));
  } catch (const ravenquill::AuthenticationError& error) {
    throw UsageError{std::string(error.what()) +
                     "\nAn account ID is \"RQA-\" followed by digits, e.g. RQA-123456."};
  }
  if (arguments.json && !arguments.check)
    throw UsageError{"--json goes with --check"};
  if (!arguments.output.empty() && arguments.check)
    throw UsageError{"--check writes nothing; leave out --output"};
  if (!arguments.output.empty()) {
    std::error_code ignored;
    if (std::filesystem::equivalent(arguments.output, arguments.sheet, ignored))
      throw UsageError{"--output " + arguments.output +
                       " is the spreadsheet itself; the input is never overwritten"};
    if (std::filesystem::is_directory(arguments.output))
      throw UsageError{"--output " + arguments.output + " is a folder; give a file name"};
  }
  return arguments;
}

// The terminal's settings while a prompt hides what is typed, to be put back even when the
// program is interrupted there.
termios saved_terminal{};
std::atomic<bool> terminal_quiet{false};

void restore_terminal() {
  // On the way out there is nothing left to do if the terminal refuses: it is told once.
  if (terminal_quiet.exchange(false) && tcsetattr(STDIN_FILENO, TCSANOW, &saved_terminal) != 0)
    std::perror("ravenquill-prefill: cannot restore the terminal's echo");
}

// Ctrl+C or a request to terminate ends the program at once, leaving neither a temporary
// workbook behind nor a terminal that no longer echoes. Call before any thread starts.
void end_cleanly_on_signals() {
  static sigset_t signals;
  bool built = sigemptyset(&signals) == 0;
  for (const int signal : {SIGINT, SIGTERM, SIGHUP})
    built = built && sigaddset(&signals, signal) == 0;
  if (const int error = built ? pthread_sigmask(SIG_BLOCK, &signals, nullptr) : EINVAL; error != 0)
    throw std::system_error(error, std::generic_category(), "cannot take over Ctrl+C");
  std::thread([] {
    int received = 0;
    // It fails only for a set of signals that is not valid, which this one is.
    while (sigwait(&signals, &received) != 0) {
    }
    remove_unfinished_workbooks();
    restore_terminal();
    _exit(128 + received);
  }).detach();
}

// Reads a line from the terminal without echoing it.
std::string prompt_secret(const char* prompt) {
  termios saved{};
  const bool terminal = tcgetattr(STDIN_FILENO, &saved) == 0;
  if (terminal) {
    saved_terminal = saved;
    terminal_quiet = true;
    termios quiet = saved;
    quiet.c_lflag &= static_cast<tcflag_t>(~ECHO);
    // TCSAFLUSH would drop typed-ahead keys. A terminal that will not hide what is typed is
    // not asked for a key at all.
    if (tcsetattr(STDIN_FILENO, TCSANOW, &quiet) != 0) {
      terminal_quiet = false;
      throw UsageError{std::string("cannot hide what is typed on this terminal, so the ") + prompt +
                       " is not asked for; set it in the environment instead"};
    }
  }
  // Asked only once echo is off: a key typed the moment the prompt appears must not be shown.
  std::cerr << prompt << ": " << std::flush;
  std::string line;
  std::getline(std::cin, line);
  if (terminal)
    restore_terminal();
  std::cerr << "\n";
  return line;
}

std::string secret(const char* variable, const char* prompt) {
  // NOLINTNEXTLINE(concurrency-mt-unsafe): read before the run starts its threads
  if (const char* value = std::getenv(variable); value && *value)
    return trimmed(value);
  if (!isatty(STDIN_FILENO))
    throw UsageError{std::string(variable) + " is not set (and there is no terminal to ask on)"};
  auto value = trimmed(prompt_secret(prompt));
  if (value.empty())
    throw UsageError{std::string(prompt) + " is required"};
  return value;
}

// A bar on the terminal in place of the row lines, redrawn a few times a second.
class ProgressBar {
public:
  void operator()(std::size_t done, std::size_t total) {
    const auto now = std::chrono::steady_clock::now();
    if (done != total && now - last_ < std::chrono::milliseconds(100))
      return;
    last_ = now;
    constexpr std::size_t width = 40;
    const std::size_t filled = total == 0 ? width : done * width / total;
    std::fprintf(stderr, "\r[%s%s] %zu/%zu rows", std::string(filled, '#').c_str(),
                 std::string(width - filled, ' ').c_str(), done, total);
    if (done == total)
      std::fputc('\n', stderr);
    std::fflush(stderr);
  }

private:
  std::chrono::steady_clock::time_point last_{};
};

// A line of advice for an error whose likely cause is known, printed after the error's own text.
std::optional<std::string> advice_for(const std::exception& error, const RunSettings& settings) {
  if (const auto* refused = dynamic_cast<const ravenquill::APIRequestError*>(&error)) {
    if (refused->status() == 401) {
      const std::string text = ravenquill::unicode::to_lower(refused->text().value_or(""));
      if (text.find("account") != std::string::npos)
        return "The account ID " + settings.account_id +
               " was not accepted: check --account-id and that the API key is this account's.";
      return "The API key was not accepted: check RAVENQUILL_API_KEY and the account ID.";
    }
    if (refused->status() == 404)
      return "No form '" + settings.form_id + "' in account " + settings.account_id +
             ": check --form.";
  }
  if (dynamic_cast<const ravenquill::TransportError*>(&error) != nullptr)
    return "The service did not answer at " + ravenquill::settings().base_url +
           ": check the network, or --service-url.";
  return std::nullopt;
}

void print_error(const std::exception& error, const RunSettings& settings) {
  std::cout << "Error: " << error.what() << "\n";
  if (const auto advice = advice_for(error, settings))
    std::cout << *advice << "\n";
  std::cout << std::flush;
}

// An existing output that its owner made read-only is not replaced. Judged by its mode bits,
// not by whether this process could write it: root can write anything.
bool is_read_only(const std::filesystem::path& file) {
  using std::filesystem::perms;
  std::error_code error;
  const auto status = std::filesystem::status(file, error);
  if (error || !std::filesystem::is_regular_file(status))
    return false;
  return (status.permissions() & (perms::owner_write | perms::group_write | perms::others_write)) ==
         perms::none;
}

// --check: the report, and 3 when some column fills no field.
int check(const Table& table, const ReadonlyMapping& mapping, const RunSettings& settings,
          bool json) {
  ColumnReport report;
  try {
    const auto auth =
        std::make_shared<ravenquill::APIAuthenticator>(settings.account_id, settings.api_key);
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

int run(const Arguments& arguments) {
  if (!arguments.service_url.empty()) {
    try {
      ravenquill::configure({arguments.service_url, ravenquill::default_settings().issuer});
    } catch (const std::exception& error) {
      throw UsageError{std::string("--service-url: ") + error.what()};
    }
  }
  RunSettings settings{
      extract_form_id(arguments.form), trimmed(arguments.account_id), {}, {}, arguments.output};
  if (settings.form_id.empty())
    throw UsageError{"--form holds no form ID"};
  // Asked for before the sheet is read, so that nobody waits on a large sheet to be asked.
  settings.api_key = secret("RAVENQUILL_API_KEY", "API key");
  if (!arguments.check)
    settings.prefill_key = secret("RAVENQUILL_PREFILL_KEY", "Pre-fill key");

  Table table;
  try {
    table = smart_load_spreadsheet(arguments.sheet);
  } catch (const std::exception& error) {
    std::cout << "Error: " << error.what() << std::endl;
    return 1;
  }
  fill_missing_cells(table);
  const auto headers = offered_columns(table);
  if (headers.empty()) {
    std::cout << "Error: No valid headers found.\nNo row of " << arguments.sheet
              << " holds column labels: its header row is the first row with labels in it."
              << std::endl;
    return 1;
  }
  const std::set<std::string, std::less<>> offered(headers.begin(), headers.end());
  for (const auto& column : arguments.readonly_columns)
    if (!offered.contains(column)) {
      std::string message = "--readonly '" + column + "': the sheet has no such column (it has ";
      for (std::size_t index = 0; index < headers.size(); ++index)
        message.append(index == 0 ? "'" : ", '").append(headers[index]).append("'");
      throw UsageError{message.append(")")};
    }
  ReadonlyMapping mapping;
  for (const auto& header : headers)
    mapping[header] =
        arguments.all_readonly ||
        std::find(arguments.readonly_columns.begin(), arguments.readonly_columns.end(), header) !=
            arguments.readonly_columns.end();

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
  if (is_read_only(output)) {
    std::cout << "Error: " << output.string()
              << " is read-only, so it is not replaced: make it writable, or write elsewhere "
                 "with -o FILE."
              << std::endl;
    return 1;
  }

  // On a terminal a bar stands in for the log's row lines.
  const bool terminal = isatty(STDOUT_FILENO) && isatty(STDERR_FILENO);
  ProgressBar bar;
  const auto log = [](const std::string& line) { std::cout << line << std::endl; };
  const auto advise = [&](const std::exception& error) {
    if (auto advice = advice_for(error, settings)) {
      std::cout << *advice << std::endl;
      return;
    }
    // A folder the run may not write in: named in full, with the way out.
    const auto folder = output_folder(output);
    if (::access(folder.c_str(), W_OK) != 0)
      std::cout << "Can't write in the folder " << folder.string()
                << ": choose another place with -o FILE." << std::endl;
  };
  const auto result =
      generate_urls(table, arguments.sheet, mapping, settings, log,
                    terminal ? ProgressSink(std::ref(bar)) : ProgressSink(), advise);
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
    end_cleanly_on_signals();
  } catch (const std::system_error& error) {
    std::cerr << "ravenquill-prefill: " << error.what() << "\n";
    return 1;
  }
  try {
    return run(parse_arguments(argc, argv));
  } catch (const UsageError& error) {
    std::cerr << "ravenquill-prefill: " << error.message << "\nTry 'ravenquill-prefill --help'.\n";
    return 2;
  }
}
