// Where an export's time goes, page by page: a page of 250 entries of a 40-field form read
// from its bytes to typed fields (the library), then each entry made a row (the command line),
// then the rows written as CSV, JSON Lines and XLSX.

#include <filesystem>

#include <benchmark/benchmark.h>

#include "entries_page.hpp"
#include "entry_columns.hpp"
#include "entry_writer.hpp"
#include "ravenquill_api/api_entry.hpp"
#include "ravenquill_api/request.hpp"

namespace {

using namespace ravenquill;
using namespace ravenquill::entries_cli;

const Reply& page_reply() {
  static const Reply reply(200, rqbench::entries_page().dump());
  return reply;
}

EntryColumns page_columns() {
  EntryColumns columns;
  const auto entries = APIEntry::entries_of(page_reply());
  columns.add_form("bench", entries.front()->fields());
  return columns;
}

void BM_PageToTypedFields(benchmark::State& state) {
  for (auto _ : state) {
    std::size_t fields = 0;
    for (const auto& entry : APIEntry::entries_of(page_reply()))
      fields += entry->fields().size();
    benchmark::DoNotOptimize(fields);
  }
  state.SetItemsProcessed(state.iterations() * rqbench::kPageEntries);
}
BENCHMARK(BM_PageToTypedFields)->Unit(benchmark::kMicrosecond);

void BM_PageToRows(benchmark::State& state) {
  const auto columns = page_columns();
  EntryRow row;
  for (auto _ : state) {
    for (const auto& entry : APIEntry::entries_of(page_reply())) {
      columns.read_row(*entry, row);
      benchmark::DoNotOptimize(row.values.data());
    }
  }
  state.SetItemsProcessed(state.iterations() * rqbench::kPageEntries);
}
BENCHMARK(BM_PageToRows)->Unit(benchmark::kMicrosecond);

// Pages written to one file, as an export does; the file is put in place once at the end.
void BM_PageToFile(benchmark::State& state, const char* extension) {
  const auto columns = page_columns();
  const auto target =
      std::filesystem::temp_directory_path() / (std::string("rq-entries-export-bench") + extension);
  auto writer = open_entry_writer(target);
  writer->write_header(columns.names());
  EntryRow row;
  for (auto _ : state) {
    for (const auto& entry : APIEntry::entries_of(page_reply())) {
      columns.read_row(*entry, row);
      writer->write(row);
    }
  }
  writer->finish();
  std::filesystem::remove(target);
  state.SetItemsProcessed(state.iterations() * rqbench::kPageEntries);
}
BENCHMARK_CAPTURE(BM_PageToFile, csv, ".csv")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_PageToFile, jsonl, ".jsonl")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_PageToFile, xlsx, ".xlsx")->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
