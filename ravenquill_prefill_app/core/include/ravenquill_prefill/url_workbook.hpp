#pragma once
// The workbook a run writes: the input's table with the pre-filled URLs in a column of their own,
// beside the input and named after it.

#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>

#include "ravenquill_sheets/table.hpp"

namespace ravenquill::prefill {

// The label of the column that receives the generated URLs.
inline constexpr const char* URL_COLUMN_LABEL = "Pre-filled URL";

// The input path without its extension, followed by "_urls.xlsx".
std::filesystem::path output_path_for(const std::filesystem::path& input_path);

// The URL of a data row, asked for once per row in row order.
using UrlSource = std::function<std::string(std::size_t row)>;

// Writes the table with each row's URL in the "Pre-filled URL" column (replacing that column's
// values where the table has one, appended last otherwise), made as its row is written, to
// `output_path`, or to output_path_for(input_path) when none is given; never onto the input
// itself. Completely or not at all: an exception from `url_of` ends the writing and reaches the
// caller, the target left as it was. Returns the path written.
std::filesystem::path write_url_workbook(const sheets::Table& table, const UrlSource& url_of,
                                         const std::filesystem::path& input_path,
                                         const std::filesystem::path& output_path = {});

} // namespace ravenquill::prefill
