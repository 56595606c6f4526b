// From bytes to typed fields for one by-dates page (250 entries x 40 fields), side by side in one
// run with a Python script doing the same conversion (bench/peer_entries.py), in alternating
// rounds: the median of each side's round medians, and the median of the rounds' ratios.
// Usage: entries_timing [rounds] [repetitions per round]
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

// The peer's median over `repetitions` runs, in seconds; 0 when it cannot run.
double python_seconds(const std::filesystem::path& page_file, int repetitions) {
  const std::string command = std::string("/usr/bin/python3 ") + RAVENQUILL_SOURCE_DIR +
                              "/bench/peer_entries.py " + page_file.string() + " " +
                              std::to_string(repetitions);
  double seconds = 0;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    if (std::fscanf(pipe, "%lf", &seconds) != 1)
      seconds = 0;
    ::pclose(pipe);
  }
  return seconds;
}

} // namespace

// The two sides take turns, a round each at a time, so that a shared machine's changing speed
// falls on both alike; the ratio reported is the median of the rounds' ratios.
int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 9;
  const int repetitions = argc > 2 ? std::max(1, std::atoi(argv[2])) : 7;
  const std::string bytes = rqbench::entries_page().dump();
  const auto page_file = std::filesystem::temp_directory_path() / "rq-entries-page.json";
  std::ofstream(page_file, std::ios::binary) << bytes;

  const ravenquill::Reply reply(200, bytes);
  std::vector<double> ours;
  std::vector<double> python;
  std::vector<double> ratios;
  for (int round = 0; round < rounds; ++round) {
    std::vector<double> times;
    for (int i = 0; i < repetitions; ++i)
      times.push_back(our_seconds(reply));
    ours.push_back(median(times));
    const double peer = python_seconds(page_file, repetitions);
    if (peer > 0) {
      python.push_back(peer);
      ratios.push_back(peer / ours.back());
    }
  }
  std::filesystem::remove(page_file);
  std::printf("page of %d entries x %d fields, %.0f KiB of JSON, %d rounds of %d runs each\n",
              rqbench::kPageEntries, rqbench::kPageFields, bytes.size() / 1024.0, rounds,
              repetitions);
  std::printf("  ravenquill_api  %8.2f ms\n", median(ours) * 1e3);
  if (python.empty()) {
    std::printf("  Python peer     not run (no /usr/bin/python3)\n");
    return 0;
  }
  std::sort(ratios.begin(), ratios.end());
  std::printf("  Python peer     %8.2f ms   (%.1fx ours; rounds from %.1fx to %.1fx)\n",
              median(python) * 1e3, median(ratios), ratios.front(), ratios.back());
  return 0;
}
