#pragma once
// A program run by a test or a benchmark as a user runs it, in a process of its own: started with
// its arguments and environment, its output read as it comes, signalled, waited for, measured.
// The one way our tests and benchmarks start a program. It spawns rather than forks: a test
// program has threads, and a fork of it may hang in the child before the program even starts.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

extern char** environ; // NOLINT(readability-identifier-naming): the C library's name

namespace rqtest {

class ChildProgram {
public:
  using Clock = std::chrono::steady_clock;

  // Where the program's standard output goes: a pipe read through this object, nowhere, or a
  // file.
  enum class Output { piped, discarded, to_file };

  struct Setup {
    std::vector<std::string> arguments; // the program first
    // Only these variables ("NAME=value") when set; else the caller's, with `extra_environment`
    // added (replacing a variable of the same name).
    std::optional<std::vector<std::string>> environment;
    std::vector<std::string> extra_environment;
    Output output = Output::piped;
    std::filesystem::path output_file; // for Output::to_file, made anew
    bool errors_with_output = false;   // standard error goes where standard output goes
  };

  // Starts the program, standard input on /dev/null. std::runtime_error when it cannot start.
  explicit ChildProgram(Setup setup) { start(std::move(setup)); }
  // Starts `arguments` with only `environment`, its output piped, its standard error shared.
  ChildProgram(std::vector<std::string> arguments, std::vector<std::string> environment) {
    Setup setup;
    setup.arguments = std::move(arguments);
    setup.environment = std::move(environment);
    start(std::move(setup));
  }
  ~ChildProgram() {
    if (!status_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (output_fd_ >= 0)
      ::close(output_fd_);
  }
  ChildProgram(const ChildProgram&) = delete;
  ChildProgram& operator=(const ChildProgram&) = delete;

  pid_t pid() const noexcept { return pid_; }
  void signal(int number) const { ::kill(pid_, number); }

  // Everything the program printed that has been read so far.
  const std::string& output() const noexcept { return received_; }
  // The next line it prints (with its "\n"), waiting for it; "" once it has closed its output.
  std::string line() {
    auto end = received_.find('\n', consumed_);
    while (end == std::string::npos && read_some(std::nullopt))
      end = received_.find('\n', consumed_);
    const auto stop = end == std::string::npos ? received_.size() : end + 1;
    std::string next = received_.substr(consumed_, stop - consumed_);
    consumed_ = stop;
    return next;
  }
  // Reads what it prints until a whole line holding `text` is among it, it closes its output or
  // `until` passes; that line (without its "\n"), or nullopt.
  std::optional<std::string> wait_for_line(std::string_view text, Clock::time_point until) {
    for (;;) {
      const auto at = received_.find(text);
      const auto end = at == std::string::npos ? at : received_.find('\n', at);
      if (end != std::string::npos) {
        const auto start = received_.rfind('\n', at);
        const auto from = start == std::string::npos ? 0 : start + 1;
        return received_.substr(from, end - from);
      }
      if (Clock::now() >= until || !read_some(until))
        return std::nullopt;
    }
  }

  // Reads its output to the end, then waits for it: its status as waitpid gives it.
  int finish() {
    while (read_some(std::nullopt))
      ;
    return wait();
  }

  // Ends it with SIGKILL and waits.
  void kill_now() {
    ::kill(pid_, SIGKILL);
    wait();
  }
  // Sends `signal` and waits: its exit status (-1 when a signal ended it) and what it printed
  // from then on that no line() had taken.
  std::pair<int, std::string> stop(int signal = SIGTERM) {
    ::kill(pid_, signal);
    const int status = finish();
    std::string rest = received_.substr(consumed_);
    consumed_ = received_.size();
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, rest};
  }
  // Waits for its end: its status as waitpid gives it. `usage`, when given, receives what the
  // kernel counted of its processor time and memory.
  int wait(rusage* usage = nullptr) {
    if (!status_) {
      int status = 0;
      rusage counted{};
      ::wait4(pid_, &status, 0, &counted);
      status_ = status;
      usage_ = counted;
    }
    if (usage != nullptr)
      *usage = usage_;
    return *status_;
  }
  // Its status once it ends within `at_most` (its output read meanwhile), or nullopt.
  std::optional<int> wait_exit(std::chrono::milliseconds at_most) {
    const auto until = Clock::now() + at_most;
    while (!status_) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        status_ = status;
        break;
      }
      if (Clock::now() >= until)
        break;
      if (!read_some(std::min(until, Clock::now() + std::chrono::milliseconds(20))))
        std::this_thread::sleep_for(std::chrono::milliseconds(5)); // its output has closed
    }
    while (status_ && read_some(Clock::now() + std::chrono::milliseconds(50)))
      ;
    return status_;
  }
  // Its highest resident memory so far while it runs, in bytes (VmHWM).
  std::size_t peak_memory() const {
    std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
    for (std::string text; std::getline(status, text);)
      if (text.starts_with("VmHWM:"))
        return std::stoull(text.substr(6)) * 1024;
    return 0;
  }

private:
  void start(Setup setup) {
    if (setup.arguments.empty())
      throw std::invalid_argument("no program to start");
    std::vector<std::string> environment =
        setup.environment ? std::move(*setup.environment) : inherited_environment();
    for (auto& variable : setup.extra_environment) {
      const auto name = variable.substr(0, variable.find('=') + 1);
      std::erase_if(environment,
                    [&name](const std::string& each) { return each.starts_with(name); });
      environment.push_back(std::move(variable));
    }

    int ends[2] = {-1, -1};
    if (setup.output == Output::piped && ::pipe2(ends, O_CLOEXEC) != 0)
      throw std::runtime_error("no pipe for " + setup.arguments.front());
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    const std::unique_ptr<posix_spawn_file_actions_t, void (*)(posix_spawn_file_actions_t*)>
        destroy(&actions,
                [](posix_spawn_file_actions_t* made) { ::posix_spawn_file_actions_destroy(made); });
    ::posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    switch (setup.output) {
    case Output::piped:
      ::posix_spawn_file_actions_adddup2(&actions, ends[1], STDOUT_FILENO);
      break;
    case Output::discarded:
      ::posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
      break;
    case Output::to_file:
      ::posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, setup.output_file.c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0600);
      break;
    }
    if (setup.errors_with_output)
      ::posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);

    const auto argv = pointers_to(setup.arguments);
    const auto envp = pointers_to(environment);
    std::fflush(nullptr); // or what is still buffered here would reach the program's output
    const int spawned = ::posix_spawn(&pid_, setup.arguments.front().c_str(), &actions, nullptr,
                                      argv.data(), envp.data());
    if (ends[1] >= 0)
      ::close(ends[1]);
    output_fd_ = ends[0];
    if (spawned != 0) {
      status_ = 0; // nothing to wait for
      throw std::runtime_error("cannot start " + setup.arguments.front());
    }
  }

  static std::vector<std::string> inherited_environment() {
    std::vector<std::string> all;
    for (char** variable = environ; *variable != nullptr; ++variable)
      all.emplace_back(*variable);
    return all;
  }
  static std::vector<char*> pointers_to(std::vector<std::string>& words) {
    std::vector<char*> pointers;
    pointers.reserve(words.size() + 1);
    for (auto& word : words)
      pointers.push_back(word.data());
    pointers.push_back(nullptr);
    return pointers;
  }

  // Reads what the program printed, waiting until `until` (for ever without it); false at the
  // end of its output, or when nothing came in time.
  bool read_some(std::optional<Clock::time_point> until) {
    if (output_fd_ < 0)
      return false;
    int timeout = -1;
    if (until) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(*until - Clock::now()).count();
      timeout = static_cast<int>(std::max<long long>(0, left));
    }
    pollfd watched{output_fd_, POLLIN, 0};
    if (::poll(&watched, 1, timeout) <= 0)
      return false;
    char buffer[4096];
    const ssize_t got = ::read(output_fd_, buffer, sizeof buffer);
    if (got <= 0)
      return false;
    received_.append(buffer, static_cast<std::size_t>(got));
    return true;
  }

  pid_t pid_ = -1;
  int output_fd_ = -1;
  std::string received_;
  std::size_t consumed_ = 0; // of received_, by line()
  std::optional<int> status_;
  rusage usage_{};
};

} // namespace rqtest
