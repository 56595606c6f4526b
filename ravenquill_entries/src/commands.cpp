/*
 * Checks a parsed command line and runs its command: entries exported to a file, an entry shown,
 * PDF documents saved, or the database mirror started. command_of and the number readers turn
 * words into values, check_arguments refuses what does not fit together, and run_command sets the
 * request policy and dispatches. Export and search differ in their query and default file name and
 * meet in export_to_file. check_arguments has to pass before run_command, which reads
 * operands.front() untested and lets IDs become file names. Wrong usage is thrown as UsageError;
 * failures while fetching or writing entries are printed and give 1.
 */
#include "commands.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <iostream>
#include <memory>

#include "entry_columns.hpp"
#include "entry_writer.hpp"
#include "error_advice.hpp"
#include "mirror/listen.hpp"
#include "mirror/postgres_connection.hpp"
#include "mirror/sync.hpp"
#include "progress.hpp"
#include "ravenquill_api/api_entry.hpp"
#include "ravenquill_api/auth.hpp"
#include "ravenquill_api/entry_search.hpp"
#include "ravenquill_api/errors.hpp"
#include "ravenquill_api/form.hpp"
#include "ravenquill_api/io.hpp"
#include "ravenquill_api/request.hpp"
#include "ravenquill_api/value.hpp"
#include "ravenquill_command_line/keys.hpp"
#include "ravenquill_command_line/output_files.hpp"
#include "ravenquill_command_line/service_errors.hpp"
#include "ravenquill_command_line/usage_error.hpp"
#include "ravenquill_sheets/replaced_output.hpp"
#include "ravenquill_text/unicode.hpp"

namespace ravenquill::entries_cli {
namespace {

using command_line::UsageError;

// A form ID or a reference number as a file name part and a path segment: letters, digits, "-"
// and "_" only, so that neither can name another file or another address.
bool is_plain_name(std::string_view text) {
  // The length is counted in bytes. isalnum gets an unsigned char because a negative value is
  // undefined there. "RQ-1001" passes; "", "..", "a/b" and "x.pdf" do not.
  return !text.empty() && text.size() <= 100 &&
         std::all_of(text.begin(), text.end(),
                     [](unsigned char c) { return std::isalnum(c) != 0 || c == '-' || c == '_'; });
}

// The date an option gives; UsageError saying what is wrong with it.
std::chrono::year_month_day checked_date(const char* option, const std::string& text) {
  // This chooses the wording only; parse_iso_date is the judge. "2024-02-30" has ten characters
  // with dashes in the right places, so there is "no such day"; "2024-3-5" has eight and is "not a
  // date".
  const bool shaped = text.size() == 10 && text[4] == '-' && text[7] == '-' &&
                      std::all_of(text.begin(), text.end(),
                                  [](unsigned char c) { return std::isdigit(c) != 0 || c == '-'; });
  try {
    return parse_iso_date(text);
  } catch (const std::invalid_argument&) {
    throw UsageError{std::string(option) + " " + text +
                     (shaped ? ": there is no such day" : ": not a date") +
                     "\nDates are written YYYY-MM-DD, e.g. 2024-03-05."};
  }
}

// Says which entry's values were written as the service sent them, and why.
void warn_if_untyped(const std::optional<std::string>& reason, const EntryRow& row,
                     Progress& progress) {
  if (!reason)
    return;
  // The progress line is ended first, so that the warning starts on a line of its own.
  progress.end_line();
  std::cerr << "Warning: " << row.reference_number << ": " << *reason
            << "; its values are written as the service sent them." << std::endl;
}

std::shared_ptr<APIAuthenticator> authenticator(const Arguments& arguments,
                                                const std::string& api_key) {
  return std::make_shared<APIAuthenticator>(arguments.account_id, api_key);
}

// Writes the entries to `output`. With a form ID the columns are that form's and each entry is
// written as it arrives; without one they are learnt from the entries (of any forms), which
// are held until the last has arrived.
int export_to_file(const Arguments& arguments, const std::filesystem::path& output,
                   const std::shared_ptr<APIAuthenticator>& auth, const std::string& form_id,
                   const std::function<EntrySequence()>& entries, bool terminal) {
  if (const auto why = command_line::unwritable_output(output, "-o FILE")) {
    std::cerr << "Error: " << *why << std::endl;
    return 1;
  }
  std::unique_ptr<EntryWriter> writer;
  // Opening can fail although the check above passed. The advice then asks once more and, when
  // that finds no reason either, falls back to naming the folder.
  try {
    writer = open_entry_writer(output);
  } catch (const std::exception& error) {
    std::cerr << "Error: " << error.what() << "\n"
              << command_line::unwritable_output(output, "-o FILE")
                     .value_or(command_line::cannot_write_in_folder(output, "-o FILE"))
              << std::endl;
    return 1;
  }
  // Counts entries as they arrive. With a form ID that is after each is written; without one, a
  // failure while the held entries are written still reports the full number fetched.
  std::size_t read = 0;
  Progress progress(terminal);
  try {
    EntryColumns columns;
    if (!form_id.empty()) {
      // The form comes before its entries: the header must precede the first row, and once it is
      // out no row has to wait for a later one.
      Form form(auth, form_id);
      columns.add_form(form.form_id(), form.fields());
      writer->write_header(columns.names());
      EntryRow row;
      for (const auto& entry : entries()) {
        // read_row fills `row` before the warning's body runs, since arguments are evaluated
        // first, so the reference number in the warning is this entry's and not the previous
        // one's.
        warn_if_untyped(columns.read_row(*entry, row), row, progress);
        writer->write(row);
        progress.add(*entry);
        ++read;
      }
    } else {
      std::vector<std::shared_ptr<APIEntry>> held;
      for (const auto& entry : entries()) {
        // The first entry seen of each form supplies its columns: for entries of forms a, b, a,
        // add_form runs twice. An entry without a form ID adds no columns but is still held and
        // written.
        if (const auto& id = entry->form_id(); id && !columns.has_form(*id))
          columns.add_form(*id, entry->fields());
        held.push_back(entry);
        progress.add(*entry);
        ++read;
      }
      // The header waits for the end of the loop because even the last entry may bring a form with
      // new columns.
      writer->write_header(columns.names());
      EntryRow row;
      for (auto& held_entry : held) {
        const auto entry = std::exchange(held_entry, nullptr); // each let go once written
        warn_if_untyped(columns.read_row(*entry, row), row, progress);
        writer->write(row);
      }
    }
    // Kept inside the try, so that a failure to complete the file is reported like one halfway and
    // no success line is printed.
    writer->finish();
  } catch (const std::exception& error) {
    progress.end_line();
    print_error(error, arguments, form_id.empty() ? arguments.form : form_id);
    // An APIError says nothing about the output, so the path is not examined. For any other
    // exception it is judged again, and advice appears only when a reason is found now.
    if (const auto advice = dynamic_cast<const APIError*>(&error) == nullptr
                                ? command_line::unwritable_output(output, "-o FILE")
                                : std::nullopt)
      std::cerr << *advice << "\n";
    std::cerr << "Nothing was written to " << output.string() << ": the export stopped after "
              << read << (read == 1 ? " entry." : " entries.") << std::endl;
    return 1;
  }
  progress.end_line();
  std::cout << "Exported " << read << (read == 1 ? " entry" : " entries") << " to "
            << output.string() << std::endl;
  return 0;
}

int export_entries(const Arguments& arguments, const std::string& api_key, bool terminal) {
  // Lowercased once for both the query and the file name: "SignUp" asks for signup and, without
  // -o, writes signup_entries.xlsx in the current folder.
  const std::string form_id = unicode::to_lower_ascii(arguments.operands.front());
  const std::filesystem::path output =
      arguments.output.empty() ? form_id + "_entries.xlsx" : arguments.output;
  const auto auth = authenticator(arguments, api_key);
  // A missing --to is passed on as no date at all, not as an empty date.
  const std::optional<DateArgument> to =
      arguments.to.empty() ? std::nullopt : std::optional<DateArgument>(arguments.to);
  // The query is handed over as a function so that it starts inside export_to_file's try, after
  // the output is open. It captures by reference and must not be kept beyond this call.
  return export_to_file(
      arguments, output, auth, form_id,
      [&] {
        return FormEntry::search_by_dates(auth, form_id, arguments.from, to, arguments.timezone);
      },
      terminal);
}

int search(const Arguments& arguments, const std::string& api_key, bool terminal) {
  const std::filesystem::path output =
      arguments.output.empty() ? "search_entries.xlsx" : arguments.output;
  const auto auth = authenticator(arguments, api_key);
  // Without --form this stays empty, and export_to_file then learns the columns from the entries
  // and holds them all in memory.
  const std::string form_id = unicode::to_lower_ascii(arguments.form);
  return export_to_file(
      arguments, output, auth, form_id,
      [&] { return FormEntry::search(auth, arguments.operands.front(), form_id, arguments.tags); },
      terminal);
}

// An entry's fields that take input, as `show` prints them.
struct ShownFields {
  std::vector<RawField> fields; // typed values view the entry
  // Why the values are as the service sent them, when the library refused to type them.
  std::optional<std::string> untyped;
};

// Brings raw and typed fields into one list of RawField, so that the text and the JSON output
// share one form. Fields that take no input are dropped. The caller keeps the entry alive for as
// long as it uses the result.
ShownFields shown_fields(FormEntry& entry) {
  auto fields = read_fields(entry);
  ShownFields shown{{}, std::move(fields.untyped)};
  for (auto& field : fields.raw)
    if (takes_input(field.type))
      shown.fields.push_back(std::move(field));
  for (const auto& field : fields.typed)
    if (takes_input(field->type()))
      shown.fields.push_back(
          {to_string(field->id()), field->name(), field->type(), export_value(*field)});
  return shown;
}

// The entry as JSON: its record and each field that takes input.
std::string entry_json(FormEntry& entry, const std::vector<RawField>& fields) {
  // Built piece by piece, so the keys keep this order. A missing reference number or form ID
  // becomes an empty string, whereas a missing date becomes null.
  std::string out = "{\"reference_number\": ";
  append_json_text(out, entry.reference_number().value_or("")).append(", \"form_id\": ");
  append_json_text(out, entry.form_id().value_or("")).append(", \"date_submitted\": ");
  if (entry.date_submitted())
    append_json_text(out, entry.date_submitted()->to_string());
  else
    out.append("null");
  out.append(", \"fields\": [");
  bool first = true;
  for (const auto& field : fields) {
    // The separator goes before a field, not after it, so no comma trails the last one. An entry
    // without fields ends in "[]}" on the same line; otherwise each field starts a line.
    out.append(first ? "\n  " : ",\n  ");
    first = false;
    append_json_text(out.append("{\"id\": "), field.id);
    append_json_text(out.append(", \"name\": "), field.name);
    append_json_text(out.append(", \"type\": "), field.type);
    append_json(out.append(", \"value\": "), field.value);
    // get_if gives null for any other kind of value. A file without an address gets no "url" key
    // at all, rather than an empty one.
    if (const auto* file = std::get_if<LinkedFile>(&field.value); file && !file->url.empty())
      append_json_text(out.append(", \"url\": "), file->url);
    out.append("}");
  }
  return out.append(first ? "]}" : "\n]}");
}

int show(const Arguments& arguments, const std::string& api_key) {
  // Reference numbers are asked for in capitals: "rq-1001" becomes "RQ-1001", here and in pdf.
  const std::string reference = unicode::to_upper(arguments.operands.front());
  try {
    const auto entry =
        FormEntry::fetch(authenticator(arguments, api_key), reference, nullptr, arguments.timezone);
    const auto shown = shown_fields(*entry);
    // Goes to the error output, so that with --json the standard output holds the JSON alone.
    if (shown.untyped)
      std::cerr << "Warning: " << reference << ": " << *shown.untyped
                << "; its values are shown as the service sent them." << std::endl;
    if (arguments.json) {
      std::cout << entry_json(*entry, shown.fields) << std::endl;
      return 0;
    }
    std::cout << "Reference number: " << entry->reference_number().value_or("") << "\n";
    std::cout << "Form: " << entry->form_id().value_or("") << "\n";
    std::cout << "Submitted: "
              << (entry->date_submitted() ? entry->date_submitted()->to_string() : "") << "\n";
    for (const auto& field : shown.fields) {
      std::cout << field.name << " (" << field.type << "): " << text_form(field.value);
      if (const auto* file = std::get_if<LinkedFile>(&field.value); file && !file->url.empty())
        std::cout << " <" << file->url << ">";
      std::cout << "\n";
    }
    std::cout << std::flush;
  } catch (const std::exception& error) {
    print_error(error, arguments, reference);
    return 1;
  }
  return 0;
}

int pdf(const Arguments& arguments, const std::string& api_key) {
  const std::filesystem::path folder = arguments.directory.empty() ? "." : arguments.directory;
  std::error_code error;
  // These overloads report through `error` and do not throw. A path that cannot be examined
  // therefore ends up as "no such folder", while an existing file of that name is "not a folder".
  if (!std::filesystem::is_directory(folder, error)) {
    std::cerr << "Error: " << folder.string()
              << (std::filesystem::exists(folder, error) ? " is not a folder"
                                                         : ": there is no such folder")
              << ": create one, or choose another with -d DIR." << std::endl;
    return 1;
  }
  // Each entry once, in the order given.
  std::vector<std::string> references;
  // Capitals come before the comparison, so "rq-1001 RQ-1001" is one document. Later counts are
  // measured against this list, not against the operands.
  for (const auto& operand : arguments.operands)
    if (const auto reference = unicode::to_upper(operand);
        std::find(references.begin(), references.end(), reference) == references.end())
      references.push_back(reference);
  const auto auth = authenticator(arguments, api_key);
  std::size_t saved = 0;
  std::vector<std::string> missing;
  for (const auto& reference : references) {
    // The reference becomes a file name here; check_arguments let through only letters, digits,
    // "-" and "_", so the target stays within `folder`.
    const auto target = folder / (reference + ".pdf");
    try {
      // Written like every output: the file appears whole or not at all, also on Ctrl+C.
      sheets::ReplacedOutput file(target);
      // The document is gathered whole in memory and reaches the file only after the download has
      // returned; when that throws, neither write nor commit is reached.
      MemoryStream document;
      FormEntry::download_pdf(auth, reference, document, arguments.timezone);
      file.write(document.content());
      file.commit();
      std::cout << "Saved " << target.string() << std::endl;
      ++saved;
    } catch (const APIRequestError& failure) {
      // This handler must stand before the one for std::exception, which would otherwise take a
      // 404 too and end the loop.
      print_error(failure, arguments, reference);
      // An entry that is not there does not stop the others; any other refusal does.
      if (failure.status() != 404)
        break;
      missing.push_back(reference);
    } catch (const std::exception& failure) {
      print_error(failure, arguments, reference);
      // As in export_to_file, the path is examined only when the failure did not come from the
      // library's own errors.
      if (dynamic_cast<const APIError*>(&failure) == nullptr)
        if (const auto advice = command_line::unwritable_output(target, "-d DIR"))
          std::cerr << *advice << "\n";
      break;
    }
  }
  // With three references and one 404, `saved` is 2: the summary reads "Saved 2 of 3", names the
  // missing one, and the result is 1. After a break, entries never tried show only in the
  // difference between the numbers, since `missing` holds 404s alone.
  if (saved == references.size()) {
    std::cout << "Saved " << saved << (saved == 1 ? " PDF document" : " PDF documents") << " to "
              << folder.string() << std::endl;
    return 0;
  }
  std::cerr << "Saved " << saved << " of " << references.size() << " PDF documents to "
            << folder.string();
  if (!missing.empty()) {
    std::cerr << "; not found:";
    for (const auto& reference : missing)
      std::cerr << " " << reference;
  }
  std::cerr << "." << std::endl;
  return 1;
}

} // namespace

Command command_of(const std::string& word) {
  // Words are matched exactly, capitals included: "Export" is refused as unknown.
  if (word == "export")
    return Command::export_entries;
  if (word == "search")
    return Command::search;
  if (word == "show")
    return Command::show;
  if (word == "pdf")
    return Command::pdf;
  if (word == "sync")
    return Command::sync;
  if (word == "listen")
    return Command::listen;
  throw UsageError{"unknown command '" + word + "': export, search, show, pdf, sync or listen"};
}

int whole_number_of(const std::string& text, int most, const char* refusal) {
  int number = -1;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
  // The whole text must be the number. "12x" stops before its end, "" and "+5" are no number to
  // from_chars, "99999999999" overflows an int, and "-5" is read but is below 0. `most` itself is
  // allowed.
  if (error != std::errc() || end != text.data() + text.size() || number < 0 || number > most)
    throw UsageError{refusal};
  return number;
}

int revisit_days_of(const std::string& text) {
  return whole_number_of(text, 3650, "--revisit takes a number of days from 0 to 3650");
}

int retries_of(const std::string& text) {
  return whole_number_of(text, 10, "--retries takes a number from 0 to 10");
}

void check_arguments(const Arguments& arguments) {
  const auto& operands = arguments.operands;
  // Refuses the first option in the list that was given. Each command lists what it does not take,
  // so a new option is silently accepted by a command until it is added to that command's list or
  // to the tests after the switch.
  const auto only = [&](std::initializer_list<std::pair<bool, const char*>> options) {
    for (const auto& [given, option] : options)
      if (given)
        throw UsageError{std::string(option) + " does not go with this command"};
  };
  switch (arguments.command) {
  case Command::export_entries:
    if (operands.size() != 1)
      throw UsageError{"export takes one form ID (e.g. export signup --from 2024-03-01)"};
    if (!is_plain_name(operands.front()))
      throw UsageError{"'" + operands.front() + "' is not a form ID (letters, digits, - and _)"};
    if (arguments.from.empty())
      throw UsageError{"export needs --from DATE"};
    // --from is checked even when --to is absent, as the initializer runs before the condition.
    // Equal dates pass, for an export of a single day.
    if (const auto from = checked_date("--from", arguments.from); !arguments.to.empty()) {
      if (checked_date("--to", arguments.to) < from)
        throw UsageError{"--to " + arguments.to + " is before --from " + arguments.from};
    }
    // -o and --timezone are left out because export uses them; --db, --revisit and listen's
    // options are tested after the switch.
    only({{!arguments.form.empty(), "--form"},
          {!arguments.tags.empty(), "--tag"},
          {arguments.json, "--json"},
          {!arguments.directory.empty(), "-d"}});
    break;
  case Command::search:
    // A query of nothing but white space counts as none. Trimming serves this test only: search
    // sends the operand as it was typed.
    if (operands.size() != 1 || command_line::trimmed(operands.front()).empty())
      throw UsageError{"search takes one query (e.g. search ann@example.org)"};
    if (!arguments.form.empty() && !is_plain_name(arguments.form))
      throw UsageError{"'" + arguments.form + "' is not a form ID (letters, digits, - and _)"};
    only({{!arguments.from.empty(), "--from"},
          {!arguments.to.empty(), "--to"},
          {!arguments.timezone.empty(), "--timezone"},
          {arguments.json, "--json"},
          {!arguments.directory.empty(), "-d"}});
    break;
  case Command::sync:
    if (operands.size() != 1)
      throw UsageError{"sync takes one form ID (e.g. sync signup --db entries.db)"};
    if (!is_plain_name(operands.front()))
      throw UsageError{"'" + operands.front() + "' is not a form ID (letters, digits, - and _)"};
    if (arguments.db.empty())
      throw UsageError{"sync needs --db FILE: the database its entries are kept in"};
    // --from is optional for sync; the date is parsed here for its error alone and the result is
    // dropped.
    if (!arguments.from.empty())
      (void)checked_date("--from", arguments.from);
    only({{!arguments.to.empty(), "--to"},
          {!arguments.output.empty(), "-o"},
          {!arguments.form.empty(), "--form"},
          {!arguments.tags.empty(), "--tag"},
          {arguments.json, "--json"},
          {!arguments.directory.empty(), "-d"}});
    break;
  case Command::listen:
    if (!operands.empty())
      throw UsageError{"listen takes no operand: the callbacks name their forms"};
    if (arguments.db.empty())
      throw UsageError{"listen needs --db FILE: the database its entries are kept in"};
    // The two differ in emptiness exactly when one was given without the other; both or neither
    // pass.
    if (arguments.tls_certificate.empty() != arguments.tls_key.empty())
      throw UsageError{"--tls-cert FILE and --tls-key FILE go together"};
    {
      // A temporary ListenSettings holding only what the address check is given; run_command
      // builds the real one. The braces end its scope, as C++ does not let a later case label jump
      // past its initialization.
      mirror::ListenSettings settings;
      settings.bind = arguments.bind;
      settings.behind_proxy = arguments.behind_proxy;
      if (!arguments.tls_certificate.empty())
        settings.tls = {arguments.tls_certificate, arguments.tls_key};
      mirror::check_listen_address(settings);
    }
    only({{!arguments.from.empty(), "--from"},
          {!arguments.to.empty(), "--to"},
          {!arguments.output.empty(), "-o"},
          {!arguments.form.empty(), "--form"},
          {!arguments.tags.empty(), "--tag"},
          {arguments.json, "--json"},
          {!arguments.timezone.empty(), "--timezone"},
          {!arguments.directory.empty(), "-d"}});
    break;
  case Command::show:
  case Command::pdf:
    // pdf takes one reference number or more, show exactly one.
    if (operands.empty() || (arguments.command == Command::show && operands.size() != 1))
      throw UsageError{arguments.command == Command::show
                           ? "show takes one reference number (e.g. show RQ-1001)"
                           : "pdf takes reference numbers (e.g. pdf RQ-1001 RQ-1002)"};
    for (const auto& reference : operands)
      if (!is_plain_name(reference))
        throw UsageError{"'" + reference +
                         "' is not a reference number (letters, digits, - and _)"};
    // The two commands share this list apart from its last entries: --json is refused for pdf
    // alone and -d for show alone.
    only({{!arguments.from.empty(), "--from"},
          {!arguments.to.empty(), "--to"},
          {!arguments.output.empty(), "-o"},
          {!arguments.form.empty(), "--form"},
          {!arguments.tags.empty(), "--tag"},
          {arguments.command == Command::pdf && arguments.json, "--json"},
          {arguments.command == Command::show && !arguments.directory.empty(), "-d"}});
    break;
  }
  if (arguments.command != Command::sync && arguments.command != Command::listen &&
      !arguments.db.empty())
    throw UsageError{"--db does not go with this command"};
  // without_password returns a changed address only when there was a password to take out, so the
  // comparison detects one without parsing the address here.
  if (mirror::is_postgres_uri(arguments.db) &&
      mirror::without_password(arguments.db) != arguments.db)
    throw UsageError{"--db: the address holds a password, which other users of this computer "
                     "can read on a command line: put it in PGPASSWORD or ~/.pgpass"};
  // Judged by value, not by presence: naming the schema "ravenquill" explicitly passes with any
  // database.
  if (arguments.db_schema != "ravenquill" && !mirror::is_postgres_uri(arguments.db))
    throw UsageError{"--db-schema goes with a postgresql:// database"};
  // These too are compared with fixed values, so "--port 8081" given to export goes unnoticed
  // while "--port 8082" is refused. If the default port or address changes, it must change here as
  // well.
  if (arguments.command != Command::listen &&
      (arguments.port != 8081 || arguments.bind != "127.0.0.1" || arguments.behind_proxy ||
       arguments.confirm || !arguments.tls_certificate.empty() || !arguments.tls_key.empty()))
    throw UsageError{"--port, --bind, --tls-cert, --tls-key, --behind-proxy and --confirm go "
                     "with listen alone"};
  if (arguments.command != Command::sync && arguments.revisit_days)
    throw UsageError{"--revisit does not go with this command"};
  // Called for its exception alone: a file name whose format is not supported is refused before
  // any request is made.
  if (!arguments.output.empty()) {
    try {
      (void)output_format(arguments.output);
    } catch (const std::invalid_argument& error) {
      throw UsageError{error.what()};
    }
  }
}

int run_command(const Arguments& arguments, const std::string& api_key, bool terminal,
                const std::string& webhook_key) {
  // Reads only: the gate sends again only what is safe to repeat.
  RetryPolicy retries;
  // Retries and timeouts are set on the shared request gate before the switch, so they hold for
  // whichever command runs.
  retries.max_retries = arguments.retries;
  request().set_retries(retries);
  RequestTimeouts timeouts;
  timeouts.whole = std::chrono::seconds(arguments.request_timeout_seconds);
  request().set_timeouts(timeouts);
  switch (arguments.command) {
  case Command::export_entries:
    return export_entries(arguments, api_key, terminal);
  case Command::search:
    return search(arguments, api_key, terminal);
  case Command::show:
    return show(arguments, api_key);
  case Command::pdf:
    return pdf(arguments, api_key);
  case Command::sync:
    return mirror::sync_entries(arguments, authenticator(arguments, api_key), terminal);
  case Command::listen: {
    mirror::ListenSettings settings;
    settings.account_id = arguments.account_id;
    settings.webhook_key = webhook_key;
    settings.bind = arguments.bind;
    settings.port = arguments.port;
    if (!arguments.tls_certificate.empty())
      settings.tls = {arguments.tls_certificate, arguments.tls_key};
    settings.behind_proxy = arguments.behind_proxy;
    // listen needs the API key only with --confirm; otherwise confirm_with keeps its initial value
    // and no authenticator is made.
    if (arguments.confirm)
      settings.confirm_with = authenticator(arguments, api_key);
    return mirror::listen_for_webhooks(arguments, settings);
  }
  }
  // Every case above returns, so this is reached only by a value outside those named.
  return 2;
}

} // namespace ravenquill::entries_cli
