/*
 * Reads decimal text into a sign, a string of digits and a power of ten, and writes it back
 * without passing through binary floating point. Trailing zeros therefore survive: "12.50" is held
 * as 1250 with exponent -2 and prints as "12.50" again.
 */
#include "ravenquill_api/decimal.hpp"

#include <cctype>
#include <limits>
#include <stdexcept>

namespace ravenquill {
namespace {

bool is_digit(char c) noexcept {
  return c >= '0' && c <= '9';
}

[[noreturn]] void refuse_decimal(std::string_view text) {
  throw std::invalid_argument("Invalid decimal text: \"" + std::string(text) + "\"");
}

} // namespace

Decimal Decimal::parse(std::string_view text) {
  std::string_view rest = text;

  Decimal out;
  if (!rest.empty() && (rest.front() == '+' || rest.front() == '-')) {
    out.negative_ = rest.front() == '-';
    rest.remove_prefix(1);
  }
  std::string digits;
  std::int64_t exponent = 0;
  bool seen_digit = false;
  bool seen_point = false;
  // A second point ends the loop and is refused further down as left-over text.
  while (!rest.empty() && (is_digit(rest.front()) || (rest.front() == '.' && !seen_point))) {
    if (rest.front() == '.') {
      seen_point = true;
    } else {
      seen_digit = true;
      digits += rest.front();
      if (seen_point)
        --exponent;
    }
    rest.remove_prefix(1);
  }
  if (!seen_digit)
    refuse_decimal(text);
  if (!rest.empty() && (rest.front() == 'e' || rest.front() == 'E')) {
    rest.remove_prefix(1);
    bool negative_exponent = false;
    if (!rest.empty() && (rest.front() == '+' || rest.front() == '-')) {
      negative_exponent = rest.front() == '-';
      rest.remove_prefix(1);
    }
    if (rest.empty())
      refuse_decimal(text);
    std::int64_t written = 0;
    for (const char c : rest) {
      // The limit is tested before multiplying, so written stays at or below 1,000,000,009 and
      // cannot overflow.
      if (!is_digit(c) || written > 100'000'000)
        refuse_decimal(text);
      written = written * 10 + (c - '0');
    }
    // Adds to the places counted above: "1.5e3" has -1 + 3 = 2, so 15 with exponent 2.
    exponent += negative_exponent ? -written : written;
    rest = {};
  }
  if (!rest.empty() || exponent < std::numeric_limits<int>::min() / 2 ||
      exponent > std::numeric_limits<int>::max() / 2)
    refuse_decimal(text);
  // Leading zeros go, but a zero keeps one digit and its exponent: "0.00" becomes "0" with -2.
  const std::size_t first = digits.find_first_not_of('0');
  out.coefficient_ = first == std::string::npos ? "0" : digits.substr(first);
  out.exponent_ = static_cast<int>(exponent);
  return out;
}

Decimal Decimal::from_integer(std::int64_t value) {
  return parse(std::to_string(value));
}

std::string Decimal::to_string() const {
  // The same rule as the General Decimal Arithmetic "to-scientific-string".
  const auto digits = static_cast<std::int64_t>(coefficient_.size());
  const std::int64_t left_digits = exponent_ + digits;
  // Plain notation needs an exponent of at most 0 and no more than five zeros after the point. So
  // 1 with exponent -6 prints as 0.000001, with -7 as 1E-7, and 15 with exponent 2 as 1.5E+3.
  const std::int64_t dot_place = (exponent_ <= 0 && left_digits > -6) ? left_digits : 1;
  std::string out = negative_ ? "-" : "";
  if (dot_place <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-dot_place), '0');
    out += coefficient_;
  } else if (dot_place >= digits) {
    out += coefficient_;
    out.append(static_cast<std::size_t>(dot_place - digits), '0');
  } else {
    out += coefficient_.substr(0, static_cast<std::size_t>(dot_place));
    out += '.';
    out += coefficient_.substr(static_cast<std::size_t>(dot_place));
  }
  if (left_digits != dot_place) {
    const std::int64_t shown = left_digits - dot_place;
    out += 'E';
    out += shown < 0 ? '-' : '+';
    out += std::to_string(shown < 0 ? -shown : shown);
  }
  return out;
}

} // namespace ravenquill
