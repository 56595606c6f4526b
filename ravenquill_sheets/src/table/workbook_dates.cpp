/*
 * Converts a workbook's date, given as a day count or as text, into a CellDate and picks its kind.
 * On both routes a date at midnight is a plain date, and input that is malformed or out of range
 * gives nothing.
 */
#include "table/workbook_dates.hpp"

#include <cmath>

namespace ravenquill::sheets::detail {

std::optional<CellDate> date_from_serial(double serial, bool date1904, bool time_only_format) {
  using namespace std::chrono;
  // 9999-12-31 is the last day a workbook program shows.
  constexpr double last_serial = 2958466.0;
  // The finite check has to come before llround, whose result for NaN or infinity is unspecified.
  if (!std::isfinite(serial) || serial < 0 || serial >= last_serial)
    return std::nullopt;
  // Rounding to whole seconds before splitting lets a carry reach the day: 1.5 gives day 1 and
  // 43200 seconds, while 1.999999 gives day 2 at midnight.
  const auto total = std::llround(serial * 86400.0);
  const auto days = total / 86400;
  CellDate value;
  value.time_of_day = seconds(total % 86400);
  // A serial of 1 or more keeps its date even under a time-only format.
  if (time_only_format && days == 0) {
    value.kind = CellDate::Kind::time;
    return value;
  }
  // The 1900 system counts a 29 February 1900 that never was: serials from 61 on are one day
  // ahead of a plain count from 1899-12-31.
  sys_days base = date1904    ? sys_days(1904y / January / 1)
                  : days < 61 ? sys_days(1899y / December / 31)
                              : sys_days(1899y / December / 30);
  // In the 1900 system serial 59 gives 1900-02-28 and 61 gives 1900-03-01.
  value.date = year_month_day(base + std::chrono::days(days));
  value.kind = value.time_of_day.count() == 0 ? CellDate::Kind::date : CellDate::Kind::date_time;
  return value;
}

namespace {

// Accepts digits alone, so signs and spaces fail; on failure out may hold a partial number.
bool read_digits(std::string_view text, std::size_t at, std::size_t count, unsigned& out) {
  if (at + count > text.size())
    return false;
  out = 0;
  for (std::size_t i = at; i < at + count; ++i) {
    if (text[i] < '0' || text[i] > '9')
      return false;
    out = out * 10 + static_cast<unsigned>(text[i] - '0');
  }
  return true;
}

std::optional<std::chrono::seconds> parse_time_text(std::string_view text) {
  unsigned h = 0, m = 0, s = 0;
  // The length test comes first, as the indexing after it is unchecked.
  if (text.size() < 8 || text[2] != ':' || text[5] != ':' || !read_digits(text, 0, 2, h) ||
      !read_digits(text, 3, 2, m) || !read_digits(text, 6, 2, s) || h > 23 || m > 59 || s > 59)
    return std::nullopt;
  // Fractions of a second are dropped; nothing shown here has them.
  if (text.size() > 8 && text[8] != '.')
    return std::nullopt;
  return std::chrono::seconds(h * 3600 + m * 60 + s);
}

} // namespace

std::optional<CellDate> parse_date_text(std::string_view text) {
  using namespace std::chrono;
  CellDate value;
  if (text.size() >= 8 && text[2] == ':') {
    const auto time = parse_time_text(text);
    if (!time)
      return std::nullopt;
    value.kind = CellDate::Kind::time;
    value.time_of_day = *time;
    return value;
  }
  unsigned y = 0, mo = 0, d = 0;
  if (text.size() < 10 || text[4] != '-' || text[7] != '-' || !read_digits(text, 0, 4, y) ||
      !read_digits(text, 5, 2, mo) || !read_digits(text, 8, 2, d))
    return std::nullopt;
  value.date = year_month_day(year(static_cast<int>(y)), month(mo), day(d));
  // Refuses days that pass the digit tests but do not exist, such as 2023-02-29.
  if (!value.date.ok())
    return std::nullopt;
  if (text.size() == 10)
    return value;
  if (text[10] != ' ' && text[10] != 'T')
    return std::nullopt;
  // With nothing after the separator the substring is empty, and the length test in
  // parse_time_text refuses it.
  const auto time = parse_time_text(text.substr(11));
  if (!time)
    return std::nullopt;
  value.time_of_day = *time;
  value.kind = time->count() == 0 ? CellDate::Kind::date : CellDate::Kind::date_time;
  return value;
}

} // namespace ravenquill::sheets::detail
