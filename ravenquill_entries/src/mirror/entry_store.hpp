#pragma once
// Where `sync` and `listen` keep a form's entries: a database of the account holder's own,
// behind one small interface, so that each kind of database is one class. Every kind keeps the
// same tables:
//   entries       one row per entry: reference_number (the key), form_id, date_submitted (the
//                 service's text), submitted_utc (UTC, for sorting and ranges), ip_address,
//                 source ('api' or 'webhook'), fields (JSON: the "values" object the JSON Lines
//                 export writes, as every database's JSON type takes it), fields_as_sent (the
//                 same JSON exactly as sent, where that differs: a NUL, a number no database
//                 holds), typed_values (a JSON array: each value as its field's type reads it, at
//                 the field's slot; what the views read), stored_at
//   forms         each form's view name, newest fields, and where its syncs stand
//   view_columns  each view column: the field ID it belongs to, its slot, its name in the view,
//                 the field's newest name and type, and the type its values are read as
// and one view per form (its name in `forms`), with "Reference number", "Submitted", then one
// typed column per field, the form's newest fields first and those that left it after.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "mirror/form_columns.hpp"
#include "mirror/typed_values.hpp"

namespace ravenquill::entries_cli::mirror {

// A failure of the database. `passing` when trying again later may succeed (the database is
// away, busy, full, a lock timed out); otherwise it refused what it was given.
class StoreError : public std::runtime_error {
public:
  StoreError(const std::string& message, bool passing)
      : std::runtime_error(message), passing_(passing) {}
  bool passing() const noexcept { return passing_; }

private:
  bool passing_;
};

struct MirroredEntry {
  std::string reference_number;
  std::string form_id;
  std::optional<std::string> date_submitted; // as the service wrote it
  std::optional<std::string> submitted_utc;  // utc_text()
  std::optional<std::string> ip_address;
  std::string source;            // "api" or "webhook"
  std::string fields;            // JSON object: column -> value, as the JSON Lines export writes it
  std::vector<TypedValue> typed; // one per field of the shape it was read with, in order
  // How many values are not of their field's type (kept as text in `fields` alone), and the
  // first one's field name.
  std::size_t kept_as_text = 0;
  std::string first_kept_field;
};

// Where a form's syncs stand; instants in UTC as utc_text() writes them.
struct SyncPosition {
  // The newest submission time a sync stored, when any is.
  std::optional<std::string> newest;
  // The start of the first day an unfinished run was reading from: the next run reads from
  // there again, whatever order the pages came in.
  std::optional<std::string> unfinished_from;
  // The start of the first day the form's first sync read from; none when no sync has run (a
  // form that only `listen` has stored).
  std::optional<std::string> synced_from;
};

struct PageOutcome {
  std::size_t added = 0;
  std::size_t changed = 0;
};

class EntryStore {
public:
  virtual ~EntryStore() = default;

  // Where the form's syncs stand; nullopt for a form the database has never seen.
  virtual std::optional<SyncPosition> position(const std::string& form_id) = 0;
  // Follows the form's fields, and records that a run reading from `from` (an instant) has
  // begun. One transaction.
  virtual void begin_run(const std::string& form_id, const FormShape& shape,
                         const std::string& from) = 0;
  // Stores the entries, each once by its reference number (replacing one whose values
  // changed), read with `shape`, whose fields the form's view follows; one transaction. With
  // Position::advance (a sync's page) the form's position moves on to the newest of them. A
  // webhook's entry leaves the position where the syncs put it: an entry arriving live says
  // nothing of the ones a stopped receiver missed. The outcome counts a sync's pages only (a
  // receiver reports no counts, and its entries are stored the quicker for it).
  enum class Position { advance, keep };
  virtual PageOutcome store_page(const std::string& form_id, const FormShape& shape,
                                 const std::vector<MirroredEntry>& entries, Position position) = 0;
  // Records that the run finished: the next one reads from the newest stored time.
  virtual void finish_run(const std::string& form_id) = 0;
  // How many entries of the form it holds.
  virtual std::size_t entry_count(const std::string& form_id) = 0;
  // The form's view and columns as recorded; nullopt for a form never seen.
  virtual std::optional<FormColumns> form_columns(const std::string& form_id) = 0;
  // The database as messages name it: a file's path, or the server's address.
  virtual std::string where() const = 0;
};

// What every kind of store writes the same way.
// The newest submission time among the entries, when any has one: where a page moves its form's
// position.
std::optional<std::string> newest_submission(const std::vector<MirroredEntry>& entries);
// A form's fields as version 1 of the schema recorded them (its `forms.fields`: a JSON list of
// {id, name, type, position, column}), and each field's column there, by field ID; no fields
// when the list cannot be read (the form starts anew with its next page).
struct Version1Fields {
  FormShape shape;
  std::map<std::string, std::string> column_of;
};
Version1Fields version_1_fields(const std::string& fields_json);
// The time now, UTC.
std::string now_utc();
// An instant as the stores write it: "YYYY-MM-DDTHH:MM:SS.ffffffZ", which sorts as text.
std::string utc_text(std::chrono::sys_time<std::chrono::microseconds> instant);
// The instant utc_text() wrote (or any ISO 8601 date-time); std::invalid_argument otherwise.
std::chrono::sys_time<std::chrono::microseconds> instant_of(const std::string& text);
// A name as an SQL identifier ("a ""b"""), and text as an SQL literal ('it''s'): for the view
// definitions, which take no parameters. A NUL, which neither can hold, is left out.
std::string quoted_name(const std::string& name);
std::string quoted_text(const std::string& text);
// Leaves one entry per reference number, the last of each in its place, so that a page that
// repeats an entry stores it once; how many repeats were left out.
std::size_t keep_last_of_each(std::vector<MirroredEntry>& entries);

} // namespace ravenquill::entries_cli::mirror
