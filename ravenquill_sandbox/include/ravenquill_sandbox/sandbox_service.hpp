#pragma once
// A local simulator of the service for one account: it serves form structures and stored
// entries to callers with a valid access token and checks the signatures of pre-filled form
// URLs. Its checks are its own, written from the wire format, so that it can catch faults of the
// client's code.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "ravenquill_sandbox/loopback_server.hpp"
#include "ravenquill_sandbox/sandbox_state.hpp"
#include "ravenquill_sandbox/webhooks.hpp"

namespace ravenquill::sandbox {

struct SandboxAccount {
  std::string account_id = "RQA-1000001";
  std::string api_key;
  std::string prefill_key;
};

class SandboxService {
public:
  // Serves on 127.0.0.1:`port` (0: any free port). Tokens must name `issuer` as their issuer.
  // Attachments are kept in a temporary folder of its own, removed when it goes. Log lines (each
  // webhook delivery) go to `log`, by default nowhere.
  SandboxService(SandboxAccount account, std::string issuer, int port = 0, Webhooks::Log log = {});
  ~SandboxService();
  SandboxService(const SandboxService&) = delete;
  SandboxService& operator=(const SandboxService&) = delete;

  // Keeps the whole state in `folder` instead, in an SQLite database with the attachments' files
  // beside it, and leaves it in place: a restart on the same folder finds every acknowledged
  // change. Returns whether the folder held a state already (which then replaces this one's).
  // A folder is its first account's: std::runtime_error for another account's folder, naming
  // both, and for a database file that cannot be written.
  bool set_data_dir(const std::filesystem::path& folder);
  // Keeps the state in a database in its own temporary folder, as set_data_dir would.
  void keep_state_on_disk();
  // Uploads larger than this are refused with 413 (100 MB by default).
  void set_max_upload(std::size_t bytes);

  std::string base_url() const { return server_.base_url(); }
  int port() const { return server_.port(); }
  LoopbackServer& server() { return server_; }
  // For a program about to end at once: stops serving (requests in flight get `grace`) and
  // removes the service's own temporary data folder, without waiting for a webhook delivery
  // under way (a data folder's journal sends it again at the next start).
  void stop_serving(std::chrono::milliseconds grace);
  // The forms and entries it holds.
  SandboxState& state() { return state_; }
  // Where each new entry is sent as a webhook (set_target), none by default.
  Webhooks& webhooks() { return webhooks_; }

  // Adds or replaces a form: `fields` is the JSON array of field descriptions that
  // GET /api/v1/forms/{id}/fields answers. The ID is kept lower-cased, as clients send it.
  void add_form(const std::string& form_id, nlohmann::ordered_json fields);
  // Forms and entries from a seed (SandboxState::seed describes it).
  void add_forms(const nlohmann::ordered_json& seed);

  // A form with a field of every kind, a name with accents, a padded name and a repeated name.
  static const char* DEMO_FORM_ID;
  static nlohmann::ordered_json demo_form_fields();
  // A few entries of the demo form, as a seed's "entries".
  static nlohmann::ordered_json demo_entries();
  // Adds the demo form and its entries.
  void add_demo();
  // Adds `count` plausible entries of the demo form (names, addresses, dates through 2024),
  // reference numbers RQ-G000001 on.
  void generate_demo_entries(std::size_t count);

  // Requests received for `path`, as counted by the server.
  std::size_t requests_for(const std::string& path) const;

  static constexpr std::size_t DEFAULT_MAX_UPLOAD = 100'000'000;

private:
  SandboxAccount account_;
  std::string issuer_;
  SandboxState state_;
  Webhooks webhooks_;
  std::filesystem::path own_data_dir_; // removed with the service; empty once replaced
  LoopbackServer server_;              // last: it stops serving before the state goes
};

} // namespace ravenquill::sandbox
