// The attachment routes: files uploaded, stored on disk and served to the API and to browsers.

#include <algorithm>
#include <fstream>
#include <iterator>

#include "documents/entry_document.hpp"
#include "ravenquill_text/codec.hpp"
#include "ravenquill_text/unicode.hpp"
#include "routes/routes.hpp"

namespace ravenquill::sandbox {
namespace {

using nlohmann::ordered_json;

Reply upload(const SandboxContext& context, const RecordedRequest& request) {
  const RecordedPart* form = nullptr;
  const RecordedPart* file = nullptr;
  for (const auto& part : request.parts) {
    if (part.name == "form_id" && part.filename.empty())
      form = &part;
    else if (!part.filename.empty() && file == nullptr)
      file = &part;
  }
  if (form == nullptr || file == nullptr)
    return refusal(400, "An upload is multipart/form-data with \"form_id\" and one file part.");
  const auto fields = context.state.form(unicode::to_lower_ascii(form->content));
  if (!fields)
    return refusal(404, "Form not found.");
  const auto* field = find_field(*fields, file->name);
  if (field == nullptr || field->value("type", "") != "upload")
    return refusal(400, "The form '" + unicode::to_lower_ascii(form->content) +
                            "' has no upload field with ID '" + file->name + "'.");
  // The name is kept as SQLite text, which ends at a NUL: it would read back cut short after a
  // restart.
  if (file->filename.find('\0') != std::string::npos)
    return refusal(400, "The file's name holds a NUL byte, which no file name can.");
  // Answered as JSON text and in a Content-Disposition header: UTF-8 alone can be both.
  if (!codec::is_valid_utf8(file->filename))
    return refusal(400, "The file's name is not UTF-8 text.");
  // Sent back as the download's Content-Type: a CR or LF there would end the header early.
  if (file->content_type.find_first_of("\r\n") != std::string::npos)
    return refusal(400, "The file's content type holds a line break.");
  if (file->content.size() > context.state.max_upload())
    return refusal(413, "The file is larger than the upload limit of " +
                            std::to_string(context.state.max_upload()) + " bytes.");
  const auto stored = context.state.store_file(
      file->filename, file->content_type.empty() ? "application/octet-stream" : file->content_type,
      file->content);
  return Reply::json(
      {{"files",
        {{{"id", stored.id}, {"filename", stored.filename}, {"size", file->content.size()}}}}});
}

Reply download(const SandboxContext& context, const std::string& id) {
  const auto stored = context.state.file(id);
  if (!stored)
    return refusal(404, "Attachment not found.");
  std::ifstream in(stored->path, std::ios::binary);
  if (!in)
    return refusal(500, "The file of attachment " + id +
                            " is missing from the sandbox's data "
                            "folder.");
  Reply reply;
  reply.body.assign(std::istreambuf_iterator<char>(in), {});
  if (in.bad())
    return refusal(500, "The file of attachment " + id + " could not be read.");
  reply.content_type = stored->content_type;
  return reply;
}

// Whether an Authorization header carries the account's own credentials the way a browser
// sends them: Basic, with the account ID as the user name and the API key as the password.
bool is_account_holder(const RecordedRequest& request, const SandboxContext& context) {
  const auto header = request.header("authorization");
  if (!header || header->size() < 6 || unicode::to_lower_ascii(header->substr(0, 6)) != "basic ")
    return false;
  // Basic credentials are standard base64: the URL alphabet's decoder takes them once its two
  // letters are swapped and the padding is gone.
  std::string encoded = header->substr(6);
  while (!encoded.empty() && encoded.back() == '=')
    encoded.pop_back();
  std::replace(encoded.begin(), encoded.end(), '+', '-');
  std::replace(encoded.begin(), encoded.end(), '/', '_');
  const auto credentials = codec::base64url_decode(encoded);
  if (!credentials)
    return false;
  const auto colon = credentials->find(':');
  if (colon == std::string::npos)
    return false;
  // Both compared in full, so that the time taken tells nothing of which one differed.
  const bool account =
      codec::constant_time_equal(credentials->substr(0, colon), context.account.account_id);
  const bool key =
      codec::constant_time_equal(credentials->substr(colon + 1), context.account.api_key);
  return account && key;
}

// A file name safe inside a quoted Content-Disposition parameter: quotes, backslashes and
// control characters become "_".
std::string quotable(const std::string& filename) {
  std::string safe = filename;
  for (auto& c : safe)
    if (c == '"' || c == '\\' || static_cast<unsigned char>(c) < 0x20 || c == 0x7F)
      c = '_';
  return safe;
}

// An attachment's page, the address Upload::url() gives: the file itself, for the account
// holder only, as the service's page is. A program proves it with its access token, as for the
// API's download; a browser, which cannot send one, with the account ID and API key it asks for.
Reply attachment_page(const SandboxContext& context, const RecordedRequest& request,
                      const std::string& id) {
  if (!is_account_holder(request, context)) {
    if (const auto why = refuse_token(request, context); !why.empty()) {
      Reply refused = refusal(401, "The attachment's page is for the account holder: sign in "
                                   "with the account ID as the user name and the API key as "
                                   "the password, or send an access token.");
      refused.headers.emplace_back("WWW-Authenticate",
                                   "Basic realm=\"Ravenquill sandbox\", charset=\"UTF-8\"");
      return refused;
    }
  }
  Reply reply = download(context, id);
  if (reply.status != 200)
    return reply;
  if (const auto stored = context.state.file(id))
    reply.headers.emplace_back("Content-Disposition",
                               "inline; filename=\"" + quotable(stored->filename) + "\"");
  // The file is whatever was uploaded: a page of it must not run scripts as the sandbox's own
  // pages, nor be read as another type than the one it was stored with.
  reply.headers.emplace_back("Content-Security-Policy", "sandbox");
  reply.headers.emplace_back("X-Content-Type-Options", "nosniff");
  return reply;
}

} // namespace

void add_attachment_routes(LoopbackServer& server, const SandboxContext& context) {
  route_with_token(
      server, context, "POST", "/api/v1/attachments",
      [](const SandboxContext& c, const RecordedRequest& request, const auto&) {
        return upload(c, request);
      },
      RouteOptions::Cost::work); // a file written
  route_with_token(
      server, context, "GET", "/api/v1/attachments/{}",
      [](const SandboxContext& c, const RecordedRequest&, const auto& values) {
        return download(c, values[0]);
      },
      RouteOptions::Cost::work); // a file read
  // Not behind route_with_token: a browser has no token, and is asked to sign in instead.
  server.route("GET", "/attachments/{}",
               [context](const RecordedRequest& request, const std::vector<std::string>& values) {
                 return attachment_page(context, request, values[0]);
               });
}

} // namespace ravenquill::sandbox
