#pragma once
// The sandbox as users run it, in a process of its own, and raw connections to it: for what
// only a real process and real sockets show (signals, kill -9, memory, broken requests).

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "raw_connection.hpp"
#include "support.hpp"

namespace rqtest {

using SteadyClock = std::chrono::steady_clock;

// The keys the sandbox processes of the tests check.
inline constexpr const char* kProcessApiKey = "process-api-key";
inline constexpr const char* kProcessIssuer = "sandbox.test";
// Made whole before any test forks.
inline const std::string kSandboxProgram = beside_test_program(RAVENQUILL_SANDBOX);

class SandboxProcess {
public:
  // Starts the sandbox with `arguments` and waits (at most 10 s) until it says where it listens
  // or exits.
  explicit SandboxProcess(const std::vector<std::string>& arguments) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0)
      throw std::runtime_error("pipe failed");
    pid_ = ::fork();
    if (pid_ < 0)
      throw std::runtime_error("fork failed");
    if (pid_ == 0) {
      ::dup2(fds[1], STDOUT_FILENO);
      ::dup2(fds[1], STDERR_FILENO);
      ::setenv("RAVENQUILL_API_KEY", kProcessApiKey, 1);
      ::setenv("RAVENQUILL_PREFILL_KEY", "process-prefill-key", 1);
      ::setenv("RAVENQUILL_WEBHOOK_KEY", "process-webhook-key", 1);
      std::vector<std::string> all = {kSandboxProgram, "--issuer", kProcessIssuer};
      all.insert(all.end(), arguments.begin(), arguments.end());
      std::vector<char*> argv;
      argv.reserve(all.size() + 1);
      for (auto& argument : all)
        argv.push_back(argument.data());
      argv.push_back(nullptr);
      ::execv(kSandboxProgram.c_str(), argv.data());
      std::_Exit(127);
    }
    ::close(fds[1]);
    output_fd_ = fds[0];
    const auto until = SteadyClock::now() + std::chrono::seconds(10);
    while (SteadyClock::now() < until && !running() && read_output(until))
      ;
  }
  ~SandboxProcess() {
    if (!status_) {
      ::kill(pid_, SIGKILL);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
    ::close(output_fd_);
  }
  SandboxProcess(const SandboxProcess&) = delete;
  SandboxProcess& operator=(const SandboxProcess&) = delete;

  pid_t pid() const { return pid_; }
  bool running() const { return port() > 0; }
  // The port from "listening on http://127.0.0.1:PORT", or 0.
  int port() const {
    const std::string marker = "listening on http://127.0.0.1:";
    const auto at = output_.find(marker);
    return at == std::string::npos
               ? 0
               : static_cast<int>(std::strtol(output_.c_str() + at + marker.size(), nullptr, 10));
  }
  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port()); }
  const std::string& output() const { return output_; }

  void signal(int number) const { ::kill(pid_, number); }
  // The exit status (as waitpid gives it) once the process ends within `at_most`, or nullopt.
  std::optional<int> wait_exit(std::chrono::milliseconds at_most) {
    const auto until = SteadyClock::now() + at_most;
    while (!status_) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        status_ = status;
        break;
      }
      if (SteadyClock::now() >= until)
        break;
      read_output(std::min(until, SteadyClock::now() + std::chrono::milliseconds(20)));
    }
    while (status_ && read_output(SteadyClock::now() + std::chrono::milliseconds(50)))
      ;
    return status_;
  }
  // The highest resident memory of the process so far, in bytes (VmHWM).
  std::size_t peak_memory() const {
    std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
    for (std::string line; std::getline(status, line);)
      if (line.starts_with("VmHWM:"))
        return std::stoull(line.substr(6)) * 1024;
    return 0;
  }

private:
  // Reads what the process printed until `until`; false at its end.
  bool read_output(SteadyClock::time_point until) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(until - SteadyClock::now());
    pollfd watched{output_fd_, POLLIN, 0};
    if (::poll(&watched, 1, static_cast<int>(std::max<long>(0, left.count()))) <= 0)
      return SteadyClock::now() < until;
    char buffer[4096];
    const ssize_t got = ::read(output_fd_, buffer, sizeof buffer);
    if (got <= 0)
      return false;
    output_.append(buffer, static_cast<std::size_t>(got));
    return true;
  }

  pid_t pid_ = -1;
  int output_fd_ = -1;
  std::string output_;
  std::optional<int> status_;
};

} // namespace rqtest
