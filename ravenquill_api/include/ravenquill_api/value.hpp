#pragma once
/// @file
/// A field's raw value and its one text form.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "ravenquill_api/decimal.hpp"

namespace ravenquill {

/// The alternatives a Value holds.
using ValueVariant = std::variant<std::monostate, std::string, std::int64_t, bool, Decimal,
                                  std::chrono::year_month_day, nlohmann::ordered_json>;

/// Absent, text, whole number, boolean, exact decimal, calendar date, or a JSON object.
/// A std::variant that also takes a string literal as text and an int as a whole number, so
/// that `field.set_value("yes")` reads as it should.
class Value : public ValueVariant {
public:
  using ValueVariant::ValueVariant;
  using ValueVariant::operator=;
  /// Absent.
  Value() = default;
  ///@{
  /// Text; not implicitly a boolean, as a pointer would be.
  Value(const char* text) : ValueVariant(std::string(text)) {}
  Value(std::string_view text) : ValueVariant(std::string(text)) {}
  ///@}
  /// A whole number.
  Value(int number) : ValueVariant(std::int64_t{number}) {}
};

/// Whether the value is absent (holds std::monostate).
inline bool is_absent(const Value& value) noexcept {
  return std::holds_alternative<std::monostate>(value);
}

/// The text form: text unchanged, whole numbers in decimal digits, booleans "True"/"False",
/// decimals in their own notation, dates as YYYY-MM-DD, JSON as its text; absent is empty text.
std::string text_form(const Value& value);

/// A JSON value as a raw value, unchanged in meaning: null is absent, text is text, a boolean a
/// boolean, a whole number that fits 64 bits a whole number; anything else (fractions, larger
/// numbers, arrays, objects) stays JSON.
Value value_from_json(const nlohmann::ordered_json& json);

/// Whole-number text: an optional sign and decimal digits, nothing else, within 64 bits. Throws
/// std::invalid_argument for anything else (white space, fractions, overflow included).
std::int64_t parse_whole_number(std::string_view text);

/// YYYY-MM-DD (four-digit year).
std::string format_iso_date(const std::chrono::year_month_day& date);

/// Parses an ISO 8601 calendar date, YYYY-MM-DD or YYYYMMDD; throws std::invalid_argument for
/// anything else, including dates that do not exist (the 30th of February).
std::chrono::year_month_day parse_iso_date(std::string_view text);

} // namespace ravenquill
