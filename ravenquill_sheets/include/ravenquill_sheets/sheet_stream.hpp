#pragma once
// Sheets written row by row as the rows arrive, in the same memory however many there are,
// to XLSX or CSV, completely or not at all.

#include <cstddef>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "ravenquill_sheets/cell.hpp"
#include "ravenquill_sheets/replaced_output.hpp"
#include "ravenquill_sheets/spreadsheet.hpp" // SpreadsheetError

namespace ravenquill::sheets {

// The name of a streamed workbook's sheet unless another is given.
inline constexpr const char* DEFAULT_SHEET_NAME = "Entries";

// A sheet written one row at a time into a temporary file beside its target, which replaces
// the target when finish() succeeds. A stream destroyed unfinished (an error, an exception, a
// program ending through remove_unfinished_outputs) removes its temporary file and leaves
// the target as it was.
//
//   auto sheet = open_sheet_stream("entries.xlsx");
//   sheet->add_row(labels);                      // the header: a row of text cells
//   sheet->add_row(cells, links);                // links[i], when not empty, is cell i's URL
//   sheet->finish();
//
// Errors are SpreadsheetError (a std::runtime_error) naming the target and the reason, such as
// "Cannot write /x/y.xlsx: Permission denied". A row refused for its content (a text longer
// than a workbook cell holds) leaves the stream as it was before that row; after any other
// error the stream is spoiled and only its destruction remains.
class SheetStream {
public:
  virtual ~SheetStream();
  SheetStream(const SheetStream&) = delete;
  SheetStream& operator=(const SheetStream&) = delete;

  // The next row; the first is the header. `links` may be shorter than `cells` (or empty); a
  // link beside a missing or empty cell shows its URL as the cell's text.
  void add_row(std::span<const Cell> cells, std::span<const std::string> links = {});
  // Completes the file, flushes it to the disk and renames it over the target.
  void finish();

  const std::filesystem::path& target() const noexcept { return target_; }
  // Rows added so far, the header included.
  std::size_t row_count() const noexcept { return rows_; }
  bool finished() const noexcept { return finished_; }

protected:
  explicit SheetStream(std::filesystem::path target) : target_(std::move(target)) {}
  virtual void write_row(std::span<const Cell> cells, std::span<const std::string> links) = 0;
  virtual void write_end() = 0;

private:
  std::filesystem::path target_;
  std::size_t rows_ = 0;
  bool finished_ = false;
  bool spoiled_ = false;
};

// An XLSX workbook of one sheet: text as inline strings, numbers exactly as given, booleans,
// dates, date-times and times of day as the workbook's dated numbers, links as the sheet's
// hyperlinks; the header row frozen. Rows are compressed as they come, on every core; links
// wait in an unnamed temporary file until finish().
//
// A workbook program keeps at most 65,530 links on a sheet, each of at most 2,079 characters:
// other linked cells keep their text without a link (see links_left_out()). A sheet holds
// 1,048,576 rows of 16,384 columns and a cell 32,767 characters; more is refused.
class XlsxSheetStream final : public SheetStream {
public:
  static constexpr std::size_t MAX_LINKS = 65'530;
  static constexpr std::size_t MAX_LINK_CHARACTERS = 2'079;

  explicit XlsxSheetStream(const std::filesystem::path& target,
                           std::string_view sheet_name = DEFAULT_SHEET_NAME);
  ~XlsxSheetStream() override;

  std::size_t links_left_out() const noexcept;
  // The memory the stream's rows wait in before they are written: the same for any number of
  // rows.
  std::size_t buffered_bytes() const noexcept;

private:
  void write_row(std::span<const Cell> cells, std::span<const std::string> links) override;
  void write_end() override;

  class Writer;
  std::unique_ptr<Writer> writer_;
};

// CSV as RFC 4180 writes it: fields separated by commas, lines ended by CR LF, a field quoted
// when it holds a comma, a quote, a CR or an LF (its quotes doubled); UTF-8 without a byte
// order mark. Each cell is written as its text_form(); links are left out.
class CsvSheetStream final : public SheetStream {
public:
  explicit CsvSheetStream(const std::filesystem::path& target);
  ~CsvSheetStream() override;

private:
  void write_row(std::span<const Cell> cells, std::span<const std::string> links) override;
  void write_end() override;

  ReplacedOutput output_;
  std::string line_;
};

// A stream of the format the target's extension names: ".xlsx" or ".csv" in any case
// (std::invalid_argument naming the extension otherwise). `sheet_name` names an XLSX sheet.
std::unique_ptr<SheetStream> open_sheet_stream(const std::filesystem::path& target,
                                               std::string_view sheet_name = DEFAULT_SHEET_NAME);

} // namespace ravenquill::sheets
