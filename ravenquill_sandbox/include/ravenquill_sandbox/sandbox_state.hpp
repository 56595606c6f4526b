#pragma once
// What the simulated service holds for its account: forms with their field descriptions, and
// the entries submitted to them. One lock guards it all; readers get copies or shared,
// read-only values, never references into the maps.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "ravenquill_sandbox/webhooks.hpp"

namespace ravenquill::sandbox {

// One stored submission.
struct StoredEntry {
  std::string form_id;
  std::string reference_number;
  std::chrono::sys_seconds submitted{};
  std::optional<std::string> ip_address;
  // Values by the text form of their field's ID; a field without one is empty.
  nlohmann::ordered_json values = nlohmann::ordered_json::object();
  // `context`, `payment` and `amount_due`, when the submission had them.
  nlohmann::ordered_json extras = nlohmann::ordered_json::object();
  std::vector<std::string> tags;
  std::vector<std::string> system_tags;
  bool draft = false; // left out of searches
};

// How a form behaves beyond its fields.
struct FormSettings {
  std::string name;      // the form's name in webhook messages and on its page (default: its ID)
  bool validate = false; // a page submission is first sent as a validation webhook
};

// Which entries a search asks for, and which of them a page holds.
struct EntryQuery {
  std::function<bool(const StoredEntry&)> matches;
  bool newest_first = false;
  std::size_t offset = 0;
  std::size_t limit = 0;
};

// An attachment stored on disk.
struct StoredFile {
  std::string id;
  std::string filename;
  std::string content_type;
  std::string sha256; // lower-case hexadecimal
  std::filesystem::path path;
};

// An entry sent by e-mail.
struct Share {
  std::string reference_number;
  std::vector<std::string> emails;
};

class StateDatabase;

// Orders texts without regard to ASCII letter case: the service matches reference numbers so,
// whichever case a client writes them in.
struct CaseInsensitiveLess {
  bool operator()(std::string_view a, std::string_view b) const noexcept;
};

// What became of a revision.
enum class Revised { done, no_entry, stale };

class SandboxState {
public:
  SandboxState();
  ~SandboxState();
  SandboxState(const SandboxState&) = delete;
  SandboxState& operator=(const SandboxState&) = delete;

  // Keeps the whole state in an SQLite database in `folder` from now on, and the files of
  // attachments beside it: a restart on the same folder finds it as it was acknowledged. When the
  // folder holds a state already, it replaces what this one holds; else what this one holds is
  // written there. Leftovers of interrupted uploads are removed. Returns whether the folder held
  // a state. The folder belongs to the account that opened it first: opened for another, or
  // with a database file that cannot be written, it is refused before anything is read or
  // changed. Throws std::runtime_error naming what failed.
  bool open_database(const std::filesystem::path& folder, const std::string& account_id);

  // Adds or replaces a form; the ID is kept lower-cased, as clients send it.
  void add_form(const std::string& form_id, nlohmann::ordered_json fields);
  // The form's field descriptions, or null.
  std::shared_ptr<const nlohmann::ordered_json> form(const std::string& form_id) const;
  void set_form_settings(const std::string& form_id, FormSettings options);
  FormSettings form_settings(const std::string& form_id) const;

  // Stores an entry of a known form under a reference number not yet taken; its values must
  // name fields of the form. Throws std::invalid_argument saying what is wrong.
  void add_entry(StoredEntry entry);
  // Stores an entry as add_entry does, under the next reference number, which it is given in
  // the copy returned.
  StoredEntry add_entry_with_new_reference(StoredEntry entry);
  std::optional<StoredEntry> entry(const std::string& reference_number) const;
  // A reference number no entry has yet ("RQ-" and six digits).
  std::string new_reference_number();
  // Adds a user tag to an entry (once); false when there is no such entry.
  bool add_user_tag(const std::string& reference_number, const std::string& tag);
  // Records a share; returns its number, from 1 in the order shares were recorded in this
  // state, each one's own however many arrive at once.
  std::size_t record_share(Share share);
  std::vector<Share> shares() const;

  // Replaces one stored value of an entry; false when there is no such entry.
  bool set_value(const std::string& reference_number, const std::string& field_id,
                 nlohmann::ordered_json value);
  // Replaces one stored value when `holds` accepts the value stored now (null for none), in one
  // step: of the clients that read the same value and revise it, exactly one wins.
  Revised revise_value(const std::string& reference_number, const std::string& field_id,
                       const std::function<bool(const nlohmann::ordered_json* stored)>& holds,
                       nlohmann::ordered_json value);

  // Files are kept in this folder; StoredFile paths point into it.
  void set_data_dir(std::filesystem::path folder);
  void set_max_upload(std::size_t bytes);
  std::size_t max_upload() const;
  // Writes the bytes to a new file in the data folder and records it under a new ID.
  StoredFile store_file(std::string filename, std::string content_type, std::string_view bytes);
  std::optional<StoredFile> file(const std::string& id) const;

  // Webhook deliveries kept in the database until they are done (a journal for Webhooks), and
  // those an earlier run left there. Without a database the journal keeps nothing.
  DeliveryJournal delivery_journal();
  std::vector<QueuedDelivery> queued_deliveries() const;

  // Where shared entries are written as e-mail files; none by default.
  void set_outbox(std::filesystem::path folder);
  std::optional<std::filesystem::path> outbox() const;

  // The entries `query` matches, in order of submission (or the newest first), one page of them.
  std::vector<StoredEntry> entries(const EntryQuery& query) const;

  // Forms and entries from a seed:
  //   {"forms": {"<form id>": [field descriptions...],
  //              "<form id>": {"name": "...", "validate": true, "fields": [...]}},
  //    "entries": [{"form": "<form id>", "reference_number": "...", "date_submitted":
  //                 "2024-03-05T14:30:00Z", "ip_address": "...", "values": {"<field id>": ...},
  //                 "context": ..., "payment": ..., "amount_due": ..., "tags": [...],
  //                 "system_tags": [...], "draft": false}]}
  // Throws std::invalid_argument naming what is wrong.
  void seed(const nlohmann::ordered_json& seed);

private:
  // With the lock held: throws unless the entry's form and fields are known; lower-cases its
  // form ID.
  void check_entry(StoredEntry& entry) const;
  void insert_entry(StoredEntry entry);

  mutable std::mutex mutex_;
  std::map<std::string, std::shared_ptr<const nlohmann::ordered_json>> forms_;
  std::map<std::string, FormSettings> form_settings_;
  // By reference number, in any letter case.
  std::map<std::string, StoredEntry, CaseInsensitiveLess> entries_;
  // The same entries by submission time (map nodes stay where they are).
  std::multimap<std::chrono::sys_seconds, const StoredEntry*> by_time_;
  std::size_t last_reference_ = 0;
  std::vector<Share> shares_;
  std::optional<std::filesystem::path> outbox_;
  std::filesystem::path data_dir_;
  std::size_t max_upload_ = 0;
  std::map<std::string, StoredFile> files_;
  std::unique_ptr<StateDatabase> database_;       // null: the state lives in memory only
  std::vector<QueuedDelivery> queued_deliveries_; // as the database was opened
};

// The form's field description with this ID (compared by text form), or null.
const nlohmann::ordered_json* find_field(const nlohmann::ordered_json& fields,
                                         const std::string& field_id);

// A field ID's text form: text as it is, a number in digits.
std::string id_text(const nlohmann::ordered_json& id);

} // namespace ravenquill::sandbox
