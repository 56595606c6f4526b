#pragma once
// A program run to its end in a child process, its standard output discarded: how long it took,
// the processor time it used and its peak memory, as the kernel counts them.

#include <sys/resource.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "child_program.hpp"

namespace rqbench {

struct ChildRun {
  double wall = 0;     // seconds
  double user = 0;     // seconds of processor time in the program itself
  double system = 0;   // seconds of it in the kernel, on the program's behalf
  double peak_mib = 0; // resident memory at its highest
};

// Runs arguments[0] with the arguments; a program that fails ends this one.
inline ChildRun run_child(const std::vector<std::string>& arguments) {
  const auto start = std::chrono::steady_clock::now();
  rqtest::ChildProgram::Setup setup;
  setup.arguments = arguments;
  setup.output = rqtest::ChildProgram::Output::discarded;
  rqtest::ChildProgram program(std::move(setup));
  rusage usage{};
  const int status = program.wait(&usage);
  const double wall =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "%s failed (status %d)\n", arguments[0].c_str(), status);
    std::exit(1);
  }
  const auto seconds = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
  };
  return {wall, seconds(usage.ru_utime), seconds(usage.ru_stime),
          static_cast<double>(usage.ru_maxrss) / 1024.0};
}

} // namespace rqbench
