// End to end: ravenquill-prefill on a 100,000-row x 8-column workbook against the sandbox,
// side by side with a Python peer doing the same job (bench/peer_prefill.py), whose URLs must
// equal ours. Then where our time goes (read, sign, write), and one 1,000,000-row run.
// Usage: prefill_run_timing [rows] [repetitions] [big_rows]   (big_rows 0 skips the big run)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "child_run.hpp"
#include "ravenquill_api/request.hpp"
#include "ravenquill_api/settings.hpp"
#include "ravenquill_prefill/generation.hpp"
#include "ravenquill_sandbox/sandbox_service.hpp"
#include "ravenquill_sheets/spreadsheet.hpp"
#include "ravenquill_sheets/xlsx_writer.hpp"

namespace {

using namespace ravenquill::prefill;
using namespace ravenquill::sheets;
using namespace std::chrono;
namespace fs = std::filesystem;

// The sandbox, the child programs and the in-process run all use these same three values;
// signatures from the two sides can only match if the keys do.
constexpr const char* kAccount = "RQA-1000001";
constexpr const char* kApiKey = "bench-api-key-0123456789";
constexpr const char* kPrefillKey = "bench-prefill-key-0123456789";

// The rows depend only on their index, so equal sizes give equal tables. Cells are pushed in label
// order and mix text, a date and a number, so more than plain strings passes through reading and
// writing.
Table make_table(std::size_t rows) {
  Table table;
  for (const char* label : {"First name", "Last name", "Email", "Date of birth", "Team",
                            "Newsletter", "Ville de résidence", "Member number"})
    table.labels.emplace_back(std::string(label));
  const char* teams[] = {"Red", "Green", "Blue"};
  table.rows.reserve(rows, table.column_count());
  for (std::size_t i = 0; i < rows; ++i) {
    // Dates start at 1960-01-01 and wrap after 20,000 days, so they stay between 1960 and October
    // 2014 however many rows are asked for.
    const auto day = sys_days(1960y / January / 1) + days(i % 20000);
    table.rows.push_back({"Zoé " + std::to_string(i), "Lefèvre-" + std::to_string(i % 977),
                          "person" + std::to_string(i) + "@example.org",
                          CellDate{CellDate::Kind::date, year_month_day(day), {}},
                          std::string(teams[i % 3]), std::string(i % 2 ? "yes" : "no"),
                          "Ville " + std::to_string(i % 311), static_cast<double>(100000 + i)});
  }
  return table;
}

struct Measurement {
  double seconds = 0;
  double peak_mib = 0;
};

Measurement run_child(const std::vector<std::string>& arguments) {
  const auto run = rqbench::run_child(arguments);
  return {run.wall, run.peak_mib};
}

// Picks the run with the middle time and returns it whole, so the peak memory is that run's own
// and not a median of the peaks. Needs at least one run.
Measurement median(std::vector<Measurement> runs) {
  std::sort(runs.begin(), runs.end(),
            [](const auto& a, const auto& b) { return a.seconds < b.seconds; });
  return runs[runs.size() / 2];
}

// Relies on the URL being the last column of the first sheet.
std::vector<std::string> url_column(const fs::path& workbook) {
  const auto table = read_workbook(workbook, 0);
  std::vector<std::string> urls;
  for (const auto& row : table.rows)
    urls.push_back(text_form(row.back()));
  return urls;
}

} // namespace

int main(int argc, char** argv) {
  const std::size_t rows = argc > 1 ? std::stoul(argv[1]) : 100'000;
  const int repetitions = argc > 2 ? std::stoi(argv[2]) : 3;
  const std::size_t big_rows = argc > 3 ? std::stoul(argv[3]) : 1'000'000;
  // Starting from the running binary's own folder makes the path to the program independent of the
  // current directory.
  const fs::path self = fs::canonical("/proc/self/exe").parent_path();
  const auto cli = (self / "../ravenquill_prefill_app/ravenquill-prefill").string();
  const auto peer = (fs::path(RAVENQUILL_SOURCE_DIR) / "bench/peer_prefill.py").string();
  // Child processes inherit these, so they must be set before the first run. The keys do not
  // appear among the arguments.
  setenv("RAVENQUILL_API_KEY", kApiKey, 1);
  setenv("RAVENQUILL_PREFILL_KEY", kPrefillKey, 1);

  // One issuer goes to the sandbox, the peer and the in-process settings, as the URLs of both
  // sides are compared in full.
  const auto issuer = ravenquill::default_settings().issuer;
  ravenquill::sandbox::SandboxService service({kAccount, kApiKey, kPrefillKey}, issuer);
  service.add_form("signup", ravenquill::sandbox::SandboxService::demo_form_fields());
  // The process id keeps two runs at the same time out of each other's files.
  const auto dir = fs::temp_directory_path() / ("rq-run-bench-" + std::to_string(getpid()));
  fs::create_directories(dir);
  const auto sheet = dir / "people.xlsx";
  write_workbook(make_table(rows), sheet);

  // The form is named "SignUp" here but "signup" in the sandbox and for the peer, so equal URLs
  // also show that the program treats the two spellings alike.
  const auto cli_arguments = [&](const fs::path& input) {
    return std::vector<std::string>{
        cli,      input.string(), "--form", "SignUp",        "--account-id",
        kAccount, "--readonly",   "Email",  "--service-url", service.base_url()};
  };
  std::vector<Measurement> ours, theirs;
  // The two sides alternate, so a slow spell of the machine is less likely to fall on one of them
  // alone.
  for (int run = 0; run < repetitions; ++run) {
    ours.push_back(run_child(cli_arguments(sheet)));
    theirs.push_back(run_child({"/usr/bin/python3", peer, sheet.string(), "signup", kAccount,
                                service.base_url(), issuer, "Email"}));
  }
  // The peer's URLs come as text: openpyxl writes a "_xHHHH_" that a signature may hold without
  // the workbook's escape, so its workbook would not read back the same.
  std::vector<std::string> peer_urls;
  {
    std::ifstream listing(dir / "people_peer_urls.txt");
    for (std::string line; std::getline(listing, line);)
      peer_urls.push_back(line);
  }
  // Read once after the loop, so the comparison covers the files left by the last run.
  const auto our_urls = url_column(dir / "people_urls.xlsx");
  const bool same = our_urls == peer_urls;
  if (!same) {
    // The form with both ends stops at the shorter list. If one list is the start of the other,
    // its iterator is at the end and "(none)" is printed for that side.
    const auto differ =
        std::mismatch(our_urls.begin(), our_urls.end(), peer_urls.begin(), peer_urls.end());
    std::printf("%zu URLs against %zu; first difference:\n  %s\n  %s\n", our_urls.size(),
                peer_urls.size(), differ.first == our_urls.end() ? "(none)" : differ.first->c_str(),
                differ.second == peer_urls.end() ? "(none)" : differ.second->c_str());
  }

  // Where the time goes, in this process (the form's fields already fetched once here).
  ravenquill::configure({service.base_url(), issuer});
  const auto load_start = steady_clock::now();
  auto table = smart_load_spreadsheet(sheet);
  fill_missing_cells(table);
  const auto loaded = steady_clock::now();
  // Matches the `--readonly Email` of the command line: each offered column is in the mapping, and
  // only Email maps to true.
  ReadonlyMapping mapping;
  for (const auto& header : offered_columns(table))
    mapping[header] = header == "Email";
  steady_clock::time_point signed_all;
  // One call both signs and writes. The progress callback notes the moment the last row is done;
  // what remains until the call returns is counted as writing.
  generate_urls(
      table, sheet, mapping, {"signup", kAccount, kApiKey, kPrefillKey, {}},
      [](const std::string&) {},
      [&](std::size_t done, std::size_t total) {
        if (done == total)
          signed_all = steady_clock::now();
      });
  const auto written = steady_clock::now();
  ravenquill::request().close_idle_connections();

  const auto o = median(ours), t = median(theirs);
  std::printf("%zu rows x 8 columns, XLSX in and out, median of %d runs\n", rows, repetitions);
  std::printf("%-34s %8.3f s %10.0f rows/s %8.1f MiB peak\n", "ravenquill-prefill", o.seconds,
              rows / o.seconds, o.peak_mib);
  std::printf("%-34s %8.3f s %10.0f rows/s %8.1f MiB peak\n", "Python peer (openpyxl + hmac)",
              t.seconds, rows / t.seconds, t.peak_mib);
  // The peer's time over ours: 6 s against 1.5 s prints 4.0x. Differing URLs do not stop the
  // report, but they do set the exit status.
  std::printf("speed-up %.1fx; URLs %s\n", t.seconds / o.seconds,
              same ? "identical" : "DIFFER (a fault in one of the two)");
  const auto ms = [](auto d) { return duration<double, std::milli>(d).count(); };
  std::printf("in-process: read %.0f ms, sign %.0f ms, write %.0f ms\n", ms(loaded - load_start),
              ms(signed_all - loaded), ms(written - signed_all));

  // Run once and without the peer, so it gives scale and not a comparison. The default million
  // rows plus a header fits the 1,048,576 rows an XLSX sheet can hold.
  if (big_rows > 0) {
    const auto big = dir / "many.xlsx";
    write_workbook(make_table(big_rows), big);
    const auto m = run_child(cli_arguments(big));
    std::printf("%zu rows once: %.2f s, %.0f rows/s, %.1f MiB peak\n", big_rows, m.seconds,
                big_rows / m.seconds, m.peak_mib);
  }
  // Being set is enough, even to an empty value.
  if (std::getenv("RQ_KEEP_BENCH_FILES"))
    std::printf("files kept in %s\n", dir.c_str());
  else
    fs::remove_all(dir);
  return same ? 0 : 1;
}
