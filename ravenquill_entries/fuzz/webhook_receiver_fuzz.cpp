// Callbacks fed to `listen`'s receiver, with its database in memory: what its headers decide,
// then what it makes of the whole callback.
//
// Input: the Authorization header's value on the first line ("@token@" in it becomes a valid
// token for the account, so that bodies are reached), then the body.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "mirror/sqlite_entry_store.hpp"
#include "mirror/webhook_receiver.hpp"
#include "ravenquill_sandbox/webhooks.hpp"

namespace {

using namespace ravenquill::entries_cli::mirror;

constexpr std::string_view kTokenMark = "@token@";

struct Receiver {
  Receiver() {
    settings.account_id = "RQA-1000001";
    settings.webhook_key = "fuzz-webhook-key";
  }
  ListenSettings settings;
  SqliteEntryStore store{":memory:", SqliteEntryStore::Opening::create};
  WebhookReceiver receiver{settings, store};
  ravenquill::sandbox::Webhooks webhooks{"ravenquill.com", "RQA-1000001", {}};
  std::string token =
      webhooks.token(ravenquill::sandbox::WebhookTarget{"http://127.0.0.1:1/", "fuzz-webhook-key"});
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Receiver fixture;
  std::string_view input(reinterpret_cast<const char*>(data), size);
  const auto end = input.find('\n');
  std::string authorization(input.substr(0, end));
  input.remove_prefix(end == std::string_view::npos ? input.size() : end + 1);
  if (const auto mark = authorization.find(kTokenMark); mark != std::string::npos)
    authorization.replace(mark, kTokenMark.size(), fixture.token);
  ravenquill::http_server::Request request;
  request.method = "POST";
  request.target = "/";
  request.headers = {{"Authorization", authorization}, {"Content-Type", "application/json"}};
  const auto admission = fixture.receiver.admit(request);
  if (admission.refusal || input.size() > admission.body_limit)
    return 0;
  request.body = input;
  (void)fixture.receiver.handle(request);
  return 0;
}
