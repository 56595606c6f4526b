#pragma once
// The program's commands: export, search, show, pdf and sync, each from its parsed arguments.

#include <optional>
#include <string>
#include <vector>

namespace ravenquill::entries_cli {

enum class Command { export_entries, search, show, pdf, sync, listen };

struct Arguments {
  Command command = Command::export_entries;
  std::vector<std::string> operands; // what follows the command: FORM, QUERY or REFs
  std::string account_id;
  std::string service_url;
  int retries = 3;
  int request_timeout_seconds = 120; // the longest one request may take, reply and all
  std::string from;
  std::string to;
  std::string timezone;
  std::string output;
  std::string form;
  std::vector<std::string> tags;
  bool json = false;
  std::string directory;
  std::string db;                       // sync and listen: a file, or a postgresql:// URI
  std::string db_schema = "ravenquill"; // the PostgreSQL schema the entries are kept in
  std::optional<int> revisit_days;      // sync: read the last DAYS days again
  // listen:
  int port = 8081;
  std::string bind = "127.0.0.1";
  std::string tls_certificate;
  std::string tls_key;
  bool behind_proxy = false;
  bool confirm = false;
};

// The command a word names; UsageError for any other.
Command command_of(const std::string& word);
// An option's whole number from 0 to `most`; UsageError with `refusal` otherwise.
int whole_number_of(const std::string& text, int most, const char* refusal);
// --retries' number, 0 to 10; UsageError otherwise.
int retries_of(const std::string& text);
// --revisit's number of days, 0 to 3650; UsageError otherwise.
int revisit_days_of(const std::string& text);
// What each command needs and allows: its operands, the options that go with it, dates that
// read as dates, form IDs and reference numbers that name nothing but themselves. Throws
// UsageError naming what is wrong.
void check_arguments(const Arguments& arguments);

// Runs the command; its exit status. `terminal`: progress may be drawn on the terminal.
// `api_key` is empty for `listen` without --confirm, which needs none; `webhook_key` is
// `listen`'s alone.
int run_command(const Arguments& arguments, const std::string& api_key, bool terminal,
                const std::string& webhook_key = {});

} // namespace ravenquill::entries_cli
