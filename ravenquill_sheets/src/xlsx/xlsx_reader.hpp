#pragma once
// Reading the first sheet of an XLSX workbook row by row.

#include <filesystem>

#include "table/sheet_rows.hpp"

namespace ravenquill::sheets::detail {

void read_xlsx_rows(const std::filesystem::path& path, const RowVisitor& visit);

} // namespace ravenquill::sheets::detail
