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
  try {
    store(*entry);
  } catch (const APIError& error) {
    // --confirm could not read the entry back: the service is asked to deliver it again.
    std::cerr << "Could not confirm " << *entry->reference_number() << ": " << error.what()
              << std::endl;
    return http::Response::json_message(503, "The entry could not be confirmed just now.");
  } catch (const std::exception& error) {
    std::cerr << "Could not store " << *entry->reference_number() << ": " << error.what()
              << std::endl;
    return http::Response::json_message(503, "The entry could not be stored just now.");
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
  // The form's columns as this entry shows its fields.
  const std::string form_id = unicode::to_lower_ascii(entry.form_id().value_or(""));
  EntryColumns columns;
  columns.add_form(form_id, entry.fields());
  EntryMirror mirror(std::move(columns));
  const auto view_columns = mirror.view_columns(entry.fields());
  const MirroredEntry mirrored_entry = mirror.mirrored(entry, "webhook");
  const std::lock_guard lock(store_mutex_);
  if (!known_forms_.contains(form_id)) {
    store_.add_form(form_id, view_columns);
    known_forms_.insert(form_id);
  }
  (void)store_.store_page(form_id, {mirrored_entry}, EntryStore::Position::keep);
}

} // namespace ravenquill::entries_cli::mirror
