#pragma once
// The XML of a worksheet, formatted row by row and handed to the compressor in chunks of about
// a megabyte, so that a sheet of any length takes the same memory.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ravenquill_sheets/cell.hpp"
#include "xlsx/parallel_deflate.hpp"

namespace ravenquill::sheets::detail {

// The longest text a workbook cell holds, in characters.
inline constexpr std::size_t MAX_CELL_CHARACTERS = 32'767;

// The workbook's serial number in the 1900 date system, which cannot show dates before 1900.
std::optional<double> serial_of(const CellDate& value);

class SheetXml {
public:
  explicit SheetXml(ParallelDeflate& deflate);

  // Opens a sheet whose size is known before its rows.
  void begin(std::size_t rows, std::size_t columns);
  // XML written as it stands: a sheet's opening of its caller's own, or what follows its rows.
  void append(std::string_view xml);

  // Rows and cells in order; `row` and `column` count from 0.
  void begin_row(std::size_t row);
  // `label` names the column in errors; `text_style` (a styles.xml index) is given to text.
  // A text longer than a cell holds is refused with a SpreadsheetError, the row left open.
  void cell(std::size_t column, const Cell& cell, const std::string& label,
            const char* text_style = nullptr);
  void end_row();
  // Forgets the row begun last, e.g. after one of its cells was refused.
  void drop_row();

  // Closes the rows, then the sheet; end() does both. After the sheet, the compressor is done.
  void end_rows();
  void end_sheet();
  void end() {
    end_rows();
    end_sheet();
  }

  // The memory the formatted XML waits in.
  std::size_t buffered_bytes() const { return xml_.capacity(); }

private:
  const std::string& letters(std::size_t column);
  void flush_if_full();
  void open(std::size_t column, const char* type, const char* style);
  void append_number(double number);
  void text_cell(std::size_t column, std::string_view text, const std::string& label,
                 const char* style);
  void append_escaped(std::string_view text);

  ParallelDeflate& deflate_;
  std::string xml_;
  std::vector<std::string> letters_;
  std::size_t row_ = 0;
  std::string row_number_;
  std::size_t row_start_ = 0;
};

} // namespace ravenquill::sheets::detail
