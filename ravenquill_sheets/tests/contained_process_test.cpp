// The child process that hostile workbooks are read in: what it may do, and how each way of
// failing reaches the caller.

#include <csignal>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "xls/contained_process.hpp"

namespace {

using ravenquill::sheets::detail::ChildOutput;
using ravenquill::sheets::detail::ContainedChild;
using ravenquill::sheets::detail::ContainmentLimits;

struct Result {
  std::string output;
  std::string outcome;
};

Result run(const std::function<void(ChildOutput&)>& work, ContainmentLimits limits = {}) {
  ContainedChild child(work, limits);
  Result result;
  std::vector<char> buffer(4096);
  while (const std::size_t got = child.read(buffer.data(), buffer.size()))
    result.output.append(buffer.data(), got);
  result.outcome = child.finish();
  return result;
}

void say(ChildOutput& out, const std::string& text) {
  out.write(text.data(), text.size());
}

TEST(ContainedChild, ReadsFilesAndSendsWhatItRead) {
  const auto path = std::filesystem::temp_directory_path() / "rq-contained-input.txt";
  std::ofstream(path) << "cells";
  const auto result = run([&](ChildOutput& out) {
    std::ifstream in(path);
    std::string text;
    in >> text;
    say(out, text);
  });
  std::filesystem::remove(path);
  EXPECT_EQ(result.output, "cells");
  EXPECT_EQ(result.outcome, "");
}

TEST(ContainedChild, CannotWriteFilesOpenSocketsOrStartPrograms) {
  const auto path = std::filesystem::temp_directory_path() / "rq-contained-output.txt";
  std::filesystem::remove(path);
  const auto result = run([&](ChildOutput& out) {
    const int file = ::open(path.c_str(), O_WRONLY | O_CREAT, 0600);
    say(out, file < 0 && errno == EPERM ? "no file;" : "file;");
    const int socket = ::socket(AF_INET, SOCK_STREAM, 0);
    say(out, socket < 0 ? "no socket;" : "socket;");
    say(out, ::fork() < 0 ? "no fork;" : "fork;");
    char* const arguments[] = {const_cast<char*>("/bin/true"), nullptr};
    ::execv("/bin/true", arguments);
    say(out, "no exec;");
  });
  EXPECT_EQ(result.output, "no file;no socket;no fork;no exec;");
  EXPECT_FALSE(std::filesystem::exists(path));
}

TEST(ContainedChild, EndsThatAreNotItsOwnReachTheCaller) {
  ContainmentLimits quick;
  quick.cpu_seconds = 1;
  quick.wall_time = std::chrono::milliseconds(300);
  struct Case {
    const char* name;
    std::function<void(ChildOutput&)> work;
    ContainmentLimits limits;
    std::string outcome;
  };
  volatile bool forever = true;
  const std::vector<Case> cases = {
      {"crash", [](ChildOutput&) { std::raise(SIGSEGV); }, {}, "it crashed (Segmentation fault)"},
      {"hang",
       [&](ChildOutput&) {
         while (forever) {
         }
       },
       quick, "it took longer than 0.3 s"},
      {"exception",
       [](ChildOutput&) { throw std::runtime_error("x"); },
       {},
       "it failed (exit status 122)"},
      {"stopped writing",
       [&](ChildOutput& out) {
         say(out, "partial");
         out.flush();
         while (forever) {
         }
       },
       quick, "it took longer than 0.3 s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(run(c.work, c.limits).outcome, c.outcome);
  }

  ContainmentLimits busy;
  busy.cpu_seconds = 1;
  EXPECT_EQ(run(
                [&](ChildOutput&) {
                  while (forever) {
                  }
                },
                busy)
                .outcome,
            "it used more than 1 s of processor time");
}

#ifndef RAVENQUILL_SANITIZED // no memory limit under a sanitizer
TEST(ContainedChild, RunsOutOfMemoryAtItsLimit) {
  ContainmentLimits small;
  small.address_space_bytes = 512ULL << 20;
  const auto result = run(
      [](ChildOutput& out) {
        std::vector<std::string> hoard;
        for (;;)
          hoard.emplace_back(64 << 20, 'x');
        say(out, "unbounded");
      },
      small);
  EXPECT_EQ(result.outcome, "it ran out of memory");
}
#endif

TEST(ContainedChild, AnUnreadChildIsStoppedAndReaped) {
  ContainedChild child(
      [](ChildOutput& out) {
        const std::string block(1 << 20, 'x');
        while (out.write(block.data(), block.size())) {
        }
      },
      {});
  char first = 0;
  ASSERT_EQ(child.read(&first, 1), 1U);
  EXPECT_EQ(child.finish(), "it was stopped");
}

} // namespace
