// Webhooks: new entries sent to the account's receiver, and validation webhooks on request.

#include <chrono>

#include "ravenquill_text/unicode.hpp"
#include "routes/routes.hpp"

namespace ravenquill::sandbox {

using nlohmann::ordered_json;

nlohmann::ordered_json message_of(const SandboxContext& context, const StoredEntry& entry,
                                  bool validate) {
  // An entry whose form the state does not have still gets a message, built over an empty list of
  // fields.
  const auto fields = context.state.form(entry.form_id);
  return webhook_message(entry, fields ? *fields : ordered_json::array(),
                         context.state.form_settings(entry.form_id).name, context.base_url(),
                         validate);
}

std::string add_new_entry(const SandboxContext& context, StoredEntry entry) {
  if (entry.reference_number.empty()) {
    // The returned entry replaces the argument because it carries the number just given, which the
    // delivery and the return value below both read.
    entry = context.state.add_entry_with_new_reference(std::move(entry));
  } else {
    context.state.add_entry(entry);
  }
  context.webhooks.deliver(entry.reference_number, message_of(context, entry, false));
  return entry.reference_number;
}

namespace {

// Sends the form's fields, as a submission would carry them, as a validation webhook and
// answers with what the receiver said. Nothing is stored.
Reply validate(const SandboxContext& context, const RecordedRequest& request,
               const std::string& form_id) {
  const auto fields = context.state.form(form_id);
  if (!fields)
    return refusal(404, "Form not found.");
  if (!context.webhooks.has_target())
    return refusal(409, "No webhook URL is set: start the sandbox with --webhook-url.");
  StoredEntry entry;
  // The path's spelling is folded to lower-case ASCII, so "Signup" becomes "signup" in
  // message_of's lookups, in the refusal below and in the text given to send_now.
  entry.form_id = unicode::to_lower_ascii(form_id);
  for (const auto& part : request.parts) {
    // Taken out before the field check, which would refuse it as an unknown ID in a form with no
    // such field.
    if (part.name == "form_context") {
      entry.extras["context"] = part.content;
      continue;
    }
    if (find_field(*fields, part.name) == nullptr)
      return refusal(400,
                     "No field with ID '" + part.name + "' in the form '" + entry.form_id + "'.");
    // A name sent twice keeps its last content.
    entry.values[part.name] = part.content;
  }
  entry.submitted = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  const auto answer =
      context.webhooks.send_now("for form " + entry.form_id, message_of(context, entry, true));
  ordered_json reply = {{"status", answer.status}, {"answer", answer.body}};
  // No HTTP status is 0, so here it marks a send that brought no answer, and only then is the
  // error text added.
  if (answer.status == 0)
    reply["error"] = answer.error;
  return Reply::json(reply);
}

} // namespace

void add_webhook_routes(LoopbackServer& server, const SandboxContext& context) {
  // Cost::peer, because the handler waits for the receiver's answer before it replies.
  route_with_token(
      server, context, "POST", "/sandbox/forms/{}/validate",
      [](const SandboxContext& c, const RecordedRequest& request, const auto& values) {
        return validate(c, request, values[0]);
      },
      RouteOptions::Cost::peer);
}

} // namespace ravenquill::sandbox
