#include "json/json_reader.hpp"

#include <simdjson.h>

#include "json/json_view.hpp"

namespace ravenquill::detail {
namespace {

using nlohmann::ordered_json;

// Documents up to this size keep the thread's parser's buffers for the next reply; a larger one
// gets a parser of its own, so that one huge reply does not pin its memory for good.
constexpr std::size_t kKeptCapacity = 4 << 20;

static_assert(kReadAhead >= simdjson::SIMDJSON_PADDING);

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

std::optional<ordered_json> read_with(simdjson::dom::parser& parser, std::string_view text,
                                      bool padded) {
  if (has_negative_zero(text))
    return std::nullopt;
  simdjson::dom::element root;
  if (parser.parse(text.data(), text.size(), !padded).get(root) != simdjson::SUCCESS)
    return std::nullopt;
  return to_ordered_json(root);
}

// Runs `read` with the thread's parser, or with a parser of its own for a large text.
template <class Read> auto with_parser(std::string_view text, Read read) {
  if (text.size() <= kKeptCapacity) {
    thread_local simdjson::dom::parser parser;
    return read(parser);
  }
  simdjson::dom::parser parser;
  return read(parser);
}

} // namespace

ordered_json parse_json(std::string_view text, bool padded) {
  std::optional<ordered_json> parsed = with_parser(
      text, [&](simdjson::dom::parser& parser) { return read_with(parser, text, padded); });
  if (parsed)
    return std::move(*parsed);
  // Anything the fast reader does not take (malformed text, numbers beyond 64 bits) goes to
  // the JSON reader itself, which reads it as it always has or raises its own parse error.
  return ordered_json::parse(text);
}

std::shared_ptr<const JsonDocument> JsonDocument::read(std::string_view text, bool padded) {
  std::shared_ptr<JsonDocument> document(new JsonDocument());
  const bool fast =
      !has_negative_zero(text) && with_parser(text, [&](simdjson::dom::parser& parser) {
        simdjson::dom::element root;
        return parser.parse_into_document(document->document_, text.data(), text.size(), !padded)
                   .get(root) == simdjson::SUCCESS;
      });
  if (fast)
    document->fast_ = true;
  else // as parse_json: the JSON reader's tree, or its parse error
    document->json_ = std::make_shared<const ordered_json>(ordered_json::parse(text));
  return document;
}

JsonDocument::JsonDocument(std::shared_ptr<const ordered_json> json) : json_(std::move(json)) {}

JsonView JsonDocument::root() const {
  return fast_ ? JsonView(document_.root()) : JsonView(*json_);
}

const std::shared_ptr<const ordered_json>& JsonDocument::json() const {
  std::call_once(json_made_, [this] {
    if (!json_)
      json_ = std::make_shared<const ordered_json>(to_ordered_json(document_.root()));
  });
  return json_;
}

} // namespace ravenquill::detail
