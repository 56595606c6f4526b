#pragma once
// Unicode case mapping and white space, as names on forms need them.

#include <string>
#include <string_view>

namespace ravenquill::unicode {

// The full Unicode default lower-case mapping of UTF-8 text.
std::string to_lower(std::string_view text);

// The full Unicode default upper-case mapping of UTF-8 text.
std::string to_upper(std::string_view text);

// `text` without Unicode White_Space characters at either end.
std::string_view trim(std::string_view text);

// A-Z lower-cased and nothing else, in any locale: for what is ASCII by definition (header
// names, URL schemes and hosts, the sandbox's IDs), where the full mapping above would be wrong.
std::string to_lower_ascii(std::string_view text);
// The same for one character, for comparisons that must not allocate.
constexpr char to_lower_ascii(char c) noexcept {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

} // namespace ravenquill::unicode
