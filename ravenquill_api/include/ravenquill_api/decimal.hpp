#pragma once
/// @file
/// An exact decimal number: its digits and its exponent are kept as written, so an amount of
/// 12.50 stays 12.50 (two places) through reading and writing.

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

namespace ravenquill {

/// An exact decimal number with the scale it was written with.
class Decimal {
public:
  /// Zero.
  Decimal() = default;

  /// Parses decimal text: an optional sign, digits with an optional fraction, and an optional
  /// exponent ("12.50", "-0.5", ".5", "1E+3"), and nothing else: no white space, no infinity or
  /// NaN. Throws std::invalid_argument for anything else.
  static Decimal parse(std::string_view text);
  /// A whole number, exactly.
  static Decimal from_integer(std::int64_t value);

  ///@{
  /// The digits without leading zeros ("0" for zero), the sign, and the power of ten.
  const std::string& coefficient() const noexcept { return coefficient_; }
  bool negative() const noexcept { return negative_; }
  int exponent() const noexcept { return exponent_; }
  ///@}
  /// Places after the decimal point (0 for a whole number or a positive exponent).
  int scale() const noexcept { return exponent_ < 0 ? -exponent_ : 0; }

  /// Its own notation: plain digits with the scale kept ("12.50", "0.001"), scientific
  /// notation only for very small or positive-exponent values ("1E+3", "1E-7").
  std::string to_string() const;

  /// Equal when the notation is equal: 12.5 and 12.50 differ, as their text forms do.
  friend bool operator==(const Decimal&, const Decimal&) = default;

private:
  std::string coefficient_ = "0";
  int exponent_ = 0;
  bool negative_ = false;
};

} // namespace ravenquill
