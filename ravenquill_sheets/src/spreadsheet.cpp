// Choosing the reader, finding the header row, and naming the output workbook.

#include "ravenquill_sheets/spreadsheet.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include "ravenquill_text/unicode.hpp"
#include "table/table_builder.hpp"
#include "xls/xls_reader.hpp"
#include "xlsx/xlsx_reader.hpp"

namespace ravenquill::sheets {
namespace {

// Looks at the last four characters of the whole path, so a file named just ".csv" counts too,
// though std::filesystem gives such a name no extension.
bool is_csv_path(const std::filesystem::path& path) {
  const auto& text = path.native();
  if (text.size() < 4)
    return false;
  return unicode::to_lower_ascii(std::string_view(text).substr(text.size() - 4)) == ".csv";
}

enum class WorkbookKind { xlsx, xls };

// Told apart by their first bytes, so a workbook with the other suffix still reads.
WorkbookKind workbook_kind(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in)
    throw SpreadsheetError("cannot open the file: " + std::generic_category().message(errno));
  // A file shorter than four bytes is no read error here: the view below covers just the bytes
  // that arrived, so two bytes match neither signature and none at all means an empty file.
  std::array<char, 4> magic{};
  in.read(magic.data(), magic.size());
  const std::string_view start(magic.data(), static_cast<std::size_t>(in.gcount()));
  // This is the signature of a ZIP archive, which an XLSX workbook is; any other ZIP file passes
  // here as well and is left to the XLSX reader.
  if (start == std::string_view("PK\x03\x04", 4))
    return WorkbookKind::xlsx;
  if (start == "\xD0\xCF\x11\xE0")
    return WorkbookKind::xls;
  if (start.empty())
    throw SpreadsheetError("the file is empty");
  throw SpreadsheetError("not a workbook (neither XLSX nor XLS)");
}

void read_rows(const std::filesystem::path& path, const detail::RowVisitor& visit) {
  if (workbook_kind(path) == WorkbookKind::xlsx)
    detail::read_xlsx_rows(path, visit);
  else
    detail::read_xls_rows(path, visit);
}

// Puts the file's name before the message of a SpreadsheetError; other exceptions pass unchanged.
// Nesting two of these would name the file twice, so the helpers called inside leave the name out.
template <typename Read> auto naming_the_file(const std::filesystem::path& path, Read&& read) {
  try {
    return read();
  } catch (const SpreadsheetError& error) {
    throw SpreadsheetError(path.filename().string() + ": " + error.what());
  }
}

} // namespace

Table read_workbook(const std::filesystem::path& path, std::size_t header_position) {
  return naming_the_file(path, [&] {
    detail::TableBuilder builder(header_position);
    read_rows(path, [&](std::size_t position, std::vector<Cell>& cells) {
      builder.add_row(position, cells);
      return true;
    });
    return std::move(builder).finish();
  });
}

// Counts the cells that are not missing in each row of the preview. A sheet without a filled cell
// there gives 0.
std::size_t detect_header_position(const std::filesystem::path& path) {
  return naming_the_file(path, [&] {
    std::size_t best_position = 0;
    std::size_t best_count = 0;
    read_rows(path, [&](std::size_t position, std::vector<Cell>& cells) {
      // Compares the row's own position, not the number of calls. Later rows cannot change the
      // result, so the visitor answers false.
      if (position >= HEADER_PREVIEW_ROWS)
        return false;
      std::size_t count = 0;
      for (const auto& cell : cells)
        count += cell.is_missing() ? 0 : 1;
      // Strictly greater, so the earliest row wins a tie: counts of 1, 5 and 5 give position 1.
      if (count > best_count) {
        best_count = count;
        best_position = position;
      }
      return true;
    });
    return best_position;
  });
}

namespace {

// The header is the fullest of the first rows. Those rows are held until it is known, so the
// workbook is read once (an XLS workbook is parsed whole before its first row is seen).
Table read_workbook_finding_header(const std::filesystem::path& path) {
  return naming_the_file(path, [&] {
    // Rows wait here as copies until the header is known, because the builder needs its position
    // when it is made. An empty `builder` means that the preview is still being gathered.
    std::vector<std::pair<std::size_t, std::vector<Cell>>> preview;
    std::optional<detail::TableBuilder> builder;
    const auto start_table = [&] {
      std::size_t best_position = 0;
      std::size_t best_count = 0;
      for (const auto& [position, cells] : preview) {
        const auto count = static_cast<std::size_t>(std::count_if(
            cells.begin(), cells.end(), [](const Cell& cell) { return !cell.is_missing(); }));
        if (count > best_count) {
          best_count = count;
          best_position = position;
        }
      }
      builder.emplace(best_position);
      // Every held row goes to the builder in its original order and with its own position, those
      // above the header included.
      for (auto& [position, cells] : preview)
        builder->add_row(position, cells);
      preview.clear();
    };
    read_rows(path, [&](std::size_t position, std::vector<Cell>& cells) {
      if (!builder && position < HEADER_PREVIEW_ROWS) {
        preview.emplace_back(position, cells);
        return true;
      }
      // The first row at position 10 or later ends the preview; it is added itself after the held
      // rows, so the order is kept.
      if (!builder)
        start_table();
      builder->add_row(position, cells);
      return true;
    });
    // A sheet that ends within the preview never reached the call above, so its table is started
    // here; without any rows the header position is 0.
    if (!builder)
      start_table();
    return std::move(*builder).finish();
  });
}

} // namespace

Table smart_load_spreadsheet(const std::filesystem::path& path) {
  if (is_csv_path(path))
    return read_csv(path);
  return read_workbook_finding_header(path);
}

} // namespace ravenquill::sheets
