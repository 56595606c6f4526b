// Entries streamed to a sheet: rows per second for an export of 2,000 and 20,000 rows of 22
// cells (text, numbers, dates, a linked file name) to XLSX and to CSV, with the file's size and
// the process's peak memory (run one benchmark per process, --benchmark_filter, to compare
// peaks: memory must not follow the number of rows).
#include <benchmark/benchmark.h>

#include <stdlib.h>
#include <sys/resource.h>

#include <filesystem>
#include <string>
#include <vector>

#include "ravenquill_sheets/sheet_stream.hpp"

namespace {

using namespace ravenquill::sheets;
using namespace std::chrono;

constexpr std::size_t kColumns = 22;

// A folder of the benchmark's own, removed at the end.
class BenchFolder {
public:
  BenchFolder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "rq-bench-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
  }
  ~BenchFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  BenchFolder(const BenchFolder&) = delete;
  BenchFolder& operator=(const BenchFolder&) = delete;
  const std::filesystem::path& path() const { return path_; }

private:
  std::filesystem::path path_;
};

// An entry as an export shows it: ids and times, answers of every kind, an uploaded file.
std::vector<Cell> entry_row(std::size_t row) {
  std::vector<Cell> cells;
  cells.reserve(kColumns);
  cells.emplace_back(static_cast<double>(100'000 + row));
  cells.emplace_back(CellDate{CellDate::Kind::date_time, 2024y / March / 5,
                              seconds(static_cast<long>(row % 86'400))});
  cells.emplace_back(std::string("192.0.2.").append(std::to_string(row % 250)));
  cells.emplace_back(std::string("Participant ").append(std::to_string(row)));
  cells.emplace_back(std::string("person").append(std::to_string(row)).append("@example.org"));
  cells.emplace_back(static_cast<double>(row % 97) + 0.5);
  cells.emplace_back(row % 2 == 0);
  cells.emplace_back(CellDate{CellDate::Kind::date, 1990y / January / 1, {}});
  cells.emplace_back("A longer answer, with a comma, and \"quotes\", as free text often has.");
  cells.emplace_back("report.pdf");
  while (cells.size() < kColumns)
    cells.emplace_back(cells.size() % 2 == 0 ? Cell("Option B")
                                             : Cell(3.25 * static_cast<double>(cells.size())));
  return cells;
}

void export_entries(benchmark::State& state, const char* file_name) {
  const auto rows_to_write = static_cast<std::size_t>(state.range(0));
  const BenchFolder folder;
  const auto target = folder.path() / file_name;
  std::vector<Cell> header;
  for (std::size_t column = 0; column < kColumns; ++column)
    header.emplace_back(std::string("Question ").append(std::to_string(column + 1)));
  std::vector<std::vector<Cell>> rows;
  for (std::size_t row = 0; row < 100; ++row)
    rows.push_back(entry_row(row));
  std::vector<std::string> links(10);
  links[9] = "https://files.example/uploads/2024/03/report.pdf";

  for (auto _ : state) {
    auto sheet = open_sheet_stream(target);
    sheet->add_row(header);
    for (std::size_t row = 0; row < rows_to_write; ++row)
      sheet->add_row(rows[row % rows.size()], links);
    sheet->finish();
  }
  state.counters["rows/s"] = benchmark::Counter(
      static_cast<double>(state.iterations() * rows_to_write), benchmark::Counter::kIsRate);
  state.counters["file_KiB"] = static_cast<double>(std::filesystem::file_size(target)) / 1024;
  rusage usage{};
  if (::getrusage(RUSAGE_SELF, &usage) == 0)
    state.counters["peak_RSS_MiB"] = static_cast<double>(usage.ru_maxrss) / 1024;
}

void BM_ExportToXlsx(benchmark::State& state) {
  export_entries(state, "entries.xlsx");
}
void BM_ExportToCsv(benchmark::State& state) {
  export_entries(state, "entries.csv");
}

} // namespace

BENCHMARK(BM_ExportToXlsx)->Arg(2'000)->Arg(20'000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ExportToCsv)->Arg(2'000)->Arg(20'000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_MAIN();
