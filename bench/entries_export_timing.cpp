// End to end: ravenquill-entries exporting a form of 20 fields from the sandbox to XLSX, with
// the request gate's spacing on, for 2,000 and 20,000 entries. Reported: the wall time against
// the gate's floor (0.1 s between request starts), the program's own CPU time per entry (its
// fixed start-up cost taken out by the difference of the two sizes), and its peak memory.
// With "sync" it times `ravenquill-entries sync` into a new SQLite file instead (compare its CPU
// per entry with jsonl's).
// Usage: entries_export_timing [repetitions] [xlsx|csv|jsonl|sync]
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "child_run.hpp"
#include "private_postgres.hpp"
#include "ravenquill_api/request.hpp"

namespace {

using namespace std::chrono;
using nlohmann::ordered_json;
namespace fs = std::filesystem;

constexpr const char* kAccount = "RQA-1000001";
constexpr const char* kApiKey = "bench-api-key-0123456789";
constexpr int kPageSize = 250;

// Twenty fields of the kinds forms hold most: text, e-mail, numbers, dates, check boxes.
ordered_json form_fields() {
  const char* types[] = {"text",   "text", "email",    "date",   "option", "boolean", "text",
                         "number", "text", "textarea", "posint", "text",   "email",   "date",
                         "number", "text", "boolean",  "text",   "number", "text"};
  ordered_json fields = ordered_json::array();
  for (int i = 0; i < 20; ++i) {
    fields.push_back({{"id", 200 + i},
                      {"type", types[i]},
                      {"name", "Field " + std::to_string(i + 1)},
                      {"index", i},
                      {"prefill_parameter", "f" + std::to_string(i + 1)}});
    if (std::string(types[i]) == "option")
      fields.back()["options"] = {"Red", "Green", "Blue"};
  }
  return fields;
}

std::string iso_utc(sys_seconds time) {
  const auto day = floor<days>(time);
  const year_month_day date(day);
  const hh_mm_ss clock(time - day);
  char text[32];
  std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02dZ", int(date.year()),
                unsigned(date.month()), unsigned(date.day()), int(clock.hours().count()),
                int(clock.minutes().count()), int(clock.seconds().count()));
  return text;
}

ordered_json entries_of(const std::string& form, std::size_t count) {
  const auto fields = form_fields();
  ordered_json entries = ordered_json::array();
  const auto start = sys_days(2024y / January / 1);
  for (std::size_t i = 0; i < count; ++i) {
    const auto submitted = start + seconds(static_cast<std::int64_t>(i * (366 * 86400 / count)));
    ordered_json values = ordered_json::object();
    for (const auto& field : fields) {
      const std::string type = field["type"];
      const std::string id = std::to_string(field["id"].get<int>());
      if (type == "date")
        values[id] = "19" + std::to_string(50 + i % 50) + "-0" + std::to_string(1 + i % 9) + "-1" +
                     std::to_string(i % 10);
      else if (type == "option")
        values[id] = std::vector<std::string>{"Red", "Green", "Blue"}[i % 3];
      else if (type == "boolean")
        values[id] = i % 2 ? "yes" : "no";
      else if (type == "number")
        values[id] = std::to_string(1000 + i) + ".50";
      else if (type == "posint")
        values[id] = std::to_string(i);
      else if (type == "email")
        values[id] = "person" + std::to_string(i) + "@example.org";
      else
        values[id] = "Zoé Lefèvre " + std::to_string(i);
    }
    char reference[64];
    std::snprintf(reference, sizeof reference, "RQ-B%zu-%06zu", count, i + 1);
    entries.push_back({{"form", form},
                       {"reference_number", reference},
                       {"date_submitted", iso_utc(submitted)},
                       {"values", std::move(values)}});
  }
  return entries;
}

struct Measurement {
  double wall = 0;
  double cpu = 0;  // user and system
  double user = 0; // user alone: the program's own work, without the kernel's for its sockets
  double peak_mib = 0;
};

Measurement run_child(const std::vector<std::string>& arguments) {
  const auto run = rqbench::run_child(arguments);
  return {run.wall, run.user + run.system, run.user, run.peak_mib};
}

Measurement median(std::vector<Measurement> runs) {
  const auto middle = [&](auto member) {
    std::vector<double> values;
    for (const auto& run : runs)
      values.push_back(run.*member);
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
  };
  return {middle(&Measurement::wall), middle(&Measurement::cpu), middle(&Measurement::user),
          middle(&Measurement::peak_mib)};
}

} // namespace

// The seed is made in a child process and the sandbox runs in another, so that this process
// stays small: a program started from it counts the memory it is forked with in its peak.
fs::path write_seed(const fs::path& folder, const std::vector<std::size_t>& sizes) {
  const auto file = folder / "seed.json";
  const pid_t pid = fork();
  if (pid == 0) {
    ordered_json seed = {{"forms", ordered_json::object()}, {"entries", ordered_json::array()}};
    for (const auto count : sizes) {
      const std::string form = "form" + std::to_string(count);
      seed["forms"][form] = form_fields();
      for (auto& entry : entries_of(form, count))
        seed["entries"].push_back(std::move(entry));
    }
    std::FILE* out = std::fopen(file.c_str(), "w");
    const std::string text = seed.dump();
    const bool written =
        out != nullptr && std::fwrite(text.data(), 1, text.size(), out) == text.size();
    _exit(written && std::fclose(out) == 0 ? 0 : 1);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "cannot write the seed %s\n", file.c_str());
    std::exit(1);
  }
  return file;
}

struct Sandbox {
  std::unique_ptr<rqtest::ChildProgram> program;
  std::string base_url;
};

// ravenquill-sandbox with the seed, and its address.
Sandbox start_sandbox(const fs::path& program, const fs::path& seed) {
  rqtest::ChildProgram::Setup setup;
  setup.arguments = {program.string(), "--port", "0", "--seed", seed.string()};
  Sandbox sandbox;
  sandbox.program = std::make_unique<rqtest::ChildProgram>(std::move(setup));
  const std::string marker = "listening on ";
  const auto said = sandbox.program->wait_for_line(marker, rqtest::ChildProgram::Clock::now() +
                                                               std::chrono::seconds(30));
  if (!said) {
    std::fprintf(stderr, "the sandbox did not start: %s\n", sandbox.program->output().c_str());
    std::exit(1);
  }
  const auto at = said->find(marker) + marker.size();
  sandbox.base_url = said->substr(at, said->find(' ', at) - at);
  return sandbox;
}

int main(int argc, char** argv) {
  const int repetitions = argc > 1 ? std::stoi(argv[1]) : 3;
  const std::string format = argc > 2 ? argv[2] : "xlsx";
  const fs::path self = fs::canonical("/proc/self/exe").parent_path();
  const auto cli = (self / "../ravenquill_entries/ravenquill-entries").string();
  setenv("RAVENQUILL_API_KEY", kApiKey, 1);

  setenv("RAVENQUILL_PREFILL_KEY", "unused-prefill-key", 1);
  const std::vector<std::size_t> sizes = {2'000, 20'000};
  const fs::path folder = fs::temp_directory_path() / "rq-entries-export-timing";
  fs::create_directories(folder);
  // The PostgreSQL server of the sync-postgres mode: a private one, on a Unix socket.
  std::unique_ptr<rqtest::PrivatePostgres> postgres;
  if (format == "sync-postgres")
    postgres = std::make_unique<rqtest::PrivatePostgres>();
  const auto sandbox =
      start_sandbox(self / "../ravenquill_sandbox/ravenquill-sandbox", write_seed(folder, sizes));

  std::printf("ravenquill-entries %s, 20 fields, gate spacing on, median of %d\n",
              format == "sync"            ? "sync into SQLite"
              : format == "sync-postgres" ? "sync into PostgreSQL (a private local server)"
                                          : ("export to " + format).c_str(),
              repetitions);
  std::printf("%8s %8s %9s %9s %7s %10s %10s\n", "entries", "pages", "wall s", "floor s", "ratio",
              "CPU s", "peak MiB");
  std::vector<Measurement> results;
  for (const auto count : sizes) {
    const std::string form = "form" + std::to_string(count);
    std::vector<Measurement> runs;
    for (int run = 0; run < repetitions; ++run) {
      if (format == "sync-postgres") {
        // A schema of its own for each run: every run starts from an empty database.
        runs.push_back(run_child({cli, "sync", form, "--db", postgres->uri(), "--db-schema",
                                  "run" + std::to_string(run) + "_" + form, "--from", "2024-01-01",
                                  "--account-id", kAccount, "--service-url", sandbox.base_url}));
        continue;
      }
      if (format == "sync") {
        const auto db = folder / (form + ".db");
        for (const char* suffix : {"", "-wal", "-shm"})
          fs::remove(db.string() + suffix);
        runs.push_back(run_child({cli, "sync", form, "--db", db.string(), "--from", "2024-01-01",
                                  "--account-id", kAccount, "--service-url", sandbox.base_url}));
        continue;
      }
      runs.push_back(run_child({cli, "export", form, "--from", "2024-01-01", "--to", "2024-12-31",
                                "-o", (folder / (form + "." + format)).string(), "--account-id",
                                kAccount, "--service-url", sandbox.base_url}));
    }
    const auto result = median(runs);
    results.push_back(result);
    // The form's fields, then each page; the last page is the one that comes back short.
    const std::size_t requests = 1 + count / kPageSize + 1;
    const double floor = static_cast<double>(requests - 1) * ravenquill::Request::DELAY_BTW_REQS;
    std::printf("%8zu %8zu %9.2f %9.2f %7.3f %10.3f %10.1f\n", count, requests - 1, result.wall,
                floor, result.wall / floor, result.cpu, result.peak_mib);
  }
  const double per_entry =
      (results[1].cpu - results[0].cpu) / static_cast<double>(sizes[1] - sizes[0]) * 1e6;
  const double user_per_entry =
      (results[1].user - results[0].user) / static_cast<double>(sizes[1] - sizes[0]) * 1e6;
  std::printf("CPU per entry (20,000 less 2,000): %.2f us, of it user %.2f us; all of it over "
              "20,000: %.2f us\n",
              per_entry, user_per_entry, results[1].cpu / static_cast<double>(sizes[1]) * 1e6);
  std::printf("peak memory, 20,000 / 2,000 entries: %.2fx\n",
              results[1].peak_mib / results[0].peak_mib);
  fs::remove_all(folder);
  sandbox.program->stop(SIGTERM);
}
