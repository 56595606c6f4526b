// The cost of reading .xls workbooks in a contained child process: a 10,000-row sheet read
// through the loader (FreeXL in a child, cells sent back over a pipe) against the same FreeXL
// calls made in this process. Median of several runs each, interleaved.
// Usage: xls_timing [rows] [repetitions]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <freexl.h>

#include "ravenquill_sheets/spreadsheet.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Every cell read and copied, as the loader's child does, without the child.
std::size_t read_in_process(const fs::path& path) {
  const void* handle = nullptr;
  // The sheet has to be selected first, because the dimension and cell calls below act on the
  // handle's active sheet.
  if (freexl_open(path.c_str(), &handle) != FREEXL_OK ||
      freexl_select_active_worksheet(handle, 0) != FREEXL_OK)
    std::abort();
  unsigned int rows = 0;
  unsigned short columns = 0;
  freexl_worksheet_dimensions(handle, &rows, &columns);
  std::vector<std::vector<ravenquill::sheets::Cell>> table;
  for (unsigned int row = 0; row < rows; ++row) {
    // Each row starts with default cells, and those FreeXL reports as null stay that way.
    auto& cells = table.emplace_back(columns);
    for (unsigned short column = 0; column < columns; ++column) {
      FreeXL_CellValue value{};
      freexl_get_cell_value(handle, row, column, &value);
      if (value.type == FREEXL_CELL_INT)
        cells[column] = static_cast<double>(value.value.int_value);
      else if (value.type == FREEXL_CELL_DOUBLE)
        cells[column] = value.value.double_value;
      else if (value.type != FREEXL_CELL_NULL && value.value.text_value != nullptr)
        cells[column] = std::string(value.value.text_value);
    }
  }
  freexl_close(handle);
  // Counts the header row as well: 10,000 people give 10,001.
  return table.size();
}

double seconds_of(const auto& work) {
  const auto start = Clock::now();
  work();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  // The default 11 runs give index 5, the sixth fastest.
  return values[values.size() / 2];
}

} // namespace

int main(int argc, char** argv) {
  // An .xls sheet holds 65,536 rows, so beside the header at most 65,535 fit; with more, the
  // script fails and the program returns 1.
  const int rows = argc > 1 ? std::atoi(argv[1]) : 10'000;
  const int repetitions = argc > 2 ? std::atoi(argv[2]) : 11;
  const fs::path path = fs::temp_directory_path() / "rq-xls-timing.xls";
  // Row 0 takes the labels and the data starts at row 1. Python's range leaves out its end, hence
  // rows + 1. The code column is padded to five digits, so row 42 holds C00042.
  const std::string script =
      "import datetime, xlwt\n"
      "book = xlwt.Workbook(); sheet = book.add_sheet('People')\n"
      "day = xlwt.easyxf(num_format_str='YYYY-MM-DD')\n"
      "for c, label in enumerate(['Name', 'Email', 'Count', 'Ratio', 'Joined', 'City', 'Code',"
      " 'Note']): sheet.write(0, c, label)\n"
      "for r in range(1, " +
      std::to_string(rows + 1) +
      "):\n"
      "    sheet.write(r, 0, f'Name {r}'); sheet.write(r, 1, f'user{r}@example.org')\n"
      "    sheet.write(r, 2, r); sheet.write(r, 3, r * 0.25)\n"
      "    sheet.write(r, 4, datetime.date(2020, 1, 1) + datetime.timedelta(days=r % 3650), day)\n"
      "    sheet.write(r, 5, 'Lyon'); sheet.write(r, 6, f'C{r:05}'); sheet.write(r, 7, 'note')\n"
      "book.save('" +
      path.string() + "')\n";
  const fs::path script_file = fs::temp_directory_path() / "rq-xls-timing.py";
  {
    // Closed before Python starts, so that the script is completely on disk when it is read.
    std::FILE* out = std::fopen(script_file.c_str(), "w");
    std::fputs(script.c_str(), out);
    std::fclose(out);
  }
  if (std::system(("/usr/bin/python3 " + script_file.string()).c_str()) != 0) {
    std::puts("xls_timing: needs python3 with xlwt");
    return 1;
  }
  std::vector<double> contained, in_process;
  for (int i = 0; i < repetitions; ++i) {
    // The loader keeps the labels apart from its rows, so it must return exactly the requested
    // number, while the direct read below returns one more. Either mismatch aborts, since a time
    // for a partial read would mean nothing.
    contained.push_back(seconds_of([&] {
      if (ravenquill::sheets::smart_load_spreadsheet(path).rows.size() !=
          static_cast<std::size_t>(rows))
        std::abort();
    }));
    in_process.push_back(seconds_of([&] {
      if (read_in_process(path) != static_cast<std::size_t>(rows + 1))
        std::abort();
    }));
  }
  fs::remove(path);
  fs::remove(script_file);
  const double ours = median(contained), direct = median(in_process);
  std::printf("xls sheet of %d rows x 8 columns, median of %d runs\n", rows, repetitions);
  std::printf("  loader (contained child)   %8.2f ms\n", ours * 1e3);
  // The extra cost is relative to the direct read: 12 ms against 10 ms prints +20.0%, and a minus
  // sign means the loader was faster.
  std::printf("  FreeXL in this process     %8.2f ms   (contained costs %+.1f%%)\n", direct * 1e3,
              (ours / direct - 1) * 100);
  return 0;
}
