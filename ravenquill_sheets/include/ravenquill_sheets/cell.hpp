#pragma once
// One cell of a sheet, and the text it shows.

#include <chrono>
#include <concepts>
#include <cstdint>
#include <string>
#include <string_view>

namespace ravenquill::sheets {

// A date, a date with a time of day, or a time of day alone, as a workbook cell holds it (not
// the library's ravenquill::DateTime, a moment in time as the service writes it).
struct CellDate {
  enum class Kind { date, date_time, time };
  Kind kind = Kind::date;
  std::chrono::year_month_day date{}; // unused for Kind::time
  std::chrono::seconds time_of_day{0};

  friend bool operator==(const CellDate&, const CellDate&) = default;
};

// One cell: missing, text, a number, a boolean or a date; a value like any other.
//
// A table holds millions of cells and its memory decides how fast a sheet is read, so a cell
// takes 16 bytes: text of up to 15 bytes is kept inline, longer text in one heap block.
class Cell {
public:
  enum class Kind : std::uint8_t { missing, text, number, boolean, date };

  Cell() noexcept = default;
  Cell(std::string_view text);
  Cell(const std::string& text) : Cell(std::string_view(text)) {}
  Cell(const char* text) : Cell(std::string_view(text)) {}
  Cell(double number) noexcept;
  // A template, so that pointers and numbers never turn into a boolean on the way in.
  template <std::same_as<bool> Flag> Cell(Flag flag) noexcept : tag_(flag ? kTrue : kFalse) {}
  Cell(const CellDate& value) noexcept;

  Cell(const Cell& other);
  Cell(Cell&& other) noexcept;
  Cell& operator=(const Cell& other);
  Cell& operator=(Cell&& other) noexcept;
  ~Cell();

  Kind kind() const noexcept;
  bool is_missing() const noexcept { return tag_ == kMissing; }
  bool is_text() const noexcept { return tag_ == kHeapText || tag_ >= kInlineText; }

  // Each of these reads a cell of its own kind; for any other kind it gives empty text, zero,
  // false or a default date.
  std::string_view text() const noexcept;
  double number() const noexcept;
  bool boolean() const noexcept { return tag_ == kTrue; }
  CellDate date() const noexcept;

  friend bool operator==(const Cell& a, const Cell& b) noexcept;

private:
  enum : std::uint8_t {
    kMissing,
    kNumber,
    kFalse,
    kTrue,
    kDate,
    kDateTime,
    kTime,
    kHeapText,        // payload: a pointer to the text's bytes, then its length in 7 bytes
    kInlineText = 16, // plus the text's length; payload: the bytes
  };
  static constexpr std::size_t kInlineCapacity = 15;

  // Takes a copy of `text`; the cell holds no heap block when this is called.
  void hold_text(std::string_view text);
  const char* heap_block() const noexcept;
  void release() noexcept;

  alignas(8) char payload_[kInlineCapacity] = {};
  std::uint8_t tag_ = kMissing;
};

// The text a cell shows, matches and sends: text unchanged, whole numbers without a decimal
// point ("5"), other numbers in the shortest form that reads back the same, "True"/"False",
// "YYYY-MM-DD", "YYYY-MM-DD HH:MM:SS" or "HH:MM:SS"; a missing cell gives empty text.
std::string text_form(const Cell& cell);
std::string format_number(double number);

} // namespace ravenquill::sheets
