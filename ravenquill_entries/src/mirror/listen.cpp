// `listen`: the service's webhooks received and stored as they arrive, on the project's HTTP
// server component. A callback is verified from its headers before its body is read; its entry
// is stored, and only then answered 200, so that a receiver killed mid-way leaves the delivery to
// the service's retry.

#include "mirror/listen.hpp"

#include <condition_variable>
#include <iostream>
#include <mutex>

#include "mirror/open_postgres.hpp"
#include "mirror/sqlite_entry_store.hpp"
#include "mirror/webhook_receiver.hpp"
#include "ravenquill_api/settings.hpp"
#include "ravenquill_command_line/interruption.hpp"
#include "ravenquill_command_line/usage_error.hpp"
#include "ravenquill_http_server/http_server.hpp"

namespace ravenquill::entries_cli::mirror {
namespace {

namespace http = ravenquill::http_server;
using command_line::UsageError;

// Enough for a service that delivers on many connections at once.
constexpr unsigned kConnectionsPerAddress = 64;

} // namespace

void check_listen_address(const ListenSettings& settings) {
  // An IPv6 address is written in brackets as a URL's host.
  const bool ipv6 = settings.bind.find(':') != std::string::npos;
  if (is_loopback_host(ipv6 ? "[" + settings.bind + "]" : settings.bind))
    return;
  if (settings.tls || settings.behind_proxy)
    return;
  throw UsageError{"--bind " + settings.bind +
                   " is reachable from other computers: the callbacks' tokens must not cross a "
                   "network in clear, so give --tls-cert FILE --tls-key FILE, or --behind-proxy "
                   "when a TLS proxy stands in front"};
}

int listen_for_webhooks(const Arguments& arguments, const ListenSettings& settings) {
  check_listen_address(settings);
  const std::filesystem::path path = arguments.db;
  std::error_code error;
  std::unique_ptr<EntryStore> store;
  try {
    if (is_postgres_uri(arguments.db)) {
      store = open_postgres_store(arguments);
    } else {
      if (!std::filesystem::exists(path, error))
        SqliteEntryStore::create_file(path, {});
      store = std::make_unique<SqliteEntryStore>(path, SqliteEntryStore::Opening::existing);
    }
    WebhookReceiver receiver(settings, *store);
    std::optional<http::HttpServer> server; // after the receiver: it stops before the receiver goes
    http::ServerOptions options;
    options.address = settings.bind;
    options.port = settings.port;
    if (settings.tls)
      options.tls = http::TlsFiles{settings.tls->first, settings.tls->second};
    options.log_name = "ravenquill-entries";
    // One address cannot hold every connection slot with slow connections; a proxy in front
    // brings every callback from its one address, and limits its clients itself.
    if (!settings.behind_proxy)
      options.limits.connections_per_address = kConnectionsPerAddress;
    server.emplace(
        options, [&receiver](const http::Request& head) { return receiver.admit(head); },
        [&receiver](const http::Request& request) { return receiver.handle(request); });
    std::mutex mutex;
    std::condition_variable stopping;
    bool stop = false;
    command_line::stop_gracefully_on_signals([&] {
      const std::lock_guard lock(mutex);
      stop = true;
      stopping.notify_all();
    });
    std::cout << "Listening on " << server->base_url() << "/" << std::endl;
    std::unique_lock lock(mutex);
    stopping.wait(lock, [&] { return stop; });
    lock.unlock();
    // No new callbacks; those in flight are stored and answered.
    server->stop(std::chrono::seconds(10));
    server.reset();
    command_line::stop_gracefully_on_signals(nullptr);
  } catch (const std::exception& failure) {
    std::cerr << "Error: " << failure.what() << std::endl;
    return 1;
  }
  std::cout << "Stopped listening." << std::endl;
  return 0;
}

} // namespace ravenquill::entries_cli::mirror
