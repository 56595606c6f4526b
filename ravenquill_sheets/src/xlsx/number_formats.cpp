/*
 * Sorts number formats into dates, times of day and neither, either by a built-in ID or by
 * scanning a custom format's code. A format with both date and time codes counts as a date.
 */
#include "xlsx/number_formats.hpp"

#include <cstddef>

namespace ravenquill::sheets::detail {

DateFormat builtin_format(unsigned id) {
  if ((id >= 14 && id <= 17) || id == 22 || (id >= 27 && id <= 36) || (id >= 50 && id <= 58))
    return DateFormat::date;
  if ((id >= 18 && id <= 21) || (id >= 45 && id <= 47))
    return DateFormat::time;
  return DateFormat::none;
}

// "yyyy-mm-dd hh:mm" gives date, "mm:ss" time, "mmm" date and "0.00" none.
DateFormat custom_format(std::string_view code) {
  bool date = false, time = false, month_or_minute = false;
  for (std::size_t i = 0; i < code.size(); ++i) {
    const char c = code[i];
    if (c == ';')
      break;
    if (c == '"') {
      const auto close = code.find('"', i + 1);
      // The loop's own ++i then steps past the closing quote; an unclosed quote ends the scan.
      i = close == std::string_view::npos ? code.size() : close;
    } else if (c == '\\' || c == '_' || c == '*') {
      // The next character is literal, a width or a fill, so the d in "\d" is no day.
      ++i;
    } else if (c == '[') {
      const auto close = code.find(']', i + 1);
      const auto inside =
          code.substr(i + 1, (close == std::string_view::npos ? code.size() : close) - i - 1);
      if (!inside.empty() && inside.find_first_not_of("hHmMsS") == std::string_view::npos)
        time = true; // elapsed time: [h]:mm
      i = close == std::string_view::npos ? code.size() : close;
    } else if (code.substr(i, 5) == "AM/PM" || code.substr(i, 5) == "am/pm") {
      // Taken whole, or the M would count as a month or minute.
      time = true;
      i += 4;
    } else if (code.substr(i, 3) == "A/P" || code.substr(i, 3) == "a/p") {
      time = true;
      i += 2;
    } else {
      switch (c) {
      case 'd':
      case 'D':
      case 'y':
      case 'Y':
        date = true;
        break;
      case 'h':
      case 'H':
      case 's':
      case 'S':
        time = true;
        break;
      case 'm':
      case 'M':
        month_or_minute = true;
        break;
      default:
        break;
      }
    }
  }
  // An m is settled only here, once it is known whether hours or seconds appear anywhere in the
  // section.
  if (date || (month_or_minute && !time))
    return DateFormat::date;
  return time ? DateFormat::time : DateFormat::none;
}

} // namespace ravenquill::sheets::detail
