#pragma once
// `listen --db FILE`: the service's webhooks received on an HTTP endpoint and their entries
// stored as `sync` stores them, each once.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "commands.hpp"
#include "ravenquill_api/auth.hpp"

namespace ravenquill::entries_cli::mirror {

struct ListenSettings {
  std::string account_id;
  std::string webhook_key;
  std::string bind = "127.0.0.1";
  int port = 8081;
  std::optional<std::pair<std::filesystem::path, std::filesystem::path>> tls; // certificate, key
  bool behind_proxy = false;
  // With --confirm: each entry is read back through the API with this, and that is stored.
  std::shared_ptr<APIAuthenticator> confirm_with;
};

// UsageError for an address other computers reach without TLS (nor a TLS proxy in front).
void check_listen_address(const ListenSettings& settings);

// Serves until Ctrl+C or SIGTERM, then finishes the callbacks in flight; its exit status.
int listen_for_webhooks(const Arguments& arguments, const ListenSettings& settings);

} // namespace ravenquill::entries_cli::mirror
