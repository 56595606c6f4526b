#pragma once
// What the format readers share: rows reported one at a time and the table built from them.

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "ravenquill_sheets/spreadsheet.hpp"

namespace ravenquill::sheets::detail {

// The sheet sizes a workbook program allows; anything beyond is a damaged or hostile file.
inline constexpr std::size_t MAX_SHEET_ROWS = 1'048'576;
inline constexpr std::size_t MAX_SHEET_COLUMNS = 16'384;
// Rows times columns of one table, which bounds its memory (a few gigabytes at worst).
inline constexpr std::size_t MAX_TABLE_CELLS = 20'000'000;

// Receives a row that has at least one cell: its 0-based position in the sheet (empty rows
// count) and its cells by column, some of them missing. Returns false to stop.
using RowVisitor = std::function<bool(std::size_t position, std::vector<Cell>& cells)>;

void read_xlsx_rows(const std::filesystem::path& path, const RowVisitor& visit);
void read_xls_rows(const std::filesystem::path& path, const RowVisitor& visit);

// Builds a table from rows in sheet order, the row at `header_position` giving the labels.
// Rows not added, or added without a filled cell, are empty rows: kept as rows of missing cells
// when a filled row follows, left out after the last filled one.
class TableBuilder {
public:
  explicit TableBuilder(std::size_t header_position)
      : header_position_(header_position), next_position_(header_position + 1) {}
  void add_row(std::size_t position, std::vector<Cell>& cells);
  Table finish() &&;

private:
  template <class Cells> void append_row(Cells&& cells);

  std::size_t header_position_;
  std::size_t next_position_; // the sheet position the next table row stands for
  std::size_t width_ = 0;
  Table table_;
};

// The date a workbook serial number stands for, or nothing when it is out of range.
std::optional<DateTime> date_from_serial(double serial, bool date1904, bool time_only_format);

// "YYYY-MM-DD", "YYYY-MM-DD HH:MM:SS" (or with a "T"), or "HH:MM:SS".
std::optional<DateTime> parse_date_text(std::string_view text);

} // namespace ravenquill::sheets::detail
