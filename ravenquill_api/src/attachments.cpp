// The files behind upload fields: storing one, fetching one, and pointing a field at a new one.

#include "json_access.hpp"
#include "ravenquill_api/detail/codec.hpp"
#include "ravenquill_api/entry.hpp"
#include "ravenquill_api/errors.hpp"
#include "ravenquill_api/field.hpp"
#include "ravenquill_api/io.hpp"
#include "ravenquill_api/request.hpp"
#include "ravenquill_api/settings.hpp"
#include "url_segment.hpp"

namespace ravenquill {
namespace {

// The attachment upload request: the form ID, then the file under the field's ID.
std::string post_file(const std::string& url, Headers headers, std::string_view form_id,
                      const FieldId& field_id, std::string bytes, std::string_view filename,
                      std::string_view content_type) {
  RequestOptions options;
  options.headers = std::move(headers);
  options.fields.emplace_back("form_id", std::string(form_id));
  options.fields.emplace_back(to_string(field_id), FilePart{std::string(filename), std::move(bytes),
                                                            std::string(content_type)});
  const auto reply = request()("POST", url, options).json();
  const auto& files = detail::member(reply, "files", "The upload reply");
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
  if (!api_authenticator)
    throw APIError("An APIAuthenticator object is required.");
  return post_file(
      service_url(UPL_URL),
      {{std::string(APIAuthenticator::AUTH_HEADER), api_authenticator->get_authorization_header()}},
      form_id, field_id, std::move(bytes), filename, content_type);
}

void Upload::download(IOStream& io_stream) {
  const auto& id = upload_id();
  if (!id || id->empty())
    throw APIError("Upload field is empty, nothing to download.");
  const FormEntry& entry = owning_entry();
  RequestOptions options;
  options.headers = entry.headers();
  const Reply reply =
      request()("GET", service_url(DOWN_URL, {detail::url_segment(*id, "upload ID")}), options);
  write_and_close(io_stream, reply.body());
}

void Upload::replace(IOStream& io_stream, std::string_view filename,
                     std::string_view content_type) {
  std::string bytes = read_and_close(io_stream);
  const FormEntry& entry = owning_entry();
  // The file's hash is taken before the bytes go to the request, which takes them over.
  const std::string file_hash = codec::hex_digest(codec::Digest::sha256, bytes);
  const std::string new_id =
      post_file(service_url(UPL_URL), entry.headers(), entry.form_id().value_or(""), id(),
                std::move(bytes), filename, content_type);
  revise_field(new_id, filename, file_hash);
}

bool Upload::revise_field(const std::string& new_upload_id, std::string_view filename,
                          const std::string& file_hash) {
  const auto& known = upload_id();
  const std::string current =
      known && !known->empty() ? *known + ":" + filename_.value_or("") : std::string();
  if (!revise(new_upload_id + ":" + std::string(filename), current, file_hash))
    return false;
  upload_id_ = new_upload_id;
  filename_ = std::string(filename);
  // They led to the old file; the page URL is derived again from the new upload ID.
  url_.reset();
  presigned_url_.reset();
  return true;
}

void Signature::replace(IOStream&, std::string_view, std::string_view) {
  throw NotImplementedError("Signatures can't be updated.");
}

} // namespace ravenquill
