#include "ravenquill_api/detail/json_reader.hpp"

#include <simdjson.h>

namespace ravenquill::detail {
namespace {

using nlohmann::ordered_json;

// Documents up to this size keep the thread's parser's buffers for the next reply; a larger one
// gets a parser of its own, so that one huge reply does not pin its memory for good.
constexpr std::size_t kKeptCapacity = 4 << 20;

ordered_json to_json(simdjson::dom::element element) {
  using Type = simdjson::dom::element_type;
  switch (element.type()) {
  case Type::OBJECT: {
    ordered_json object = ordered_json::object();
    auto& members = object.get_ref<ordered_json::object_t&>();
    const auto source = element.get_object().value_unsafe();
    members.reserve(source.size());
    for (const auto member : source) {
      // A repeated key keeps its first place and its last value, as the JSON reader does.
      auto [slot, added] = members.emplace(std::string(member.key), nullptr);
      slot->second = to_json(member.value);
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
      items.push_back(to_json(item));
    return array;
  }
  case Type::STRING:
    return std::string(element.get_string().value_unsafe());
  case Type::INT64: {
    // Whole numbers from 0 up are unsigned, as the JSON reader makes them.
    const std::int64_t number = element.get_int64().value_unsafe();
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

// A whole number written "-0": the fast reader cannot tell it from 0, which the JSON reader
// makes unsigned and "-0" signed. Rare enough to leave to the JSON reader (a match inside a
// string only costs that).
bool has_negative_zero(std::string_view text) {
  for (std::size_t at = text.find("-0"); at != std::string_view::npos;
       at = text.find("-0", at + 2)) {
    const char next = at + 2 < text.size() ? text[at + 2] : ' ';
    if (!((next >= '0' && next <= '9') || next == '.' || next == 'e' || next == 'E'))
      return true;
  }
  return false;
}

std::optional<ordered_json> read_with(simdjson::dom::parser& parser, std::string_view text) {
  if (has_negative_zero(text))
    return std::nullopt;
  simdjson::dom::element root;
  if (parser.parse(text.data(), text.size()).get(root) != simdjson::SUCCESS)
    return std::nullopt;
  return to_json(root);
}

} // namespace

ordered_json parse_json(std::string_view text) {
  std::optional<ordered_json> parsed;
  if (text.size() <= kKeptCapacity) {
    thread_local simdjson::dom::parser parser;
    parsed = read_with(parser, text);
  } else {
    simdjson::dom::parser parser;
    parsed = read_with(parser, text);
  }
  if (parsed)
    return std::move(*parsed);
  // Anything the fast reader does not take (malformed text, numbers beyond 64 bits) goes to
  // the JSON reader itself, which reads it as it always has or raises its own parse error.
  return ordered_json::parse(text);
}

} // namespace ravenquill::detail
