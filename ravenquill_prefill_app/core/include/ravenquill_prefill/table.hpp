#pragma once
// The table a spreadsheet is read into: column labels and data rows of typed cells.

#include <chrono>
#include <cstddef>
#include <string>
#include <variant>
#include <vector>

namespace ravenquill::prefill {

// A date, a date with a time of day, or a time of day alone, as a workbook cell holds it.
struct DateTime {
  enum class Kind { date, date_time, time };
  Kind kind = Kind::date;
  std::chrono::year_month_day date{}; // unused for Kind::time
  std::chrono::seconds time_of_day{0};

  friend bool operator==(const DateTime&, const DateTime&) = default;
};

// One cell: missing (std::monostate), text, a number, a boolean or a date.
using Cell = std::variant<std::monostate, std::string, double, bool, DateTime>;

// The text a cell shows, matches and sends: text unchanged, whole numbers without a decimal
// point ("5"), other numbers in the shortest form that reads back the same, "True"/"False",
// "YYYY-MM-DD", "YYYY-MM-DD HH:MM:SS" or "HH:MM:SS"; a missing cell gives empty text.
std::string text_form(const Cell& cell);
std::string format_number(double number);

// Columns in sheet order and data rows in sheet order; every row has one cell per column.
// Labels are unique by their text form; a label generated for an empty header cell reads
// "Unnamed: N" with N the column's 0-based position.
struct Table {
  std::vector<Cell> labels;
  std::vector<std::vector<Cell>> rows;

  std::size_t column_count() const noexcept { return labels.size(); }
  std::size_t row_count() const noexcept { return rows.size(); }
  std::string label_text(std::size_t column) const { return text_form(labels.at(column)); }
};

// Gives every missing cell empty text, so that from then on no cell is missing.
void fill_missing_cells(Table& table);

// The labels offered to the user, in column order: those whose text does not contain "Unnamed".
std::vector<std::string> offered_columns(const Table& table);

} // namespace ravenquill::prefill
