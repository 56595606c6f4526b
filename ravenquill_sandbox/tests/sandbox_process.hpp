#pragma once
// The sandbox as users run it, in a process of its own, and raw connections to it: for what
// only a real process and real sockets show (signals, kill -9, memory, broken requests).

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "child_program.hpp"
#include "raw_connection.hpp"
#include "support.hpp"

namespace rqtest {

using SteadyClock = std::chrono::steady_clock;

// The keys the sandbox processes of the tests check.
inline constexpr const char* kProcessApiKey = "process-api-key";
inline constexpr const char* kProcessIssuer = "sandbox.test";
// Made whole before any test starts a program.
inline const std::string kSandboxProgram = beside_test_program(RAVENQUILL_SANDBOX);

class SandboxProcess {
public:
  // Starts the sandbox with `arguments` and waits (at most 10 s) until it says where it listens
  // or exits.
  explicit SandboxProcess(const std::vector<std::string>& arguments) : program_(setup(arguments)) {
    program_.wait_for_line(kListening, SteadyClock::now() + std::chrono::seconds(10));
  }

  pid_t pid() const { return program_.pid(); }
  bool running() const { return port() > 0; }
  // The port from "listening on http://127.0.0.1:PORT", or 0.
  int port() const {
    const auto& said = program_.output();
    const auto at = said.find(kListening);
    return at == std::string::npos
               ? 0
               : static_cast<int>(std::strtol(said.c_str() + at + kListening.size(), nullptr, 10));
  }
  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port()); }
  const std::string& output() const { return program_.output(); }

  void signal(int number) const { program_.signal(number); }
  // The exit status (as waitpid gives it) once the process ends within `at_most`, or nullopt.
  std::optional<int> wait_exit(std::chrono::milliseconds at_most) {
    return program_.wait_exit(at_most);
  }
  // The highest resident memory of the process so far, in bytes (VmHWM).
  std::size_t peak_memory() const { return program_.peak_memory(); }

private:
  static constexpr std::string_view kListening = "listening on http://127.0.0.1:";

  static ChildProgram::Setup setup(const std::vector<std::string>& arguments) {
    ChildProgram::Setup setup;
    setup.arguments = {kSandboxProgram, "--issuer", kProcessIssuer};
    setup.arguments.insert(setup.arguments.end(), arguments.begin(), arguments.end());
    setup.extra_environment = {std::string("RAVENQUILL_API_KEY=") + kProcessApiKey,
                               "RAVENQUILL_PREFILL_KEY=process-prefill-key",
                               "RAVENQUILL_WEBHOOK_KEY=process-webhook-key"};
    setup.errors_with_output = true;
    return setup;
  }

  ChildProgram program_;
};

} // namespace rqtest
