#pragma once
// Conventions of XLSX text that the reader and the writer must agree on.

#include <cstddef>
#include <string>
#include <string_view>

namespace ravenquill::sheets::detail {

// XML's white space: what the reader skips between markup, and what the writer must mark to
// keep at either end of a text.
inline bool is_xml_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// A column's letters: 0 is "A", 25 "Z", 26 "AA".
inline std::string column_letters(std::size_t column) {
  std::string letters;
  for (std::size_t n = column + 1; n > 0; n = (n - 1) / 26)
    letters.insert(letters.begin(), static_cast<char>('A' + (n - 1) % 26));
  return letters;
}

// Workbook text carries characters that XML cannot as "_xHHHH_" (four hex digits). The code
// of such an escape starting at `at`, or -1 when there is none.
inline int escape_code_at(std::string_view text, std::size_t at) {
  if (text.compare(at, 2, "_x") != 0 || at + 6 >= text.size() || text[at + 6] != '_')
    return -1;
  int code = 0;
  for (std::size_t k = at + 2; k < at + 6; ++k) {
    const char c = text[k];
    const int digit = c >= '0' && c <= '9'   ? c - '0'
                      : c >= 'a' && c <= 'f' ? c - 'a' + 10
                      : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                             : -1;
    if (digit < 0)
      return -1;
    code = code * 16 + digit;
  }
  return code;
}

} // namespace ravenquill::sheets::detail
