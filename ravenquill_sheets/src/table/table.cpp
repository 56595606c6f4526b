/*
 * Prepares a finished table for use: missing cells become cells made from an empty string view,
 * and labels are listed as text unless they contain "Unnamed" anywhere.
 */
#include "ravenquill_sheets/table.hpp"

#include <utility>

namespace ravenquill::sheets {

void fill_missing_cells(Table& table) {
  for (const auto row : table.rows)
    for (auto& cell : row)
      if (cell.is_missing())
        cell = Cell(std::string_view());
}

std::vector<std::string> offered_columns(const Table& table) {
  std::vector<std::string> headers;
  for (const auto& label : table.labels) {
    auto text = text_form(label);
    if (text.find("Unnamed") == std::string::npos)
      headers.push_back(std::move(text));
  }
  return headers;
}

} // namespace ravenquill::sheets
