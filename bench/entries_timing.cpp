// From bytes to typed fields for one by-dates page (250 entries x 40 fields), side by side in one
// run with a Python script doing the same conversion (bench/peer_entries.py): median of several
// runs each, and the ratio.
// Usage: entries_timing [repetitions]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "entries_page.hpp"
#include "ravenquill_api/api_entry.hpp"
#include "ravenquill_api/request.hpp"

namespace {

// The reply holds the bytes as received, before the clock starts, as the peer's bytes are read
// before its clock starts.
double our_seconds(const ravenquill::Reply& reply) {
  const auto start = std::chrono::steady_clock::now();
  std::size_t fields = 0;
  for (const auto& entry : ravenquill::APIEntry::entries_of(reply))
    fields += entry->fields().size();
  if (fields != rqbench::kPageEntries * rqbench::kPageFields)
    std::abort();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

} // namespace

int main(int argc, char** argv) {
  const int repetitions = argc > 1 ? std::atoi(argv[1]) : 21;
  const std::string bytes = rqbench::entries_page().dump();
  const auto page_file = std::filesystem::temp_directory_path() / "rq-entries-page.json";
  std::ofstream(page_file, std::ios::binary) << bytes;

  const ravenquill::Reply reply(200, bytes);
  std::vector<double> ours;
  for (int i = 0; i < repetitions; ++i)
    ours.push_back(our_seconds(reply));
  const std::string command = std::string("/usr/bin/python3 ") + RAVENQUILL_SOURCE_DIR +
                              "/bench/peer_entries.py " + page_file.string() + " " +
                              std::to_string(repetitions);
  double python = 0;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    if (std::fscanf(pipe, "%lf", &python) != 1)
      python = 0;
    ::pclose(pipe);
  }
  std::filesystem::remove(page_file);
  const double mine = median(ours);
  std::printf("page of %d entries x %d fields, %.0f KiB of JSON, median of %d runs\n",
              rqbench::kPageEntries, rqbench::kPageFields, bytes.size() / 1024.0, repetitions);
  std::printf("  ravenquill_api  %8.2f ms\n", mine * 1e3);
  if (python > 0)
    std::printf("  Python peer     %8.2f ms   (%.1fx ours)\n", python * 1e3, python / mine);
  else
    std::printf("  Python peer     not run (no /usr/bin/python3)\n");
  return 0;
}
