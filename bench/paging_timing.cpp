// Iterating 10,000 entries of a 20-field form by dates from the sandbox, with the gate's spacing
// switched off through its clock: entries per second end to end (sandbox included), the calling
// thread's CPU time per entry, and the share of it that is parsing and building (the same pages
// read again from their bytes, the wire left out).
// Usage: paging_timing [entries] [repetitions]
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "http/request_internals.hpp"
#include "ravenquill_api/entry_search.hpp"
#include "ravenquill_api/request.hpp"
#include "ravenquill_api/settings.hpp"
#include "ravenquill_sandbox/sandbox_service.hpp"

namespace {

using namespace std::chrono;
using nlohmann::ordered_json;

// Time this thread spends blocked, for instance waiting on a socket, is not counted, nor is work
// done by other threads. Only differences between two readings on the same thread mean anything.
double thread_cpu_seconds() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// Twenty fields with ids 500 to 519, going twice through the ten types. fill() keys its values by
// these same ids, so the two must change together.
ordered_json form_fields() {
  static const char* types[] = {"text", "email",  "number",   "posint", "boolean",
                                "date", "option", "textarea", "phone",  "text"};
  ordered_json fields = ordered_json::array();
  for (int f = 0; f < 20; ++f)
    fields.push_back({{"id", 500 + f},
                      {"type", types[f % 10]},
                      {"name", "Question " + std::to_string(f)},
                      {"index", f},
                      {"prefill_parameter", "q" + std::to_string(f)}});
  return fields;
}

// The form is registered before the entries that name it. Each entry carries a value for each of
// the twenty fields, which is what lets main() expect count * 20 fields.
void fill(ravenquill::sandbox::SandboxService& service, std::size_t count) {
  service.add_form("paging", form_fields());
  for (std::size_t i = 0; i < count; ++i) {
    ravenquill::sandbox::StoredEntry entry;
    entry.form_id = "paging";
    entry.reference_number = "RQ-P" + std::to_string(100000 + i);
    // Entries lie 1000 seconds apart from midnight on 2024-01-01, the start date main() searches
    // from, so none falls before it. 10,000 entries span about 116 days.
    entry.submitted = sys_days(year(2024) / 1 / 1) + seconds(i * 1000);
    const std::string n = std::to_string(i);
    entry.values = {{"500", "Zoé Lefèvre " + n},
                    {"501", "p" + n + "@example.org"},
                    {"502", n + ".25"},
                    {"503", n},
                    {"504", i % 2 ? "yes" : "no"},
                    {"505", "2024-05-17"},
                    {"506", "Blue"},
                    {"507", "A longer answer, number " + n},
                    {"508", "+47 22 33 44 55"},
                    {"509", "Oslo"},
                    {"510", "Second text " + n},
                    {"511", "q@example.org"},
                    {"512", "1.5"},
                    {"513", "7"},
                    {"514", "true"},
                    {"515", "2023-12-31"},
                    {"516", "Red"},
                    {"517", "Short"},
                    {"518", "12345"},
                    {"519", "Bergen"}};
    service.state().add_entry(std::move(entry));
  }
}

// Takes a copy, so the caller's order is kept. Needs at least one value; with an even number it
// returns the upper of the middle two, for example index 2 of 4.
double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

} // namespace

int main(int argc, char** argv) {
  const std::size_t count = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 10'000;
  const int repetitions = argc > 2 ? std::atoi(argv[2]) : 5;
  ravenquill::sandbox::SandboxService service({"RQA-77", "api-key", "prefill-key"}, "sandbox.test");
  fill(service, count);
  // The base address is known only once the service exists, so this follows its construction and
  // comes before the first request.
  ravenquill::configure({service.base_url(), "sandbox.test"});
  // Every reading of the clock a second after the last: the gate never waits.
  ravenquill::detail::RequestPacing pacing;
  // The counter sits behind a shared pointer so that copies of this function, such as the one
  // handed to the gate, advance one common count. It also lets the lambda change the count without
  // being mutable.
  pacing.now = [tick = std::make_shared<long>(0)] {
    return ravenquill::detail::RequestPacing::Clock::time_point(seconds(++*tick));
  };
  // Even if a wait were asked for, it would cost no real time.
  pacing.sleep = [](ravenquill::detail::RequestPacing::Clock::duration) {};
  ravenquill::detail::RequestInternals::set_pacing(ravenquill::request(), pacing);
  auto auth = std::make_shared<ravenquill::APIAuthenticator>("RQA-77", "api-key");

  std::vector<double> walls, cpus, builds;
  for (int r = 0; r < repetitions; ++r) {
    // Each repetition starts from the same state, without the records of the rounds before it.
    service.server().clear_records();
    // The wall clock is started before the CPU clock and read after it, so the wall interval
    // encloses the CPU interval.
    const auto start = steady_clock::now();
    const double cpu_start = thread_cpu_seconds();
    std::size_t walked = 0, fields = 0;
    for (auto entry : ravenquill::FormEntry::search_by_dates(auth, "paging", "2024-01-01")) {
      fields += entry->fields().size();
      ++walked;
    }
    const double cpu = thread_cpu_seconds() - cpu_start;
    const double wall = duration<double>(steady_clock::now() - start).count();
    // The per-entry figures divide by `count`, so they hold only if the whole set was walked. For
    // 10,000 entries that means 200,000 fields; a different total ends the run with status 1.
    if (walked != count || fields != count * 20) {
      std::fprintf(stderr, "walked %zu entries, %zu fields\n", walked, fields);
      return 1;
    }
    // The same pages from their bytes: parsing and building only.
    std::vector<std::string> bodies;
    ravenquill::RequestOptions options;
    options.headers = {{"Authorization", auth->get_authorization_header()}};
    // One request for each started block of 250: 10,000 entries take 40, the last at offset 9,750,
    // and 10,001 take 41. These go round the gate and finish before the build clock starts, so
    // fetching them is not in the build figure.
    for (std::size_t offset = 0; offset < count; offset += 250)
      bodies.push_back(ravenquill::detail::RequestInternals::send_ungated(
                           ravenquill::request(), "GET",
                           service.base_url() +
                               "/api/v1/forms/paging/entries/by/dates?start_date="
                               "2024-01-01&structure=true&offset=" +
                               std::to_string(offset),
                           options)
                           .body());
    const double build_start = thread_cpu_seconds();
    std::size_t built = 0;
    for (const auto& body : bodies) {
      // Wrapping the stored bytes in a reply and parsing them both fall inside the timed part. The
      // parsed page is held by a shared pointer, which is what entries_of() takes here.
      auto page = std::make_shared<const ordered_json>(ravenquill::Reply(200, body).json());
      for (const auto& entry : ravenquill::APIEntry::entries_of(page))
        built += entry->fields().size();
    }
    // The three times are stored together at the end of a round, so their medians cover the same
    // rounds.
    builds.push_back(thread_cpu_seconds() - build_start);
    walls.push_back(wall);
    cpus.push_back(cpu);
    (void)built;
  }
  const double n = static_cast<double>(count);
  std::printf("%zu entries x 20 fields by dates from the sandbox, median of %d runs\n", count,
              repetitions);
  std::printf("  end to end         %8.0f entries/s   (%.3f s)\n", n / median(walls),
              median(walls));
  // Seconds per run become microseconds per entry: 0.5 s over 10,000 entries is 50 us.
  std::printf("  client CPU         %8.2f us/entry    (calling thread: HTTP, parse, build)\n",
              median(cpus) / n * 1e6);
  std::printf("  parse and build    %8.2f us/entry    (the same pages from their bytes)\n",
              median(builds) / n * 1e6);
  // The global request object outlives `service`, which is destroyed on return. Its idle
  // connections are closed while the server is still there.
  ravenquill::request().close_idle_connections();
  return 0;
}
