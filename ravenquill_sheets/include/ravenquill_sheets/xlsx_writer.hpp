#pragma once
// Writing a table as an XLSX workbook, completely or not at all.

#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "ravenquill_sheets/replaced_output.hpp" // remove_unfinished_workbooks
#include "ravenquill_sheets/spreadsheet.hpp"
#include "ravenquill_sheets/table.hpp"

namespace ravenquill::sheets {

// The label of the column that receives the generated URLs.
inline constexpr const char* URL_COLUMN_LABEL = "Pre-filled URL";

// The input path without its extension, followed by "_urls.xlsx".
std::filesystem::path output_path_for(const std::filesystem::path& input_path);

// The folder a workbook goes to, named in full: a relative path's own folder would be empty,
// which names nothing in a message.
std::filesystem::path output_folder(const std::filesystem::path& output_path);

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

// Writes the table as it stands to `target`, completely or not at all.
void write_workbook(const Table& table, const std::filesystem::path& target);

} // namespace ravenquill::sheets
