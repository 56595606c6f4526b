// The routes that act on entries: submitting a form, an entry's PDF, its tags, sharing it.

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <sstream>

#include <date/tz.h>

#include "documents/entry_document.hpp"
#include "ravenquill_text/codec.hpp"
#include "ravenquill_text/unicode.hpp"
#include "routes/routes.hpp"
#include "routes/time_zones.hpp"
#include "routes/value_checks.hpp"
#include "state/written_file.hpp"

namespace ravenquill::sandbox {

using nlohmann::ordered_json;

namespace {

Reply submit(const SandboxContext& context, const RecordedRequest& request,
             const std::string& form_id) {
  const std::string id = unicode::to_lower_ascii(form_id);
  const auto fields = context.state.form(id);
  if (!fields)
    return refusal(404, "Form not found.");
  // Refused before anything is stored: an entry with no field would still send its webhook.
  if (request.parts.empty())
    return refusal(400, request.body.empty() ? "A submission needs at least one field, sent as "
                                               "multipart/form-data."
                                             : "The fields must be sent as multipart/form-data.");
  StoredEntry entry;
  entry.form_id = id;
  for (const auto& part : request.parts) {
    if (part.name == "form_context") {
      if (!codec::is_valid_utf8(part.content))
        return refusal(400, "form_context is not UTF-8 text.");
      entry.extras["context"] = part.content;
      continue;
    }
    const auto* field = find_field(*fields, part.name);
    if (field == nullptr)
      return refusal(400, "No field with ID '" + part.name + "' in the form '" + id + "'.");
    if (const auto why = refuse_value(*field, part.content))
      return refusal(400, *why);
    entry.values[part.name] = part.content;
  }
  // The context alone is no submission: it would store an entry with no field.
  if (entry.values.empty())
    return refusal(400, "A submission needs at least one field, sent as multipart/form-data.");
  entry.submitted = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  entry.system_tags = {"api"};
  return Reply::json({{"reference_number", add_new_entry(context, std::move(entry))}});
}

Reply pdf(const SandboxContext& context, const RecordedRequest& request,
          const std::string& reference_number) {
  const auto zone = requested_zone(timezone_parameter(request));
  if (zone.refused)
    return *zone.refused;
  const auto entry = context.state.entry(reference_number);
  if (!entry)
    return refusal(404, "Entry not found.");
  const auto fields = context.state.form(entry->form_id);
  Reply reply;
  reply.body = entry_pdf(*entry, fields ? *fields : ordered_json::array(), *zone.zone);
  reply.content_type = "application/pdf";
  return reply;
}

Reply tags(const SandboxContext& context, const std::string& reference_number) {
  const auto entry = context.state.entry(reference_number);
  if (!entry)
    return refusal(404, "Entry not found.");
  return Reply::json({{"user_tags", entry->tags}, {"system_tags", entry->system_tags}});
}

Reply add_tag(const SandboxContext& context, const RecordedRequest& request,
              const std::string& reference_number) {
  const auto part = std::find_if(request.parts.begin(), request.parts.end(),
                                 [](const RecordedPart& p) { return p.name == "tag"; });
  if (part == request.parts.end() || part->content.empty())
    return refusal(400, "A multipart field \"tag\" with the tag is required.");
  // Stored tags are answered as JSON text, which holds only UTF-8.
  if (!codec::is_valid_utf8(part->content))
    return refusal(400, "The tag is not UTF-8 text.");
  if (!context.state.add_user_tag(reference_number, part->content))
    return refusal(404, "Entry not found.");
  return Reply::json({{"message", "Tag added."}});
}

// An address a mail can go to, with nothing that could start another header line.
bool is_email_address(const std::string& text) {
  const auto at = text.find('@');
  return at != std::string::npos && at > 0 && at + 1 < text.size() &&
         text.find('@', at + 1) == std::string::npos &&
         std::none_of(text.begin(), text.end(), [](unsigned char c) {
           return c <= ' ' || c == 0x7F || c == ',' || c == '<' || c == '>';
         });
}

// Writes the shared entry as a mail in the outbox, in a file of its own: the share's number
// tells apart the mails of one entry, and a name an earlier run left in the outbox is not reused.
void write_mail(const std::filesystem::path& outbox, const StoredEntry& entry,
                const ordered_json& fields, const std::vector<std::string>& emails,
                std::size_t number) {
  std::string to;
  for (const auto& email : emails)
    to += (to.empty() ? "" : ", ") + email;
  std::string safe_reference;
  for (const char c : entry.reference_number)
    safe_reference += std::isalnum(static_cast<unsigned char>(c)) || c == '-' ? c : '_';
  const auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  std::ostringstream mail;
  mail << "From: Ravenquill sandbox <sandbox@ravenquill.invalid>\r\n"
       << "To: " << to << "\r\n"
       << "Subject: Form entry " << safe_reference << "\r\n"
       << "Date: " << date::format("%a, %d %b %Y %T +0000", now) << "\r\n"
       << "MIME-Version: 1.0\r\n"
       << "Content-Type: text/plain; charset=utf-8\r\n"
       << "Content-Transfer-Encoding: 8bit\r\n\r\n"
       << "An entry of the form " << entry.form_id << " was shared with you.\r\n\r\n"
       << "Reference number: " << entry.reference_number << "\r\n"
       << "Submitted: " << date::format("%F %T UTC", entry.submitted) << "\r\n\r\n";
  std::string text = entry_text(entry, fields);
  for (std::size_t at = text.find('\n'); at != std::string::npos; at = text.find('\n', at + 2))
    text.replace(at, 1, "\r\n");
  mail << text;
  // Written aside and named once whole, so that a mail reader never finds half a mail.
  write_new(outbox, safe_reference + "-" + std::to_string(number), ".eml", mail.str());
}

Reply share(const SandboxContext& context, const RecordedRequest& request,
            const std::string& reference_number) {
  if (!request.json || !request.json->is_object() || !request.json->contains("emails") ||
      !(*request.json)["emails"].is_array())
    return refusal(400, "The body must be a JSON object with a list \"emails\".");
  std::vector<std::string> emails;
  for (const auto& email : (*request.json)["emails"]) {
    if (!email.is_string() || !is_email_address(email.get<std::string>()))
      return refusal(400, "Not an e-mail address: " + email.dump());
    emails.push_back(email.get<std::string>());
  }
  const auto entry = context.state.entry(reference_number);
  if (!entry)
    return refusal(404, "Entry not found.");
  // Recorded under the entry's own reference number, whatever case the caller wrote it in.
  // Numbered as it is recorded, under the state's lock: shares that arrive together each get
  // a mail of their own.
  const std::size_t number = context.state.record_share({entry->reference_number, emails});
  if (const auto outbox = context.state.outbox(); outbox && !emails.empty()) {
    const auto fields = context.state.form(entry->form_id);
    write_mail(*outbox, *entry, fields ? *fields : ordered_json::array(), emails, number);
  }
  return Reply::json({{"message", "Shared."}});
}

} // namespace

void add_action_routes(LoopbackServer& server, const SandboxContext& context) {
  // Each of these acts on the one ID in its path.
  const auto route = [&](const char* method, const char* path, auto handle,
                         RouteOptions::Cost cost = RouteOptions::Cost::memory) {
    route_with_token(
        server, context, method, path,
        [handle](const SandboxContext& c, const RecordedRequest& request,
                 const std::vector<std::string>& values) { return handle(c, request, values[0]); },
        cost);
  };
  route("POST", "/api/v1/forms/{}/entries", submit);
  route("GET", "/api/v1/entries/{}.pdf", pdf, RouteOptions::Cost::work); // drawing
  route("GET", "/api/v1/entries/{}/tags",
        [](const SandboxContext& c, const RecordedRequest&, const std::string& reference) {
          return tags(c, reference);
        });
  route("POST", "/api/v1/entries/{}/tags", add_tag);
  route("POST", "/api/v1/entries/{}/share", share);
}

} // namespace ravenquill::sandbox
