// The contained process that hostile workbooks are read in: what it may do, how each way of
// failing reaches the caller, and that it never outlives its caller.

#include <csignal>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "child_program.hpp"
#include "support.hpp"
#include "xls/contained_process.hpp"

namespace {

using ravenquill::sheets::detail::ContainedChild;
using ravenquill::sheets::detail::ContainmentLimits;

const std::string& fixture() {
  static const std::string path = rqtest::beside_test_program(RAVENQUILL_CONTAINED_FIXTURE);
  return path;
}

struct Result {
  std::string output;
  std::string outcome;
};

// Reads until read returns 0, the end of the output, and only then calls finish for the outcome,
// which is empty after a normal end. The order matters: finish stops a child that is still
// writing.
Result run(const std::vector<std::string>& arguments, ContainmentLimits limits = {}) {
  ContainedChild child(fixture(), arguments, limits);
  Result result;
  std::vector<char> buffer(4096);
  while (const std::size_t got = child.read(buffer.data(), buffer.size()))
    result.output.append(buffer.data(), got);
  result.outcome = child.finish();
  return result;
}

TEST(ContainedChild, ReadsFilesAndSendsWhatItRead) {
  const rqtest::TempDir dir;
  const auto path = dir.write("input.txt", "cells");
  const auto result = run({"echo", path.string()});
  EXPECT_EQ(result.output, "cells");
  EXPECT_EQ(result.outcome, "");
}

TEST(ContainedChild, CannotWriteFilesOpenSocketsOrStartPrograms) {
  const rqtest::TempDir dir;
  const auto path = dir.path() / "output.txt";
  // The fixture tries the four in turn and reports each. "no exec;" can appear only when execv
  // returns, since a successful call would have replaced the program before it could say so.
  EXPECT_EQ(run({"escape", path.string()}).output, "no file;no socket;no fork;no exec;");
  EXPECT_FALSE(std::filesystem::exists(path));
}

TEST(ContainedChild, EndsThatAreNotItsOwnReachTheCaller) {
  // Each limit is reached alone: a sleeping child uses hardly any processor time, so 0.3 s of wall
  // time ends it first, while the spinning one keeps the default wall time and meets its 1 s of
  // processor time.
  ContainmentLimits quick;
  quick.cpu_seconds = 1;
  quick.wall_time = std::chrono::milliseconds(300);
  ContainmentLimits busy;
  busy.cpu_seconds = 1;
  struct Case {
    const char* name;
    std::string outcome;
    ContainmentLimits limits;
  };
  const std::vector<Case> cases = {
      {"crash", "it crashed (Segmentation fault)", {}},
      {"sleep", "it took longer than 0.3 s", quick},
      {"throw", "it failed (exit status 122)", {}},
      {"partial", "it took longer than 0.3 s", quick},
      {"spin", "it used more than 1 s of processor time", busy},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(run({c.name}, c.limits).outcome, c.outcome);
  }
}

#ifndef RAVENQUILL_SANITIZED // no memory limit under a sanitizer
TEST(ContainedChild, RunsOutOfMemoryAtItsLimit) {
  ContainmentLimits small;
  // The fixture hoards strings of 64 MiB, so eight of them alone would fill these 512 MiB.
  small.address_space_bytes = 512ULL << 20;
  EXPECT_EQ(run({"hoard"}, small).outcome, "it ran out of memory");
}
#endif

TEST(ContainedChild, AnUnreadChildIsStoppedAndReaped) {
  ContainedChild child(fixture(), {"flood"}, {});
  char first = 0;
  // One byte proves the child is running and writing. It never stops by itself, so finish has to
  // end it instead of waiting.
  ASSERT_EQ(child.read(&first, 1), 1U);
  EXPECT_EQ(child.finish(), "it was stopped");
}

TEST(ContainedChild, AProgramThatIsNotThereIsAnError) {
  EXPECT_THROW(ContainedChild("/nonexistent/reader", {}, {}), std::system_error);
}

TEST(ContainedChild, StartedByHandItRefusesToRun) {
  const auto result = rqtest::run_command(fixture() + " echo /etc/hostname");
  // Run through a shell, the fixture lacks what ContainedChild sets up. The status 120 also tells
  // this refusal from the 122 of an exception thrown inside the containment.
  EXPECT_EQ(result.exit_code, 120);
  EXPECT_NE(result.output.find("not run by hand"), std::string::npos) << result.output;
}

// The reader dies with the program that started it, however that program ends: killed here
// mid-read, it leaves nothing running.
TEST(ContainedChild, DiesWithItsParent) {
  // Orphans come to this process, so that it can tell when the reader has ended.
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  rqtest::ChildProgram parent({fixture(), "parent-of-sleeper"}, {});
  const pid_t reader = static_cast<pid_t>(std::stol(parent.line()));
  // Signal 0 delivers nothing and only tests that the process exists.
  ASSERT_EQ(::kill(reader, 0), 0) << "the reader runs";

  parent.kill_now();
  const auto killed = std::chrono::steady_clock::now();
  pid_t ended = 0;
  int status = 0;
  // waitpid gives 0 while the reader runs, its process ID once it has ended, and -1 if it is no
  // child of this process. Polling every 5 ms stops after one second.
  while ((ended = ::waitpid(reader, &status, WNOHANG)) == 0 &&
         std::chrono::steady_clock::now() - killed < std::chrono::seconds(1))
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  const auto after = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - killed);
  std::printf("the reader ended %lld ms after its parent\n", static_cast<long long>(after.count()));
  EXPECT_EQ(ended, reader) << "the reader outlived its parent";
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  // A reader that survived is killed here, so that a failed test leaves no process behind.
  if (ended != reader)
    ::kill(reader, SIGKILL);
  ::prctl(PR_SET_CHILD_SUBREAPER, 0);
}

} // namespace
