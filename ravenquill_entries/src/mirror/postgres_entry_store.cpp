#include "mirror/postgres_entry_store.hpp"

#include <stdexcept>

namespace ravenquill::entries_cli::mirror {
namespace {

// The tables, in the store's schema (written in as {s}). Times are timestamptz; a form's fields
// and an entry's values are jsonb, which keeps a decimal's digits exactly.
constexpr const char* kTables = R"(
CREATE TABLE {s}.schema_info (version integer NOT NULL);
CREATE TABLE {s}.forms (
  form_id text PRIMARY KEY,
  fields jsonb NOT NULL,
  newest_utc timestamptz,
  unfinished_from date,
  updated_at timestamptz NOT NULL
);
CREATE TABLE {s}.entries (
  reference_number text PRIMARY KEY,
  form_id text NOT NULL,
  date_submitted text,
  submitted_utc timestamptz,
  ip_address text,
  source text NOT NULL CHECK (source IN ('api', 'webhook')),
  fields jsonb NOT NULL,
  stored_at timestamptz NOT NULL
);
CREATE INDEX entries_by_form_and_time ON {s}.entries (form_id, submitted_utc);
)";

std::string with_schema(std::string sql, const std::string& schema) {
  for (auto at = sql.find("{s}"); at != std::string::npos; at = sql.find("{s}", at))
    sql.replace(at, 3, schema);
  return sql;
}

// A view column: the value read from the entry's JSON as the field's type has it.
std::string typed_column(const FormColumn& column) {
  const std::string json = "e.fields -> " + quoted_text(column.column);
  std::string text = "e.fields ->> " + quoted_text(column.column);
  const auto when = [&](const std::string& test, const char* type) {
    return "CASE WHEN " + test + " THEN (" + text + ")::" + type + " END";
  };
  if (column.type == "number") // exact decimals
    return when("jsonb_typeof(" + json + ") = 'number'", "numeric");
  if (column.type == "posint")
    return when("jsonb_typeof(" + json + ") = 'number'", "bigint");
  if (column.type == "boolean")
    return when("jsonb_typeof(" + json + ") = 'boolean'", "boolean");
  if (column.type == "date")
    return when(text + " ~ '^[0-9]{4}-[0-9]{2}-[0-9]{2}$'", "date");
  return text;
}

} // namespace

PostgresEntryStore::PostgresEntryStore(const std::string& uri, std::string schema,
                                       const std::optional<std::string>& password)
    : uri_(uri), schema_(std::move(schema)), password_(password) {
  if (schema_.empty())
    throw std::invalid_argument("--db-schema needs a name");
  connection();
  check_schema();
}

PostgresEntryStore::~PostgresEntryStore() = default;

PostgresConnection& PostgresEntryStore::connection() {
  if (connection_ && connection_->open())
    return *connection_;
  // Inside a transaction a new connection would not hold its work: the transaction has failed.
  if (connection_ && in_transaction_)
    throw PostgresError("lost the connection to the PostgreSQL server " + connection_->server() +
                            " during a transaction",
                        true);
  connection_ = std::make_unique<PostgresConnection>(uri_, password_);
  return *connection_;
}

std::string PostgresEntryStore::in_schema(const std::string& name) const {
  return quoted_name(schema_) + "." + quoted_name(name);
}

void PostgresEntryStore::in_transaction(const std::function<void()>& work) {
  auto& db = connection();
  db.execute("BEGIN");
  in_transaction_ = true; // `db` stays the connection until the transaction ends
  try {
    work();
  } catch (...) {
    in_transaction_ = false;
    try {
      if (db.open())
        (void)db.execute("ROLLBACK");
    } catch (const PostgresError&) {
      // The server ends a transaction whose connection is gone; the first failure is the story.
    }
    throw;
  }
  in_transaction_ = false;
  db.execute("COMMIT");
}

void PostgresEntryStore::check_schema() {
  auto& db = connection();
  const std::string schema = quoted_name(schema_);
  const auto tables =
      db.execute("SELECT count(*), count(*) FILTER (WHERE table_name = 'schema_info') FROM "
                 "information_schema.tables WHERE table_schema = $1",
                 {schema_});
  const bool has_tables = tables.text(0, 0) != "0";
  const bool ours = tables.text(0, 1) != "0";
  if (has_tables && !ours)
    throw std::runtime_error("the schema " + schema_ + " on " + db.server() +
                             " holds another program's tables: entries are kept in a schema of "
                             "their own (--db-schema NAME)");
  if (!has_tables) {
    // Two programs starting at once: the second waits for the first's tables, then uses them.
    in_transaction([&] {
      db.execute("SELECT pg_advisory_xact_lock(hashtextextended($1, 0))",
                 {"ravenquill-schema/" + schema_});
      const auto again =
          db.execute("SELECT count(*) FROM information_schema.tables WHERE table_schema = $1 AND "
                     "table_name = 'schema_info'",
                     {schema_});
      if (again.text(0, 0) != "0")
        return;
      // Made only when missing: a schema made for this by an administrator needs no right on
      // the database itself.
      if (db.execute("SELECT 1 FROM pg_namespace WHERE nspname = $1", {schema_}).rows() == 0)
        db.execute("CREATE SCHEMA " + schema);
      db.execute_script(with_schema(kTables, schema));
      db.execute("INSERT INTO " + in_schema("schema_info") + " VALUES ($1)",
                 {std::to_string(SCHEMA_VERSION)});
    });
  }
  const auto version = db.execute("SELECT max(version) FROM " + in_schema("schema_info"));
  const int found = version.is_null(0, 0) ? 0 : std::stoi(version.text(0, 0));
  if (found > SCHEMA_VERSION)
    throw std::runtime_error("the schema " + schema_ + " on " + db.server() +
                             " was made by a newer version of ravenquill-entries (schema " +
                             std::to_string(found) + "; this one knows " +
                             std::to_string(SCHEMA_VERSION) + "): it is left as it is");
}

bool PostgresEntryStore::try_lock_sync(const std::string& form_id) {
  const auto taken = connection().execute("SELECT pg_try_advisory_lock(hashtextextended($1, 0))",
                                          {"ravenquill-sync/" + schema_ + "/" + form_id});
  return taken.text(0, 0) == "t";
}

std::optional<SyncPosition> PostgresEntryStore::position(const std::string& form_id) {
  const auto read = connection().execute(
      "SELECT to_char(newest_utc AT TIME ZONE 'UTC', 'YYYY-MM-DD\"T\"HH24:MI:SS.US\"Z\"'), "
      "to_char(unfinished_from, 'YYYY-MM-DD') FROM " +
          in_schema("forms") + " WHERE form_id = $1",
      {form_id});
  if (read.rows() == 0)
    return std::nullopt;
  const auto text = [&read](std::size_t column) -> std::optional<std::string> {
    return read.is_null(0, column) ? std::nullopt : std::optional(read.text(0, column));
  };
  return SyncPosition{text(0), text(1)};
}

void PostgresEntryStore::make_view(const std::string& form_id,
                                   const std::vector<FormColumn>& columns) {
  std::string sql = "CREATE VIEW " + in_schema(view_name(form_id)) +
                    " AS SELECT e.reference_number AS \"Reference number\", e.submitted_utc AS "
                    "\"Submitted\"";
  for (const auto& column : columns)
    sql += ", " + typed_column(column) + " AS " + quoted_name(column.column);
  sql += " FROM " + in_schema("entries") + " e WHERE e.form_id = " + quoted_text(form_id);
  auto& db = connection();
  db.execute("DROP VIEW IF EXISTS " + in_schema(view_name(form_id)));
  db.execute(sql);
}

void PostgresEntryStore::begin_run(const std::string& form_id,
                                   const std::vector<FormColumn>& columns,
                                   const std::string& from) {
  in_transaction([&] {
    auto& db = connection();
    const std::string fields = fields_json(columns);
    // The form's row is locked until the end: a listener adding the form waits for it.
    const auto known = db.execute("SELECT fields = $2::jsonb FROM " + in_schema("forms") +
                                      " WHERE form_id = $1 FOR UPDATE",
                                  {form_id, fields});
    if (known.rows() == 0 || known.text(0, 0) != "t")
      make_view(form_id, columns);
    db.execute("INSERT INTO " + in_schema("forms") +
                   " (form_id, fields, unfinished_from, updated_at) VALUES ($1, $2, $3, now()) "
                   "ON CONFLICT (form_id) DO UPDATE SET fields = excluded.fields, "
                   "unfinished_from = coalesce(forms.unfinished_from, excluded.unfinished_from), "
                   "updated_at = excluded.updated_at",
               {form_id, fields, from});
  });
}

void PostgresEntryStore::add_form(const std::string& form_id,
                                  const std::vector<FormColumn>& columns) {
  in_transaction([&] {
    auto& db = connection();
    const auto added = db.execute("INSERT INTO " + in_schema("forms") +
                                      " (form_id, fields, updated_at) VALUES ($1, $2, now()) ON "
                                      "CONFLICT (form_id) DO NOTHING RETURNING form_id",
                                  {form_id, fields_json(columns)});
    if (added.rows() > 0)
      make_view(form_id, columns);
  });
}

PageOutcome PostgresEntryStore::store_page(const std::string& form_id,
                                           const std::vector<MirroredEntry>& entries,
                                           Position position) {
  PageOutcome outcome;
  in_transaction([&] {
    auto& db = connection();
    // One statement per entry, safe beside other writers: an unchanged entry is left as it is,
    // and `xmax = 0` tells a new row from a replaced one.
    const std::string upsert =
        "INSERT INTO " + in_schema("entries") +
        " AS e (reference_number, form_id, date_submitted, submitted_utc, ip_address, source, "
        "fields, stored_at) VALUES ($1, $2, $3, $4, $5, $6, $7, now()) ON CONFLICT "
        "(reference_number) DO UPDATE SET form_id = excluded.form_id, date_submitted = "
        "excluded.date_submitted, submitted_utc = excluded.submitted_utc, ip_address = "
        "excluded.ip_address, fields = excluded.fields, stored_at = excluded.stored_at WHERE "
        "e.fields IS DISTINCT FROM excluded.fields RETURNING (xmax = 0)";
    for (const auto& entry : entries) {
      const auto stored =
          db.execute(upsert, {entry.reference_number, entry.form_id, entry.date_submitted,
                              entry.submitted_utc, entry.ip_address, entry.source, entry.fields});
      if (stored.rows() > 0)
        (stored.text(0, 0) == "t" ? outcome.added : outcome.changed) += 1;
    }
    const auto newest = newest_submission(entries);
    if (position == Position::advance && newest)
      db.execute("UPDATE " + in_schema("forms") +
                     " SET newest_utc = greatest(newest_utc, $1::timestamptz), updated_at = "
                     "now() WHERE form_id = $2",
                 {newest, form_id});
  });
  return outcome;
}

void PostgresEntryStore::finish_run(const std::string& form_id) {
  connection().execute(
      "UPDATE " + in_schema("forms") + " SET unfinished_from = NULL WHERE form_id = $1", {form_id});
}

std::size_t PostgresEntryStore::entry_count(const std::string& form_id) {
  const auto count = connection().execute(
      "SELECT count(*) FROM " + in_schema("entries") + " WHERE form_id = $1", {form_id});
  return static_cast<std::size_t>(std::stoull(count.text(0, 0)));
}

} // namespace ravenquill::entries_cli::mirror
