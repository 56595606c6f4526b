#pragma once
// Reading a reply's JSON text fast. The result is the same ordered_json the JSON reader makes
// (member order, numbers' kinds, a repeated key's last value in its first place), and text it
// does not take ends in the JSON reader's own parse error.

#include <cstddef>
#include <string>
#include <string_view>

#include <memory>
#include <mutex>

#include <nlohmann/json.hpp>
#include <simdjson.h>

#include "json/json_view.hpp"

namespace ravenquill::detail {

// The fast reader reads up to this many bytes past the end of a text. A text with that many
// allocated bytes after it is read where it is; any other is copied into a padded buffer first.
inline constexpr std::size_t kReadAhead = 64;

// Whether `text` has room for the read-ahead after it.
inline bool has_read_ahead(const std::string& text) noexcept {
  return text.capacity() - text.size() >= kReadAhead;
}

// `padded`: the caller promises kReadAhead allocated bytes after the text.
nlohmann::ordered_json parse_json(std::string_view text, bool padded = false);

// A JSON text read once and kept for views: the fast reader's tree when it takes the text,
// else nlohmann's. nlohmann's tree of the whole document is made only when first asked for.
// Safe to read from several threads.
class JsonDocument {
public:
  explicit JsonDocument(std::shared_ptr<const ordered_json> json);
  JsonDocument(const JsonDocument&) = delete;
  JsonDocument& operator=(const JsonDocument&) = delete;

  // Reads `text` (`padded`: as parse_json). Text that is not JSON raises the JSON reader's own
  // parse error.
  static std::shared_ptr<const JsonDocument> read(std::string_view text, bool padded = false);

  JsonView root() const;
  // nlohmann's tree of the whole document, made at the first call.
  const std::shared_ptr<const ordered_json>& json() const;

private:
  JsonDocument() = default;

  simdjson::dom::document document_; // when read by the fast reader
  bool fast_ = false;
  mutable std::once_flag json_made_;
  mutable std::shared_ptr<const ordered_json> json_;
};

} // namespace ravenquill::detail
