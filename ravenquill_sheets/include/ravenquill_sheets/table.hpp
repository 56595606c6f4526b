#pragma once
// The table a spreadsheet is read into: column labels and data rows of typed cells.

#include <chrono>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ravenquill_sheets/detail/block_allocator.hpp"

namespace ravenquill::sheets {

// A date, a date with a time of day, or a time of day alone, as a workbook cell holds it.
struct DateTime {
  enum class Kind { date, date_time, time };
  Kind kind = Kind::date;
  std::chrono::year_month_day date{}; // unused for Kind::time
  std::chrono::seconds time_of_day{0};

  friend bool operator==(const DateTime&, const DateTime&) = default;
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
  Cell(const DateTime& value) noexcept;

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
  DateTime date() const noexcept;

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

// Rows of cells, all kept in one block of memory in order: a sheet's table can hold millions of
// cells, and one block fills far faster than a vector per row. A row is a span of its cells.
class Rows {
public:
  Rows() = default;
  Rows(std::initializer_list<std::initializer_list<Cell>> rows);

  std::size_t size() const noexcept { return ends_.size(); }
  bool empty() const noexcept { return ends_.empty(); }
  std::span<Cell> operator[](std::size_t row) noexcept {
    return {cells_.data() + begin_of(row), length_of(row)};
  }
  std::span<const Cell> operator[](std::size_t row) const noexcept {
    return {cells_.data() + begin_of(row), length_of(row)};
  }

  void push_back(std::initializer_list<Cell> cells) { push_back(std::span<const Cell>(cells)); }
  void push_back(std::span<const Cell> cells);
  // Moves the cells in, leaving `cells` empty.
  void push_back(std::vector<Cell>&& cells);
  void pop_back() noexcept;
  // Room for this many more rows of this many cells each, so that filling moves nothing.
  void reserve(std::size_t rows, std::size_t cells_per_row);
  // Lengthens every shorter row to `width` cells with missing cells.
  void pad_to(std::size_t width);

  template <class Owner, class Row> class Iterator {
  public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = Row;
    using difference_type = std::ptrdiff_t;
    using pointer = void;
    using reference = Row;
    Iterator() = default;
    Iterator(Owner* rows, std::size_t row) : rows_(rows), row_(row) {}
    Row operator*() const { return (*rows_)[row_]; }
    Iterator& operator++() {
      ++row_;
      return *this;
    }
    Iterator operator++(int) {
      auto before = *this;
      ++row_;
      return before;
    }
    friend bool operator==(const Iterator& a, const Iterator& b) { return a.row_ == b.row_; }

  private:
    Owner* rows_ = nullptr;
    std::size_t row_ = 0;
  };
  using iterator = Iterator<Rows, std::span<Cell>>;
  using const_iterator = Iterator<const Rows, std::span<const Cell>>;
  iterator begin() noexcept { return {this, 0}; }
  iterator end() noexcept { return {this, size()}; }
  const_iterator begin() const noexcept { return {this, 0}; }
  const_iterator end() const noexcept { return {this, size()}; }

  friend bool operator==(const Rows&, const Rows&) = default;

private:
  std::size_t begin_of(std::size_t row) const noexcept { return row == 0 ? 0 : ends_[row - 1]; }
  std::size_t length_of(std::size_t row) const noexcept { return ends_[row] - begin_of(row); }

  std::vector<Cell, detail::BlockAllocator<Cell>> cells_;
  std::vector<std::size_t, detail::BlockAllocator<std::size_t>>
      ends_; // one past each row's last cell
};

// Columns in sheet order and data rows in sheet order; every row has one cell per column.
// Labels are unique by their text form; a label generated for an empty header cell reads
// "Unnamed: N" with N the column's 0-based position.
struct Table {
  std::vector<Cell> labels;
  Rows rows;

  std::size_t column_count() const noexcept { return labels.size(); }
  std::size_t row_count() const noexcept { return rows.size(); }
  std::string label_text(std::size_t column) const { return text_form(labels.at(column)); }
};

// Gives every missing cell empty text, so that from then on no cell is missing.
void fill_missing_cells(Table& table);

// The labels offered to the user, in column order: those whose text does not contain "Unnamed".
std::vector<std::string> offered_columns(const Table& table);

} // namespace ravenquill::sheets
