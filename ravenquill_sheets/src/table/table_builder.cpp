/*
 * Turns rows arriving in rising sheet order into a table. The header row gives the labels, and a
 * filled row first adds the empty rows skipped before it. The widest row so far sets width_, to
 * which finish pads labels and rows before handing the table over.
 */
#include "table/table_builder.hpp"

#include <span>
#include <string>
#include <unordered_set>
#include <utility>

#include "ravenquill_sheets/spreadsheet.hpp"
#include "table/sheet_rows.hpp"

namespace ravenquill::sheets::detail {

void TableBuilder::add_row(std::size_t position, std::vector<Cell>& cells) {
  if (position < header_position_)
    return;
  // Trailing missing cells must not widen the table, and a row of nothing else counts as empty.
  while (!cells.empty() && cells.back().is_missing())
    cells.pop_back();
  if (cells.size() > width_) {
    width_ = cells.size();
  }
  if (position == header_position_) {
    table_.labels = std::move(cells);
    return;
  }
  // Empty rows are kept only between filled ones, so that the output's rows line up with the
  // input's; those after the last filled row are never added.
  if (cells.empty())
    return;
  // With the header at 0 and filled rows at 1 and 4, positions 2 and 3 are added here.
  for (; next_position_ < position; ++next_position_)
    append_row(std::span<const Cell>());
  append_row(std::move(cells));
  next_position_ = position + 1;
}

template <class Cells> void TableBuilder::append_row(Cells&& cells) {
  // Counts each row at full width, because finish pads them all to it.
  if ((table_.rows.size() + 1) * width_ > MAX_TABLE_CELLS)
    throw SpreadsheetError("the sheet has more than " + std::to_string(MAX_TABLE_CELLS) +
                           " cells (rows times columns), more than this program reads");
  table_.rows.push_back(std::forward<Cells>(cells));
}

Table TableBuilder::finish() && {
  auto& labels = table_.labels;
  labels.resize(width_);
  std::unordered_set<std::string> taken;
  for (std::size_t column = 0; column < labels.size(); ++column) {
    if (labels[column].is_missing() || (labels[column].is_text() && labels[column].text().empty()))
      labels[column] = "Unnamed: " + std::to_string(column);
    const auto text = text_form(labels[column]);
    if (taken.insert(text).second)
      continue;
    // Three labels "a" become "a", "a.1" and "a.2"; a later "a.1" becomes "a.1.1".
    for (std::size_t copy = 1;; ++copy) {
      auto candidate = text + '.' + std::to_string(copy);
      if (taken.insert(candidate).second) {
        labels[column] = candidate;
        break;
      }
    }
  }
  table_.rows.pad_to(width_);
  return std::move(table_);
}

} // namespace ravenquill::sheets::detail
