#include "ravenquill_api/entry.hpp"

#include "authorized.hpp"
#include "json_access.hpp"
#include "json_values.hpp"
#include "ravenquill_api/errors.hpp"

namespace ravenquill {
namespace {

using nlohmann::ordered_json;

// A number as the decimal of its text: whole numbers exactly (whatever their size), fractions
// by their shortest round-trip text (the JSON writer's), so that 0.1 is 0.1 and not its binary
// neighbour.
Decimal decimal_of_number(const detail::JsonView& number) {
  return Decimal::parse(number.dump());
}

[[noreturn]] void not_text(std::string_view field_type, const detail::JsonView& value) {
  throw TypeError("A \"" + std::string(field_type) + "\" value must be text, not " + value.dump());
}

} // namespace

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

AmountDetails to_decimal_amount(ordered_json a_dict) {
  AmountDetails details;
  if (const auto* amount = detail::find_member(a_dict, "amount")) {
    if (amount->is_string() && !amount->get_ref<const std::string&>().empty())
      details.amount = Decimal::parse(amount->get_ref<const std::string&>());
    else if (amount->is_number() && !detail::JsonView(*amount).is_zero())
      details.amount = decimal_of_number(*amount);
    else
      details.amount = value_from_json(*amount);
  }
  details.members = std::move(a_dict);
  return details;
}

FormEntry::~FormEntry() = default;

const FieldIndex& FormEntry::built_fields() {
  if (fields_.empty()) {
    // Built aside and kept only when complete: a value that fails to convert leaves no
    // shorter list behind for later reads to take as the whole entry.
    FieldIndex built;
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
  field->set_entry(entry);
  return field;
}

Value FormEntry::to_value(std::string_view field_type, const ordered_json& value) {
  return detail::typed_value(field_type, value);
}

Value detail::typed_value(std::string_view field_type, const JsonView& value) {
  const bool number = field_type == "number";
  const bool posint = field_type == "posint";
  const bool boolean = field_type == "boolean";
  if (!number && !posint && !boolean)
    return value_of(value);
  if (value.is_string()) {
    const std::string_view text = value.text();
    if (text.empty())
      return {};
    if (number)
      return Decimal::parse(text);
    if (posint)
      return parse_whole_number(text);
    return text == "yes" || text == "true";
  }
  if (boolean) // a check box is only ever sent as text; a JSON boolean means itself
    return value.is_boolean() && value.boolean();
  if (number && value.is_number())
    return decimal_of_number(value);
  if (posint && value.is_whole_number())
    return parse_whole_number(value.dump()); // beyond 64 bits: refused, never wrapped
  not_text(field_type, value);
}

void FormEntry::set_optional_entry_attributes(const ordered_json& msg_entry) {
  OptionalAttributes attributes;
  const auto copy = [&](std::optional<ordered_json>& attribute, std::string_view name) {
    if (const auto* member = detail::find_member(msg_entry, name))
      attribute = *member;
  };
  copy(attributes.context, "context");
  copy(attributes.payment, "payment");
  copy(attributes.amount_due, "amount_due");
  set_optional_entry_attributes(std::move(attributes));
}

void FormEntry::set_optional_entry_attributes(OptionalAttributes attributes) {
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

std::string FormEntry::authorization_header() const {
  return detail::authenticator_of(auth_, detail::kAuthenticatorNotSet).get_authorization_header();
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
