// ravenquill-entries: a form's entries to a workbook, CSV or JSON Lines; one entry shown; entries'
// PDF documents saved; a form's entries kept in a database.

#include <unistd.h>

#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "commands.hpp"
#include "ravenquill_command_line/arguments.hpp"
#include "ravenquill_command_line/interruption.hpp"
#include "ravenquill_command_line/keys.hpp"
#include "ravenquill_command_line/service_errors.hpp"
#include "ravenquill_command_line/usage_error.hpp"

namespace {

using namespace ravenquill::command_line;
using namespace ravenquill::entries_cli;

// The defaults and limits told here are plain text, tied to nothing in the code: whoever changes
// one, such as the 3600 seconds checked in parse_arguments, has to change it here too.
constexpr const char* kUsage =
    R"(Usage: ravenquill-entries COMMAND ARGUMENTS --account-id ID [options]

Reads a form's entries from the Ravenquill service.

Commands:
  export FORM --from DATE [--to DATE] [--timezone ZONE] [-o FILE]
        the form's entries submitted from DATE to DATE (YYYY-MM-DD, both included; no --to:
        to date), in the service's order, to FILE: .xlsx (default FORM_entries.xlsx), .csv
        or .jsonl; submission times in ZONE (e.g. Europe/Paris; default the service's)
  search QUERY [--form ID] [--tag TAG]... [-o FILE]
        the entries matching QUERY (an e-mail address, a phone number, an entry's ID, or
        "latest"), optionally of one form and with every TAG, to FILE as export does
        (default search_entries.xlsx)
  show REF [--json] [--timezone ZONE]
        one entry: its reference number, submission time and each field as
        "Name (type): value"; --json prints it as JSON
  pdf REF... [-d DIR] [--timezone ZONE]
        each entry's PDF document into DIR (default: this folder) as REF.pdf
  sync FORM --db FILE|URI [--db-schema NAME] [--from DATE] [--revisit DAYS] [--timezone ZONE]
        the form's entries kept in the SQLite database FILE: the first run (which makes
        FILE) reads from DATE, later ones from the newest entry stored on, each entry once
        by its reference number; --revisit also reads the last DAYS days again, bringing
        amended entries up to date. Each page is stored whole before the next is asked
        for: a run that is stopped or fails keeps every page it stored, and the next run
        goes on from there. Query FILE with sqlite3: one view per form, "form_FORM", with
        a typed column per field. --db postgresql://USER@HOST/DATABASE keeps them in
        PostgreSQL instead, in the schema NAME (default ravenquill), made on first use;
        the password comes from PGPASSWORD, ~/.pgpass or a prompt, never the address
  listen --db FILE|URI [--db-schema NAME] [--port N] [--bind ADDR] [--tls-cert FILE --tls-key FILE]
         [--behind-proxy] [--confirm]
        receives the service's webhooks on POST / (port 8081 by default; 0: any free
        port) and stores each entry in FILE as sync does, once however often it is
        delivered, before answering. A callback whose token does not verify for your
        account gets 401 and its body is never read. It listens on 127.0.0.1 unless
        --bind says otherwise; another address needs HTTPS (--tls-cert, --tls-key), or
        --behind-proxy when a TLS proxy stands in front. The token does not cover the
        body: --confirm reads each entry back through the API (RAVENQUILL_API_KEY) and
        stores that. Ctrl+C or SIGTERM: the callbacks in flight are finished first

Options:
  --account-id ID       your account ID (RQA- and digits)
  --service-url URL     another service address, e.g. a local sandbox
                        (https://host[:port], or http:// to this computer only)
  --retries N           send a read that failed for a moment (no answer, or 429, 502, 503,
                        504) again, up to N times, waiting longer each time (default 3)
  --request-timeout S   give up a request that has not finished in S seconds, as one that
                        met no answer (1 to 3600, default 120)
  -h, --help            show this help
  --version             show the program's version

Keys are never taken from the command line. The API key comes from the environment,
RAVENQUILL_API_KEY, the webhook key (listen) from RAVENQUILL_WEBHOOK_KEY, or, when one is
missing and the input is a terminal, from a prompt that does not echo.

Columns: "Reference number", "Submitted", then one per field of the form in form order,
named by the field's name (of two fields with one name, the later gets its ID in brackets);
text blocks and headings are left out. A workbook types its cells as the entry types its
values; CSV holds their text; JSON Lines holds one object per entry.
An export that fails or is interrupted leaves no file, and never harms the one there.

Exit status: 0 when done, 1 when it failed (the reason on the last lines of the error
output), 2 on a usage error, 130 when interrupted (Ctrl+C; nothing is written).
Example:
  RAVENQUILL_API_KEY=... ravenquill-entries export signup --from 2024-03-01 \
      --account-id RQA-123456 -o march.csv
)";

// Reads the command line in one pass, so options may stand before, between or after the operands.
// Words that are no option are gathered in order, and the command is picked from them only once
// the loop is over. An option given twice keeps its last value, except --tag, which adds up.
// Whether the options fit the command is left to check_arguments at the end, when everything is
// known.
Arguments parse_arguments(int argc, char** argv) {
  Arguments arguments;
  std::vector<std::string> positional;
  ArgumentReader reader(argc, argv);
  while (reader.next()) {
    const std::string& argument = reader.argument();
    // Asked of each argument before it is matched, so help needs neither a command nor an account
    // ID, both of which are looked at only after the loop. For these words the call must not come
    // back: no branch below takes them, and they would end as unknown options.
    answer_help_or_version(argument, kUsage, "ravenquill-entries " RAVENQUILL_VERSION);
    if (argument == "--account-id") {
      arguments.account_id = reader.value("your account ID");
    } else if (argument == "--service-url") {
      arguments.service_url = reader.value("a URL");
    } else if (argument == "--retries") {
      arguments.retries = retries_of(reader.value("a number"));
    } else if (argument == "--request-timeout") {
      // The first try at the value sets only the upper limit, 3600; zero is dealt with by the next
      // statement.
      arguments.request_timeout_seconds =
          whole_number_of(reader.value("a number of seconds"), 3600,
                          "--request-timeout takes a number of seconds from 1 to 3600");
      // whole_number_of is given no lower limit, and --port relies on it to let 0 through. A
      // timeout of 0 therefore has to be turned down here, with the same message as 3601 gets.
      if (arguments.request_timeout_seconds == 0)
        throw UsageError{"--request-timeout takes a number of seconds from 1 to 3600"};
    } else if (argument == "--from") {
      arguments.from = reader.value("a date (YYYY-MM-DD)");
    } else if (argument == "--to") {
      arguments.to = reader.value("a date (YYYY-MM-DD)");
    } else if (argument == "--timezone") {
      arguments.timezone = reader.value("a time zone, e.g. Europe/Paris");
    } else if (argument == "--output" || argument == "-o") {
      arguments.output = reader.value("a file to write");
    } else if (argument == "--form") {
      arguments.form = reader.value("a form ID");
    } else if (argument == "--tag") {
      // Each --tag adds to the list: "--tag a --tag b" asks for entries that have both.
      arguments.tags.push_back(reader.value("a tag"));
    } else if (argument == "--json") {
      arguments.json = true;
    } else if (argument == "--db") {
      arguments.db = reader.value("a database file or postgresql:// address");
    } else if (argument == "--db-schema") {
      arguments.db_schema = reader.value("a schema name");
    } else if (argument == "--revisit") {
      arguments.revisit_days = revisit_days_of(reader.value("a number of days"));
    } else if (argument == "--port") {
      // Zero is a proper value here, unlike for the timeout: it asks for any free port.
      arguments.port = whole_number_of(reader.value("a port number"), 65535,
                                       "--port takes a number from 0 "
                                       "to 65535");
    } else if (argument == "--bind") {
      arguments.bind = reader.value("an address, e.g. 0.0.0.0");
    } else if (argument == "--tls-cert") {
      arguments.tls_certificate = reader.value("a certificate file (PEM)");
    } else if (argument == "--tls-key") {
      arguments.tls_key = reader.value("a private key file (PEM)");
    } else if (argument == "--behind-proxy") {
      arguments.behind_proxy = true;
    } else if (argument == "--confirm") {
      arguments.confirm = true;
    } else if (argument == "--directory" || argument == "-d") {
      arguments.directory = reader.value("a folder");
    } else if (argument == "--api-key") {
      // A branch of its own, ahead of the one for unknown options, so that the user learns where
      // the key belongs and not merely that the option does not exist. The key itself is neither
      // read nor repeated in the message.
      throw UsageError{"keys are not taken from the command line, where other users and the "
                       "shell history can see them; set RAVENQUILL_API_KEY instead"};
    } else if (argument.starts_with("-") && argument != "-") {
      // A lone "-" is let through as an operand. Any other word that starts with a dash and
      // matched nothing above is an error, so a misspelt option is never taken for a form ID or a
      // reference number.
      throw UsageError{"unknown option " + argument};
    } else {
      positional.push_back(argument);
    }
  }
  // This check also guards the front() and begin() below, which need at least one word.
  if (positional.empty())
    throw UsageError{"which command? export, search, show, pdf, sync or listen"};
  // The first word is the command and the rest are its operands: "pdf 17 18" gives the command pdf
  // and the operands 17 and 18. The command must be read before the word is erased.
  arguments.command = command_of(positional.front());
  positional.erase(positional.begin());
  arguments.operands = std::move(positional);
  // Needs the command and the operands in place, so it cannot move up. At this point the account
  // ID is still as the user typed it; the next line puts the checked one in its place, which is
  // what requests and messages use from then on.
  check_arguments(arguments);
  arguments.account_id = checked_account_id(arguments.account_id);
  return arguments;
}

// Gathers what a command needs besides its arguments, the service's address and the keys, and
// hands over to run_command, whose result becomes the exit status. Both keys are fetched before
// the command starts, so a prompt for one comes before any of the command's work.
int run(const Arguments& arguments) {
  // Comes first because the address is not passed on to run_command as a separate value: it has to
  // be in force before the first request goes out.
  use_service_url(arguments.service_url);
  const bool listening = arguments.command == Command::listen;
  // Each command is asked only for the keys it uses, the other staying empty: export needs the API
  // key alone, listen the webhook key alone, and listen --confirm both, the webhook key first.
  // Asking for more would stop an unattended run over a key it has no use for.
  const std::string webhook_key =
      listening ? secret("RAVENQUILL_WEBHOOK_KEY", "Webhook key") : std::string();
  // listen reads the API only to confirm entries.
  const std::string api_key =
      !listening || arguments.confirm ? secret("RAVENQUILL_API_KEY", "API key") : std::string();
  // True only when both outputs are terminals: sending either one to a file or a pipe, as in "show
  // REF > entry.txt", makes it false.
  const bool terminal = isatty(STDOUT_FILENO) && isatty(STDERR_FILENO);
  return run_command(arguments, api_key, terminal, webhook_key);
}

} // namespace

// Settles the exit status: 2 for a usage error, 1 when the signals cannot be taken over, otherwise
// what run returns. The outer try spans the parsing and the run alike, so a UsageError that comes
// up only once the command has begun is reported in the same way as one from the arguments.
int main(int argc, char** argv) {
  try {
    // Reading the arguments starts no thread: the signals are taken over after it, with a word
    // for what an interruption leaves.
    const Arguments arguments = parse_arguments(argc, argv);
    // The inner try holds the signal setup alone, so that its handler answers for that step and
    // not for a system_error out of the command itself.
    try {
      // The word has to be true of what the command leaves behind. A stopped sync keeps its
      // finished pages, so "no file was written" would mislead there; listen may have stored
      // entries or none, so its message promises nothing. A new command that stores as it goes
      // needs its own case here, or it falls to the last one.
      end_cleanly_on_signals(
          arguments.command == Command::sync     ? "Interrupted: every page stored before stays in "
                                                   "the database."
          : arguments.command == Command::listen ? "Interrupted."
                                                 : "Interrupted: no file was written.");
    } catch (const std::system_error& error) {
      std::cerr << "ravenquill-entries: " << error.what() << "\n";
      return 1;
    }
    // Runs after the signals are taken over, so an interruption at a key prompt already gets the
    // message chosen above.
    return run(arguments);
  } catch (const UsageError& error) {
    std::cerr << "ravenquill-entries: " << error.message << "\nTry 'ravenquill-entries --help'.\n";
    return 2;
  }
}
