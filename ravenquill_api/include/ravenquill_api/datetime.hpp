#pragma once
/// @file
/// A moment in time as the service writes it: an instant (to the microsecond) and, when the text
/// had one, the UTC offset it was written with, so that "2024-03-05T23:30:00+02:00" reads back
/// as the same text.

#include <chrono>
#include <compare>
#include <optional>
#include <string>
#include <string_view>

namespace ravenquill {

/// A date-time as written by the service: its instant and the offset it was written with.
class DateTime {
public:
  using Instant = std::chrono::sys_time<std::chrono::microseconds>;     ///< a moment, in UTC
  using LocalTime = std::chrono::local_time<std::chrono::microseconds>; ///< a wall-clock time

  /// The Unix epoch in UTC, written without an offset.
  DateTime() = default;
  /// An instant written with an offset from UTC (or, without one, as a plain UTC wall clock).
  explicit DateTime(Instant instant, std::optional<std::chrono::minutes> utc_offset = {});
  /// An instant written in UTC with "Z".
  static DateTime utc(Instant instant);

  /// ISO 8601 extended form: YYYY-MM-DD, "T" (or a space), hh:mm:ss with an optional fraction of
  /// up to six digits, then optionally "Z" or an offset ±hh:mm (or ±hhmm, ±hh). A text without
  /// an offset is read as UTC and keeps no offset. Throws std::invalid_argument for anything
  /// else, a date alone and days that do not exist included.
  static DateTime parse(std::string_view text);

  /// The moment itself.
  Instant instant() const noexcept { return instant_; }
  /// The offset it was written with; absent when it had none.
  std::optional<std::chrono::minutes> utc_offset() const noexcept { return offset_; }
  /// The wall-clock time as written: the instant moved by the offset.
  LocalTime local_time() const noexcept;
  /// The calendar date as written.
  std::chrono::year_month_day date() const noexcept;

  /// The ISO 8601 text: date "T" time, a fraction only when there is one (six digits), then "Z",
  /// the offset, or nothing, as it was written.
  std::string to_string() const;

  ///@{
  /// Compared as instants, whatever the offsets.
  friend bool operator==(const DateTime& a, const DateTime& b) noexcept {
    return a.instant_ == b.instant_;
  }
  friend std::strong_ordering operator<=>(const DateTime& a, const DateTime& b) noexcept {
    return a.instant_ <=> b.instant_;
  }
  ///@}

private:
  Instant instant_{};
  std::optional<std::chrono::minutes> offset_;
  bool zulu_ = false; ///< written "Z" rather than "+00:00"
};

} // namespace ravenquill
