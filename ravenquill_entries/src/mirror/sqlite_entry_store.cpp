#include "mirror/sqlite_entry_store.hpp"

#include <sqlite3.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <set>
#include <system_error>

#include "ravenquill_api/value.hpp"
#include "ravenquill_text/unicode.hpp"

namespace ravenquill::entries_cli::mirror {
namespace {

// Waits this long for the other writer (a `listen` beside a `sync`) to finish its transaction.
constexpr int kBusyMilliseconds = 10'000;

constexpr const char* kSchema = R"(
CREATE TABLE forms (
  form_id TEXT PRIMARY KEY,
  view_name TEXT NOT NULL,
  fields TEXT NOT NULL,
  newest_utc TEXT,
  unfinished_from TEXT,
  synced_from TEXT,
  updated_at TEXT NOT NULL
);
CREATE TABLE view_columns (
  form_id TEXT NOT NULL REFERENCES forms (form_id),
  field_id TEXT NOT NULL,
  slot INTEGER NOT NULL,
  column_name TEXT NOT NULL,
  field_name TEXT NOT NULL,
  field_type TEXT NOT NULL,
  value_type TEXT NOT NULL,
  position INTEGER,
  PRIMARY KEY (form_id, field_id)
) WITHOUT ROWID;
CREATE TABLE entries (
  reference_number TEXT PRIMARY KEY,
  form_id TEXT NOT NULL,
  date_submitted TEXT,
  submitted_utc TEXT,
  ip_address TEXT,
  source TEXT NOT NULL CHECK (source IN ('api', 'webhook')),
  fields TEXT NOT NULL,
  fields_as_sent TEXT,
  typed_values TEXT NOT NULL DEFAULT '[]',
  stored_at TEXT NOT NULL
);
CREATE INDEX entries_by_form_and_time ON entries (form_id, submitted_utc);
)";
// The views read each value from the entry's typed values by its field's slot: numbers as
// INTEGER or REAL (a decimal that no double holds exactly as its text), booleans 1 and 0, the
// rest as text.

// Failures that may pass when tried again: the other writer held on too long, the disk is full,
// the file could not be read or written for a moment.
bool is_passing(int code) {
  switch (code & 0xFF) {
  case SQLITE_BUSY:
  case SQLITE_LOCKED:
  case SQLITE_FULL:
  case SQLITE_IOERR:
  case SQLITE_CANTOPEN:
  case SQLITE_PROTOCOL:
  case SQLITE_NOMEM:
    return true;
  default:
    return false;
  }
}

} // namespace

// A prepared statement in use: parameters bound in order, reset when it goes.
class SqliteEntryStore::Statement {
public:
  Statement(SqliteEntryStore& store, const char* sql)
      : store_(store), statement_(store.prepared(sql)) {}
  ~Statement() {
    sqlite3_reset(statement_);
    sqlite3_clear_bindings(statement_);
  }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  Statement& bind(const std::string& text) {
    return check(sqlite3_bind_text(statement_, ++index_, text.data(), static_cast<int>(text.size()),
                                   SQLITE_TRANSIENT));
  }
  Statement& bind(const std::optional<std::string>& text) {
    return text ? bind(*text) : check(sqlite3_bind_null(statement_, ++index_));
  }
  Statement& bind(std::int64_t whole) {
    return check(sqlite3_bind_int64(statement_, ++index_, whole));
  }
  Statement& bind(const std::optional<std::int64_t>& whole) {
    return whole ? bind(*whole) : check(sqlite3_bind_null(statement_, ++index_));
  }
  // Whether a row came; throws on an error.
  bool step() {
    const int result = sqlite3_step(statement_);
    if (result == SQLITE_ROW)
      return true;
    if (result != SQLITE_DONE)
      store_.fail("cannot read or write it");
    return false;
  }
  std::optional<std::string> text(int column) const {
    if (sqlite3_column_type(statement_, column) == SQLITE_NULL)
      return std::nullopt;
    const auto* bytes = sqlite3_column_text(statement_, column);
    return std::string(reinterpret_cast<const char*>(bytes),
                       static_cast<std::size_t>(sqlite3_column_bytes(statement_, column)));
  }
  std::int64_t whole(int column) const { return sqlite3_column_int64(statement_, column); }

private:
  Statement& check(int result) {
    if (result != SQLITE_OK)
      store_.fail("cannot prepare a statement");
    return *this;
  }
  SqliteEntryStore& store_;
  sqlite3_stmt* statement_;
  int index_ = 0;
};

void SqliteEntryStore::Closer::operator()(sqlite3* database) const noexcept {
  sqlite3_close_v2(database);
}

void SqliteEntryStore::Finalizer::operator()(sqlite3_stmt* statement) const noexcept {
  sqlite3_finalize(statement);
}

SqliteEntryStore::SqliteEntryStore(const std::filesystem::path& path, Opening opening,
                                   const std::filesystem::path& shown)
    : path_(path), shown_(shown.empty() ? path : shown) {
  // The folder must take the journal's files beside the database, and the file be writable.
  const auto folder = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
  std::error_code ignored;
  if (!std::filesystem::is_directory(folder, ignored))
    throw StoreError("the folder " + folder.string() + " of " + shown_.string() + " does not exist",
                     false);
  if (::access(folder.c_str(), W_OK) != 0)
    throw StoreError("cannot write in the folder " + folder.string() + " of " + shown_.string() +
                         ": the database needs room for its journal there",
                     false);
  if (opening == Opening::existing && ::access(path.c_str(), W_OK) != 0)
    throw StoreError(shown_.string() + " cannot be written (its permissions, or a read-only "
                                       "file system)",
                     false);
  sqlite3* raw = nullptr;
  const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX |
                    (opening == Opening::create ? SQLITE_OPEN_CREATE : 0);
  const int opened = sqlite3_open_v2(path.c_str(), &raw, flags, nullptr);
  database_.reset(raw);
  if (opened != SQLITE_OK)
    fail("cannot open it");
  sqlite3_busy_timeout(raw, kBusyMilliseconds);
  check_schema(opening);
}

SqliteEntryStore::~SqliteEntryStore() = default;

void SqliteEntryStore::create_file(const std::filesystem::path& path,
                                   const std::function<void(SqliteEntryStore&)>& first) {
  // What an earlier, killed attempt left beside is started afresh.
  const std::filesystem::path made = path.string() + ".new";
  std::error_code ignored;
  for (const char* suffix : {"", "-wal", "-shm"})
    std::filesystem::remove(made.string() + suffix, ignored);
  {
    SqliteEntryStore store(made, Opening::create, path);
    if (first)
      first(store);
  } // closed: its journal is folded into the file, which is then whole
  // link() takes the name only when nobody has it; a file made meanwhile by another is kept.
  const bool named = ::link(made.c_str(), path.c_str()) == 0;
  const int error = errno;
  std::filesystem::remove(made, ignored);
  if (!named)
    throw StoreError("cannot make " + path.string() + ": " + std::generic_category().message(error),
                     false);
}

void SqliteEntryStore::in_transaction(const std::function<void()>& work) {
  // IMMEDIATE: the write lock is taken at once, so that a busy database is waited for here
  // rather than failing half-way. Prepared once: a callback of `listen` is a transaction each.
  Statement(*this, "BEGIN IMMEDIATE").step();
  try {
    work();
  } catch (...) {
    // What this transaction read or made of the forms may not have been kept.
    forms_.clear();
    (void)sqlite3_exec(database_.get(), "ROLLBACK", nullptr, nullptr, nullptr);
    throw;
  }
  Statement(*this, "COMMIT").step();
}

void SqliteEntryStore::fail(const std::string& doing) const {
  const char* why = database_ ? sqlite3_errmsg(database_.get()) : "out of memory";
  const int code = database_ ? sqlite3_extended_errcode(database_.get()) : SQLITE_NOMEM;
  throw StoreError(shown_.string() + ": " + doing + " (" + why + ")", is_passing(code));
}

void SqliteEntryStore::execute(const std::string& sql) {
  char* error = nullptr;
  if (sqlite3_exec(database_.get(), sql.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
    const std::string why = error != nullptr ? error : "unknown error";
    sqlite3_free(error);
    throw StoreError(shown_.string() + ": " + why,
                     is_passing(sqlite3_extended_errcode(database_.get())));
  }
}

sqlite3_stmt* SqliteEntryStore::prepared(const char* sql) {
  auto& statement = statements_[sql];
  if (!statement) {
    sqlite3_stmt* raw = nullptr;
    if (sqlite3_prepare_v2(database_.get(), sql, -1, &raw, nullptr) != SQLITE_OK)
      fail("cannot prepare a statement");
    statement.reset(raw);
  }
  return statement.get();
}

void SqliteEntryStore::check_schema(Opening opening) {
  std::int64_t version = 0;
  std::int64_t tables = 0;
  {
    // The first read: a file that is not a database says so here, unchanged.
    Statement read(*this, "PRAGMA user_version");
    if (!read.step())
      fail("is not a database");
    version = read.whole(0);
  }
  if (version > SCHEMA_VERSION)
    throw StoreError(shown_.string() +
                         " was made by a newer version of ravenquill-entries "
                         "(schema " +
                         std::to_string(version) + "; this one knows " +
                         std::to_string(SCHEMA_VERSION) + "): it is left as it is",
                     false);
  {
    Statement count(*this, "SELECT count(*) FROM sqlite_master");
    count.step();
    tables = count.whole(0);
  }
  if (version == 0 && tables > 0)
    throw StoreError(shown_.string() + " is a database of another program: entries are kept in "
                                       "a database of their own",
                     false);
  // WAL: readers read while a sync writes. synchronous=NORMAL: a committed page survives the
  // program being killed (a power cut may lose the last ones, which the next sync reads again).
  execute("PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL; PRAGMA foreign_keys=ON");
  if (version == 0) {
    if (opening != Opening::create)
      throw StoreError(shown_.string() + " holds no entries' schema", false);
    in_transaction([&] {
      execute(std::string(kSchema) + "PRAGMA user_version = " + std::to_string(SCHEMA_VERSION) +
              ";");
    });
  } else if (version == 1) {
    in_transaction([&] { upgrade_from_version_1(); });
  }
}

void SqliteEntryStore::upgrade_from_version_1() {
  // Version 1 named columns after the fields and read the views from `fields` by those names
  // (and from view_values, for what a name or a double could not hold). Each form's columns
  // become its fields' slots, in the order they had; each entry's typed values are read from
  // where version 1 read them; positions that were days become the instants those days begin.
  struct OldForm {
    std::string form_id;
    std::string fields;
    std::optional<std::string> newest;
    std::optional<std::string> unfinished;
  };
  std::vector<OldForm> old_forms;
  {
    Statement read(*this, "SELECT form_id, fields, newest_utc, unfinished_from FROM forms");
    while (read.step())
      old_forms.push_back({*read.text(0), read.text(1).value_or("[]"), read.text(2), read.text(3)});
  }
  for (const auto& old : old_forms) // the views version 1 made
    execute("DROP VIEW IF EXISTS " + quoted_name("form_" + unicode::to_lower_ascii(old.form_id)));
  execute(R"(
ALTER TABLE forms RENAME TO forms_version_1;
ALTER TABLE entries ADD COLUMN fields_as_sent TEXT;
ALTER TABLE entries ADD COLUMN typed_values TEXT NOT NULL DEFAULT '[]';
CREATE TEMP TABLE old_columns (form_id TEXT, slot INTEGER, old_name TEXT, value_type TEXT);
)");
  {
    // The schema's new tables, but for `entries`, which has just grown its columns.
    const std::string schema = kSchema;
    execute(schema.substr(0, schema.find("CREATE TABLE entries")));
  }
  std::set<std::string> taken;
  for (const auto& old : old_forms) {
    FormColumns form;
    form.view = view_name_for(old.form_id, taken, SQLITE_NAMES);
    taken.insert(name_key(form.view, SQLITE_NAMES));
    auto old_fields = version_1_fields(old.fields);
    (void)follow_shape(form, old_fields.shape, SQLITE_NAMES);
    for (const auto& column : form.columns) {
      Statement keep(*this, "INSERT INTO old_columns VALUES (?, ?, ?, ?)");
      keep.bind(old.form_id)
          .bind(column.slot)
          .bind(old_fields.column_of[column.field_id])
          .bind(std::string(to_string(column.value_type)));
      keep.step();
    }
    const auto as_instant = [](const std::optional<std::string>& text,
                               bool day) -> std::optional<std::string> {
      if (!text)
        return std::nullopt;
      try {
        // A day was read by the service in the zone of its run: from its earliest start.
        return day ? utc_text(std::chrono::sys_days(parse_iso_date(*text)) - std::chrono::hours(14))
                   : utc_text(instant_of(*text));
      } catch (const std::exception&) {
        return std::nullopt;
      }
    };
    const auto newest = as_instant(old.newest, false);
    // A form version 1 synced has a position of its own: its first day is not known, but it was
    // no later than the newest entry's.
    const auto synced = old.unfinished ? as_instant(old.unfinished, true) : newest;
    write_form(old.form_id, form, true);
    Statement position(*this, "UPDATE forms SET newest_utc = ?, unfinished_from = ?, synced_from "
                              "= ? WHERE form_id = ?");
    position.bind(newest).bind(as_instant(old.unfinished, true)).bind(synced).bind(old.form_id);
    position.step();
  }
  // Each value from where version 1 read it, kept only where it is of its column's type.
  execute(R"(
UPDATE entries SET typed_values = (
  SELECT json_group_array(value) FROM (
    SELECT CASE
      WHEN kept.value IS NOT NULL THEN kept.value
      WHEN c.value_type IN ('number', 'whole number') AND j.type IN ('integer', 'real')
        THEN j.value
      WHEN c.value_type = 'boolean' AND j.type IN ('true', 'false') THEN json(j.type)
      WHEN c.value_type IN ('date', 'text') AND j.type = 'text' THEN j.value
      WHEN c.value_type = 'text' AND j.type IN ('integer', 'real') THEN CAST(j.value AS TEXT)
    END AS value
    FROM old_columns c
    LEFT JOIN view_values kept
      ON kept.reference_number = entries.reference_number AND kept.column_name = c.old_name
    LEFT JOIN json_each(entries.fields) j ON j.key = c.old_name
    WHERE c.form_id = entries.form_id
    ORDER BY c.slot));
DROP TABLE view_values;
DROP TABLE forms_version_1;
DROP TABLE old_columns;
PRAGMA user_version = 2;
)");
  forms_.clear();
  for (const auto& old : old_forms)
    if (const auto form = read_form(old.form_id))
      make_view(old.form_id, *form);
}

std::optional<SyncPosition> SqliteEntryStore::position(const std::string& form_id) {
  Statement read(*this, "SELECT newest_utc, unfinished_from, synced_from FROM forms WHERE "
                        "form_id = ?");
  read.bind(form_id);
  if (!read.step())
    return std::nullopt;
  return SyncPosition{read.text(0), read.text(1), read.text(2)};
}

std::optional<FormColumns> SqliteEntryStore::read_form(const std::string& form_id) {
  FormColumns form;
  {
    Statement read(*this, "SELECT view_name FROM forms WHERE form_id = ?");
    read.bind(form_id);
    if (!read.step())
      return std::nullopt;
    form.view = *read.text(0);
  }
  Statement read(*this, "SELECT field_id, slot, column_name, field_name, field_type, value_type, "
                        "position FROM view_columns WHERE form_id = ? ORDER BY position IS NULL, "
                        "position, slot");
  read.bind(form_id);
  while (read.step()) {
    ViewColumn column{*read.text(0),
                      read.whole(1),
                      *read.text(2),
                      *read.text(3),
                      *read.text(4),
                      value_type_named(*read.text(5)),
                      read.text(6) ? std::optional(read.whole(6)) : std::nullopt};
    add_recorded_column(form, std::move(column));
  }
  return form;
}

void SqliteEntryStore::write_form(const std::string& form_id, const FormColumns& form,
                                  bool is_new) {
  if (is_new) {
    Statement write(*this, "INSERT INTO forms (form_id, view_name, fields, updated_at) VALUES "
                           "(?, ?, ?, ?)");
    write.bind(form_id).bind(form.view).bind(shape_json(form)).bind(now_utc());
    write.step();
  } else {
    Statement write(*this, "UPDATE forms SET fields = ?, updated_at = ? WHERE form_id = ?");
    write.bind(shape_json(form)).bind(now_utc()).bind(form_id);
    write.step();
  }
  {
    Statement clear(*this, "DELETE FROM view_columns WHERE form_id = ?");
    clear.bind(form_id);
    clear.step();
  }
  for (const auto& column : form.columns) {
    Statement write(*this, "INSERT INTO view_columns (form_id, field_id, slot, column_name, "
                           "field_name, field_type, value_type, position) VALUES (?, ?, ?, ?, ?, "
                           "?, ?, ?)");
    write.bind(form_id)
        .bind(column.field_id)
        .bind(column.slot)
        .bind(column.column)
        .bind(column.field_name)
        .bind(column.field_type)
        .bind(std::string(to_string(column.value_type)))
        .bind(column.position);
    write.step();
  }
}

void SqliteEntryStore::make_view(const std::string& form_id, const FormColumns& form) {
  std::string sql = "DROP VIEW IF EXISTS " + quoted_name(form.view) + "; CREATE VIEW " +
                    quoted_name(form.view) +
                    " AS SELECT e.reference_number AS \"Reference number\", e.submitted_utc AS "
                    "\"Submitted\"";
  for (std::size_t i = 0; i < form.columns.size() && i < MOST_VIEW_COLUMNS; ++i)
    sql += ", e.typed_values ->> '$[" + std::to_string(form.columns[i].slot) + "]' AS " +
           quoted_name(form.columns[i].column);
  sql += " FROM entries e WHERE e.form_id = " + quoted_text(form_id) + ";";
  execute(sql);
}

const FormColumns& SqliteEntryStore::followed(const std::string& form_id, const FormShape& shape) {
  auto cached = forms_.find(form_id);
  if (cached != forms_.end() && cached->second.shape == shape)
    return cached->second;
  // Read again inside the transaction: another program may have changed them since.
  std::optional<FormColumns> form = read_form(form_id);
  const bool is_new = !form;
  if (is_new) {
    form.emplace();
    std::set<std::string> taken;
    Statement read(*this, "SELECT view_name FROM forms");
    while (read.step())
      taken.insert(name_key(*read.text(0), SQLITE_NAMES));
    form->view = view_name_for(form_id, taken, SQLITE_NAMES);
  }
  if (follow_shape(*form, shape, SQLITE_NAMES) || is_new) {
    write_form(form_id, *form, is_new);
    make_view(form_id, *form);
  }
  return forms_.insert_or_assign(form_id, std::move(*form)).first->second;
}

void SqliteEntryStore::begin_run(const std::string& form_id, const FormShape& shape,
                                 const std::string& from) {
  in_transaction([&] {
    (void)followed(form_id, shape);
    Statement write(*this, "UPDATE forms SET unfinished_from = coalesce(unfinished_from, ?), "
                           "synced_from = coalesce(synced_from, ?), updated_at = ? WHERE "
                           "form_id = ?");
    write.bind(from).bind(from).bind(now_utc()).bind(form_id);
    write.step();
  });
}

bool SqliteEntryStore::counted(const MirroredEntry& entry, const std::string& typed,
                               PageOutcome& outcome) {
  Statement read(*this, "SELECT coalesce(fields_as_sent, fields), typed_values FROM entries "
                        "WHERE reference_number = ?");
  read.bind(entry.reference_number);
  if (!read.step()) {
    ++outcome.added;
    return true;
  }
  const auto values_before = read.text(0);
  if (values_before == entry.fields && read.text(1) == typed)
    return false;
  // An entry whose values are the same is not counted as changed when only their typed reading
  // differs (a field's type that changed, a database brought to a new version).
  if (values_before != entry.fields)
    ++outcome.changed;
  return true;
}

PageOutcome SqliteEntryStore::store_page(const std::string& form_id, const FormShape& shape,
                                         const std::vector<MirroredEntry>& entries,
                                         Position position) {
  PageOutcome outcome;
  in_transaction([&] {
    const auto& slots = followed(form_id, shape).shape_slots;
    const std::string stored_at = now_utc();
    for (const auto& entry : entries) {
      const auto queryable = queryable_json(entry.fields);
      const std::string& fields = queryable ? *queryable : entry.fields;
      const std::optional<std::string> as_sent =
          queryable ? std::optional(entry.fields) : std::nullopt;
      const std::string typed = typed_json(entry.typed, slots, NumberStyle::double_or_text);
      if (position == Position::advance && !counted(entry, typed, outcome))
        continue; // stored before, unchanged
      Statement write(*this,
                      "INSERT INTO entries (reference_number, form_id, date_submitted, "
                      "submitted_utc, ip_address, source, fields, fields_as_sent, typed_values, "
                      "stored_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?) ON CONFLICT "
                      "(reference_number) DO UPDATE SET form_id = excluded.form_id, "
                      "date_submitted = excluded.date_submitted, submitted_utc = "
                      "excluded.submitted_utc, ip_address = excluded.ip_address, source = "
                      "excluded.source, fields = excluded.fields, fields_as_sent = "
                      "excluded.fields_as_sent, typed_values = excluded.typed_values, stored_at "
                      "= excluded.stored_at WHERE coalesce(entries.fields_as_sent, entries.fields) "
                      "IS NOT coalesce(excluded.fields_as_sent, excluded.fields) OR "
                      "entries.typed_values IS NOT excluded.typed_values");
      write.bind(entry.reference_number)
          .bind(entry.form_id)
          .bind(entry.date_submitted)
          .bind(entry.submitted_utc)
          .bind(entry.ip_address)
          .bind(entry.source)
          .bind(fields)
          .bind(as_sent)
          .bind(typed)
          .bind(stored_at);
      write.step();
    }
    const auto newest = newest_submission(entries);
    if (position == Position::advance && newest) {
      Statement move(*this, "UPDATE forms SET newest_utc = max(coalesce(newest_utc, ''), ?), "
                            "updated_at = ? WHERE form_id = ?");
      move.bind(newest).bind(stored_at).bind(form_id);
      move.step();
    }
  });
  return outcome;
}

void SqliteEntryStore::finish_run(const std::string& form_id) {
  Statement write(*this, "UPDATE forms SET unfinished_from = NULL WHERE form_id = ?");
  write.bind(form_id);
  write.step();
}

std::size_t SqliteEntryStore::entry_count(const std::string& form_id) {
  Statement count(*this, "SELECT count(*) FROM entries WHERE form_id = ?");
  count.bind(form_id);
  count.step();
  return static_cast<std::size_t>(count.whole(0));
}

std::optional<FormColumns> SqliteEntryStore::form_columns(const std::string& form_id) {
  return read_form(form_id);
}

} // namespace ravenquill::entries_cli::mirror
