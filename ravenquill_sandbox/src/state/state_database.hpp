#pragma once
// The sandbox's state in an embedded SQLite database, so that it outlasts the process: each
// change is one statement, committed before the reply that acknowledges it is sent. WAL with
// synchronous=NORMAL: a committed change survives the process being killed (it is in the
// operating system's hands), though not a power cut, which a simulator need not.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "ravenquill_sandbox/sandbox_state.hpp"
#include "ravenquill_sandbox/webhooks.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace ravenquill::sandbox {

// Everything a database holds, as it was last written.
struct StoredState {
  struct Form {
    std::string id;
    nlohmann::ordered_json fields;
    std::optional<FormSettings> options;
  };
  std::vector<Form> forms;
  std::vector<StoredEntry> entries; // in the order they were first stored
  std::vector<StoredFile> files;    // paths in the database's folder
  std::vector<Share> shares;
  std::size_t last_reference = 0;
  std::vector<QueuedDelivery> deliveries; // webhooks not yet delivered or given up
};

class StateDatabase {
public:
  // Opens or creates "sandbox.db" in `folder`. Throws std::runtime_error naming what failed.
  explicit StateDatabase(const std::filesystem::path& folder);
  ~StateDatabase();
  StateDatabase(const StateDatabase&) = delete;
  StateDatabase& operator=(const StateDatabase&) = delete;

  // Records that the state belongs to this account, when it names none yet (a new database, or
  // one an older sandbox made); throws std::runtime_error naming both accounts when it belongs to
  // another: an account must never read another's entries.
  void claim_for(const std::string& account_id);
  // Whether it held a state before it was opened (false for a new database).
  bool had_state() const { return had_state_; }
  StoredState load() const;

  // Each writes at once; the caller serialises them (one writer). Throw std::runtime_error.
  void save_form(const std::string& form_id, const nlohmann::ordered_json& fields);
  void save_form_settings(const std::string& form_id, const FormSettings& options);
  void save_entry(const StoredEntry& entry);
  // A new entry and the reference counter that numbered it, in one transaction.
  void save_new_entry(const StoredEntry& entry, std::size_t last_reference);
  void save_file(const StoredFile& file);
  void save_share(const Share& share);
  void save_last_reference(std::size_t number);
  // A webhook delivery queued, under the number it returns; and struck off once done.
  std::int64_t add_delivery(const std::string& reference, const std::string& body);
  void remove_delivery(std::int64_t number);

private:
  struct Closer {
    void operator()(sqlite3* database) const noexcept;
  };
  void execute(const std::string& sql) const;
  // Text, or bytes (CBOR) kept as a BLOB.
  using Parameter = std::variant<std::string, std::vector<std::uint8_t>>;
  // Runs one statement with its parameters bound in order; each text of `sql` is prepared once.
  void run(const char* sql, const std::vector<Parameter>& parameters);

  std::filesystem::path folder_;
  struct Finalizer {
    void operator()(sqlite3_stmt* statement) const noexcept;
  };
  std::unique_ptr<sqlite3, Closer> database_;
  // Prepared statements by their text, finalized before the database closes (declared after it).
  std::map<std::string, std::unique_ptr<sqlite3_stmt, Finalizer>> prepared_;
  bool had_state_ = false;
};

// An entry as the database keeps it, and back.
nlohmann::ordered_json entry_record(const StoredEntry& entry);
StoredEntry entry_from_record(const std::string& reference_number,
                              const nlohmann::ordered_json& record);

} // namespace ravenquill::sandbox
