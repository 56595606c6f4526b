/*
 * Implements what all fields share: a description, a raw value, an optional placement and a weak
 * link to the entry. There are two ways to change a value. set_value() changes the local copy
 * alone, while value(new_value) sends the change through revise() and stores it only once the
 * service has accepted it. Revising needs a living entry, which supplies the reference number and
 * the authenticator.
 */
#include "ravenquill_api/field.hpp"

#include "auth/authorized.hpp"
#include "forms/field_placer.hpp"
#include "forms/field_values.hpp"
#include "http/url_segment.hpp"
#include "ravenquill_api/entry.hpp"
#include "ravenquill_api/errors.hpp"
#include "ravenquill_api/request.hpp"
#include "ravenquill_api/settings.hpp"
#include "ravenquill_text/codec.hpp"
#include "json/json_members.hpp"

namespace ravenquill {
namespace {

// A revision reply: accepted when its `code` is "ok"; any other code, or none, is a refusal,
// told with the reply's `message` (text as it is, anything else as its JSON text).
RevisionOutcome outcome_of(const nlohmann::ordered_json& reply) {
  const auto text = [&reply](std::string_view name) -> std::string {
    const auto* member = detail::find_member(reply, name);
    if (member == nullptr || member->is_null())
      return {};
    return member->is_string() ? member->get<std::string>() : member->dump();
  };
  RevisionOutcome outcome{false, text("code"), text("message")};
  outcome.accepted = outcome.code == "ok";
  // A refusal does not leave with an empty message: without one from the reply, the code "locked"
  // gives "The service answered locked."
  if (!outcome.accepted && outcome.message.empty())
    outcome.message = outcome.code.empty() ? "The service's reply gave no code."
                                           : "The service answered " + outcome.code + ".";
  return outcome;
}

} // namespace

// The number 12 and the text "12" both give "12", so the result cannot tell the two kinds of ID
// apart.
std::string to_string(const FieldId& id) {
  if (const auto* text = std::get_if<std::string>(&id))
    return *text;
  return std::to_string(std::get<std::int64_t>(id));
}

// description_ points into own_description_, which must therefore be initialised first. Members
// are initialised in the order the class declares them, not in the order of this list.
Field::Field(FieldId id, std::string type, std::string name, Value value)
    : own_description_(std::make_unique<const FieldDescription>(
          FieldDescription{std::move(id), std::move(type), std::move(name)})),
      description_(own_description_.get()), value_(std::move(value)) {}

// Borrows the slot's description instead of owning a copy, so the slot must outlive the field.
Field::Field(const detail::FieldSlot& slot, Value value)
    : description_(&slot.description), value_(std::move(value)) {}

Value Field::value() const {
  return value_;
}

const std::optional<std::string>& Field::prefill_parameter() const noexcept {
  // The getter returns a reference, so the empty answer has to be a static that outlives the call.
  static const std::optional<std::string> none;
  return placement_ ? placement_->prefill_parameter : none;
}

void Field::prefill_parameter(std::optional<std::string> parameter) {
  // Clearing a parameter on a field without a placement does nothing; a placement is allocated
  // only when there is something to store.
  if (parameter || placement_)
    placement().prefill_parameter = std::move(parameter);
}

std::optional<std::int64_t> Field::index() const noexcept {
  return placement_ ? placement_->index : std::nullopt;
}

void Field::index(std::optional<std::int64_t> index) {
  if (index || placement_)
    placement().index = index;
}

Field::Placement& Field::placement() {
  if (!placement_)
    placement_ = std::make_unique<Placement>();
  return *placement_;
}

// Throws both when no entry was ever linked and when the linked one has been destroyed. The shared
// pointer it returns keeps the entry alive while the caller works with it.
std::shared_ptr<FormEntry> Field::owning_entry() const {
  auto entry = entry_.lock();
  if (!entry)
    throw APIError("The field belongs to no entry.");
  return entry;
}

// Sends the new text along with a hash of the current one and reports the outcome. It leaves
// value_ alone, so storing an accepted value is the caller's task.
RevisionOutcome Field::revise(const std::string& new_value, const std::string& current_value,
                              const std::optional<std::string>& file_hash) {
  const auto entry = owning_entry();
  const auto url =
      service_url(REVISION_URL,
                  {detail::url_segment(entry->reference_number().value_or(""), "reference number"),
                   detail::url_segment(to_string(id()), "field ID")});
  RequestOptions options;
  // SHA-1 as a checksum of the value the service should hold now, not as a safeguard.
  options.fields = {{"new_value", new_value},
                    {"hash", codec::hex_digest(codec::Digest::sha1, current_value)}};
  if (file_hash)
    options.fields.emplace_back("file_hash", *file_hash);
  return outcome_of(
      detail::held_request(entry->authenticator(), "POST", url, std::move(options)).json());
}

RevisionOutcome Field::value(const Value& new_value) {
  // An absent raw value is hashed as the empty text an empty field holds on the service.
  auto outcome = revise(text_form(new_value), text_form(value_));
  // After a refusal, or a throw from the request, the old value stays and the next attempt hashes
  // it again.
  if (outcome.accepted)
    set_value(new_value);
  return outcome;
}

void Field::set_value(Value new_value) {
  value_ = std::move(new_value);
  // Called after the assignment, so whatever reacts to the change sees the new value.
  raw_value_changed();
}

std::string Field::api_value() const {
  return text_form(value_);
}

FieldId field_id_from_json(const nlohmann::ordered_json& id) {
  return detail::field_id_of(id);
}

} // namespace ravenquill
