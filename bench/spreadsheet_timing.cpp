// Workbook read and write speed and peak memory, ours against openpyxl's read-only and
// write-only modes on the same 100,000 x 10 sheet. Each measurement runs in a child process
// so that its peak resident memory is its own. Usage: spreadsheet_timing [rows] [repetitions]
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "ravenquill_sheets/spreadsheet.hpp"
#include "ravenquill_sheets/xlsx_writer.hpp"

namespace {

using namespace ravenquill::sheets;
using namespace std::chrono;
namespace fs = std::filesystem;

// Times writing and reading the same sheet with this library and with openpyxl, and prints medians
// side by side. Each measurement forks a child that sends its seconds back over a pipe as text,
// while the parent takes the peak memory from the kernel when it reaps the child. Python scripts
// go the same way, with an exec inside the child. Within a round our write comes first, because
// both readers open the workbook it leaves on disk.
constexpr std::size_t kColumns = 10;

Table make_table(std::size_t rows) {
  Table table;
  for (const char* label : {"Name", "Email", "Count", "Ratio", "Joined", "City", "Code",
                            "Last seen", "Note", "Balance"})
    table.labels.emplace_back(std::string(label));
  table.rows.reserve(rows, kColumns);
  // The values follow the same formulas as the openpyxl write script, so a change here needs the
  // same change there. Dates repeat after 3650 rows: row 3651 gets 2020-01-02 again, as row 1
  // does.
  for (std::size_t i = 0; i < rows; ++i) {
    const auto day = sys_days(2020y / January / 1) + days(i % 3650);
    table.rows.push_back({
        "Name " + std::to_string(i),
        "user" + std::to_string(i) + "@example.org",
        static_cast<double>(i),
        static_cast<double>(i) * 0.25,
        CellDate{CellDate::Kind::date, year_month_day(day), {}},
        "City " + std::to_string(i % 100),
        static_cast<double>(i % 997),
        CellDate{CellDate::Kind::date_time, year_month_day(day), seconds(i % 86400)},
        "A note of some length for row " + std::to_string(i),
        static_cast<double>(i) / 7.0,
    });
  }
  return table;
}

struct Measurement {
  // Covers only the part that the work itself timed, not the fork or Python's start-up, whereas
  // the peak covers the child's whole life.
  double seconds = 0;
  double peak_mib = 0;
};

// Runs `work` in a child; the child prints the seconds of the timed part on its stdout.
Measurement in_child(const std::function<double()>& work) {
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0)
    std::exit(1);
  // The child starts with a copy of this process's memory, so the work can use variables captured
  // by reference, but nothing it changes reaches the parent. Only the text in the pipe, the exit
  // status and the resource usage come back.
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(pipe_fds[0]);
    ::dup2(pipe_fds[1], STDOUT_FILENO);
    // With a Python script this call does not return: exec replaces the process, and the script
    // writes to the pipe through the stdout set up above.
    const double seconds = work();
    const auto text = std::to_string(seconds);
    if (::write(STDOUT_FILENO, text.data(), text.size()) < 0)
      std::_Exit(1);
    // Ends the child without running the exit handlers or flushing the stdio buffers it inherited
    // from the parent.
    std::_Exit(0);
  }
  ::close(pipe_fds[1]);
  char buffer[64] = {};
  // Blocks until the child writes or ends. The parent's own write end has to be closed by now, or
  // a child that died silently would never produce an end of file. The byte held back keeps the
  // text zero-terminated for atof.
  const auto length = ::read(pipe_fds[0], buffer, sizeof buffer - 1);
  ::close(pipe_fds[0]);
  int status = 0;
  rusage usage{};
  ::wait4(pid, &status, 0, &usage);
  // A length of zero means the child ended without reporting a time, which counts as a failure
  // even if its exit status was 0.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || length <= 0) {
    std::fprintf(stderr, "a measurement failed\n");
    std::exit(1);
  }
  // Linux gives ru_maxrss in KiB, so 204800 becomes 200 MiB.
  return {std::atof(buffer), static_cast<double>(usage.ru_maxrss) / 1024.0};
}

// A Python script that prints the seconds of its timed part.
Measurement python(const fs::path& script) {
  return in_child([&] {
    ::execl("/usr/bin/python3", "python3", script.c_str(), static_cast<char*>(nullptr));
    // Reached only when exec fails; the status makes the parent stop with an error.
    std::_Exit(1);
    // Never runs, but gives the lambda the double result that std::function needs.
    return 0.0;
  });
}

Measurement median(std::vector<Measurement> runs) {
  std::sort(runs.begin(), runs.end(),
            [](const auto& a, const auto& b) { return a.seconds < b.seconds; });
  // The time and the peak come from the same run, since whole measurements are sorted by seconds.
  // Five runs give index 2, the third fastest; four also give index 2, the slower of the middle
  // two.
  return runs[runs.size() / 2];
}

const char* kOpenpyxlWrite = R"(
import datetime, sys, time, openpyxl
rows = int(sys.argv[1]) if len(sys.argv) > 1 else ROWS
start = time.perf_counter()
book = openpyxl.Workbook(write_only=True)
sheet = book.create_sheet()
sheet.append(["Name", "Email", "Count", "Ratio", "Joined", "City", "Code", "Last seen", "Note", "Balance"])
base = datetime.date(2020, 1, 1)
for i in range(rows):
    day = base + datetime.timedelta(days=i % 3650)
    sheet.append(["Name %d" % i, "user%d@example.org" % i, i, i * 0.25, day, "City %d" % (i % 100),
                  i % 997, datetime.datetime.combine(day, datetime.time()) + datetime.timedelta(seconds=i % 86400),
                  "A note of some length for row %d" % i, i / 7])
book.save("OUT")
sys.stdout.write(str(time.perf_counter() - start))
)";

const char* kOpenpyxlRead = R"(
import sys, time, openpyxl
start = time.perf_counter()
book = openpyxl.load_workbook("IN", read_only=True)
cells = 0
for row in book.worksheets[0].iter_rows(values_only=True):
    for value in row:
        cells += 1
sys.stdout.write(str(time.perf_counter() - start))
)";

std::string with(std::string text, const std::string& key, const std::string& value) {
  // The search resumes after the inserted value, so a value that contains the key is not replaced
  // again and the loop ends.
  for (auto at = text.find(key); at != std::string::npos; at = text.find(key, at + value.size()))
    text.replace(at, key.size(), value);
  return text;
}

void report(const char* name, const Measurement& m, double cells) {
  std::printf("%-28s %8.3f s %12.0f cells/s %8.1f MiB peak\n", name, m.seconds, cells / m.seconds,
              m.peak_mib);
}

} // namespace

int main(int argc, char** argv) {
  const std::size_t rows = argc > 1 ? std::stoul(argv[1]) : 100'000;
  const int repetitions = argc > 2 ? std::stoi(argv[2]) : 5;
  // Header cells are left out: 100,000 rows count as 1,000,000 cells.
  const double cells = static_cast<double>(rows * kColumns);
  // The process ID keeps two benchmarks running at once out of each other's files.
  const auto dir = fs::temp_directory_path() / ("rq-sheet-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const auto workbook = dir / "ours.xlsx";
  const auto write_script = dir / "write.py";
  const auto read_script = dir / "read.py";
  std::ofstream(write_script) << with(with(kOpenpyxlWrite, "ROWS", std::to_string(rows)), "OUT",
                                      (dir / "openpyxl.xlsx").string());
  std::ofstream(read_script) << with(kOpenpyxlRead, "IN", workbook.string());

  std::vector<Measurement> our_writes, our_reads, their_writes, their_reads;
  for (int run = 0; run < repetitions; ++run) {
    our_writes.push_back(in_child([&] {
      // Built before the clock starts, so its cost stays out of the time but its memory is in the
      // peak.
      const auto table = make_table(rows);
      const auto start = steady_clock::now();
      write_workbook(table, workbook);
      return duration<double>(steady_clock::now() - start).count();
    }));
    our_reads.push_back(in_child([&] {
      const auto start = steady_clock::now();
      const auto table = read_workbook(workbook, 0);
      const double seconds = duration<double>(steady_clock::now() - start).count();
      // Checks after the clock has stopped that the whole sheet came back; the labels are not part
      // of the row count. Status 2 makes in_child end the program.
      if (table.row_count() != rows || table.column_count() != kColumns)
        std::_Exit(2);
      return seconds;
    }));
    their_writes.push_back(python(write_script));
    their_reads.push_back(python(read_script));
  }
  std::printf("%zu rows x %zu columns, median of %d runs (the table's own memory included)\n", rows,
              kColumns, repetitions);
  const auto w = median(our_writes), r = median(our_reads);
  const auto tw = median(their_writes), tr = median(their_reads);
  report("ours: write", w, cells);
  report("openpyxl write-only: write", tw, cells);
  report("ours: read", r, cells);
  report("openpyxl read-only: read", tr, cells);
  // Their time over ours: 3 s against 0.5 s prints 6.0x, and a figure below 1 means openpyxl was
  // faster.
  std::printf("speed-up: write %.1fx, read %.1fx\n", tw.seconds / w.seconds,
              tr.seconds / r.seconds);
  fs::remove_all(dir);
}
