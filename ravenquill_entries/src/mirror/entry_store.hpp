#pragma once
// Where `sync` keeps a form's entries: a database of the account holder's own, behind one small
// interface, so that each kind of database is one class. Every kind keeps the same tables:
//   entries  one row per entry: reference_number (the key), form_id, date_submitted (the
//            service's text), submitted_utc (ISO 8601 in UTC, for sorting and ranges),
//            ip_address, source ('api' or 'webhook'), fields (JSON: the "values" object the
//            JSON Lines export writes), stored_at
//   forms    each synced form's fields (ID, name, type, position, column) and its position
// and one view per form, "form_" + its ID, with "Reference number", "Submitted", then one
// typed column per field that takes input, named as the export names its columns.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace ravenquill::entries_cli::mirror {

// A field as its form's view shows it.
struct FormColumn {
  std::string field_id;
  std::string name;
  std::string type;
  std::size_t position = 0;
  std::string column; // the view's column: the field's name, or "Name (ID)" for a repeated one
};

// A value as the view types it: absent, a whole number, a number that a double holds exactly,
// or text (dates as YYYY-MM-DD, booleans are whole numbers 0 and 1, files by their name).
using ColumnValue = std::variant<std::monostate, std::int64_t, double, std::string>;

struct MirroredEntry {
  std::string reference_number;
  std::string form_id;
  std::optional<std::string> date_submitted; // as the service wrote it
  std::optional<std::string> submitted_utc;
  std::optional<std::string> ip_address;
  std::string source; // "api" or "webhook"
  std::string fields; // JSON object: column -> value, as the JSON Lines export writes it
  // The values a view cannot read from `fields` as their SQL type, by column: numbers no SQL
  // number holds exactly (as text), and the values of a column whose name a JSON path cannot
  // spell (one with a double quote). Few entries have any.
  std::vector<std::pair<std::string, ColumnValue>> kept_apart;
};

// Where a form's sync stands.
struct SyncPosition {
  // The newest submission time stored (UTC, ISO 8601), when any is.
  std::optional<std::string> newest;
  // The first day an unfinished run was reading from (YYYY-MM-DD): the next run reads from
  // there again, whatever order the pages came in.
  std::optional<std::string> unfinished_from;
};

struct PageOutcome {
  std::size_t added = 0;
  std::size_t changed = 0;
};

class EntryStore {
public:
  virtual ~EntryStore() = default;

  // Where the form's sync stands; nullopt for a form never synced into this database.
  virtual std::optional<SyncPosition> position(const std::string& form_id) = 0;
  // Records the form's fields and (re)makes its view when they changed; records that a run
  // reading from `from` (YYYY-MM-DD) has begun. One transaction.
  virtual void begin_run(const std::string& form_id, const std::vector<FormColumn>& columns,
                         const std::string& from) = 0;
  // Records the form's fields and makes its view, when the form is new to the database (a
  // webhook's entry of a form never synced).
  virtual void add_form(const std::string& form_id, const std::vector<FormColumn>& columns) = 0;
  // Stores the entries, each once by its reference number (replacing one whose values changed),
  // in one transaction; with Position::advance (a sync's page) the form's position moves on to
  // the newest of them. A webhook's entry leaves the position where the syncs put it: an entry
  // arriving live says nothing of the ones a stopped receiver missed.
  enum class Position { advance, keep };
  virtual PageOutcome store_page(const std::string& form_id,
                                 const std::vector<MirroredEntry>& entries, Position position) = 0;
  // Records that the run finished: the next one reads from the newest stored time.
  virtual void finish_run(const std::string& form_id) = 0;
  // How many entries of the form it holds.
  virtual std::size_t entry_count(const std::string& form_id) = 0;
};

// What every kind of store writes the same way.
// The name of a form's view: "form_" and the form ID in lower case.
std::string view_name(const std::string& form_id);
// The form's columns as the `forms` table keeps them: a JSON list of objects.
std::string fields_json(const std::vector<FormColumn>& columns);
// The newest submission time among the entries (UTC, ISO 8601), when any has one: where a page
// moves its form's position.
std::optional<std::string> newest_submission(const std::vector<MirroredEntry>& entries);
// The time now, UTC, ISO 8601.
std::string now_utc();
// A name as an SQL identifier ("a ""b"""), and text as an SQL literal ('it''s'): for the view
// definitions, which take no parameters.
std::string quoted_name(const std::string& name);
std::string quoted_text(const std::string& text);

} // namespace ravenquill::entries_cli::mirror
