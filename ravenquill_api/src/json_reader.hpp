#pragma once
// Reading a reply's JSON text fast. The result is the same ordered_json the JSON reader makes
// (member order, numbers' kinds, a repeated key's last value in its first place), and text it
// does not take ends in the JSON reader's own parse error.

#include <cstddef>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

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

} // namespace ravenquill::detail
