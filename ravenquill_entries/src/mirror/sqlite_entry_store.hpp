#pragma once
// The entries in an SQLite file: WAL, so that other programs read it while a sync writes, with a
// busy timeout, so that `sync` and `listen` take turns; each page one transaction.

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "mirror/entry_store.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace ravenquill::entries_cli::mirror {

// The schema this program makes and reads, kept in PRAGMA user_version.
// A database of version 1 is brought to this one in place, in one transaction, when opened.
inline constexpr int SCHEMA_VERSION = 2;

class SqliteEntryStore final : public EntryStore {
public:
  enum class Opening { existing, create };
  // Opens `path` (creating it and its schema with Opening::create). std::runtime_error naming the
  // file and what is wrong: not a database, made by a newer version, another program's database,
  // a file or folder it may not write; the file is left as it was. Messages name the file
  // `shown` when it is given (a file made under another name).
  SqliteEntryStore(const std::filesystem::path& path, Opening opening,
                   const std::filesystem::path& shown = {});

  // Makes a new database file at `path` whole or not at all: it is made beside, its schema and
  // whatever `first` writes committed, then given its name, which it takes only when no file
  // has it (std::runtime_error otherwise). A program killed meanwhile leaves no file at `path`,
  // so a first sync never leaves a file that a later one cannot go on from.
  static void create_file(const std::filesystem::path& path,
                          const std::function<void(SqliteEntryStore&)>& first);
  ~SqliteEntryStore() override;
  SqliteEntryStore(const SqliteEntryStore&) = delete;
  SqliteEntryStore& operator=(const SqliteEntryStore&) = delete;

  std::optional<SyncPosition> position(const std::string& form_id) override;
  void begin_run(const std::string& form_id, const FormShape& shape,
                 const std::string& from) override;
  PageOutcome store_page(const std::string& form_id, const FormShape& shape,
                         const std::vector<MirroredEntry>& entries, Position position) override;
  void finish_run(const std::string& form_id) override;
  std::size_t entry_count(const std::string& form_id) override;
  std::optional<FormColumns> form_columns(const std::string& form_id) override;
  std::string where() const override { return shown_.string(); }

private:
  class Statement;
  struct Closer {
    void operator()(sqlite3* database) const noexcept;
  };
  struct Finalizer {
    void operator()(sqlite3_stmt* statement) const noexcept;
  };

  void execute(const std::string& sql);
  // Runs `work` in one write transaction: committed whole, or rolled back when it throws.
  void in_transaction(const std::function<void()>& work);
  // The statement for `sql`, prepared once and reset for another use.
  sqlite3_stmt* prepared(const char* sql);
  // StoreError naming the file, what was being done and what SQLite said.
  [[noreturn]] void fail(const std::string& doing) const;
  void check_schema(Opening opening);
  void upgrade_from_version_1();
  // The form's columns, following `shape`: its row, columns and view made or brought up to
  // date when they do not follow it yet. Inside a write transaction.
  const FormColumns& followed(const std::string& form_id, const FormShape& shape);
  std::optional<FormColumns> read_form(const std::string& form_id);
  void write_form(const std::string& form_id, const FormColumns& form, bool is_new);
  void make_view(const std::string& form_id, const FormColumns& form);
  // Counts the entry in `outcome` as new or changed; false when it is stored as it is.
  bool counted(const MirroredEntry& entry, const std::string& typed, PageOutcome& outcome);

  std::filesystem::path path_;
  std::filesystem::path shown_;
  // The forms' columns as this connection last read or wrote them. Slots never change, so a
  // form whose shape is known here is stored without reading them again.
  std::map<std::string, FormColumns, std::less<>> forms_;
  std::unique_ptr<sqlite3, Closer> database_;
  // By the address of their text, which is always a literal (after database_: finalized first).
  std::map<const char*, std::unique_ptr<sqlite3_stmt, Finalizer>> statements_;
};

} // namespace ravenquill::entries_cli::mirror
