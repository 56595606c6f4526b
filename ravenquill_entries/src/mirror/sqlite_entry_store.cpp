#include "mirror/sqlite_entry_store.hpp"

#include <sqlite3.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <stdexcept>
#include <system_error>

#include "entry_values.hpp"
#include "ravenquill_api/datetime.hpp"
#include "ravenquill_text/unicode.hpp"

namespace ravenquill::entries_cli::mirror {
namespace {

// Waits this long for the other writer (a `listen` beside a `sync`) to finish its transaction.
constexpr int kBusyMilliseconds = 10'000;

constexpr const char* kSchema = R"(
CREATE TABLE forms (
  form_id TEXT PRIMARY KEY,
  fields TEXT NOT NULL,
  newest_utc TEXT,
  unfinished_from TEXT,
  updated_at TEXT NOT NULL
);
CREATE TABLE entries (
  reference_number TEXT PRIMARY KEY,
  form_id TEXT NOT NULL,
  date_submitted TEXT,
  submitted_utc TEXT,
  ip_address TEXT,
  source TEXT NOT NULL CHECK (source IN ('api', 'webhook')),
  fields TEXT NOT NULL,
  stored_at TEXT NOT NULL
);
CREATE INDEX entries_by_form_and_time ON entries (form_id, submitted_utc);
CREATE TABLE view_values (
  reference_number TEXT NOT NULL REFERENCES entries (reference_number) ON DELETE CASCADE,
  column_name TEXT NOT NULL,
  value,
  PRIMARY KEY (reference_number, column_name)
) WITHOUT ROWID;
)";
// The views read each value from the entry's JSON (numbers as INTEGER or REAL, booleans 1 and
// 0, the rest as text); view_values holds the few a view cannot read there: numbers that no
// SQL number holds exactly (as their text), and every value of a column whose name a JSON path
// cannot spell (one with a double quote).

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
  Statement& bind(const ColumnValue& value) {
    if (const auto* whole = std::get_if<std::int64_t>(&value))
      return check(sqlite3_bind_int64(statement_, ++index_, *whole));
    if (const auto* number = std::get_if<double>(&value))
      return check(sqlite3_bind_double(statement_, ++index_, *number));
    if (const auto* text = std::get_if<std::string>(&value))
      return bind(*text);
    return check(sqlite3_bind_null(statement_, ++index_));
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

SqliteEntryStore::SqliteEntryStore(const std::filesystem::path& path, Opening opening)
    : path_(path) {
  // The folder must take the journal's files beside the database, and the file be writable.
  const auto folder = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
  if (::access(folder.c_str(), W_OK) != 0)
    throw std::runtime_error("cannot write in the folder " + folder.string() + " of " +
                             path.string() + ": the database needs room for its journal there");
  if (opening == Opening::existing && ::access(path.c_str(), W_OK) != 0)
    throw std::runtime_error(path.string() + " cannot be written (its permissions, or a "
                                             "read-only file system)");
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
    SqliteEntryStore store(made, Opening::create);
    if (first)
      first(store);
  } // closed: its journal is folded into the file, which is then whole
  // link() takes the name only when nobody has it; a file made meanwhile by another is kept.
  const bool named = ::link(made.c_str(), path.c_str()) == 0;
  const int error = errno;
  std::filesystem::remove(made, ignored);
  if (!named)
    throw std::runtime_error("cannot make " + path.string() + ": " +
                             std::generic_category().message(error));
}

void SqliteEntryStore::in_transaction(const std::function<void()>& work) {
  // IMMEDIATE: the write lock is taken at once, so that a busy database is waited for here
  // rather than failing half-way.
  execute("BEGIN IMMEDIATE");
  try {
    work();
  } catch (...) {
    execute("ROLLBACK");
    throw;
  }
  execute("COMMIT");
}

void SqliteEntryStore::fail(const std::string& doing) const {
  const char* why = database_ ? sqlite3_errmsg(database_.get()) : "out of memory";
  throw std::runtime_error(path_.string() + ": " + doing + " (" + why + ")");
}

void SqliteEntryStore::execute(const std::string& sql) {
  char* error = nullptr;
  if (sqlite3_exec(database_.get(), sql.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
    const std::string why = error != nullptr ? error : "unknown error";
    sqlite3_free(error);
    throw std::runtime_error(path_.string() + ": " + why);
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
    throw std::runtime_error(path_.string() +
                             " was made by a newer version of "
                             "ravenquill-entries (schema " +
                             std::to_string(version) + "; this one knows " +
                             std::to_string(SCHEMA_VERSION) + "): it is left as it is");
  {
    Statement count(*this, "SELECT count(*) FROM sqlite_master");
    count.step();
    tables = count.whole(0);
  }
  if (version == 0 && tables > 0)
    throw std::runtime_error(path_.string() + " is a database of another program: entries are "
                                              "kept in a database of their own");
  // WAL: readers read while a sync writes. synchronous=NORMAL: a committed page survives the
  // program being killed (a power cut may lose the last ones, which the next sync reads again).
  execute("PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL; PRAGMA foreign_keys=ON");
  if (version == 0) {
    if (opening != Opening::create)
      throw std::runtime_error(path_.string() + " holds no entries' schema");
    in_transaction([&] {
      execute(std::string(kSchema) + "PRAGMA user_version = " + std::to_string(SCHEMA_VERSION) +
              ";");
    });
  }
}

std::optional<SyncPosition> SqliteEntryStore::position(const std::string& form_id) {
  Statement read(*this, "SELECT newest_utc, unfinished_from FROM forms WHERE form_id = ?");
  read.bind(form_id);
  if (!read.step())
    return std::nullopt;
  return SyncPosition{read.text(0), read.text(1)};
}

void SqliteEntryStore::make_view(const std::string& form_id,
                                 const std::vector<FormColumn>& columns) {
  std::string sql = "DROP VIEW IF EXISTS " + quoted_name(view_name(form_id)) + "; CREATE VIEW " +
                    quoted_name(view_name(form_id)) +
                    " AS SELECT e.reference_number AS \"Reference number\", e.submitted_utc AS "
                    "\"Submitted\"";
  for (const auto& column : columns) {
    const std::string kept_apart = "(SELECT v.value FROM view_values v WHERE v.reference_number = "
                                   "e.reference_number AND v.column_name = " +
                                   quoted_text(column.column) + ")";
    sql += ", " +
           (column.column.find('"') != std::string::npos
                ? kept_apart
                : "coalesce(" + kept_apart + ", e.fields ->> " +
                      quoted_text("$.\"" + column.column + "\"") + ")") +
           " AS " + quoted_name(column.column);
  }
  sql += " FROM entries e WHERE e.form_id = " + quoted_text(form_id) + ";";
  execute(sql);
}

void SqliteEntryStore::begin_run(const std::string& form_id, const std::vector<FormColumn>& columns,
                                 const std::string& from) {
  in_transaction([&] {
    const std::string fields = fields_json(columns);
    std::optional<std::string> known;
    {
      Statement read(*this, "SELECT fields FROM forms WHERE form_id = ?");
      read.bind(form_id);
      if (read.step())
        known = read.text(0);
    }
    if (known != fields)
      make_view(form_id, columns);
    Statement write(*this,
                    "INSERT INTO forms (form_id, fields, unfinished_from, updated_at) VALUES "
                    "(?, ?, ?, ?) ON CONFLICT (form_id) DO UPDATE SET fields = excluded.fields, "
                    "unfinished_from = coalesce(forms.unfinished_from, excluded.unfinished_from), "
                    "updated_at = excluded.updated_at");
    write.bind(form_id).bind(fields).bind(from).bind(now_utc());
    write.step();
  });
}

void SqliteEntryStore::add_form(const std::string& form_id,
                                const std::vector<FormColumn>& columns) {
  in_transaction([&] {
    Statement write(*this, "INSERT INTO forms (form_id, fields, updated_at) VALUES (?, ?, ?) ON "
                           "CONFLICT (form_id) DO NOTHING");
    write.bind(form_id).bind(fields_json(columns)).bind(now_utc());
    write.step();
    if (sqlite3_changes(database_.get()) > 0)
      make_view(form_id, columns);
  });
}

PageOutcome SqliteEntryStore::store_page(const std::string& form_id,
                                         const std::vector<MirroredEntry>& entries,
                                         Position position) {
  PageOutcome outcome;
  in_transaction([&] {
    const std::string stored_at = now_utc();
    for (const auto& entry : entries) {
      std::optional<std::string> before;
      {
        Statement read(*this, "SELECT fields FROM entries WHERE reference_number = ?");
        read.bind(entry.reference_number);
        if (read.step())
          before = read.text(0);
      }
      if (before == entry.fields)
        continue; // stored before, unchanged
      (before ? outcome.changed : outcome.added) += 1;
      {
        Statement write(*this,
                        "INSERT INTO entries (reference_number, form_id, date_submitted, "
                        "submitted_utc, ip_address, source, fields, stored_at) VALUES (?, ?, ?, "
                        "?, ?, ?, ?, ?) ON CONFLICT (reference_number) DO UPDATE SET form_id = "
                        "excluded.form_id, date_submitted = excluded.date_submitted, "
                        "submitted_utc = excluded.submitted_utc, ip_address = "
                        "excluded.ip_address, fields = excluded.fields, stored_at = "
                        "excluded.stored_at");
        write.bind(entry.reference_number)
            .bind(entry.form_id)
            .bind(entry.date_submitted)
            .bind(entry.submitted_utc)
            .bind(entry.ip_address)
            .bind(entry.source)
            .bind(entry.fields)
            .bind(stored_at);
        write.step();
      }
      if (before) {
        Statement clear(*this, "DELETE FROM view_values WHERE reference_number = ?");
        clear.bind(entry.reference_number);
        clear.step();
      }
      for (const auto& [column, value] : entry.kept_apart) {
        Statement write(*this, "INSERT INTO view_values (reference_number, column_name, value) "
                               "VALUES (?, ?, ?)");
        write.bind(entry.reference_number).bind(column).bind(value);
        write.step();
      }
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

} // namespace ravenquill::entries_cli::mirror
