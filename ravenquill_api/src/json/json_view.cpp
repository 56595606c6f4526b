/*
 * Answers questions about one JSON value held in either simdjson's tree or nlohmann's, and
 * rebuilds simdjson values as nlohmann ones. A non-null json_ sends a query to nlohmann's tree;
 * otherwise element_ answers, so the two branches of a method have to agree on what they report.
 * Lookups build on one another: required_member calls member, which calls find, and items collects
 * through each_item. The value_unsafe calls skip simdjson's error check, so a type test or the
 * caller's precondition has to come first.
 */
#include "json/json_view.hpp"

#include "ravenquill_api/errors.hpp"

namespace ravenquill::detail {

using Type = simdjson::dom::element_type;

// Copies depth first, one call per nested value, so the stack used grows with the nesting of the
// document. The case labels establish the type that each value_unsafe relies on.
ordered_json to_ordered_json(simdjson::dom::element element) {
  switch (element.type()) {
  case Type::OBJECT: {
    ordered_json object = ordered_json::object();
    auto& members = object.get_ref<ordered_json::object_t&>();
    const auto source = element.get_object().value_unsafe();
    // simdjson's size stops at 0xFFFFFF, so a larger object is merely reserved too small and grows
    // as members are added.
    members.reserve(source.size());
    for (const auto member : source) {
      // A repeated key keeps its first place and its last value, as the JSON reader does.
      auto [slot, added] = members.emplace(std::string(member.key), nullptr);
      // Assigned whether or not the key was new: {"a":1,"b":2,"a":3} becomes {"a":3,"b":2}.
      slot->second = to_ordered_json(member.value);
      (void)added;
    }
    return object;
  }
  case Type::ARRAY: {
    ordered_json array = ordered_json::array();
    auto& items = array.get_ref<ordered_json::array_t&>();
    const auto source = element.get_array().value_unsafe();
    items.reserve(source.size());
    for (const auto item : source)
      items.push_back(to_ordered_json(item));
    return array;
  }
  case Type::STRING:
    return std::string(element.get_string().value_unsafe());
  case Type::INT64: {
    // Whole numbers from 0 up are unsigned, as the JSON reader makes them.
    const std::int64_t number = element.get_int64().value_unsafe();
    // Each branch builds its own ordered_json because a bare conditional over the two integer
    // types would convert both to unsigned, turning -5 into 18446744073709551611.
    return number >= 0 ? ordered_json(static_cast<std::uint64_t>(number)) : ordered_json(number);
  }
  case Type::UINT64:
    return element.get_uint64().value_unsafe();
  case Type::DOUBLE:
    return element.get_double().value_unsafe();
  case Type::BOOL:
    return element.get_bool().value_unsafe();
  case Type::NULL_VALUE:
    break;
  }
  return nullptr;
}

bool JsonView::is_null() const {
  return json_ ? json_->is_null() : element_.type() == Type::NULL_VALUE;
}

bool JsonView::is_boolean() const {
  return json_ ? json_->is_boolean() : element_.type() == Type::BOOL;
}

bool JsonView::is_string() const {
  return json_ ? json_->is_string() : element_.type() == Type::STRING;
}

bool JsonView::is_number() const {
  if (json_)
    return json_->is_number();
  const Type type = element_.type();
  return type == Type::INT64 || type == Type::UINT64 || type == Type::DOUBLE;
}

bool JsonView::is_whole_number() const {
  // nlohmann's is_number_integer is true for its unsigned kind as well as its signed one.
  if (json_)
    return json_->is_number_integer();
  const Type type = element_.type();
  return type == Type::INT64 || type == Type::UINT64;
}

bool JsonView::is_object() const {
  return json_ ? json_->is_object() : element_.type() == Type::OBJECT;
}

bool JsonView::is_array() const {
  return json_ ? json_->is_array() : element_.type() == Type::ARRAY;
}

std::string_view JsonView::text() const {
  return json_ ? std::string_view(json_->get_ref<const std::string&>())
               : element_.get_string().value_unsafe();
}

bool JsonView::boolean() const {
  return json_ ? json_->get<bool>() : element_.get_bool().value_unsafe();
}

std::optional<std::int64_t> JsonView::whole_number() const {
  if (json_) {
    // Tested before is_number_integer, which also accepts unsigned numbers: 9223372036854775807 is
    // returned, while 9223372036854775808 is absent instead of wrapping to a negative number.
    if (json_->is_number_unsigned())
      return json_->get<std::uint64_t>() <= std::uint64_t{INT64_MAX}
                 ? std::optional(static_cast<std::int64_t>(json_->get<std::uint64_t>()))
                 : std::nullopt;
    if (json_->is_number_integer())
      return json_->get<std::int64_t>();
    return std::nullopt;
  }
  // The fast reader keeps every whole number that fits 64 bits signed as INT64.
  if (element_.type() == Type::INT64)
    return element_.get_int64().value_unsafe();
  return std::nullopt;
}

bool JsonView::is_zero() const {
  if (json_) {
    // Floats are compared as doubles, so 0.0 and -0.0 both count as zero.
    if (json_->is_number_float())
      return json_->get<double>() == 0.0;
    return json_->is_number_unsigned() ? json_->get<std::uint64_t>() == 0
                                       : json_->get<std::int64_t>() == 0;
  }
  switch (element_.type()) {
  case Type::DOUBLE:
    return element_.get_double().value_unsafe() == 0.0;
  case Type::INT64:
    return element_.get_int64().value_unsafe() == 0;
  default:
    return false; // UINT64 only holds numbers beyond the signed range
  }
}

std::optional<JsonView> JsonView::find(std::string_view name) const {
  if (json_) {
    if (!json_->is_object())
      return std::nullopt;
    // Keys are unique in this tree, so the first match is the only one.
    const auto found = json_->find(name);
    return found == json_->end() ? std::nullopt : std::optional<JsonView>(*found);
  }
  if (element_.type() != Type::OBJECT)
    return std::nullopt;
  std::optional<JsonView> last;
  const simdjson::dom::object object = element_.get_object().value_unsafe();
  // The scan runs to the end because simdjson's tree keeps repeated keys: in {"a":1,"a":2},
  // stopping at the first "a" would give 1 instead of 2. Every lookup therefore costs a pass over
  // the whole object.
  for (const auto member : object)
    if (member.key == name)
      last = JsonView(member.value);
  return last;
}

JsonView JsonView::member(std::string_view name, std::string_view what) const {
  // Checked before the lookup because find returns absent both for a non-object and for a missing
  // name, which must raise different errors.
  if (!is_object())
    throw TypeError(std::string(what) + " is not a JSON object");
  if (auto found = find(name))
    return *found;
  throw std::out_of_range(std::string(what) + " has no member '" + std::string(name) + "'");
}

JsonView required_member(const JsonView& object, std::string_view name, std::string_view what) {
  const JsonView found = object.member(name, what);
  if (found.is_null())
    throw std::out_of_range(std::string(what) + " has no value for '" + std::string(name) + "'");
  return found;
}

std::vector<JsonView> JsonView::items() const {
  std::vector<JsonView> items;
  items.reserve(size());
  each_item([&items](const JsonView& item) {
    items.push_back(item);
    return true;
  });
  return items;
}

// The public template passes its callable's address as `context`, used only during this call. The
// view handed to `visit` is a temporary, so a visitor that keeps it must copy it, as items does.
void JsonView::each_item(bool (*visit)(void* context, const JsonView& item), void* context) const {
  if (json_) {
    for (const auto& item : *json_)
      if (!visit(context, JsonView(item)))
        return;
    return;
  }
  const auto array = element_.get_array().value_unsafe();
  for (const auto item : array)
    if (!visit(context, JsonView(item)))
      return;
}

void JsonView::each_member(void (*visit)(void* context, std::string_view key,
                                         const JsonView& value),
                           void* context) const {
  if (json_) {
    // nlohmann's items() also iterates arrays, with indexes as keys, so without this test an
    // array's items would be reported as members.
    if (json_->is_object())
      for (const auto& [key, value] : json_->items())
        visit(context, key, JsonView(value));
    return;
  }
  if (element_.type() != Type::OBJECT)
    return;
  const auto object = element_.get_object().value_unsafe();
  // A repeated key is visited once per occurrence, in document order, so a visitor that overwrites
  // earlier values ends with the same value find returns.
  for (const auto member : object)
    visit(context, member.key, JsonView(member.value));
}

std::size_t JsonView::size() const {
  if (json_)
    return json_->size();
  // The fast reader's count stops at 0xFFFFFF; from there the items are counted.
  constexpr std::size_t kSaturated = 0xFFFFFF;
  // A count of 0xFFFFFF may mean exactly that many or more, so it is discarded and the container
  // walked; smaller counts are exact and cost no walk.
  const auto count = [](const auto container) {
    std::size_t size = container.size();
    if (size >= kSaturated) {
      size = 0;
      for ([[maybe_unused]] const auto item : container)
        ++size;
    }
    return size;
  };
  if (element_.type() == Type::ARRAY) {
    const simdjson::dom::array array = element_.get_array().value_unsafe();
    return count(array);
  }
  const simdjson::dom::object object = element_.get_object().value_unsafe();
  return count(object);
}

ordered_json JsonView::to_json() const {
  return json_ ? *json_ : to_ordered_json(element_);
}

std::string text_of(const JsonView& value, std::string_view name) {
  if (value.is_string())
    return std::string(value.text());
  // The number is written from its parsed value, not its original spelling: 42 gives "42", and
  // 1.50 gives "1.5".
  if (value.is_number())
    return value.dump();
  throw TypeError("Member '" + std::string(name) + "' is not text: " + value.dump());
}

} // namespace ravenquill::detail
