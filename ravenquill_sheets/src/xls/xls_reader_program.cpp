// ravenquill-xls-reader: the older binary workbooks (*.xls) read with FreeXL, in a process of
// their own. The programs that read spreadsheets start it with the file and its limits
// (xls/contained_process.hpp); it confines itself before it opens the file, reads the first
// sheet and sends the cells back (xls/xls_wire.hpp). FreeXL is a C library that reads hostile
// files out of bounds (fuzzing found a read far below a stack buffer in its character
// conversion): whatever it does here ends here.

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <freexl.h>

#include "xls/containment.hpp"
#include "xls/xls_wire.hpp"

namespace {

using ravenquill::sheets::detail::ContainedOutput;
namespace xls_wire = ravenquill::sheets::detail::xls_wire;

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

class WireWriter {
public:
  explicit WireWriter(ContainedOutput& out) : out_(out) {}
  template <typename T> void put(T value) { out_.write(&value, sizeof value); }
  void put_text(const char* text) {
    const auto length = static_cast<std::uint32_t>(std::strlen(text));
    put(length);
    out_.write(text, length);
  }

private:
  ContainedOutput& out_;
};

void put_cell(WireWriter& wire, const FreeXL_CellValue& value) {
  switch (value.type) {
  case FREEXL_CELL_INT:
    wire.put(xls_wire::CellKind::whole);
    wire.put(static_cast<std::int64_t>(value.value.int_value));
    return;
  case FREEXL_CELL_DOUBLE:
    wire.put(xls_wire::CellKind::number);
    wire.put(value.value.double_value);
    return;
  case FREEXL_CELL_TEXT:
  case FREEXL_CELL_SST_TEXT:
  case FREEXL_CELL_DATE:
  case FREEXL_CELL_DATETIME:
  case FREEXL_CELL_TIME:
    if (value.value.text_value == nullptr || *value.value.text_value == '\0')
      break;
    wire.put(value.type == FREEXL_CELL_TEXT || value.type == FREEXL_CELL_SST_TEXT
                 ? xls_wire::CellKind::text
                 : xls_wire::CellKind::date);
    wire.put_text(value.value.text_value);
    return;
  default:
    break;
  }
  wire.put(xls_wire::CellKind::missing);
}

// Reads the first sheet with FreeXL and sends its rows.
void send_rows(const char* path, ContainedOutput& out) {
  WireWriter wire(out);
  const auto fail = [&](const std::string& message) {
    wire.put(xls_wire::FAILED);
    wire.put_text(message.c_str());
  };
  const void* raw = nullptr;
  const int opened = freexl_open(path, &raw);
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
    wire.put(xls_wire::ROW);
    wire.put(static_cast<std::uint32_t>(row));
    wire.put(static_cast<std::uint16_t>(columns));
    for (const auto& value : values)
      put_cell(wire, value);
  }
  wire.put(xls_wire::DONE);
}

} // namespace

int main(int argc, char** argv) {
  namespace detail = ravenquill::sheets::detail;
  const std::vector<std::string> arguments = detail::enter_containment(argc, argv);
  if (arguments.size() != 1)
    detail::end_contained(detail::EXIT_WORK_FAILED);
  detail::run_contained([&](ContainedOutput& out) { send_rows(arguments.front().c_str(), out); });
}
