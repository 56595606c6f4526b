#pragma once
// The simulated service's routes, one file per area, and what they share: the account, the
// state, refusals and the one access-token check.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "ravenquill_sandbox/loopback_server.hpp"
#include "ravenquill_sandbox/sandbox_service.hpp"
#include "ravenquill_sandbox/sandbox_state.hpp"
#include "ravenquill_sandbox/webhooks.hpp"

namespace ravenquill::sandbox {

struct SandboxContext {
  const SandboxAccount& account;
  const std::string& issuer;
  SandboxState& state;
  Webhooks& webhooks;
  // The service's own address, for the URLs its messages carry.
  std::function<std::string()> base_url;
};

// Stores a new entry of a known form (under the next reference number when it has none) and
// sends its webhook; returns its reference number.
std::string add_new_entry(const SandboxContext& context, StoredEntry entry);
// The webhook message of an entry, as its form describes it.
nlohmann::ordered_json message_of(const SandboxContext& context, const StoredEntry& entry,
                                  bool validate);

// A JSON reply {"message": ...} with a status other than 200.
Reply refusal(int status, const std::string& message);

// Empty when the request carries a valid access token for the account, else why not.
std::string refuse_token(const RecordedRequest& request, const SandboxContext& context);

// A route's handler, given the account's context, the request and the path's "{}" values.
using ContextHandler = std::function<Reply(const SandboxContext&, const RecordedRequest&,
                                           const std::vector<std::string>&)>;

// Serves `method` requests for `path_template` to callers with a valid access token; 401 with
// the reason otherwise, decided from the headers. `cost`: how the handler spends its time (see
// RouteOptions): most answer from memory.
void route_with_token(LoopbackServer& server, const SandboxContext& context, const char* method,
                      const char* path_template, ContextHandler handler,
                      RouteOptions::Cost cost = RouteOptions::Cost::memory);

void add_form_routes(LoopbackServer& server, const SandboxContext& context);
void add_entry_routes(LoopbackServer& server, const SandboxContext& context);
void add_action_routes(LoopbackServer& server, const SandboxContext& context);
void add_attachment_routes(LoopbackServer& server, const SandboxContext& context);
void add_revision_routes(LoopbackServer& server, const SandboxContext& context);
void add_webhook_routes(LoopbackServer& server, const SandboxContext& context);

} // namespace ravenquill::sandbox
