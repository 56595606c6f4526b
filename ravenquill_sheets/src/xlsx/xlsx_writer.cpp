// Writing a table as an XLSX workbook: one sheet of inline strings, numbers, booleans and
// dates, formatted row by row and compressed on every core as it goes, into a temporary file
// beside the target that replaces the target only once it is complete.

#include "ravenquill_sheets/xlsx_writer.hpp"

#include <algorithm>
#include <string>
#include <system_error>

#include "output/unfinished_file.hpp"
#include "table/sheet_rows.hpp"
#include "xlsx/package_parts.hpp"
#include "xlsx/parallel_deflate.hpp"
#include "xlsx/sheet_xml.hpp"
#include "xlsx/zip_writer.hpp"

namespace ravenquill::sheets {
namespace {

// The workbook's temporary file, with this writer's messages.
class TemporaryFile {
public:
  explicit TemporaryFile(const std::filesystem::path& target) {
    std::error_code error;
    file_ = detail::UnfinishedFile::create_beside(target, error);
    if (error == std::errc::file_exists)
      throw SpreadsheetError("cannot create a temporary file in " + output_folder(target).string());
    if (error)
      throw SpreadsheetError("cannot create a file in " + output_folder(target).string() + ": " +
                             error.message());
  }

  const std::filesystem::path& path() const { return file_.path(); }

  // Flushes the file to the disk and moves it over the target.
  void replace(const std::filesystem::path& target) {
    if (const auto error = file_.flush())
      throw SpreadsheetError("cannot flush " + file_.path().string() + ": " + error.message());
    const auto error = file_.move_over(target);
    if (error == std::errc::operation_canceled)
      throw SpreadsheetError("the program is ending; " + target.string() + " was not written");
    if (error)
      throw SpreadsheetError("cannot write " + target.string() + ": " + error.message());
  }

private:
  detail::UnfinishedFile file_;
};

// Writes the labels and rows, with the generated column (when given) in column `made_at`.
void write_table(const Table& table, const std::filesystem::path& target, std::size_t made_at,
                 const GeneratedColumn* made) {
  const std::size_t columns = std::max(table.column_count(), made ? made_at + 1 : 0);
  if (table.row_count() + 1 > detail::MAX_SHEET_ROWS)
    throw SpreadsheetError("the table has " + std::to_string(table.row_count()) +
                           " rows; a workbook sheet holds at most " +
                           std::to_string(detail::MAX_SHEET_ROWS - 1) + " below its labels");
  if (columns > detail::MAX_SHEET_COLUMNS)
    throw SpreadsheetError("the table has " + std::to_string(columns) +
                           " columns; a workbook sheet holds at most " +
                           std::to_string(detail::MAX_SHEET_COLUMNS));
  std::vector<std::string> labels;
  for (std::size_t column = 0; column < table.column_count(); ++column)
    labels.push_back(table.label_text(column));
  if (columns > labels.size())
    labels.push_back(made->label);

  // ZIP64 only where the sheet could pass 4 GiB: some programs still stumble over it.
  std::uint64_t estimate = 0;
  for (const auto& row : table.rows)
    for (const auto& cell : row)
      estimate += 40 + cell.text().size();
  if (made) // such as a URL that carries its row's text, escaped: three bytes for some
    estimate = estimate * 4 + 512 * table.row_count();
  const bool large = estimate > (std::uint64_t{7} << 29);

  TemporaryFile temporary(target);
  {
    detail::ZipWriter zip(temporary.path());
    for (const auto& [name, content] : detail::package_parts("Sheet1"))
      zip.add(name, content);
    zip.open_raw("xl/worksheets/sheet1.xml", large);
    detail::ParallelDeflate deflate([&](std::string_view bytes) { zip.write_raw(bytes); });
    detail::SheetXml sheet(deflate);
    sheet.begin(table.row_count() + 1, columns);
    sheet.begin_row(0);
    for (std::size_t column = 0; column < columns; ++column) {
      const Cell label =
          column < table.column_count() ? table.labels[column] : Cell(std::string(made->label));
      sheet.cell(column, label, labels[column]);
    }
    sheet.end_row();
    for (std::size_t row = 0; row < table.row_count(); ++row) {
      sheet.begin_row(row + 1);
      const auto& cells = table.rows[row];
      for (std::size_t column = 0; column < columns; ++column) {
        if (made && column == made_at)
          sheet.cell(column, Cell(made->text_of(row)), labels[column]);
        else if (column < cells.size())
          sheet.cell(column, cells[column], labels[column]);
      }
      sheet.end_row();
    }
    sheet.end();
    zip.close_raw(deflate.size(), deflate.crc32());
    zip.close();
  }
  temporary.replace(target);
}

} // namespace

std::filesystem::path output_folder(const std::filesystem::path& output_path) {
  std::error_code ignored;
  const auto absolute = std::filesystem::absolute(output_path, ignored);
  return (absolute.empty() ? output_path : absolute).parent_path();
}

void write_workbook(const Table& table, const std::filesystem::path& target) {
  try {
    write_table(table, target, 0, nullptr);
  } catch (const SpreadsheetError& error) {
    throw SpreadsheetError(target.filename().string() + ": " + error.what());
  }
}

void write_workbook(const Table& table, const GeneratedColumn& column,
                    const std::filesystem::path& target) {
  std::size_t made_at = table.column_count();
  for (std::size_t index = 0; index < table.column_count(); ++index)
    if (table.label_text(index) == column.label) {
      made_at = index;
      break;
    }
  try {
    write_table(table, target, made_at, &column);
  } catch (const SpreadsheetError& error) {
    throw SpreadsheetError(target.filename().string() + ": " + error.what());
  }
}

} // namespace ravenquill::sheets
