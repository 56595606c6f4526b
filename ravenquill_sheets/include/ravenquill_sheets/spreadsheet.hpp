#pragma once
// Reading spreadsheets (CSV, XLSX, XLS) into a Table and writing the output workbook.

#include <cstddef>
#include <filesystem>
#include <functional>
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

// The label of the column that receives the generated URLs.
inline constexpr const char* URL_COLUMN_LABEL = "Pre-filled URL";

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

// The input path without its extension, followed by "_urls.xlsx".
std::filesystem::path output_path_for(const std::filesystem::path& input_path);

// Writes the table with the URLs in the "Pre-filled URL" column (replacing that column's
// values where the table has one, appended last otherwise) as an XLSX workbook at
// output_path_for(input_path), replacing any file there only once the new one is complete.
// Returns the path written.
std::filesystem::path write_output_workbook(const Table& table,
                                            const std::vector<std::string>& urls,
                                            const std::filesystem::path& input_path);

// The URL of a data row, asked for once per row in row order.
using UrlSource = std::function<std::string(std::size_t row)>;

// write_output_workbook with each row's URL made as its row is written: no list of URLs is held,
// and the compression of earlier rows overlaps the making of later ones. An exception from `url_of`
// ends the writing and reaches the caller; the target is then left as it was.
// The workbook goes to `output_path` when one is given (never onto the input itself).
std::filesystem::path stream_output_workbook(const Table& table, const UrlSource& url_of,
                                             const std::filesystem::path& input_path,
                                             const std::filesystem::path& output_path = {});

// Removes the temporary files of workbooks still being written, and stops those writes from
// replacing their targets: for a program that ends in the middle of a run.
void remove_unfinished_workbooks() noexcept;

// Writes the table as it stands to `target`, completely or not at all.
void write_workbook(const Table& table, const std::filesystem::path& target);

} // namespace ravenquill::sheets
