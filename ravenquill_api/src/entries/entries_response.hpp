#pragma once
// An entries response as the entries of one page share it.

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ravenquill_api/api_entry.hpp"
#include "ravenquill_api/errors.hpp"
#include "json/json_members.hpp"
#include "json/json_reader.hpp"
#include "json/json_view.hpp"

namespace ravenquill {
namespace detail {

// How the messages name the response.
inline constexpr std::string_view kResponse = "The entries response";

// The ID of the response's own form: required, so a null one is as missing as an absent one.
inline std::string own_form_id(const JsonView& response) {
  return text_of(required_member(response.member("form", kResponse), "id", "The response's form"),
                 "id");
}

} // namespace detail

// An entries response as the entries of one page share it: its JSON, read once, and the
// items of its `entries`, found once. Entries of one response may be used from different
// threads, hence the once-flags.
class APIEntry::Response {
public:
  // `form_id`, when given, stands for the response's own form.
  Response(std::shared_ptr<const detail::JsonDocument> document, std::optional<std::string> form_id)
      : document_(std::move(document)), form_id_(std::move(form_id)) {}

  detail::JsonView root() const { return document_->root(); }
  const std::optional<std::string>& form_id() const noexcept { return form_id_; }

  // The entry items; std::out_of_range without `entries`, TypeError when they are no array.
  const std::vector<detail::JsonView>& items() const {
    std::call_once(items_found_, [this] {
      const detail::JsonView entries = root().member("entries", detail::kResponse);
      if (!entries.is_array())
        throw TypeError("The entries response's entries are not a JSON array");
      items_ = entries.items();
    });
    return items_;
  }

  // The response in nlohmann's tree (with the page's form in place of its own), made once.
  const SharedJson& message() const {
    if (!form_id_)
      return document_->json();
    std::call_once(message_made_, [this] {
      nlohmann::ordered_json message = *document_->json();
      message["form"] = nlohmann::ordered_json{{"id", *form_id_}};
      message_ = std::make_shared<const nlohmann::ordered_json>(std::move(message));
    });
    return message_;
  }

private:
  std::shared_ptr<const detail::JsonDocument> document_;
  std::optional<std::string> form_id_;
  mutable std::once_flag items_found_;
  mutable std::vector<detail::JsonView> items_;
  mutable std::once_flag message_made_;
  mutable SharedJson message_;
};

} // namespace ravenquill
