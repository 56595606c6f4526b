#pragma once
// The table a spreadsheet is read into: column labels and data rows of typed cells.

#include <cstddef>
#include <string>
#include <vector>

#include "ravenquill_sheets/cell.hpp"
#include "ravenquill_sheets/rows.hpp"

namespace ravenquill::sheets {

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
