/*
 * Turns JSON messages into entries and gives those entries their fields, payment details and
 * authorization header. create() chooses the entry class from the message, and fetch() requests a
 * message from the service and passes it to create(). Fields are not made with the entry: the
 * first read goes through built_fields() to make_fields(), and the index filled there serves later
 * reads. Callers receive fields that share the entry's ownership, so a field in use keeps its
 * entry alive.
 */
#include "ravenquill_api/entry.hpp"

#include "auth/authorized.hpp"
#include "forms/field_values.hpp"
#include "http/url_segment.hpp"
#include "ravenquill_api/api_entry.hpp"
#include "ravenquill_api/errors.hpp"
#include "ravenquill_api/settings.hpp"
#include "ravenquill_api/webhook_entry.hpp"
#include "ravenquill_text/unicode.hpp"
#include "text/json_values.hpp"
#include "json/json_members.hpp"

namespace ravenquill {
namespace {

using nlohmann::ordered_json;

// Only this exact value marks a webhook message; an absent `api_id` or any other value makes
// create() treat the message as an API response.
bool is_webhook_message(const ordered_json& message) {
  const auto* api_id = detail::find_member(message, "api_id");
  return api_id != nullptr && *api_id == "RQEVAPI";
}

} // namespace

// The map is filled from field_kinds() during static initialization, so initializers of statics in
// other source files cannot count on it being filled.
const FieldKinds FormEntry::FIELD_SUBCLASSES{
    {"upload", field_kinds().at("upload")},
    {"signature", field_kinds().at("signature")},
    {"date", field_kinds().at("date")},
};

std::optional<std::string> AmountDetails::currency() const {
  const auto* currency = detail::find_member(members, "currency");
  if (currency == nullptr || !currency->is_string())
    return std::nullopt;
  return currency->get<std::string>();
}

// Keeps the members as they came and adds the converted amount. "12.50" goes through
// Decimal::parse and the number 12.5 through decimal_of_number, while "", 0 and null fall through
// to value_from_json. Without an `amount` member the details keep their default amount.
AmountDetails to_decimal_amount(ordered_json members) {
  AmountDetails details;
  if (const auto* amount = detail::find_member(members, "amount")) {
    if (amount->is_string() && !amount->get_ref<const std::string&>().empty())
      details.amount = Decimal::parse(amount->get_ref<const std::string&>());
    else if (amount->is_number() && !detail::JsonView(*amount).is_zero())
      details.amount = detail::decimal_of_number(*amount);
    else
      details.amount = value_from_json(*amount);
  }
  // The amount is read from inside `members`, so they can be moved away only after the conversion.
  details.members = std::move(members);
  return details;
}

FormEntry::~FormEntry() = default;

// A webhook message uses neither the authenticator nor the structure, so the authenticator is
// checked only after that branch. An API message gives the entry of its first item, index 0.
std::shared_ptr<FormEntry> FormEntry::create(SharedJson message,
                                             std::shared_ptr<APIAuthenticator> api_authenticator,
                                             const SharedJson& structure) {
  if (!message)
    throw std::invalid_argument("An entry needs a message.");
  if (is_webhook_message(*message))
    return std::make_shared<WebhookEntry>(std::move(message));
  (void)detail::given_authenticator(api_authenticator);
  auto entry = std::make_shared<APIEntry>(std::move(message), structure, 0);
  entry->set_authenticator(std::move(api_authenticator));
  return entry;
}

std::shared_ptr<FormEntry> FormEntry::create(ordered_json message,
                                             std::shared_ptr<APIAuthenticator> api_authenticator,
                                             const SharedJson& structure) {
  return create(std::make_shared<const ordered_json>(std::move(message)),
                std::move(api_authenticator), structure);
}

std::shared_ptr<FormEntry> FormEntry::fetch(std::shared_ptr<APIAuthenticator> api_authenticator,
                                            std::string_view reference_number,
                                            const SharedJson& structure,
                                            std::string_view timezone) {
  auto& authenticator = detail::given_authenticator(api_authenticator);
  RequestOptions options;
  // Field descriptions are requested only when the caller brings no structure; a given one goes to
  // create() instead.
  options.fields.emplace_back("structure",
                              detail::is_structure_given(structure) ? "false" : "true");
  if (!timezone.empty())
    options.fields.emplace_back("timezone", std::string(timezone));
  const Reply reply = authorized_request(
      authenticator, "GET",
      service_url(ENTRY_URL,
                  {detail::url_segment(unicode::to_upper(reference_number), "reference number")}),
      options);
  return create(std::make_shared<const ordered_json>(reply.json()), std::move(api_authenticator),
                structure);
}

const FieldIndex& FormEntry::built_fields() {
  // Empty stands for not built yet, so an entry whose make_fields() adds nothing runs it again at
  // each read.
  if (fields_.empty()) {
    // Built aside and kept only when complete: a value that fails to convert leaves no
    // shorter list behind for later reads to take as the whole entry.
    FieldIndex built;
    // weak_from_this() is empty while a constructor runs, so fields made there could not be linked
    // to their entry; at the first read they can.
    make_fields(built, weak_from_this());
    fields_ = std::move(built);
  }
  return fields_;
}

// The entry keeps its fields by pointers that do not own it (it would never die otherwise);
// what it hands out shares its ownership instead, so that no field outlives it. An entry that no
// std::shared_ptr holds hands out its own pointers: its fields then belong to no entry.
FieldList FormEntry::shared(const FieldList& fields) {
  const auto self = weak_from_this().lock();
  if (!self)
    return fields;
  FieldList handed_out;
  handed_out.reserve(fields.size());
  // The aliasing constructor counts references to the entry while pointing at the field, so
  // holding one handed-out field keeps the entry and its index alive.
  for (const auto& field : fields)
    handed_out.emplace_back(self, field.get());
  return handed_out;
}

FieldList FormEntry::fields() {
  return shared(built_fields().fields());
}

FieldPtr FormEntry::field_by_id(const FieldId& field_id) {
  const FieldPtr* field = built_fields().find(field_id);
  if (field == nullptr)
    throw std::out_of_range("The entry has no field with ID " + to_string(field_id));
  if (auto self = weak_from_this().lock())
    return {std::move(self), field->get()};
  return *field;
}

FieldList FormEntry::fields_by_type(std::string_view field_type) {
  return shared(built_fields().by_type(field_type));
}

FieldList FormEntry::fields_by_name(std::string_view field_name) {
  return shared(built_fields().by_name(field_name));
}

void FormEntry::make_fields(FieldIndex&, const std::weak_ptr<FormEntry>&) {
  throw NotImplementedError("Please use a subclass.");
}

FieldPtr FormEntry::make_entry_field(FieldId id, std::string type, std::string name, Value value,
                                     const std::weak_ptr<FormEntry>& entry) {
  FieldPtr field = make_field(std::move(id), std::move(type), std::move(name), std::move(value),
                              FIELD_SUBCLASSES);
  // The link is weak because the entry's index holds the field, and a strong one would close a
  // cycle of ownership.
  field->set_entry(entry);
  return field;
}

Value FormEntry::to_value(std::string_view field_type, const ordered_json& value) {
  return detail::typed_value(field_type, value);
}

void FormEntry::set_optional_entry_attributes(const ordered_json& message_entry) {
  OptionalAttributes attributes;
  const auto copy = [&](std::optional<ordered_json>& attribute, std::string_view name) {
    if (const auto* member = detail::find_member(message_entry, name))
      attribute = *member;
  };
  copy(attributes.context, "context");
  copy(attributes.payment, "payment");
  copy(attributes.amount_due, "amount_due");
  set_optional_entry_attributes(std::move(attributes));
}

void FormEntry::set_optional_entry_attributes(OptionalAttributes attributes) {
  // An absent attribute and a JSON null count alike, so `"payment": null` in a message leaves
  // payment_ empty.
  const auto given = [](const std::optional<ordered_json>& attribute) {
    return attribute && !attribute->is_null();
  };
  context_.reset();
  if (given(attributes.context))
    context_ = std::move(*attributes.context);
  payment_.reset();
  if (given(attributes.payment))
    payment_ = to_decimal_amount(std::move(*attributes.payment));
  if (given(attributes.amount_due))
    amount_due_ = to_decimal_amount(std::move(*attributes.amount_due));
}

void FormEntry::set_authenticator(std::shared_ptr<APIAuthenticator> api_authenticator) {
  auth_ = std::move(api_authenticator);
}

// The text is asked of the authenticator at each call and not kept, so a new one from
// set_authenticator() takes effect with the next header.
std::string FormEntry::authorization_header() const {
  return detail::held_authenticator(auth_).get_authorization_header();
}

Headers FormEntry::headers() const {
  return {{std::string(APIAuthenticator::AUTH_HEADER), authorization_header()}};
}

ordered_json FormEntry::notes() const {
  throw NotImplementedError("Not implemented yet.");
}

void FormEntry::add_note(std::string_view) {
  throw NotImplementedError("Not implemented yet.");
}

void FormEntry::delete_entry() {
  throw NotImplementedError("Not implemented yet.");
}

} // namespace ravenquill
