/*
 * Makes entries on request from one shared entries response. The first entry reads the field
 * descriptions or receives them from the page, and the page keeps them for the entries that
 * follow. Replacing the structure drops them.
 */
#include "entries/entries_page.hpp"

#include <utility>

#include "entries/entries_response.hpp"

namespace ravenquill {

using detail::JsonView;
using nlohmann::ordered_json;

EntriesPage::EntriesPage(SharedJson message, SharedJson structure)
    : structure_(std::move(structure)) {
  // Checked before the message is moved into the document.
  if (!message)
    throw std::invalid_argument("An API entry needs an entries response.");
  response_ = std::make_shared<const APIEntry::Response>(
      std::make_shared<const detail::JsonDocument>(std::move(message)), std::nullopt);
}

EntriesPage::EntriesPage(const Reply& reply, SharedJson structure,
                         std::optional<std::string> form_id)
    : response_(std::make_shared<const APIEntry::Response>(
          detail::JsonDocument::read(reply.body(), detail::has_read_ahead(reply.body())),
          std::move(form_id))),
      structure_(std::move(structure)) {
  // Refused here, before an entry or the structure looks up members in the root.
  if (!response_->root().is_object())
    throw TypeError("The reply is not an entries response");
}

EntriesPage::~EntriesPage() = default;
EntriesPage::EntriesPage(EntriesPage&&) noexcept = default;
EntriesPage& EntriesPage::operator=(EntriesPage&&) noexcept = default;

std::size_t EntriesPage::size() const {
  return response_->items().size();
}

std::shared_ptr<APIEntry> EntriesPage::entry(std::size_t index) {
  auto made = std::allocate_shared<APIEntry>(EntryAllocator<APIEntry>(), response_, structure_,
                                             index, descriptions_);
  // Null before the first entry, which then makes its own; entry 1 reuses what entry 0 made. If
  // construction throws, the page keeps what it had.
  descriptions_ = made->read_descriptions_;
  return made;
}

SharedJson EntriesPage::structure() const {
  const JsonView root = response_->root();
  // A form ID given with the reply takes precedence over the one in the response.
  const std::string form_id =
      response_->form_id() ? *response_->form_id() : detail::own_form_id(root);
  return std::make_shared<const ordered_json>(ordered_json{
      {"fields", root.member("fields", detail::kResponse).to_json()}, {"form", {{"id", form_id}}}});
}

SharedJson EntriesPage::take_own_structure() {
  structure_ = structure();
  descriptions_.reset(); // read again from the structure by the next entry
  return structure_;
}

} // namespace ravenquill
