// The older binary workbooks (*.xls): the first sheet, typed like XLSX cells.
//
// FreeXL reads them in a program of ours, ravenquill-xls-reader, started contained for each
// workbook (xls/xls_reader_program.cpp); this side checks everything it sends back.

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <system_error>
#include <unistd.h>

#include "ravenquill_sheets/spreadsheet.hpp"
#include "table/workbook_dates.hpp"
#include "xls/contained_process.hpp"
#include "xls/xls_reader.hpp"
#include "xls/xls_wire.hpp"

namespace ravenquill::sheets::detail {
namespace {

// In the caller: reads the child's rows, trusting nothing in them.
class WireReader {
public:
  // Holds the child by reference, so the ContainedChild has to outlive this reader.
  explicit WireReader(ContainedChild& child) : child_(child) {}

  // Copies the raw bytes in the machine's own byte order, so T has to be trivially copyable and
  // exactly as wide as what the program put: taking a u32 where a u16 was sent would shift the
  // fields after it.
  template <typename T> T get() {
    T value;
    read(&value, sizeof value);
    return value;
  }
  std::string get_text() {
    const auto length = get<std::uint32_t>();
    // Checked before the string is allocated, as the length comes from the child: 1048576 passes,
    // 1048577 does not.
    if (length > xls_wire::MAX_TEXT)
      throw broken("a cell text of " + std::to_string(length) + " bytes");
    std::string text(length, '\0');
    read(text.data(), length);
    return text;
  }
  Cell get_cell() {
    // The enum has a fixed underlying type, so a byte outside its names is still a valid value: 5
    // matches no case and reaches the throw below the switch.
    switch (get<xls_wire::CellKind>()) {
    case xls_wire::CellKind::missing:
      return {};
    case xls_wire::CellKind::whole:
      return static_cast<double>(get<std::int64_t>());
    case xls_wire::CellKind::number:
      return get<double>();
    case xls_wire::CellKind::text:
      return get_text();
    case xls_wire::CellKind::date: {
      auto text = get_text();
      // A date that does not parse is kept as the text the child sent.
      if (auto date = parse_date_text(text))
        return *date;
      return text;
    }
    }
    throw broken("an unknown kind of cell");
  }
  // Why the reader stopped: its own error message when it sent one, or how the child ended.
  SpreadsheetError broken(const std::string& what) {
    // How the child ended is asked first, since it explains more than the symptom: a crash in the
    // middle of a row shows up here only as "too little". `what` is used when the outcome is
    // empty.
    const std::string outcome = child_.finish();
    if (child_.timed_out())
      return SpreadsheetError(
          "the file is too slow to read (the XLS reader was stopped: " + outcome + ")");
    if (!outcome.empty())
      return SpreadsheetError("the XLS reader stopped on this file: " + outcome +
                              "; the file is damaged or not an XLS workbook");
    return SpreadsheetError("the XLS reader sent " + what);
  }

private:
  void read(void* target, std::size_t size) {
    auto* out = static_cast<char*>(target);
    while (size > 0) {
      // Refills only once the buffer is used up, so a value may straddle two reads: with 3 bytes
      // left, an 8-byte double takes those 3, refills and takes 5 more. A read of 0 is the end of
      // the output, which is an error here because DONE has not come yet.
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

std::filesystem::path installed_xls_reader() {
  constexpr const char* name = "ravenquill-xls-reader";
  std::error_code error;
  // For a program at /opt/x/bin/tool the candidates are /opt/x/bin/ravenquill-xls-reader and
  // /opt/x/libexec/ravenquill/ravenquill-xls-reader.
  const auto folder = std::filesystem::read_symlink("/proc/self/exe", error).parent_path();
  // Beside the program in a build, in libexec beside bin/ once installed.
  const std::filesystem::path candidates[] = {folder / name,
                                              folder.parent_path() / "libexec/ravenquill" / name};
  for (const auto& candidate : candidates)
    if (::access(candidate.c_str(), X_OK) == 0)
      return candidate;
  throw SpreadsheetError(std::string("cannot read XLS workbooks: their reader, ") + name +
                         ", is not installed (looked for " + candidates[0].string() + " and " +
                         candidates[1].string() + ")");
}

XlsReader XlsReader::for_file(const std::filesystem::path& path) {
  std::error_code error;
  // On failure file_size returns the largest uintmax_t, so the error is turned into a size of 0
  // and the limits stay at their base.
  const auto size = std::filesystem::file_size(path, error);
  return {installed_xls_reader(), ContainmentLimits::for_input_of(error ? 0 : size)};
}

void read_xls_rows(const std::filesystem::path& path, const RowVisitor& visit) {
  read_xls_rows(path, visit, XlsReader::for_file(path));
}

void read_xls_rows(const std::filesystem::path& path, const RowVisitor& visit,
                   const XlsReader& reader) {
  // Optional so that the try covers only the start of the child, while the child itself lives on
  // for the loop below.
  std::optional<ContainedChild> started;
  try {
    started.emplace(reader.program, std::vector<std::string>{path.string()}, reader.limits);
  } catch (const std::system_error& error) {
    throw SpreadsheetError(std::string("cannot read XLS workbooks: ") + error.what());
  }
  ContainedChild& child = *started;
  WireReader wire(child);
  std::vector<Cell> cells;
  // Signed and wider than the u32 position, so that -1 lets row 0 pass as the first one.
  std::int64_t previous = -1;
  for (;;) {
    const char tag = wire.get<char>();
    if (tag == xls_wire::DONE)
      return;
    if (tag == xls_wire::FAILED)
      throw SpreadsheetError(wire.get_text());
    if (tag != xls_wire::ROW)
      throw wire.broken("an unknown message");
    const auto position = wire.get<std::uint32_t>();
    // Positions must rise strictly, though gaps are fine because the program leaves out empty
    // rows: 0, 4, 5 passes, while a second 4 is refused.
    if (static_cast<std::int64_t>(position) <= previous || position >= MAX_SHEET_ROWS)
      throw wire.broken("row " + std::to_string(position) + " out of order");
    previous = position;
    // One vector serves all rows, and a u16 count bounds it at 65535 cells.
    cells.resize(wire.get<std::uint16_t>());
    bool any = false;
    for (auto& cell : cells) {
      cell = wire.get_cell();
      any = any || !cell.is_missing();
    }
    // A row can arrive with nothing but missing cells, because the program counts an empty text as
    // content and then sends it as missing. Such a row is not visited. A visitor that returns
    // false ends the reading early, without waiting for DONE.
    if (any && !visit(position, cells))
      return;
  }
}

} // namespace ravenquill::sheets::detail
