#pragma once
// The simulated service's routes, one file per area, and what they share: the account, the
// state, refusals and the one access-token check.

#include <string>

#include "ravenquill_sandbox/loopback_server.hpp"
#include "ravenquill_sandbox/sandbox_service.hpp"
#include "ravenquill_sandbox/sandbox_state.hpp"

namespace ravenquill::sandbox {

struct SandboxContext {
  const SandboxAccount& account;
  const std::string& issuer;
  SandboxState& state;
};

// A JSON reply {"message": ...} with a status other than 200.
Reply refusal(int status, const std::string& message);

// Empty when the request carries a valid access token for the account, else why not.
std::string refuse_token(const RecordedRequest& request, const SandboxContext& context);

// A handler that runs only for a valid access token; 401 with the reason otherwise.
Handler with_access_token(const SandboxContext& context, Handler handler);

void add_form_routes(LoopbackServer& server, const SandboxContext& context);
void add_entry_routes(LoopbackServer& server, const SandboxContext& context);
void add_action_routes(LoopbackServer& server, const SandboxContext& context);
void add_attachment_routes(LoopbackServer& server, const SandboxContext& context);

} // namespace ravenquill::sandbox
