/*
 * Converts values to and from text: ISO dates, whole numbers, and the raw text of a Value. The two
 * parsers take the whole text or throw std::invalid_argument; text_form picks the spelling by the
 * kind the Value holds, and value_from_json passes its tree on to detail::value_of.
 */
#include "ravenquill_api/value.hpp"

#include <charconv>
#include <cstdint>
#include <cstdio>
#include <stdexcept>

#include "text/boolean_text.hpp"
#include "text/json_values.hpp"

namespace ravenquill {
namespace {

// The digits of text[from, from + count) as a number, or -1.
int read_digits(std::string_view text, std::size_t from, std::size_t count) {
  // There is no bounds check here: the caller must have made sure that from + count lies within
  // the text.
  int value = 0;
  for (std::size_t i = from; i < from + count; ++i) {
    if (text[i] < '0' || text[i] > '9')
      return -1;
    value = value * 10 + (text[i] - '0');
  }
  return value;
}

} // namespace

std::string format_iso_date(const std::chrono::year_month_day& date) {
  char text[32];
  (void)std::snprintf(text, sizeof text, "%04d-%02u-%02u", static_cast<int>(date.year()),
                      static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()));
  return text;
}

std::chrono::year_month_day parse_iso_date(std::string_view text) {
  // Two shapes are read, 2024-03-05 and 20240305. The size is compared first so that text[4] and
  // text[7] exist; other shapes leave the parts at -1.
  const bool extended = text.size() == 10 && text[4] == '-' && text[7] == '-';
  const bool basic = text.size() == 8;
  int year = -1, month = -1, day = -1;
  if (extended) {
    year = read_digits(text, 0, 4);
    month = read_digits(text, 5, 2);
    day = read_digits(text, 8, 2);
  } else if (basic) {
    year = read_digits(text, 0, 4);
    month = read_digits(text, 4, 2);
    day = read_digits(text, 6, 2);
  }
  const std::chrono::year_month_day date{std::chrono::year(year),
                                         std::chrono::month(static_cast<unsigned>(month)),
                                         std::chrono::day(static_cast<unsigned>(day))};
  // The parts are tested as well as the date, because a -1 cast to unsigned no longer shows as
  // negative. Month 0 or 20230229 fails in date.ok().
  if (year < 1 || month < 0 || day < 0 || !date.ok())
    throw std::invalid_argument("Invalid isoformat string: '" + std::string(text) + "'");
  return date;
}

Value value_from_json(const nlohmann::ordered_json& json) {
  return detail::value_of(json);
}

std::int64_t parse_whole_number(std::string_view text) {
  std::int64_t number = 0;
  const char* first = text.data();
  const char* last = text.data() + text.size();
  // "+5" is read as 5, while "+" and "+-5" keep their plus and are refused by from_chars.
  if (first != last && *first == '+' && last - first > 1 && first[1] != '-')
    ++first; // from_chars takes "-" but not "+"
  // An end short of last means trailing text, as in "12a"; a number beyond 64 bits, such as
  // 9223372036854775808, comes back as an error.
  const auto [end, error] = std::from_chars(first, last, number);
  if (text.empty() || error != std::errc() || end != last)
    throw std::invalid_argument("Invalid whole number text: \"" + std::string(text) + "\"");
  return number;
}

std::string text_form(const Value& value) {
  struct Visitor {
    // No value and an empty string both give empty text, so the two cannot be told apart by it.
    std::string operator()(std::monostate) const { return {}; }
    std::string operator()(const std::string& text) const { return text; }
    std::string operator()(std::int64_t number) const { return std::to_string(number); }
    std::string operator()(bool flag) const { return std::string(detail::text_form_of(flag)); }
    std::string operator()(const Decimal& number) const { return number.to_string(); }
    std::string operator()(const std::chrono::year_month_day& date) const {
      return format_iso_date(date);
    }
    std::string operator()(const nlohmann::ordered_json& json) const {
      // dump would put quotes around a string and escape it.
      return json.is_string() ? json.get<std::string>() : json.dump();
    }
  };
  return std::visit(Visitor{}, value);
}

} // namespace ravenquill
