// The older binary workbooks (*.xls), through FreeXL: the first sheet, typed like XLSX cells.

#include <memory>
#include <string>

#include <freexl.h>

#include "sheet_rows.hpp"

namespace ravenquill::prefill::detail {
namespace {

struct XlsCloser {
  void operator()(const void* handle) const { freexl_close(handle); }
};

// Codes with a cause the user can grasp get their own sentence; the rest share one that carries
// the number.
std::string freexl_failure(int code) {
  switch (code) {
  case FREEXL_FILE_NOT_FOUND:
    return "the file does not exist";
  case FREEXL_INSUFFICIENT_MEMORY:
    return "not enough memory to read the workbook";
  case FREEXL_BIFF_WORKBOOK_NOT_FOUND:
    return "the file holds no workbook";
  case FREEXL_CRAFTED_FILE:
    return "the workbook is severely damaged (its structure is inconsistent)";
  default:
    return "not a readable XLS workbook (it is damaged or of another kind; error " +
           std::to_string(code) + ")";
  }
}

// Both number types become double, so readers of the cell need not tell them apart. Types not
// listed, and empty text, give the default Cell.
Cell cell_value(const FreeXL_CellValue& value) {
  switch (value.type) {
  case FREEXL_CELL_INT:
    return static_cast<double>(value.value.int_value);
  case FREEXL_CELL_DOUBLE:
    return value.value.double_value;
  case FREEXL_CELL_TEXT:
  case FREEXL_CELL_SST_TEXT:
    if (value.value.text_value == nullptr || *value.value.text_value == '\0')
      return {};
    return value.value.text_value;
  case FREEXL_CELL_DATE:
  case FREEXL_CELL_DATETIME:
  case FREEXL_CELL_TIME:
    if (value.value.text_value == nullptr)
      return {};
    // FreeXL delivers dates and times as text; what does not parse is kept as that text rather
    // than lost.
    if (auto date = parse_date_text(value.value.text_value))
      return *date;
    return value.value.text_value;
  default:
    return {};
  }
}

} // namespace

void read_xls_rows(const std::filesystem::path& path, const RowVisitor& visit) {
  const void* raw = nullptr;
  const int opened = freexl_open(path.c_str(), &raw);
  // Takes ownership before the result is checked, so that a handle set by a failed open is closed
  // as well; a null one is skipped.
  const std::unique_ptr<const void, XlsCloser> handle(raw);
  if (opened != FREEXL_OK)
    throw SpreadsheetError(freexl_failure(opened));
  // The dimensions and cell values below are those of the active sheet, so this must come first.
  if (freexl_select_active_worksheet(raw, 0) != FREEXL_OK)
    throw SpreadsheetError("the workbook has no sheet");
  unsigned int rows = 0;
  unsigned short columns = 0;
  if (freexl_worksheet_dimensions(raw, &rows, &columns) != FREEXL_OK)
    throw SpreadsheetError("the workbook's first sheet is damaged");
  std::vector<Cell> cells;
  for (unsigned int row = 0; row < rows; ++row) {
    cells.assign(columns, Cell{});
    bool any = false;
    for (unsigned short column = 0; column < columns; ++column) {
      FreeXL_CellValue value{};
      if (freexl_get_cell_value(raw, row, column, &value) != FREEXL_OK)
        throw SpreadsheetError("the workbook's first sheet is damaged");
      cells[column] = cell_value(value);
      any = any || !cells[column].is_missing();
    }
    // Rows without a value are not visited, but the number passed is still the sheet's own,
    // counted from 0: with row 1 blank, the visitor gets 0 and then 2. A false return ends the
    // reading early without an error.
    if (any && !visit(row, cells))
      return;
  }
}

} // namespace ravenquill::prefill::detail
