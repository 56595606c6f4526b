#include "mirror/webhook_receiver.hpp"

#include <iostream>

#include "entry_columns.hpp"
#include "mirror/sync.hpp"
#include "ravenquill_api/entry.hpp"
#include "ravenquill_api/errors.hpp"
#include "ravenquill_api/webhook_entry.hpp"
#include "ravenquill_text/unicode.hpp"

namespace ravenquill::entries_cli::mirror {
namespace {

namespace http = ravenquill::http_server;

// An entry's message is a few kilobytes; nothing larger is read.
constexpr std::size_t kMostCallbackBytes = std::size_t{1} << 20;

http::Response ok() {
  http::Response response;
  response.body = R"({"ok":true})";
  return response;
}

} // namespace

WebhookReceiver::WebhookReceiver(const ListenSettings& settings, EntryStore& store)
    : settings_(settings), store_(store), webhooks_(settings.webhook_key) {}

http::Admission WebhookReceiver::admit(const http::Request& head) const {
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
      admission.refusal =
          http::Response::json_message(401, "The callback's token is for another account.");
  } catch (const std::exception&) {
    admission.refusal = http::Response::json_message(401, "The callback's token does not verify.");
  }
  return admission;
}

http::Response WebhookReceiver::handle(const http::Request& request) {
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
  // Only what may pass is answered 503, for the service to deliver again: the database away,
  // busy or full, the service not answering --confirm. Anything else would fail again on every
  // delivery until the service gave up: it is a fault of ours, logged and answered 500.
  try {
    store(*entry);
  } catch (const APIError& error) {
    std::cerr << "Could not confirm " << *entry->reference_number() << ": " << error.what()
              << std::endl;
    return http::Response::json_message(503, "The entry could not be confirmed just now.");
  } catch (const TransportError& error) {
    std::cerr << "Could not confirm " << *entry->reference_number() << ": " << error.what()
              << std::endl;
    return http::Response::json_message(503, "The entry could not be confirmed just now.");
  } catch (const StoreError& error) {
    std::cerr << "Could not store " << *entry->reference_number() << ": " << error.what()
              << std::endl;
    if (error.passing())
      return http::Response::json_message(503, "The entry could not be stored just now.");
    return http::Response::json_message(500, "The entry could not be stored.");
  } catch (const std::exception& error) {
    std::cerr << "Could not store " << *entry->reference_number() << ": " << error.what()
              << std::endl;
    return http::Response::json_message(500, "The entry could not be stored.");
  }
  return ok();
}

void WebhookReceiver::store(FormEntry& delivered) {
  // The token does not cover the body: with --confirm what is stored is the service's own
  // reading of the entry, not the body that came.
  std::shared_ptr<FormEntry> confirmed;
  if (settings_.confirm_with)
    confirmed = FormEntry::fetch(settings_.confirm_with, *delivered.reference_number());
  FormEntry& entry = confirmed ? *confirmed : delivered;
  // The entry as the fields it was written with show it; the form's view follows them.
  const std::string form_id = unicode::to_lower_ascii(entry.form_id().value_or(""));
  EntryMirror mirror(form_id, described_fields(entry));
  const MirroredEntry mirrored_entry = mirror.mirrored(entry, "webhook");
  {
    const std::lock_guard lock(store_mutex_);
    (void)store_.store_page(form_id, mirror.shape(), {mirrored_entry}, EntryStore::Position::keep);
  }
  if (mirrored_entry.kept_as_text > 0) {
    // The name as JSON text: what a sender wrote never starts a log line of its own.
    std::string first;
    append_json_text(first, mirrored_entry.first_kept_field);
    std::cerr << "Stored " << mirrored_entry.reference_number << " with "
              << mirrored_entry.kept_as_text
              << (mirrored_entry.kept_as_text == 1 ? " value" : " values")
              << " not of its field's type (the first: " << first
              << "): kept as text in `fields`, NULL in the view" << std::endl;
  }
}

} // namespace ravenquill::entries_cli::mirror
