#pragma once
// What the format readers share: the bounds of a sheet and its rows reported one at a time.

#include <cstddef>
#include <functional>
#include <vector>

#include "ravenquill_sheets/cell.hpp"

namespace ravenquill::sheets::detail {

// The sheet sizes a workbook program allows; anything beyond is a damaged or hostile file.
inline constexpr std::size_t MAX_SHEET_ROWS = 1'048'576;
inline constexpr std::size_t MAX_SHEET_COLUMNS = 16'384;
// Rows times columns of one table, which bounds its memory (a few gigabytes at worst).
inline constexpr std::size_t MAX_TABLE_CELLS = 20'000'000;

// Receives a row that has at least one cell: its 0-based position in the sheet (empty rows
// count) and its cells by column, some of them missing. Returns false to stop.
using RowVisitor = std::function<bool(std::size_t position, std::vector<Cell>& cells)>;

} // namespace ravenquill::sheets::detail
