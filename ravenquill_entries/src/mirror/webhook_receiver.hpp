#pragma once
// The webhook receiver of `listen`: what it makes of a callback's headers (decided before the
// body is read) and of the whole callback. The HTTP server calls it; so does the fuzz target.

#include <mutex>
#include <string>

#include "mirror/entry_store.hpp"
#include "mirror/listen.hpp"
#include "ravenquill_api/entry.hpp"
#include "ravenquill_api/webhook_auth.hpp"
#include "ravenquill_http_server/http_server.hpp"

namespace ravenquill::entries_cli::mirror {

class WebhookReceiver {
public:
  // `settings` and `store` are used while the receiver is.
  WebhookReceiver(const ListenSettings& settings, EntryStore& store);

  // From the headers alone: only POST /, only with a token that verifies for this account
  // (401 otherwise), a body of at most 1 MiB.
  http_server::Admission admit(const http_server::Request& head) const;
  // The callback's entry stored, then 200; a validation webhook answered 200 and not stored;
  // 400 for a body that is not a webhook's entry; 503 when the entry could not be stored or
  // (--confirm) read back for a reason that may pass, so that the service delivers it again;
  // 500 for any other failure, which would fail again.
  http_server::Response handle(const http_server::Request& request);

private:
  void store(FormEntry& delivered);

  const ListenSettings& settings_;
  EntryStore& store_;
  WebhookAuthenticator webhooks_;
  std::mutex store_mutex_; // one callback at a time uses the database's connection
};

} // namespace ravenquill::entries_cli::mirror
