// Field revisions: a new value takes effect only for a client that knows the value the field
// holds now (the SHA-1 of its text), so that of two clients that read the same value, one wins.

#include <algorithm>

#include "documents/entry_document.hpp"
#include "ravenquill_text/codec.hpp"
#include "routes/routes.hpp"
#include "routes/value_checks.hpp"

namespace ravenquill::sandbox {
namespace {

using nlohmann::ordered_json;

std::string sha1(std::string_view text) {
  return codec::hex_digest(codec::Digest::sha1, text);
}

// The texts a client may hold for a stored value: as stored, and as a client that typed it
// by the field's kind writes it again (a check box's "yes" is the boolean True).
std::vector<std::string> current_texts(const ordered_json& field, const ordered_json* stored) {
  const std::string type = field.value("type", "");
  if (type == "upload") {
    if (stored == nullptr || !stored->is_object() || !stored->contains("attachment_id"))
      return {""};
    return {(*stored)["attachment_id"].get<std::string>() + ":" + stored->value("filename", "")};
  }
  const std::string text = stored == nullptr ? "" : shown_value(*stored);
  std::vector<std::string> texts{text};
  if (type == "boolean" && !text.empty())
    texts.push_back(text == "yes" || text == "true" ? "True" : "False");
  if (type == "posint" && !text.empty() &&
      text.find_first_not_of("0123456789") == std::string::npos) {
    const auto first = text.find_first_not_of('0');
    texts.push_back(first == std::string::npos ? "0" : text.substr(first));
  }
  return texts;
}

Reply revise(const SandboxContext& context, const RecordedRequest& request,
             const std::string& reference_number, const std::string& field_id) {
  std::optional<std::string> new_value, hash, file_hash;
  for (const auto& part : request.parts) {
    if (part.name == "new_value")
      new_value = part.content;
    else if (part.name == "hash")
      hash = part.content;
    else if (part.name == "file_hash")
      file_hash = part.content;
  }
  if (!new_value || !hash)
    return refusal(400, "A revision is multipart/form-data with \"new_value\" and \"hash\".");
  const auto entry = context.state.entry(reference_number);
  if (!entry)
    return refusal(404, "Entry not found.");
  const auto fields = context.state.form(entry->form_id);
  const auto* field = fields ? find_field(*fields, field_id) : nullptr;
  if (field == nullptr)
    return refusal(404, "Field not found.");
  // Whether a value stored in the field is the one the client read.
  const auto holds = [&](const ordered_json* stored) {
    const auto texts = current_texts(*field, stored);
    return std::any_of(texts.begin(), texts.end(),
                       [&](const std::string& text) { return sha1(text) == *hash; });
  };
  const auto stale = [] {
    return Reply::json({{"code", "stale_value"},
                        {"message", "The field has changed since it was read: its hash does "
                                    "not match the value it holds."}});
  };
  // Checked first as well, so that a stale client hears so before anything about its value.
  const auto stored = entry->values.find(field_id);
  if (!holds(stored == entry->values.end() ? nullptr : &*stored))
    return stale();
  // Every kind of field, an upload's too: its file name is drawn and sent on as text.
  if (const auto why = refuse_value(*field, *new_value))
    return refusal(400, *why);
  ordered_json value = *new_value;
  if (field->value("type", "") == "upload") {
    const auto colon = new_value->find(':');
    const auto file = context.state.file(new_value->substr(0, colon));
    if (colon == std::string::npos || !file)
      return Reply::json({{"code", "unknown_attachment"},
                          {"message", "new_value must be an uploaded file's ID, ':' and its "
                                      "file name."}});
    if (!file_hash || *file_hash != file->sha256)
      return Reply::json({{"code", "file_hash_mismatch"},
                          {"message", "file_hash is not the SHA-256 of the uploaded file."}});
    value = {{"filename", new_value->substr(colon + 1)}, {"attachment_id", file->id}};
  }
  // The hash is checked again where the value is written, in one step: of clients that read
  // the same value, only the first to get there wins.
  switch (context.state.revise_value(reference_number, field_id, holds, std::move(value))) {
  case Revised::no_entry:
    return refusal(404, "Entry not found.");
  case Revised::stale:
    return stale();
  case Revised::done:
    break;
  }
  return Reply::json({{"code", "ok"}});
}

} // namespace

void add_revision_routes(LoopbackServer& server, const SandboxContext& context) {
  route_with_token(server, context, "POST", "/api/v1/entries/{}/fields/{}/revisions",
                   [](const SandboxContext& c, const RecordedRequest& request, const auto& values) {
                     return revise(c, request, values[0], values[1]);
                   });
}

} // namespace ravenquill::sandbox
