#pragma once
// Writing a table as an XLSX workbook, completely or not at all.

#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>

#include "ravenquill_sheets/replaced_output.hpp" // remove_unfinished_outputs
#include "ravenquill_sheets/spreadsheet.hpp"
#include "ravenquill_sheets/table.hpp"

namespace ravenquill::sheets {

// The folder a workbook goes to, named in full: a relative path's own folder would be empty,
// which names nothing in a message.
std::filesystem::path output_folder(const std::filesystem::path& output_path);

// A column made as its workbook is written: its label, and the text of each data row, asked for
// once per row in row order.
struct GeneratedColumn {
  std::string label;
  std::function<std::string(std::size_t row)> text_of;
};

// Writes the table as it stands to `target`, completely or not at all.
void write_workbook(const Table& table, const std::filesystem::path& target);

// write_workbook with `column` made as the rows are written: it takes the place of the table's
// column of its label where there is one, and comes last otherwise. No list of its texts is
// held, and the compression of earlier rows overlaps the making of later ones. An exception
// from `text_of` ends the writing and reaches the caller; the target is then left as it was.
void write_workbook(const Table& table, const GeneratedColumn& column,
                    const std::filesystem::path& target);

} // namespace ravenquill::sheets
