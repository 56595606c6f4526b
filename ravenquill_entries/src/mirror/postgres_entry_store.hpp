#pragma once
// The entries in a PostgreSQL database, in a schema of their own (`ravenquill` unless told
// otherwise), made on first use: the same tables and per-form views as the SQLite file, in the
// server's own types (numeric, boolean, date, timestamptz, jsonb). Several `listen` processes may
// write at once: every statement is safe beside the others, each page one transaction.

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "mirror/entry_store.hpp"
#include "mirror/postgres_connection.hpp"

namespace ravenquill::entries_cli::mirror {

class PostgresEntryStore final : public EntryStore {
public:
  // The schema this program makes and reads, kept in the schema's `schema_info` table. A schema
  // of version 1 is brought to this one in place, in one transaction, on first use.
  static constexpr int SCHEMA_VERSION = 2;

  // Connects to `uri` (its password from PGPASSWORD, ~/.pgpass or `password`) and makes the
  // schema and its tables when they are missing. std::runtime_error naming the server and what
  // is wrong: it cannot be reached, it refuses the user, the schema was made by a newer version
  // or holds another program's tables; nothing is changed then.
  PostgresEntryStore(const std::string& uri, std::string schema,
                     const std::optional<std::string>& password = std::nullopt);
  ~PostgresEntryStore() override;
  PostgresEntryStore(const PostgresEntryStore&) = delete;
  PostgresEntryStore& operator=(const PostgresEntryStore&) = delete;

  // Takes the lock that one sync of the form holds while it runs (held by the connection: the
  // server lets go when the program ends, however it ends); false when another sync holds it.
  bool try_lock_sync(const std::string& form_id);

  std::optional<SyncPosition> position(const std::string& form_id) override;
  void begin_run(const std::string& form_id, const FormShape& shape,
                 const std::string& from) override;
  PageOutcome store_page(const std::string& form_id, const FormShape& shape,
                         const std::vector<MirroredEntry>& entries, Position position) override;
  void finish_run(const std::string& form_id) override;
  std::size_t entry_count(const std::string& form_id) override;
  std::optional<FormColumns> form_columns(const std::string& form_id) override;
  std::string where() const override;

private:
  // The connection, made again when the last one was lost (a restarted server): a `listen`
  // answers 503 while the server is away and goes on once it is back.
  PostgresConnection& connection();
  // Runs `work` in one transaction: committed whole, or rolled back when it throws.
  void in_transaction(const std::function<void()>& work);
  void check_schema();
  void upgrade_from_version_1();
  // The form's columns, following `shape`: its row, columns and view made or brought up to
  // date (its row locked meanwhile) when they do not follow it yet. Inside a transaction.
  const FormColumns& followed(const std::string& form_id, const FormShape& shape);
  std::optional<FormColumns> read_form(const std::string& form_id, bool lock);
  void write_form(const std::string& form_id, const FormColumns& form);
  void make_view(const std::string& form_id, const FormColumns& form);
  // Stores one entry, its typed values at `slots`, counting it in `outcome`.
  void store_entry(const MirroredEntry& entry, const std::vector<std::int64_t>& slots,
                   PageOutcome& outcome);
  // `name` in the store's schema, quoted.
  std::string in_schema(const std::string& name) const;

  std::string uri_;
  std::string schema_;
  std::optional<std::string> password_;
  std::unique_ptr<PostgresConnection> connection_;
  bool in_transaction_ = false;
  // The forms' columns as this connection last read or wrote them. Slots never change, so a
  // form whose shape is known here is stored without reading them again.
  std::map<std::string, FormColumns, std::less<>> forms_;
};

} // namespace ravenquill::entries_cli::mirror
