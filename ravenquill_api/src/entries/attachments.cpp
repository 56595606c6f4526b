// The files behind upload fields: storing one, fetching one, and pointing a field at a new one.

#include "auth/authorized.hpp"
#include "http/url_segment.hpp"
#include "ravenquill_api/entry.hpp"
#include "ravenquill_api/errors.hpp"
#include "ravenquill_api/field_kinds.hpp"
#include "ravenquill_api/io.hpp"
#include "ravenquill_api/request.hpp"
#include "ravenquill_api/settings.hpp"
#include "ravenquill_text/codec.hpp"
#include "json/json_members.hpp"

namespace ravenquill {
namespace {

// The attachment upload request: the form ID, then the file under the field's ID.
RequestOptions file_upload(std::string_view form_id, const FieldId& field_id, std::string bytes,
                           std::string_view filename, std::string_view content_type) {
  RequestOptions options;
  options.fields.emplace_back("form_id", std::string(form_id));
  options.fields.emplace_back(to_string(field_id), FilePart{std::string(filename), std::move(bytes),
                                                            std::string(content_type)});
  return options;
}

// The new upload ID of an attachment upload reply: its first file's.
std::string stored_file_id(const Reply& reply) {
  const auto json = reply.json();
  const auto& files = detail::member(json, "files", "The upload reply");
  if (!files.is_array() || files.empty())
    throw std::out_of_range("The upload reply lists no file");
  return detail::text_of(detail::member(files[0], "id", "The upload reply's file"), "id");
}

} // namespace

std::string Upload::upload(const std::shared_ptr<APIAuthenticator>& api_authenticator,
                           std::string_view form_id, const FieldId& field_id, IOStream& io_stream,
                           std::string_view filename, std::string_view content_type) {
  // Closed as soon as it is read (also when reading fails): the request needs only the bytes.
  std::string bytes = read_and_close(io_stream);
  auto& authenticator = detail::given_authenticator(api_authenticator);
  return stored_file_id(
      authorized_request(authenticator, "POST", service_url(UPL_URL),
                         file_upload(form_id, field_id, std::move(bytes), filename, content_type)));
}

void Upload::download(IOStream& io_stream) {
  const auto& id = upload_id();
  if (!id || id->empty())
    throw APIError("Upload field is empty, nothing to download.");
  const auto entry = owning_entry();
  RequestOptions options;
  options.max_reply_bytes = Request::MAX_DOWNLOAD_BYTES; // a file, held whole until written
  const Reply reply = detail::held_request(
      entry->authenticator(), "GET", service_url(DOWN_URL, {detail::url_segment(*id, "upload ID")}),
      std::move(options));
  write_and_close(io_stream, reply.body());
}

RevisionOutcome Upload::replace(IOStream& io_stream, std::string_view filename,
                                std::string_view content_type) {
  std::string bytes = read_and_close(io_stream);
  const auto entry = owning_entry();
  // The file's hash is taken before the bytes go to the request, which takes them over.
  const std::string file_hash = codec::hex_digest(codec::Digest::sha256, bytes);
  const std::string new_id = stored_file_id(detail::held_request(
      entry->authenticator(), "POST", service_url(UPL_URL),
      file_upload(entry->form_id().value_or(""), id(), std::move(bytes), filename, content_type)));
  return revise_field(new_id, filename, file_hash);
}

RevisionOutcome Upload::revise_field(const std::string& new_upload_id, std::string_view filename,
                                     const std::string& file_hash) {
  const auto& known = upload_id();
  const std::string current =
      known && !known->empty() ? *known + ":" + filename_.value_or("") : std::string();
  auto outcome = revise(new_upload_id + ":" + std::string(filename), current, file_hash);
  if (!outcome.accepted)
    return outcome;
  upload_id_ = new_upload_id;
  filename_ = std::string(filename);
  // They led to the old file; the page URL is derived again from the new upload ID.
  url_.reset();
  presigned_url_.reset();
  return outcome;
}

RevisionOutcome Signature::replace(IOStream&, std::string_view, std::string_view) {
  throw NotImplementedError("Signatures can't be updated.");
}

} // namespace ravenquill
