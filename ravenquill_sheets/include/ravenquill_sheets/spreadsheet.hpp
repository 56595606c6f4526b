#pragma once
// Reading spreadsheets (CSV, XLSX, XLS) into a Table; xlsx_writer.hpp writes them.

#include <cstddef>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "ravenquill_sheets/table.hpp"

namespace ravenquill::sheets {

// A file that cannot be read or written; the message names the file and what is wrong.
class SpreadsheetError : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

// How many leading rows of a workbook are searched for the header row.
inline constexpr std::size_t HEADER_PREVIEW_ROWS = 10;

// Reads a ".csv" file (any case) as CSV with its first line as labels; anything else as a
// workbook whose header row is the fullest of its first 10 rows (the earliest on a tie),
// falling back to the first row when that search or read fails. Errors of the last read
// made reach the caller as SpreadsheetError.
Table smart_load_spreadsheet(const std::filesystem::path& path);

// CSV: RFC 4180 quoting, CRLF or LF, UTF-8 with or without BOM, Windows-1252 otherwise.
// Every cell is text; empty fields are missing.
Table read_csv(const std::filesystem::path& path);

// The first sheet of an XLSX or XLS workbook (told apart by content), with the row at
// `header_position` (0-based, counting empty rows) as the header row.
Table read_workbook(const std::filesystem::path& path, std::size_t header_position);

// The position of the header row as the 10-row preview finds it.
std::size_t detect_header_position(const std::filesystem::path& path);

} // namespace ravenquill::sheets
