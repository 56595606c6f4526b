// `listen`: the service's webhooks received and stored as they arrive, on the project's HTTP
// server component. A callback is verified from its headers before its body is read; its entry
// is stored, and only then answered 200, so that a receiver killed mid-way leaves the delivery to
// the service's retry.

#include "mirror/listen.hpp"

#include <arpa/inet.h>

#include <condition_variable>
#include <iostream>
#include <mutex>

#include "entry_columns.hpp"
#include "mirror/sqlite_entry_store.hpp"
#include "mirror/sync.hpp"
#include "ravenquill_api/detail/unicode.hpp"
#include "ravenquill_api/entry.hpp"
#include "ravenquill_api/errors.hpp"
#include "ravenquill_api/webhook_auth.hpp"
#include "ravenquill_api/webhook_entry.hpp"
#include "ravenquill_command_line/interruption.hpp"
#include "ravenquill_command_line/usage_error.hpp"
#include "ravenquill_http_server/http_server.hpp"

namespace ravenquill::entries_cli::mirror {
namespace {

namespace http = ravenquill::http_server;
using command_line::UsageError;

// An entry's message is a few kilobytes; nothing larger is read.
constexpr std::size_t kMostCallbackBytes = std::size_t{1} << 20;

bool is_loopback(const std::string& address) {
  in_addr ipv4{};
  if (::inet_pton(AF_INET, address.c_str(), &ipv4) == 1)
    return (ntohl(ipv4.s_addr) >> 24U) == 127U;
  return address == "::1";
}

http::Response ok() {
  http::Response response;
  response.body = R"({"ok":true})";
  return response;
}

// The columns of a form as an entry of it shows its fields.
std::vector<FormColumn> columns_of(FormEntry& entry, EntryColumns& columns) {
  const std::string form_id = unicode::to_lower_ascii(entry.form_id().value_or(""));
  columns.add_form(form_id, entry.fields());
  std::vector<FormColumn> out;
  const auto& names = columns.field_column_names();
  std::size_t position = 0;
  for (const auto& field : entry.fields()) {
    if (!takes_input(field->type()))
      continue;
    out.push_back({to_string(field->id()), field->name(), field->type(), position,
                   position < names.size() ? names[position] : field->name()});
    ++position;
  }
  return out;
}

class Receiver {
public:
  Receiver(const ListenSettings& settings, SqliteEntryStore& store)
      : settings_(settings), store_(store), webhooks_(settings.webhook_key) {}

  // From the headers alone: only POST /, only with a token that verifies for this account.
  http::Admission admit(const http::Request& head) const {
    http::Admission admission;
    admission.body_limit = kMostCallbackBytes;
    // With --confirm each callback waits on the service: such handlers have a pool of their own.
    if (settings_.confirm_with)
      admission.lane = http::Admission::Lane::outbound;
    const std::string path = head.target.substr(0, head.target.find('?'));
    if (path != "/" || head.method != "POST") {
      admission.refusal = http::Response::json_message(path != "/" ? 404 : 405,
                                                       "Webhooks are received by POST / alone.");
      return admission;
    }
    try {
      const auto claims =
          webhooks_.verify_request(std::string(head.header("Authorization").value_or("")));
      const auto subject = claims.find("sub");
      if (subject == claims.end() || !subject->is_string() ||
          subject->get<std::string>() != settings_.account_id)
        throw AuthenticationError("the token names another account");
    } catch (const std::exception& error) {
      admission.refusal =
          http::Response::json_message(401, "The callback's token does not verify.");
    }
    return admission;
  }

  http::Response handle(const http::Request& request) {
    std::shared_ptr<FormEntry> entry;
    try {
      entry = FormEntry::create(nlohmann::ordered_json::parse(request.body));
    } catch (const std::exception&) {
      return http::Response::json_message(400, "The body is not a webhook's entry.");
    }
    const auto* hooked = dynamic_cast<const WebhookEntry*>(entry.get());
    if (hooked == nullptr || !entry->reference_number() || !entry->form_id())
      return http::Response::json_message(400, "The body is not a webhook's entry.");
    // A validation webhook asks whether the receiver accepts entries: it is answered, not kept.
    if (hooked->is_validation_hook())
      return ok();
    try {
      store(*entry);
    } catch (const APIError& error) {
      // --confirm could not read the entry back: the service is asked to deliver it again.
      std::cerr << "Could not confirm " << *entry->reference_number() << ": " << error.what()
                << std::endl;
      return http::Response::json_message(503, "The entry could not be confirmed just now.");
    } catch (const std::runtime_error& error) {
      std::cerr << "Could not store " << *entry->reference_number() << ": " << error.what()
                << std::endl;
      return http::Response::json_message(503, "The entry could not be stored just now.");
    }
    return ok();
  }

private:
  void store(FormEntry& delivered) {
    // The token does not cover the body: with --confirm what is stored is the service's own
    // reading of the entry, not the body that came.
    std::shared_ptr<FormEntry> confirmed;
    if (settings_.confirm_with)
      confirmed = FormEntry::fetch(settings_.confirm_with, *delivered.reference_number());
    FormEntry& entry = confirmed ? *confirmed : delivered;
    EntryColumns columns;
    const auto view_columns = columns_of(entry, columns);
    const std::string form_id = unicode::to_lower_ascii(entry.form_id().value_or(""));
    EntryRow row;
    MirroredEntry mirrored_entry = mirrored(entry, columns, row, "webhook");
    // One connection to the database, used by one callback at a time.
    const std::lock_guard lock(store_mutex_);
    store_.add_form(form_id, view_columns);
    (void)store_.store_page(form_id, {mirrored_entry}, EntryStore::Position::keep);
  }

  const ListenSettings& settings_;
  SqliteEntryStore& store_;
  WebhookAuthenticator webhooks_;
  std::mutex store_mutex_;
};

} // namespace

void check_listen_address(const ListenSettings& settings) {
  if (is_loopback(settings.bind))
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
  std::unique_ptr<SqliteEntryStore> store;
  try {
    store = std::make_unique<SqliteEntryStore>(path, std::filesystem::exists(path, error)
                                                         ? SqliteEntryStore::Opening::existing
                                                         : SqliteEntryStore::Opening::create);
    Receiver receiver(settings, *store);
    std::optional<http::HttpServer> server; // after the receiver: it stops before the receiver goes
    http::ServerOptions options;
    options.address = settings.bind;
    options.port = settings.port;
    if (settings.tls)
      options.tls = http::TlsFiles{settings.tls->first, settings.tls->second};
    options.log_name = "ravenquill-entries";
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
