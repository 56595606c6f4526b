// Sheets streamed as CSV, one line per row.

#include <algorithm>

#include "ravenquill_sheets/sheet_stream.hpp"
#include "ravenquill_text/codec.hpp"

namespace ravenquill::sheets {
namespace {

bool needs_quotes(std::string_view text) {
  return text.find_first_of(",\"\r\n") != std::string_view::npos;
}

bool is_ascii(std::string_view text) {
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

void append_field(std::string& line, std::string_view text) {
  // Text read from elsewhere may not be UTF-8; the file promises it is.
  std::string repaired;
  if (!is_ascii(text) && !codec::is_valid_utf8(text)) {
    repaired = codec::decode_utf8_lossy(text);
    text = repaired;
  }
  if (!needs_quotes(text)) {
    line.append(text);
    return;
  }
  line += '"';
  for (const char c : text) {
    if (c == '"')
      line += '"';
    line += c;
  }
  line += '"';
}

} // namespace

CsvSheetStream::CsvSheetStream(const std::filesystem::path& target)
    : SheetStream(target), output_(target) {}

CsvSheetStream::~CsvSheetStream() = default;

void CsvSheetStream::write_row(std::span<const Cell> cells, std::span<const std::string>) {
  line_.clear();
  for (std::size_t column = 0; column < cells.size(); ++column) {
    if (column > 0)
      line_ += ',';
    const auto& cell = cells[column];
    if (cell.is_text())
      append_field(line_, cell.text());
    else
      append_field(line_, text_form(cell));
  }
  // A blank line is no row at all to a reader: a row of one empty field says so.
  if (line_.empty() && cells.size() == 1)
    line_ = "\"\"";
  line_ += "\r\n";
  output_.write(line_);
}

void CsvSheetStream::write_end() {
  output_.commit();
}

} // namespace ravenquill::sheets
