// Calls on whole entries: submitting a form, an entry's PDF, its tags, sharing it.

#include <algorithm>

#include "auth/authorized.hpp"
#include "http/url_segment.hpp"
#include "ravenquill_api/api_entry.hpp"
#include "ravenquill_api/errors.hpp"
#include "ravenquill_api/io.hpp"
#include "ravenquill_api/settings.hpp"
#include "ravenquill_text/unicode.hpp"
#include "text/boolean_text.hpp"
#include "json/json_members.hpp"

namespace ravenquill {
namespace {

using nlohmann::ordered_json;

// A value as a submission sends it: booleans in lower case, absent as empty text.
std::string submitted_text(const Value& value) {
  if (const auto* flag = std::get_if<bool>(&value))
    return std::string(detail::api_text_of(*flag));
  return text_form(value);
}

// Both submit() overloads end here. A given context replaces any `form_context` among the fields,
// so that the service gets exactly one; with an empty context, a `form_context` of the caller's
// own is sent unchanged.
std::string post_submission(const std::shared_ptr<APIAuthenticator>& auth, std::string_view form_id,
                            FormFields fields, std::string_view context) {
  auto& authenticator = detail::given_authenticator(auth);
  if (!context.empty()) {
    std::erase_if(fields, [](const auto& field) { return field.first == "form_context"; });
    fields.emplace_back("form_context", std::string(context));
  }
  RequestOptions options;
  options.fields = std::move(fields);
  const auto url = service_url(FormEntry::SUBMIT_URL,
                               {detail::url_segment(unicode::to_lower(form_id), "form ID")});
  const auto reply = authorized_request(authenticator, "POST", url, std::move(options)).json();
  return detail::text_of(detail::member(reply, "reference_number", "The submission reply"),
                         "reference_number");
}

// An empty list gives an empty vector, which tags() keeps as loaded; a reply member that is no
// list is an error.
std::vector<std::string> texts(const ordered_json& list, std::string_view name) {
  if (!list.is_array())
    throw TypeError("The tags reply's " + std::string(name) + " is not a list");
  std::vector<std::string> out;
  out.reserve(list.size());
  for (const auto& item : list)
    out.push_back(detail::text_of(item, name));
  return out;
}

} // namespace

std::string FormEntry::submit(const std::shared_ptr<APIAuthenticator>& api_authenticator,
                              std::string_view form_id, const FieldValues& field_values,
                              std::string_view context) {
  FormFields fields;
  // One place more than the values, for the `form_context` that post_submission() may append.
  fields.reserve(field_values.size() + 1);
  for (const auto& [id, value] : field_values)
    fields.emplace_back(to_string(id), submitted_text(value));
  return post_submission(api_authenticator, form_id, std::move(fields), context);
}

std::string FormEntry::submit(const std::shared_ptr<APIAuthenticator>& api_authenticator,
                              std::string_view form_id, const FieldList& field_list,
                              std::string_view context) {
  FormFields fields;
  fields.reserve(field_list.size() + 1);
  for (const auto& field : field_list) {
    // The whole list is converted before anything is sent, so a null field, wherever it stands,
    // stops the submission with no request made.
    if (!field)
      throw std::invalid_argument("A field to submit is missing (null).");
    fields.emplace_back(to_string(field->id()), field->api_value());
  }
  return post_submission(api_authenticator, form_id, std::move(fields), context);
}

void FormEntry::download_pdf(const std::shared_ptr<APIAuthenticator>& api_authenticator,
                             std::string_view reference_number, IOStream& io_stream,
                             std::string_view timezone) {
  auto& authenticator = detail::given_authenticator(api_authenticator);
  RequestOptions options;
  if (!timezone.empty())
    options.fields.emplace_back("timezone", std::string(timezone));
  options.max_reply_bytes = Request::MAX_DOWNLOAD_BYTES; // a document, held whole until written
  const auto url =
      service_url(PDF_URL, {detail::url_segment(reference_number, "reference number")});
  const Reply reply = authorized_request(authenticator, "GET", url, std::move(options));
  // Only now that the whole document is here is the stream touched.
  write_and_close(io_stream, reply.body());
}

void APIEntry::get_pdf(IOStream& io_stream, std::string_view timezone) const {
  (void)detail::held_authenticator(authenticator());
  // An entry without a reference number passes on empty text, so url_segment() in download_pdf()
  // decides what becomes of it.
  download_pdf(authenticator(), reference_number().value_or(""), io_stream, timezone);
}

// Loads both tag lists with one request at the first call and then answers from memory, so tags
// changed elsewhere do not show up in this entry. An empty list counts as loaded, since the test
// is on the optional and not on the list's size.
const std::vector<std::string>& FormEntry::tags() {
  if (!tags_) {
    const auto url =
        service_url(TAG_URL, {detail::url_segment(ref_num_.value_or(""), "reference number")});
    const auto reply = detail::held_request(authenticator(), "GET", url).json();
    // Both lists are converted before either is stored: if `system_tags` is not a list, the error
    // leaves the two unset, and the next call asks again instead of finding half an answer.
    auto user = texts(detail::member(reply, "user_tags", "The tags reply"), "user_tags");
    auto system = texts(detail::member(reply, "system_tags", "The tags reply"), "system_tags");
    tags_ = std::move(user);
    system_tags_ = std::move(system);
  }
  return *tags_;
}

const std::vector<std::string>& FormEntry::system_tags() {
  // This relies on tags_ being unset whenever system_tags_ is: tags() sends its request only while
  // tags_ is unset, and the dereference below needs the list stored then.
  if (!system_tags_)
    tags(); // the two lists are only ever loaded together
  return *system_tags_;
}

void FormEntry::add_tag(std::string_view tag) {
  const auto holds = [&](const std::optional<std::vector<std::string>>& list) {
    return list && std::find(list->begin(), list->end(), tag) != list->end();
  };
  if (tags_ && !tags_->empty() && holds(system_tags_))
    return;
  const auto url =
      service_url(TAG_URL, {detail::url_segment(ref_num_.value_or(""), "reference number")});
  RequestOptions options;
  options.fields.emplace_back("tag", std::string(tag));
  detail::held_request(authenticator(), "POST", url, std::move(options));
  // Reached only when the request did not throw, so a refused tag is not recorded. A list not
  // loaded stays unset: holding just this tag, it would pass for the whole list and tags() would
  // not ask the service.
  if (tags_ && !holds(tags_))
    tags_->emplace_back(tag);
}

void FormEntry::share(const std::vector<std::string>& emails) {
  const auto url =
      service_url(SHARE_URL, {detail::url_segment(ref_num_.value_or(""), "reference number")});
  RequestOptions options;
  // The single pair makes a JSON object, with the addresses as an array under `emails` even when
  // there is one or none.
  options.json = ordered_json{{"emails", emails}};
  detail::held_request(authenticator(), "POST", url, std::move(options));
}

} // namespace ravenquill
