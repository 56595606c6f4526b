/*
 * Changes the case of UTF-8 text and trims white space from its ends, turning to ICU when an ASCII
 * shortcut does not settle the matter. Both full case conversions go through one shared routine
 * and return new strings, while trimming only narrows the caller's view. No state is kept between
 * calls.
 */
#include "ravenquill_text/unicode.hpp"

#include <algorithm>

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

namespace ravenquill::unicode {
namespace {

bool is_ascii(std::string_view text) noexcept {
  // Where char is signed, bytes from 0x80 up are negative and would pass this test without the
  // cast.
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

bool is_ascii_space(unsigned char c) noexcept {
  return c == ' ' || (c >= '\t' && c <= '\r');
}

enum class Case { lower, upper };

// The full Unicode default case mapping. ASCII text maps the same under it; that path skips
// the trip through UTF-16.
std::string map_case(std::string_view text, Case wanted) {
  if (is_ascii(text)) {
    const char from = wanted == Case::lower ? 'A' : 'a';
    const char to = wanted == Case::lower ? 'a' : 'A';
    std::string out(text);
    for (char& c : out)
      if (c >= from && c <= from + 25)
        c = static_cast<char>(c - from + to);
    return out;
  }
  icu::UnicodeString wide = icu::UnicodeString::fromUTF8(
      icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  // The root locale keeps results independent of the machine's language settings. The length can
  // change: "ß" uppercases to "SS".
  if (wanted == Case::lower)
    wide.toLower(icu::Locale::getRoot());
  else
    wide.toUpper(icu::Locale::getRoot());
  std::string out;
  wide.toUTF8String(out);
  return out;
}

} // namespace

std::string to_lower(std::string_view text) {
  return map_case(text, Case::lower);
}

std::string to_upper(std::string_view text) {
  return map_case(text, Case::upper);
}

// The result points into the caller's buffer, so it must not outlive it. Text that is all white
// space comes back empty.
std::string_view trim(std::string_view text) {
  // From the front: decode one code point at a time while it is white space.
  while (!text.empty()) {
    if (is_ascii_space(static_cast<unsigned char>(text.front()))) {
      text.remove_prefix(1);
      continue;
    }
    int32_t offset = 0;
    UChar32 c = 0;
    U8_NEXT(text.data(), offset, static_cast<int32_t>(text.size()), c);
    // A negative c marks ill-formed UTF-8, which ends trimming and stays in the result.
    if (c < 0 || !u_hasBinaryProperty(c, UCHAR_WHITE_SPACE))
      break;
    text.remove_prefix(static_cast<std::size_t>(offset));
  }
  while (!text.empty()) {
    if (is_ascii_space(static_cast<unsigned char>(text.back()))) {
      text.remove_suffix(1);
      continue;
    }
    auto offset = static_cast<int32_t>(text.size());
    UChar32 c = 0;
    U8_PREV(text.data(), 0, offset, c);
    if (c < 0 || !u_hasBinaryProperty(c, UCHAR_WHITE_SPACE))
      break;
    // U8_PREV moved offset back to the start of the last code point. For "a" plus U+00A0, it goes
    // from 3 to 1, so two bytes are dropped.
    text.remove_suffix(text.size() - static_cast<std::size_t>(offset));
  }
  return text;
}

std::string to_lower_ascii(std::string_view text) {
  std::string lowered(text);
  for (auto& c : lowered)
    c = to_lower_ascii(c);
  return lowered;
}

} // namespace ravenquill::unicode
