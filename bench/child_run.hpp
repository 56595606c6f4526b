#pragma once
// A program run to its end in a child process, its standard output discarded: how long it took,
// the processor time it used and its peak memory, as the kernel counts them.

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace rqbench {

struct ChildRun {
  double wall = 0;     // seconds
  double user = 0;     // seconds of processor time in the program itself
  double system = 0;   // seconds of it in the kernel, on the program's behalf
  double peak_mib = 0; // resident memory at its highest
};

// Runs arguments[0] with the arguments; a program that fails ends this one.
inline ChildRun run_child(const std::vector<std::string>& arguments) {
  std::fflush(stdout); // or the child would print what is still buffered
  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = fork();
  if (pid == 0) {
    if (std::freopen("/dev/null", "w", stdout) == nullptr)
      _exit(126);
    std::vector<char*> argv;
    argv.reserve(arguments.size() + 1);
    for (const auto& argument : arguments)
      argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
  }
  int status = 0;
  rusage usage{};
  wait4(pid, &status, 0, &usage);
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
