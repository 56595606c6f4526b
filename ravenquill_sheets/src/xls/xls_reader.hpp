#pragma once
// Reading the first sheet of an XLS workbook row by row, in the contained reader program.

#include <filesystem>

#include "table/sheet_rows.hpp"
#include "xls/containment.hpp"

namespace ravenquill::sheets::detail {

// The reader program and the limits it runs under.
struct XlsReader {
  std::filesystem::path program;
  ContainmentLimits limits;

  // The installed reader, with limits that grow with the file's size. SpreadsheetError when the
  // reader is not installed.
  static XlsReader for_file(const std::filesystem::path& path);
};

void read_xls_rows(const std::filesystem::path& path, const RowVisitor& visit);
// With a reader of the caller's choosing (tests give one that misbehaves on purpose).
void read_xls_rows(const std::filesystem::path& path, const RowVisitor& visit,
                   const XlsReader& reader);

} // namespace ravenquill::sheets::detail
