// The older binary workbooks (*.xls), through FreeXL: the first sheet, typed like XLSX cells.
//
// FreeXL is a C library that reads hostile files out of bounds (fuzzing found a read far below a
// stack buffer in its character conversion), so it runs in a contained child process that sends
// the cells back over a pipe; this side checks everything it receives.

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include <freexl.h>

#include "ravenquill_sheets/spreadsheet.hpp"
#include "table/workbook_dates.hpp"
#include "xls/contained_process.hpp"
#include "xls/xls_reader.hpp"

namespace ravenquill::sheets::detail {
namespace {

struct XlsCloser {
  void operator()(const void* handle) const { freexl_close(handle); }
};

std::string freexl_failure(int code) {
  switch (code) {
  case FREEXL_FILE_NOT_FOUND:
    return "the file does not exist";
  case FREEXL_INSUFFICIENT_MEMORY:
    return "not enough memory to read the workbook";
  case FREEXL_BIFF_WORKBOOK_NOT_FOUND:
    return "the file holds no workbook";
  case FREEXL_CRAFTED_FILE:
    return "the workbook is severely damaged (its structure is inconsistent)";
  default:
    return "not a readable XLS workbook (it is damaged or of another kind; error " +
           std::to_string(code) + ")";
  }
}

// What travels over the pipe: rows of cells, then an end or an error.
//   row:   'R', u32 position, u16 column count, that many cells
//   cell:  u8 kind, then an i64 (whole), a double (number) or u32 length + UTF-8 (text, date)
//   end:   'D'          error: 'E', u32 length + message
enum class WireKind : std::uint8_t { missing, whole, number, text, date };
constexpr char ROW = 'R', DONE = 'D', FAILED = 'E';
// Longer than any cell text a workbook can hold; a bound on what the child can make us allocate.
constexpr std::uint32_t MAX_WIRE_TEXT = 1U << 20;

class WireWriter {
public:
  explicit WireWriter(ChildOutput& out) : out_(out) {}
  template <typename T> void put(T value) { out_.write(&value, sizeof value); }
  void put_text(const char* text) {
    const auto length = static_cast<std::uint32_t>(std::strlen(text));
    put(length);
    out_.write(text, length);
  }

private:
  ChildOutput& out_;
};

void put_cell(WireWriter& wire, const FreeXL_CellValue& value) {
  switch (value.type) {
  case FREEXL_CELL_INT:
    wire.put(WireKind::whole);
    wire.put(static_cast<std::int64_t>(value.value.int_value));
    return;
  case FREEXL_CELL_DOUBLE:
    wire.put(WireKind::number);
    wire.put(value.value.double_value);
    return;
  case FREEXL_CELL_TEXT:
  case FREEXL_CELL_SST_TEXT:
  case FREEXL_CELL_DATE:
  case FREEXL_CELL_DATETIME:
  case FREEXL_CELL_TIME:
    if (value.value.text_value == nullptr || *value.value.text_value == '\0')
      break;
    wire.put(value.type == FREEXL_CELL_TEXT || value.type == FREEXL_CELL_SST_TEXT ? WireKind::text
                                                                                  : WireKind::date);
    wire.put_text(value.value.text_value);
    return;
  default:
    break;
  }
  wire.put(WireKind::missing);
}

// In the child: reads the first sheet with FreeXL and sends its rows.
void send_rows(const std::filesystem::path& path, ChildOutput& out) {
  WireWriter wire(out);
  const auto fail = [&](const std::string& message) {
    wire.put(FAILED);
    wire.put_text(message.c_str());
  };
  const void* raw = nullptr;
  const int opened = freexl_open(path.c_str(), &raw);
  const std::unique_ptr<const void, XlsCloser> handle(raw);
  if (opened != FREEXL_OK)
    return fail(freexl_failure(opened));
  if (freexl_select_active_worksheet(raw, 0) != FREEXL_OK)
    return fail("the workbook has no sheet");
  unsigned int rows = 0;
  unsigned short columns = 0;
  if (freexl_worksheet_dimensions(raw, &rows, &columns) != FREEXL_OK)
    return fail("the workbook's first sheet is damaged");
  std::vector<FreeXL_CellValue> values(columns);
  for (unsigned int row = 0; row < rows; ++row) {
    bool any = false;
    for (unsigned short column = 0; column < columns; ++column) {
      FreeXL_CellValue& value = values[column];
      value = {};
      if (freexl_get_cell_value(raw, row, column, &value) != FREEXL_OK)
        return fail("the workbook's first sheet is damaged");
      any = any || value.type != FREEXL_CELL_NULL;
    }
    if (!any)
      continue;
    wire.put(ROW);
    wire.put(static_cast<std::uint32_t>(row));
    wire.put(static_cast<std::uint16_t>(columns));
    for (const auto& value : values)
      put_cell(wire, value);
  }
  wire.put(DONE);
}

// In the caller: reads the child's rows, trusting nothing in them.
class WireReader {
public:
  explicit WireReader(ContainedChild& child) : child_(child) {}

  template <typename T> T get() {
    T value;
    read(&value, sizeof value);
    return value;
  }
  std::string get_text() {
    const auto length = get<std::uint32_t>();
    if (length > MAX_WIRE_TEXT)
      throw broken("a cell text of " + std::to_string(length) + " bytes");
    std::string text(length, '\0');
    read(text.data(), length);
    return text;
  }
  Cell get_cell() {
    switch (get<WireKind>()) {
    case WireKind::missing:
      return {};
    case WireKind::whole:
      return static_cast<double>(get<std::int64_t>());
    case WireKind::number:
      return get<double>();
    case WireKind::text:
      return get_text();
    case WireKind::date: {
      auto text = get_text();
      if (auto date = parse_date_text(text))
        return *date;
      return text;
    }
    }
    throw broken("an unknown kind of cell");
  }
  // Why the reader stopped: its own error message when it sent one, or how the child ended.
  SpreadsheetError broken(const std::string& what) {
    const std::string outcome = child_.finish();
    if (!outcome.empty())
      return SpreadsheetError("the XLS reader stopped on this file: " + outcome +
                              "; the file is damaged or not an XLS workbook");
    return SpreadsheetError("the XLS reader sent " + what);
  }

private:
  void read(void* target, std::size_t size) {
    auto* out = static_cast<char*>(target);
    while (size > 0) {
      if (position_ == end_) {
        position_ = 0;
        end_ = child_.read(buffer_.data(), buffer_.size());
        if (end_ == 0)
          throw broken("too little");
      }
      const std::size_t take = std::min(size, end_ - position_);
      std::memcpy(out, buffer_.data() + position_, take);
      position_ += take;
      out += take;
      size -= take;
    }
  }

  ContainedChild& child_;
  std::array<char, std::size_t{64} * 1024> buffer_{};
  std::size_t position_ = 0;
  std::size_t end_ = 0;
};

} // namespace

void read_xls_rows(const std::filesystem::path& path, const RowVisitor& visit) {
  ContainedChild child([&](ChildOutput& out) { send_rows(path, out); }, ContainmentLimits{});
  WireReader wire(child);
  std::vector<Cell> cells;
  std::int64_t previous = -1;
  for (;;) {
    const char tag = wire.get<char>();
    if (tag == DONE)
      return;
    if (tag == FAILED)
      throw SpreadsheetError(wire.get_text());
    if (tag != ROW)
      throw wire.broken("an unknown message");
    const auto position = wire.get<std::uint32_t>();
    if (static_cast<std::int64_t>(position) <= previous || position >= MAX_SHEET_ROWS)
      throw wire.broken("row " + std::to_string(position) + " out of order");
    previous = position;
    cells.resize(wire.get<std::uint16_t>());
    bool any = false;
    for (auto& cell : cells) {
      cell = wire.get_cell();
      any = any || !cell.is_missing();
    }
    if (any && !visit(position, cells))
      return;
  }
}

} // namespace ravenquill::sheets::detail
