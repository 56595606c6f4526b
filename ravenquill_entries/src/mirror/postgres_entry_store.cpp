/*
 * Keeps entries and their forms in one PostgreSQL schema, with a view per form that shows the
 * entries' values as typed columns. Construction connects, then makes the tables or upgrades those
 * of version 1. When a page is stored, followed brings the form's columns and view in line with
 * the given shape, and its slots tell store_entry where each value goes in typed_values, which the
 * view reads by the same slots. forms_ caches what followed found and is emptied when a
 * transaction's work fails. begin_run, store_page and finish_run together keep the position that a
 * later run reads back.
 */
#include "mirror/postgres_entry_store.hpp"

#include <set>
#include <stdexcept>

#include "ravenquill_text/unicode.hpp"

namespace ravenquill::entries_cli::mirror {
namespace {

// The tables, in the store's schema (written in as {s}). Times are timestamptz; a form's fields
// and an entry's values are jsonb, which keeps a decimal's digits exactly.
constexpr const char* kFormTables = R"(
CREATE TABLE {s}.forms (
  form_id text PRIMARY KEY,
  view_name text NOT NULL UNIQUE,
  fields jsonb NOT NULL,
  newest_utc timestamptz,
  unfinished_from timestamptz,
  synced_from timestamptz,
  updated_at timestamptz NOT NULL
);
CREATE TABLE {s}.view_columns (
  form_id text NOT NULL REFERENCES {s}.forms (form_id),
  field_id text NOT NULL,
  slot integer NOT NULL,
  column_name text NOT NULL,
  field_name text NOT NULL,
  field_type text NOT NULL,
  value_type text NOT NULL,
  position integer,
  PRIMARY KEY (form_id, field_id)
);
)";
// Apart from the form tables because the upgrade makes those anew, while entries only gains
// columns. typed_values is an array indexed by slot; fields_as_sent is filled only when the fields
// had to be altered for jsonb.
constexpr const char* kEntryTables = R"(
CREATE TABLE {s}.schema_info (version integer NOT NULL);
CREATE TABLE {s}.entries (
  reference_number text PRIMARY KEY,
  form_id text NOT NULL,
  date_submitted text,
  submitted_utc timestamptz,
  ip_address text,
  source text NOT NULL CHECK (source IN ('api', 'webhook')),
  fields jsonb NOT NULL,
  fields_as_sent text,
  typed_values jsonb NOT NULL DEFAULT '[]',
  stored_at timestamptz NOT NULL
);
CREATE INDEX entries_by_form_and_time ON {s}.entries (form_id, submitted_utc);
)";

std::string with_schema(std::string sql, const std::string& schema) {
  for (auto at = sql.find("{s}"); at != std::string::npos; at = sql.find("{s}", at))
    sql.replace(at, 3, schema);
  return sql;
}

// A view column: the value at the field's slot, as its column's type reads it. Each cast is
// guarded so that no value stored can make the view fail to read: a value of another type
// reads NULL.
std::string typed_column(const ViewColumn& column) {
  // Read by slot, so the view does not depend on the name a field had when the entry was stored.
  // An entry whose array is too short for the slot, stored before the field was known, reads NULL.
  const std::string json = "(e.typed_values -> " + std::to_string(column.slot) + ")";
  std::string text = "(" + json + " #>> '{}')";
  switch (column.value_type) {
  case ValueType::number:
    return "CASE WHEN jsonb_typeof(" + json + ") = 'number' THEN " + json + "::numeric END";
  // The type test stands in an outer CASE so that the casts inside run only on numbers. 2.0 equals
  // its trunc and reads 2; 2.5 reads NULL, and so does 9223372036854775808, one past bigint's top,
  // where the cast would fail the whole query.
  case ValueType::whole_number:
    return "CASE WHEN jsonb_typeof(" + json + ") = 'number' THEN CASE WHEN " + json +
           "::numeric BETWEEN -9223372036854775808 AND 9223372036854775807 AND " + json +
           "::numeric = trunc(" + json + "::numeric) THEN " + json + "::numeric::bigint END END";
  case ValueType::boolean:
    return "CASE WHEN jsonb_typeof(" + json + ") = 'boolean' THEN " + json + "::boolean END";
  // Shape first, then the day: 2023-02-30 passes the pattern, but the last day of its month,
  // 2023-02-01 plus a month less a day, is the 28th, and 30 <= 28 fails, so it reads NULL.
  // make_date runs only once the pattern has held the month to 01-12; year 0000 is turned away
  // because PostgreSQL has no such year.
  case ValueType::date:
    // The pattern leaves the day of the month to check: the 30th of February would not cast.
    return "CASE WHEN jsonb_typeof(" + json + ") = 'string' AND " + text +
           " ~ '^[0-9]{4}-(0[1-9]|1[0-2])-(0[1-9]|[12][0-9]|3[01])$' AND " + text +
           " !~ '^0000' THEN CASE WHEN substr(" + text +
           ", 9, 2)::integer <= extract(day FROM make_date(substr(" + text +
           ", 1, 4)::integer, substr(" + text +
           ", 6, 2)::integer, 1) + interval '1 month' - interval '1 day') THEN " + text +
           "::date END END";
  case ValueType::text:
    break;
  }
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

// Reconnects once the old connection is known to be closed. libpq learns of a loss only from a
// failed call, so the statement that meets it still throws and a later call starts afresh. The new
// object replaces the old one together with its prepared statements, and a reference taken earlier
// must not be used after that.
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

// The work reaches the database through connection(), which returns this same connection until the
// end or throws. Calls must not nest: PostgreSQL has no transaction within a transaction, and the
// inner COMMIT would end the outer one.
void PostgresEntryStore::in_transaction(const std::function<void()>& work) {
  auto& db = connection();
  db.execute("BEGIN");
  in_transaction_ = true; // `db` stays the connection until the transaction ends
  try {
    work();
  } catch (...) {
    // Lowered before the rollback is tried, so that the next connection() may reconnect even if
    // the rollback fails.
    in_transaction_ = false;
    forms_.clear(); // what this transaction read or made of the forms may not have been kept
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
  // The two counts give three cases: 0 and 0 makes the tables, 5 and 0 is refused as another
  // program's schema, 5 and 1 goes on to the version check.
  const bool has_tables = tables.text(0, 0) != "0";
  const bool ours = tables.text(0, 1) != "0";
  if (has_tables && !ours)
    throw StoreError("the schema " + schema_ + " on " + db.server() +
                         " holds another program's tables: entries are kept in a schema of "
                         "their own (--db-schema NAME)",
                     false);
  // Two programs starting at once: the second waits for the first's tables (or upgrade), then
  // uses them.
  const auto schema_lock = [&] {
    db.execute("SELECT pg_advisory_xact_lock(hashtextextended($1, 0))",
               {"ravenquill-schema/" + schema_});
  };
  if (!has_tables) {
    in_transaction([&] {
      schema_lock();
      // Asked again under the lock, as the first count was taken before it: the program that
      // waited finds the other's schema_info and leaves without making anything.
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
      db.execute_script(with_schema(std::string(kEntryTables) + kFormTables, schema));
      db.execute("INSERT INTO " + in_schema("schema_info") + " VALUES ($1)",
                 {std::to_string(SCHEMA_VERSION)});
    });
  }
  const auto version = [&] {
    const auto read = db.execute("SELECT max(version) FROM " + in_schema("schema_info"));
    return read.is_null(0, 0) ? 0 : std::stoi(read.text(0, 0));
  };
  const int found = version();
  if (found > SCHEMA_VERSION)
    throw StoreError("the schema " + schema_ + " on " + db.server() +
                         " was made by a newer version of ravenquill-entries (schema " +
                         std::to_string(found) + "; this one knows " +
                         std::to_string(SCHEMA_VERSION) + "): it is left as it is",
                     false);
  if (found == 1)
    in_transaction([&] {
      schema_lock();
      // Read again under the lock: another program may have upgraded while this one waited, and a
      // second run would fail on the columns already added.
      if (version() == 1)
        upgrade_from_version_1();
    });
}

// Must run inside a transaction: old_columns is dropped at commit, and a failure half-way has to
// bring back the renamed table and the dropped views. Slots are given before the entries are
// refilled by them, and the views come last, from what is then stored.
void PostgresEntryStore::upgrade_from_version_1() {
  // Version 1 named columns after the fields and read the views from `fields` by those names.
  // Each form's columns become its fields' slots, in the order they had; each entry's typed
  // values are read from where version 1 read them; positions that were days become the
  // instants those days begin, wherever they were read.
  auto& db = connection();
  const std::string schema = quoted_name(schema_);
  const auto forms = db.execute("SELECT form_id, fields::text FROM " + in_schema("forms"));
  // make_view drops only a view of the name it makes, so an old view whose new name differs would
  // be left behind.
  for (std::size_t row = 0; row < forms.rows(); ++row)
    db.execute("DROP VIEW IF EXISTS " +
               in_schema("form_" + unicode::to_lower_ascii(forms.text(row, 0))));
  db.execute_script(with_schema(R"(
ALTER TABLE {s}.forms RENAME TO forms_version_1;
ALTER TABLE {s}.entries ADD COLUMN fields_as_sent text,
  ADD COLUMN typed_values jsonb NOT NULL DEFAULT '[]';
CREATE TEMP TABLE old_columns (form_id text, slot integer, old_name text, value_type text)
  ON COMMIT DROP;
)",
                                schema) +
                    with_schema(kFormTables, schema));
  std::set<std::string> taken;
  for (std::size_t row = 0; row < forms.rows(); ++row) {
    const std::string form_id = forms.text(row, 0);
    FormColumns form;
    form.view = view_name_for(form_id, taken, POSTGRES_NAMES);
    taken.insert(name_key(form.view, POSTGRES_NAMES));
    auto old_fields = version_1_fields(forms.text(row, 1));
    (void)follow_shape(form, old_fields.shape, POSTGRES_NAMES);
    // 2024-03-05 becomes midnight UTC less 14 hours, 2024-03-04 10:00, which is when that day
    // begins at UTC+14, the offset furthest ahead. A form with no unfinished run takes newest_utc
    // as its synced_from.
    db.execute("INSERT INTO " + in_schema("forms") +
                   " (form_id, view_name, fields, newest_utc, unfinished_from, synced_from, "
                   "updated_at) SELECT form_id, $2, fields, newest_utc, "
                   "(unfinished_from::timestamp AT TIME ZONE 'UTC') - interval '14 hours', "
                   "coalesce((unfinished_from::timestamp AT TIME ZONE 'UTC') - interval "
                   "'14 hours', newest_utc), updated_at FROM " +
                   in_schema("forms_version_1") + " WHERE form_id = $1",
               {form_id, form.view});
    write_form(form_id, form);
    // Ties each new slot to the name version 1 kept the value under, for the UPDATE below.
    for (const auto& column : form.columns)
      db.execute("INSERT INTO old_columns VALUES ($1, $2, $3, $4)",
                 {form_id, std::to_string(column.slot), old_fields.column_of[column.field_id],
                  std::string(to_string(column.value_type))});
  }
  // Rebuilds typed_values in slot order. A missing value or one of the wrong type matches no
  // branch and gives NULL, which jsonb_agg keeps as a JSON null, so later values hold their
  // places: 5, a missing text and true become [5, null, true]. A form without columns aggregates
  // to NULL and gets [].
  db.execute_script(with_schema(R"(
UPDATE {s}.entries e SET typed_values = coalesce((
  SELECT jsonb_agg(CASE
    WHEN c.value_type IN ('number', 'whole number')
      AND jsonb_typeof(e.fields -> c.old_name) = 'number' THEN e.fields -> c.old_name
    WHEN c.value_type = 'boolean' AND jsonb_typeof(e.fields -> c.old_name) = 'boolean'
      THEN e.fields -> c.old_name
    WHEN c.value_type IN ('date', 'text') AND jsonb_typeof(e.fields -> c.old_name) = 'string'
      THEN e.fields -> c.old_name
    WHEN c.value_type = 'text' AND jsonb_typeof(e.fields -> c.old_name) IN ('number', 'boolean')
      THEN to_jsonb(e.fields ->> c.old_name)
    END ORDER BY c.slot)
  FROM old_columns c WHERE c.form_id = e.form_id), '[]');
DROP TABLE {s}.forms_version_1;
UPDATE {s}.schema_info SET version = 2;
)",
                                schema));
  forms_.clear();
  for (std::size_t row = 0; row < forms.rows(); ++row)
    if (const auto form = read_form(forms.text(row, 0), false))
      make_view(forms.text(row, 0), *form);
}

// Does not wait: false means another session holds the lock. The lock belongs to the session and
// not to a transaction, so it lasts until the connection closes, and asking again on the same
// connection succeeds again.
bool PostgresEntryStore::try_lock_sync(const std::string& form_id) {
  const auto taken = connection().execute("SELECT pg_try_advisory_lock(hashtextextended($1, 0))",
                                          {"ravenquill-sync/" + schema_ + "/" + form_id});
  return taken.text(0, 0) == "t";
}

std::string PostgresEntryStore::where() const {
  return without_password(uri_);
}

std::optional<SyncPosition> PostgresEntryStore::position(const std::string& form_id) {
  // Turned to UTC first, so the session's time zone has no effect; US writes six digits, as in
  // 2024-03-05T08:30:00.000000Z. A NULL stays NULL and is read back as no value.
  const char* instant = "to_char({} AT TIME ZONE 'UTC', 'YYYY-MM-DD\"T\"HH24:MI:SS.US\"Z\"')";
  const auto as_text = [&](const char* column) {
    std::string sql = instant;
    return sql.replace(sql.find("{}"), 2, column);
  };
  const auto read = connection().execute(
      "SELECT " + as_text("newest_utc") + ", " + as_text("unfinished_from") + ", " +
          as_text("synced_from") + " FROM " + in_schema("forms") + " WHERE form_id = $1",
      {form_id});
  if (read.rows() == 0)
    return std::nullopt;
  const auto text = [&read](std::size_t column) -> std::optional<std::string> {
    return read.is_null(0, column) ? std::nullopt : std::optional(read.text(0, column));
  };
  return SyncPosition{text(0), text(1), text(2)};
}

// With lock, the form's row stays locked to the end of the transaction, so it is of use only
// inside one. The columns are read after the lock is had and so, at PostgreSQL's default
// isolation, include what the previous holder committed. Columns without a position come last, in
// slot order.
std::optional<FormColumns> PostgresEntryStore::read_form(const std::string& form_id, bool lock) {
  auto& db = connection();
  const auto row = db.execute("SELECT view_name FROM " + in_schema("forms") +
                                  " WHERE form_id = $1" + (lock ? " FOR UPDATE" : ""),
                              {form_id});
  if (row.rows() == 0)
    return std::nullopt;
  FormColumns form;
  form.view = row.text(0, 0);
  const auto columns = db.execute("SELECT field_id, slot, column_name, field_name, field_type, "
                                  "value_type, position FROM " +
                                      in_schema("view_columns") +
                                      " WHERE form_id = $1 ORDER BY position IS NULL, position, "
                                      "slot",
                                  {form_id});
  for (std::size_t i = 0; i < columns.rows(); ++i) {
    ViewColumn column{columns.text(i, 0),
                      std::stoll(columns.text(i, 1)),
                      columns.text(i, 2),
                      columns.text(i, 3),
                      columns.text(i, 4),
                      value_type_named(columns.text(i, 5)),
                      columns.is_null(i, 6) ? std::nullopt
                                            : std::optional(std::stoll(columns.text(i, 6)))};
    add_recorded_column(form, std::move(column));
  }
  return form;
}

// Replaces the form's columns as a whole. The row in forms must exist already, or the UPDATE
// changes nothing and the inserts break the foreign key.
void PostgresEntryStore::write_form(const std::string& form_id, const FormColumns& form) {
  auto& db = connection();
  db.execute("UPDATE " + in_schema("forms") +
                 " SET fields = $2, updated_at = now() WHERE "
                 "form_id = $1",
             {form_id, shape_json(form)});
  db.execute("DELETE FROM " + in_schema("view_columns") + " WHERE form_id = $1", {form_id});
  for (const auto& column : form.columns)
    db.execute("INSERT INTO " + in_schema("view_columns") +
                   " (form_id, field_id, slot, column_name, field_name, field_type, value_type, "
                   "position) VALUES ($1, $2, $3, $4, $5, $6, $7, $8)",
               {form_id, column.field_id, std::to_string(column.slot), column.column,
                column.field_name, column.field_type, std::string(to_string(column.value_type)),
                column.position ? std::optional(std::to_string(*column.position)) : std::nullopt});
}

// Dropped and made again because CREATE OR REPLACE VIEW cannot rename, reorder or retype columns.
// The callers are in a transaction, so a failing CREATE brings the old view back.
void PostgresEntryStore::make_view(const std::string& form_id, const FormColumns& form) {
  std::string sql = "CREATE VIEW " + in_schema(form.view) +
                    " AS SELECT e.reference_number AS \"Reference number\", e.submitted_utc AS "
                    "\"Submitted\"";
  for (std::size_t i = 0; i < form.columns.size() && i < MOST_VIEW_COLUMNS; ++i)
    sql += ", " + typed_column(form.columns[i]) + " AS " + quoted_name(form.columns[i].column);
  // A view's definition takes no parameters, so the form's id is written in as a quoted literal.
  sql += " FROM " + in_schema("entries") + " e WHERE e.form_id = " + quoted_text(form_id);
  auto& db = connection();
  db.execute("DROP VIEW IF EXISTS " + in_schema(form.view));
  db.execute(sql);
}

// Answers from the cache, with no query, when the shape is the one last seen. Otherwise it must
// run in a transaction, since the row lock and the advisory lock hold only until one ends. The
// reference leads into forms_ and must not be kept past a failed transaction, which clears it.
const FormColumns& PostgresEntryStore::followed(const std::string& form_id,
                                                const FormShape& shape) {
  auto cached = forms_.find(form_id);
  if (cached != forms_.end() && cached->second.shape == shape)
    return cached->second;
  auto& db = connection();
  // Read again with the form's row locked: another writer may have changed them since, and
  // one at a time changes them.
  std::optional<FormColumns> form = read_form(form_id, true);
  // A missing row cannot be locked, so a new form needs the advisory lock instead.
  const bool is_new = !form;
  if (is_new) {
    // New forms are named one at a time, so that two never take one view name.
    db.execute("SELECT pg_advisory_xact_lock(hashtextextended($1, 0))",
               {"ravenquill-forms/" + schema_});
    // Whoever held the lock may have made this very form; it is then followed as a known one
    // below.
    form = read_form(form_id, true);
  }
  if (!form) {
    form.emplace();
    std::set<std::string> taken;
    const auto names = db.execute("SELECT view_name FROM " + in_schema("forms"));
    for (std::size_t row = 0; row < names.rows(); ++row)
      taken.insert(name_key(names.text(row, 0), POSTGRES_NAMES));
    form->view = view_name_for(form_id, taken, POSTGRES_NAMES);
    db.execute("INSERT INTO " + in_schema("forms") +
                   " (form_id, view_name, fields, updated_at) VALUES ($1, $2, '[]', now())",
               {form_id, form->view});
    (void)follow_shape(*form, shape, POSTGRES_NAMES);
    write_form(form_id, *form);
    make_view(form_id, *form);
  } else if (follow_shape(*form, shape, POSTGRES_NAMES)) {
    // Reached only when follow_shape reports a change; otherwise the view is left alone, as
    // dropping it would have to wait for its readers.
    write_form(form_id, *form);
    make_view(form_id, *form);
  }
  return forms_.insert_or_assign(form_id, std::move(*form)).first->second;
}

// followed comes first so that there is a row to update. coalesce keeps an earlier start: a run
// from 1 January that was cut short and then one from 1 February leave unfinished_from at 1
// January, until finish_run clears it. synced_from likewise keeps the first start it was given.
void PostgresEntryStore::begin_run(const std::string& form_id, const FormShape& shape,
                                   const std::string& from) {
  in_transaction([&] {
    (void)followed(form_id, shape);
    connection().execute("UPDATE " + in_schema("forms") +
                             " SET unfinished_from = coalesce(unfinished_from, $2), synced_from "
                             "= coalesce(synced_from, $2), updated_at = now() WHERE form_id = $1",
                         {form_id, from});
  });
}

// In the general case a page's entries, its new columns and the position are kept or undone
// together, so the position does not run ahead of entries that were not stored. A failure throws,
// and the counts gathered so far go with it.
PageOutcome PostgresEntryStore::store_page(const std::string& form_id, const FormShape& shape,
                                           const std::vector<MirroredEntry>& entries,
                                           Position position) {
  PageOutcome outcome;
  // A webhook's one entry of a form whose fields are known here is one statement, which is a
  // transaction of its own: a round trip, where BEGIN and COMMIT would make it three.
  const auto known = forms_.find(form_id);
  if (position == Position::keep && entries.size() == 1 && known != forms_.end() &&
      known->second.shape == shape && !in_transaction_) {
    store_entry(entries.front(), known->second.shape_slots, outcome);
    return outcome;
  }
  in_transaction([&] {
    const auto& slots = followed(form_id, shape).shape_slots;
    for (const auto& entry : entries)
      store_entry(entry, slots, outcome);
    const auto newest = newest_submission(entries);
    // greatest passes over NULL, so the first page sets newest_utc, and an older page cannot move
    // it back.
    if (position == Position::advance && newest)
      connection().execute_prepared(
          "UPDATE " + in_schema("forms") +
              " SET newest_utc = greatest(newest_utc, $1::timestamptz), updated_at = now() "
              "WHERE form_id = $2",
          {newest, form_id});
  });
  return outcome;
}

// Only fields, fields_as_sent and typed_values are compared: an entry that comes again with the
// same values through the other source keeps its first source and stored_at, and no row is
// returned. The statement's text depends on the schema alone, so execute_prepared prepares it once
// per connection.
void PostgresEntryStore::store_entry(const MirroredEntry& entry,
                                     const std::vector<std::int64_t>& slots, PageOutcome& outcome) {
  // Safe beside other writers: an unchanged entry is left as it is, `xmax = 0` tells a new row
  // from a replaced one, and the row as it was before the statement tells a replacement whose
  // values are the same (only their typed reading differs: a field's type that changed, a
  // schema brought to a new version), which is not counted.
  const std::string upsert =
      "WITH before AS (SELECT fields, fields_as_sent FROM " + in_schema("entries") +
      " WHERE reference_number = $1) INSERT INTO " + in_schema("entries") +
      " AS e (reference_number, form_id, date_submitted, submitted_utc, ip_address, source, "
      "fields, fields_as_sent, typed_values, stored_at) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, "
      "$9, now()) ON CONFLICT (reference_number) DO UPDATE SET form_id = excluded.form_id, "
      "date_submitted = excluded.date_submitted, submitted_utc = excluded.submitted_utc, "
      "ip_address = excluded.ip_address, source = excluded.source, fields = excluded.fields, "
      "fields_as_sent = excluded.fields_as_sent, typed_values = excluded.typed_values, "
      "stored_at = excluded.stored_at WHERE e.fields IS DISTINCT FROM excluded.fields OR "
      "e.fields_as_sent IS DISTINCT FROM excluded.fields_as_sent OR e.typed_values IS "
      "DISTINCT FROM excluded.typed_values RETURNING (xmax = 0), EXISTS (SELECT 1 FROM before b "
      "WHERE b.fields = $7::jsonb AND b.fields_as_sent IS NOT DISTINCT FROM $8)";
  // Empty when jsonb can take the fields as they are; fields_as_sent is then NULL and fields alone
  // holds them.
  const auto queryable = queryable_json(entry.fields);
  // Text with a NUL, which jsonb refuses, is read with U+FFFD; `fields_as_sent` has it.
  std::string typed = typed_json(entry.typed, slots, NumberStyle::exact);
  if (auto repaired = queryable_json(typed))
    typed = std::move(*repaired);
  const auto stored = connection().execute_prepared(
      upsert, {entry.reference_number, entry.form_id, entry.date_submitted, entry.submitted_utc,
               entry.ip_address, entry.source, queryable ? *queryable : entry.fields,
               queryable ? std::optional(entry.fields) : std::nullopt, typed});
  // A new row gives t and is added. One replaced with other values gives f and f and is changed.
  // One replaced for its typed reading alone gives f and t and counts as neither.
  if (stored.rows() > 0 && stored.text(0, 0) == "t")
    ++outcome.added;
  else if (stored.rows() > 0 && stored.text(0, 1) != "t")
    ++outcome.changed;
}

// Only the unfinished mark goes; newest_utc and synced_from stay for position() to return.
void PostgresEntryStore::finish_run(const std::string& form_id) {
  connection().execute(
      "UPDATE " + in_schema("forms") + " SET unfinished_from = NULL WHERE form_id = $1", {form_id});
}

std::size_t PostgresEntryStore::entry_count(const std::string& form_id) {
  const auto count = connection().execute(
      "SELECT count(*) FROM " + in_schema("entries") + " WHERE form_id = $1", {form_id});
  return static_cast<std::size_t>(std::stoull(count.text(0, 0)));
}

std::optional<FormColumns> PostgresEntryStore::form_columns(const std::string& form_id) {
  return read_form(form_id, false);
}

} // namespace ravenquill::entries_cli::mirror
