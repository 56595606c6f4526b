/*
 * Keeps the sandbox's state in one SQLite file and reads it back as a StoredState. Opening takes
 * the file for this process, creates the missing tables and notes whether an earlier run left its
 * mark; claim_for() ties the file to one account. The save functions hand SQL and values to run(),
 * which caches prepared statements, while execute() takes SQL without parameters. Structured
 * values pass through packed() on the way in and unpacked() on the way out. The connection is
 * opened without SQLite's own mutex, so calls on one object must not overlap.
 */
#include "state/state_database.hpp"

#include <sqlite3.h>

#include <stdexcept>

namespace ravenquill::sandbox {

using nlohmann::ordered_json;

namespace {

constexpr const char* kFileName = "sandbox.db";

// IF NOT EXISTS lets this run at every opening without touching stored rows, but a column changed
// here does not reach a table that already exists. An INTEGER PRIMARY KEY is the rowid itself, so
// an insert that leaves out number gets one from SQLite.
constexpr const char* kSchema = R"(
CREATE TABLE IF NOT EXISTS meta(key TEXT PRIMARY KEY, value TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS forms(id TEXT PRIMARY KEY, fields BLOB NOT NULL, options BLOB);
CREATE TABLE IF NOT EXISTS entries(reference TEXT PRIMARY KEY, record BLOB NOT NULL);
CREATE TABLE IF NOT EXISTS files(id TEXT PRIMARY KEY, filename TEXT NOT NULL,
                                 content_type TEXT NOT NULL, sha256 TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS shares(number INTEGER PRIMARY KEY, reference TEXT NOT NULL,
                                  emails BLOB NOT NULL);
CREATE TABLE IF NOT EXISTS deliveries(number INTEGER PRIMARY KEY, reference TEXT NOT NULL,
                                      body TEXT NOT NULL);
)";

struct StatementFinalizer {
  void operator()(sqlite3_stmt* statement) const noexcept { sqlite3_finalize(statement); }
};
using Statement = std::unique_ptr<sqlite3_stmt, StatementFinalizer>;

// Values are kept as CBOR: it holds any bytes a client sent, where JSON text needs UTF-8.
std::vector<std::uint8_t> packed(const ordered_json& value) {
  return ordered_json::to_cbor(value);
}

// The bytes belong to SQLite and last only until the statement moves on, so they are decoded into
// a separate value here. from_cbor() throws on bytes that are not one complete CBOR value.
ordered_json unpacked(const void* data, int size) {
  const auto* first = static_cast<const std::uint8_t*>(data);
  return ordered_json::from_cbor(first, first + size);
}

// NULL becomes an empty string, as a std::string must not be built from a null pointer.
std::string text_column(sqlite3_stmt* statement, int column) {
  const auto* text = sqlite3_column_text(statement, column);
  return text == nullptr ? std::string() : reinterpret_cast<const char*>(text);
}

// A NULL column has size 0 and comes back as a JSON null. The pointer is fetched before the size,
// the order SQLite asks for, so that the size is that of this very blob.
ordered_json blob_column(sqlite3_stmt* statement, int column) {
  const void* data = sqlite3_column_blob(statement, column);
  const int size = sqlite3_column_bytes(statement, column);
  return size == 0 ? ordered_json() : unpacked(data, size);
}

} // namespace

// The reference number is left out because it is the row's key. entry_from_record() reads the time
// as seconds since 1970, so the start of 2 January 1970 is 86400. A key renamed here has to be
// renamed there too, and records already on disk keep the old one.
ordered_json entry_record(const StoredEntry& entry) {
  ordered_json record = {
      {"form", entry.form_id},  {"submitted", entry.submitted.time_since_epoch().count()},
      {"values", entry.values}, {"extras", entry.extras},
      {"tags", entry.tags},     {"system_tags", entry.system_tags},
      {"draft", entry.draft}};
  if (entry.ip_address)
    record["ip_address"] = *entry.ip_address;
  return record;
}

// Every key but ip_address is read with at(), which throws when it is missing. A field added later
// needs a find() like that one if entries stored before it are still to load.
StoredEntry entry_from_record(const std::string& reference_number, const ordered_json& record) {
  StoredEntry entry;
  entry.reference_number = reference_number;
  entry.form_id = record.at("form").get<std::string>();
  entry.submitted = std::chrono::sys_seconds(std::chrono::seconds(record.at("submitted")));
  if (const auto ip = record.find("ip_address"); ip != record.end())
    entry.ip_address = ip->get<std::string>();
  entry.values = record.at("values");
  entry.extras = record.at("extras");
  entry.tags = record.at("tags").get<std::vector<std::string>>();
  entry.system_tags = record.at("system_tags").get<std::vector<std::string>>();
  entry.draft = record.at("draft").get<bool>();
  return entry;
}

// sqlite3_close() refuses with SQLITE_BUSY while a prepared statement is open, which is why the
// cached statements have to go first.
void StateDatabase::Closer::operator()(sqlite3* database) const noexcept {
  sqlite3_close(database);
}

void StateDatabase::Finalizer::operator()(sqlite3_stmt* statement) const noexcept {
  sqlite3_finalize(statement);
}

// The order matters: the lock has to be held before the tables are made, and the creation mark can
// be looked up only once meta exists. A throw on the way still closes the connection, since
// database_ owns it by then.
StateDatabase::StateDatabase(const std::filesystem::path& folder) : folder_(folder) {
  const auto path = folder / kFileName;
  sqlite3* opened = nullptr;
  const int status =
      sqlite3_open_v2(path.c_str(), &opened,
                      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  database_.reset(opened); // closed even when opening failed
  if (status != SQLITE_OK)
    throw std::runtime_error("cannot open the sandbox's database " + path.string() + ": " +
                             (opened ? sqlite3_errmsg(opened) : sqlite3_errstr(status)));
  // A second sandbox on the same folder waits a moment for the lock rather than failing at once.
  // SQLite opens a file it may not write for reading only, and says so only at the first change:
  // a sandbox that could not keep what it acknowledges does not start.
  if (sqlite3_db_readonly(database_.get(), "main") != 0)
    throw std::runtime_error("the sandbox's database " + path.string() +
                             " is read-only: make it writable, or start on another data folder");
  if (sqlite3_busy_timeout(database_.get(), 2000) != SQLITE_OK)
    throw std::runtime_error("cannot set up the sandbox's database " + path.string());
  try {
    execute("PRAGMA journal_mode=WAL");
    execute("PRAGMA synchronous=NORMAL");
    // One writer: this process holds the database from now on, and a second sandbox on the same
    // folder is refused rather than writing beside it.
    execute("PRAGMA locking_mode=EXCLUSIVE");
    // Setting the locking mode takes no lock by itself: SQLite takes it at the next access and
    // then keeps it. This empty transaction forces that access now, so a folder in use is noticed
    // here and not at the first save.
    execute("BEGIN EXCLUSIVE; COMMIT");
  } catch (const std::runtime_error&) {
    // The connection's last error code tells a lock held elsewhere from other failures, which are
    // passed on unchanged.
    if (sqlite3_errcode(database_.get()) == SQLITE_BUSY)
      throw std::runtime_error("the data folder " + folder.string() +
                               " is in use by another sandbox (its database is locked)");
    throw;
  }
  execute(kSchema);
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(database_.get(), "SELECT value FROM meta WHERE key = 'created'", -1, &raw,
                         nullptr) != SQLITE_OK)
    throw std::runtime_error(std::string("cannot read the sandbox's database: ") +
                             sqlite3_errmsg(database_.get()));
  const Statement created(raw);
  // A row means that an earlier opening wrote the mark. It is written as soon as it is found
  // missing, so the next opening reports a state even if nothing was saved in between.
  had_state_ = sqlite3_step(created.get()) == SQLITE_ROW;
  if (!had_state_)
    run("INSERT INTO meta(key, value) VALUES('created', datetime('now'))", {});
}

StateDatabase::~StateDatabase() = default;

// One step has three outcomes: a row is compared with account_id, no row makes this account the
// owner, and another status is a read error. The last two are kept apart so that a failed read
// does not pass for an unclaimed database.
void StateDatabase::claim_for(const std::string& account_id) {
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(database_.get(), "SELECT value FROM meta WHERE key = 'account'", -1, &raw,
                         nullptr) != SQLITE_OK)
    throw std::runtime_error(std::string("cannot read the sandbox's database: ") +
                             sqlite3_errmsg(database_.get()));
  const Statement recorded(raw);
  const int status = sqlite3_step(recorded.get());
  if (status == SQLITE_ROW) {
    const std::string owner = text_column(recorded.get(), 0);
    if (owner != account_id)
      throw std::runtime_error("the data folder " + folder_.string() +
                               " holds the state of the account " + owner + ", not of " +
                               account_id + ": start it with --account-id " + owner +
                               ", or start " + account_id + " on another data folder");
    return;
  }
  if (status != SQLITE_DONE)
    throw std::runtime_error(std::string("cannot read the sandbox's database: ") +
                             sqlite3_errmsg(database_.get()));
  run("INSERT INTO meta(key, value) VALUES('account', ?1)", {account_id});
}

// sqlite3_exec() runs all the statements in the text, so the whole schema goes through one call.
// Its message is memory from SQLite, copied and freed before the throw.
void StateDatabase::execute(const std::string& sql) const {
  char* message = nullptr;
  if (sqlite3_exec(database_.get(), sql.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
    const std::string why = message ? message : "unknown error";
    sqlite3_free(message);
    throw std::runtime_error("the sandbox's database refused \"" + sql.substr(0, 40) +
                             "\": " + why);
  }
}

// The SQL text is the cache key, so values belong in parameters: pasted into the text, each would
// add another cached statement. It suits only statements that return no rows, since its single
// step must end in SQLITE_DONE.
void StateDatabase::run(const char* sql, const std::vector<Parameter>& parameters) {
  // If preparing fails, an empty pointer stays in the map and the next call with this text tries
  // again.
  auto& statement = prepared_[sql];
  if (!statement) {
    sqlite3_stmt* raw = nullptr;
    if (sqlite3_prepare_v2(database_.get(), sql, -1, &raw, nullptr) != SQLITE_OK)
      throw std::runtime_error(std::string("the sandbox's database cannot prepare a statement: ") +
                               sqlite3_errmsg(database_.get()));
    statement.reset(raw);
  }
  // Ready for the next run whatever happens to this one.
  struct Rewind {
    sqlite3_stmt* statement;
    // Runs on every way out, a throw included. Without the reset, the next bind on this cached
    // statement would fail with SQLITE_MISUSE.
    ~Rewind() {
      sqlite3_reset(statement);
      sqlite3_clear_bindings(statement);
    }
  } rewind{statement.get()};
  for (std::size_t i = 0; i < parameters.size(); ++i) {
    // SQLite counts parameters from 1, so parameters[0] is bound to ?1.
    const int index = static_cast<int>(i) + 1;
    const auto* text = std::get_if<std::string>(&parameters[i]);
    const auto* bytes = std::get_if<std::vector<std::uint8_t>>(&parameters[i]);
    // The variant holds one of two types, so bytes is set whenever text is null. SQLITE_TRANSIENT
    // makes SQLite take its own copy.
    const int bound = text ? sqlite3_bind_text(statement.get(), index, text->data(),
                                               static_cast<int>(text->size()), SQLITE_TRANSIENT)
                           : sqlite3_bind_blob(statement.get(), index, bytes->data(),
                                               static_cast<int>(bytes->size()), SQLITE_TRANSIENT);
    if (bound != SQLITE_OK)
      throw std::runtime_error(std::string("the sandbox's database cannot take a value: ") +
                               sqlite3_errmsg(database_.get()));
  }
  if (sqlite3_step(statement.get()) != SQLITE_DONE)
    throw std::runtime_error(std::string("the sandbox's database cannot store a change: ") +
                             sqlite3_errmsg(database_.get()));
}

// Runs one query per table and one for the counter in meta. A row that cannot be decoded ends the
// load with an exception rather than being left out.
StoredState StateDatabase::load() const {
  StoredState state;
  // Hands each row of one query to take(). The loop ends on anything but a row, so the status is
  // checked afterwards: otherwise a read error halfway would pass for the end of the table and
  // give a shortened state.
  const auto each_row = [this](const char* sql, const auto& take) {
    sqlite3_stmt* raw = nullptr;
    if (sqlite3_prepare_v2(database_.get(), sql, -1, &raw, nullptr) != SQLITE_OK)
      throw std::runtime_error(std::string("cannot read the sandbox's database: ") +
                               sqlite3_errmsg(database_.get()));
    const Statement statement(raw);
    int status = SQLITE_ROW;
    while ((status = sqlite3_step(statement.get())) == SQLITE_ROW)
      take(statement.get());
    if (status != SQLITE_DONE)
      throw std::runtime_error(std::string("cannot read the sandbox's database: ") +
                               sqlite3_errmsg(database_.get()));
  };
  each_row("SELECT id, fields, options FROM forms ORDER BY rowid", [&](sqlite3_stmt* row) {
    StoredState::Form form{text_column(row, 0), blob_column(row, 1), std::nullopt};
    // The column is NULL until save_form_settings() has written it, and form.options then stays
    // empty.
    if (const auto options = blob_column(row, 2); options.is_object())
      form.options =
          FormSettings{options.at("name").get<std::string>(), options.at("validate").get<bool>()};
    state.forms.push_back(std::move(form));
  });
  each_row("SELECT reference, record FROM entries ORDER BY rowid", [&](sqlite3_stmt* row) {
    state.entries.push_back(entry_from_record(text_column(row, 0), blob_column(row, 1)));
  });
  each_row(
      "SELECT id, filename, content_type, sha256 FROM files ORDER BY rowid",
      [&](sqlite3_stmt* row) {
        StoredFile file{
            text_column(row, 0), text_column(row, 1), text_column(row, 2), text_column(row, 3), {}};
        // The path is made from the folder and the id instead of being stored, so it stays right
        // when the data folder is moved.
        file.path = folder_ / file.id;
        state.files.push_back(std::move(file));
      });
  each_row("SELECT reference, emails FROM shares ORDER BY number", [&](sqlite3_stmt* row) {
    state.shares.push_back(
        {text_column(row, 0), blob_column(row, 1).get<std::vector<std::string>>()});
  });
  each_row("SELECT number, reference, body FROM deliveries ORDER BY number",
           [&](sqlite3_stmt* row) {
             state.deliveries.push_back(
                 {sqlite3_column_int64(row, 0), text_column(row, 1), text_column(row, 2)});
           });
  // The counter is kept as text, and sqlite3_column_int64() turns "17" back into 17. Without a row
  // the callback does not run and last_reference stays 0.
  each_row("SELECT value FROM meta WHERE key = 'last_reference'", [&](sqlite3_stmt* row) {
    state.last_reference = static_cast<std::size_t>(sqlite3_column_int64(row, 0));
  });
  return state;
}

// On conflict only fields is set, so settings saved earlier survive a new definition of the form.
void StateDatabase::save_form(const std::string& form_id, const ordered_json& fields) {
  run("INSERT INTO forms(id, fields) VALUES(?1, ?2) "
      "ON CONFLICT(id) DO UPDATE SET fields = excluded.fields",
      {form_id, packed(fields)});
}

// The empty array is stored only when the form has no row yet, because fields must not be NULL. An
// existing row keeps its fields, so this and save_form() may come in either order.
void StateDatabase::save_form_settings(const std::string& form_id, const FormSettings& options) {
  run("INSERT INTO forms(id, fields, options) VALUES(?1, ?2, ?3) "
      "ON CONFLICT(id) DO UPDATE SET options = excluded.options",
      {form_id, packed(ordered_json::array()),
       packed({{"name", options.name}, {"validate", options.validate}})});
}

void StateDatabase::save_entry(const StoredEntry& entry) {
  // An update keeps the row where it is, so entries load in the order they came.
  run("INSERT INTO entries(reference, record) VALUES(?1, ?2) "
      "ON CONFLICT(reference) DO UPDATE SET record = excluded.record",
      {entry.reference_number, packed(entry_record(entry))});
}

// Without the transaction, a crash between the two writes could leave the stored counter behind
// the entry it numbered.
void StateDatabase::save_new_entry(const StoredEntry& entry, std::size_t last_reference) {
  // Stands outside the try because, if it fails, there is no transaction to roll back.
  execute("BEGIN IMMEDIATE");
  try {
    save_entry(entry);
    save_last_reference(last_reference);
    execute("COMMIT");
  } catch (const std::runtime_error&) {
    // A failed rollback leaves nothing to undo: SQLite has ended the transaction already.
    (void)sqlite3_exec(database_.get(), "ROLLBACK", nullptr, nullptr, nullptr);
    throw;
  }
}

// There is no conflict clause, so a second file with the same id breaks the primary key and run()
// throws.
void StateDatabase::save_file(const StoredFile& file) {
  run("INSERT INTO files(id, filename, content_type, sha256) VALUES(?1, ?2, ?3, ?4)",
      {file.id, file.filename, file.content_type, file.sha256});
}

void StateDatabase::save_share(const Share& share) {
  run("INSERT INTO shares(reference, emails) VALUES(?1, ?2)",
      {share.reference_number, packed(share.emails)});
}

void StateDatabase::save_last_reference(std::size_t number) {
  run("INSERT INTO meta(key, value) VALUES('last_reference', ?1) "
      "ON CONFLICT(key) DO UPDATE SET value = excluded.value",
      {std::to_string(number)});
}

// The number is the rowid of the last insert on this connection, so no other insert may come
// between these two calls. SQLite can reuse the highest number once its row is gone: numbers are
// unique among the deliveries still stored.
std::int64_t StateDatabase::add_delivery(const std::string& reference, const std::string& body) {
  run("INSERT INTO deliveries(reference, body) VALUES(?1, ?2)", {reference, body});
  return sqlite3_last_insert_rowid(database_.get());
}

// Parameter has no integer type, so the number goes in as text and SQLite converts it to compare
// it with the INTEGER column. An unknown number deletes nothing and is no error.
void StateDatabase::remove_delivery(std::int64_t number) {
  run("DELETE FROM deliveries WHERE number = ?1", {std::to_string(number)});
}

} // namespace ravenquill::sandbox
