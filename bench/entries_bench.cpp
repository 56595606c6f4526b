// Entries: building every entry's typed fields from a page the service sent (already parsed),
// and from its bytes as a reply is read; with the allocations a page costs, to show that no entry
// copies the response.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>
#include <new>

#include "entries_page.hpp"
#include "ravenquill_api/api_entry.hpp"
#include "ravenquill_api/request.hpp"

namespace {

// Plain counters: the benchmarks run on one thread, and atomic ones would add to what they time.
std::size_t allocations = 0;
std::size_t allocated_bytes = 0;

} // namespace

void* operator new(std::size_t size) {
  ++allocations;
  allocated_bytes += size;
  if (void* block = std::malloc(size == 0 ? 1 : size))
    return block;
  throw std::bad_alloc();
}
void operator delete(void* block) noexcept {
  std::free(block);
}
void operator delete(void* block, std::size_t) noexcept {
  std::free(block);
}

namespace {

using ravenquill::APIEntry;
using ravenquill::SharedJson;

std::size_t build_page(const SharedJson& page) {
  std::size_t fields = 0;
  for (const auto& entry : APIEntry::entries_of(page))
    fields += entry->fields().size();
  return fields;
}

void report_allocations(benchmark::State& state, std::size_t before_count,
                        std::size_t before_bytes) {
  const auto pages = static_cast<double>(state.iterations());
  state.counters["allocs/page"] = static_cast<double>(allocations - before_count) / pages;
  state.counters["KiB/page"] = static_cast<double>(allocated_bytes - before_bytes) / pages / 1024;
  state.SetItemsProcessed(state.iterations() * rqbench::kPageEntries * rqbench::kPageFields);
}

void BM_BuildPageFields(benchmark::State& state) {
  const SharedJson page = std::make_shared<const nlohmann::ordered_json>(rqbench::entries_page());
  state.counters["response_KiB"] = static_cast<double>(page->dump().size()) / 1024;
  const std::size_t count = allocations;
  const std::size_t bytes = allocated_bytes;
  for (auto _ : state)
    benchmark::DoNotOptimize(build_page(page));
  report_allocations(state, count, bytes);
}
BENCHMARK(BM_BuildPageFields)->Unit(benchmark::kMillisecond);

void BM_BytesToTypedFields(benchmark::State& state) {
  const ravenquill::Reply reply(200, rqbench::entries_page().dump()); // as received
  const std::size_t count = allocations;
  const std::size_t allocated = allocated_bytes;
  for (auto _ : state) {
    std::size_t fields = 0;
    for (const auto& entry : APIEntry::entries_of(reply))
      fields += entry->fields().size();
    benchmark::DoNotOptimize(fields);
  }
  report_allocations(state, count, allocated);
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(reply.body().size()));
}
BENCHMARK(BM_BytesToTypedFields)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
