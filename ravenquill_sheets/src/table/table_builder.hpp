#pragma once
// The table made from rows as a reader finds them.

#include <cstddef>
#include <vector>

#include "ravenquill_sheets/table.hpp"

namespace ravenquill::sheets::detail {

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

} // namespace ravenquill::sheets::detail
