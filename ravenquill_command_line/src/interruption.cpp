#include "ravenquill_command_line/interruption.hpp"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <functional>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "ravenquill_command_line/keys.hpp"
#include "ravenquill_sheets/xlsx_writer.hpp"

namespace ravenquill::command_line {
namespace {

std::mutex graceful_mutex;
std::function<void()> graceful_stop; // guarded by graceful_mutex

// The graceful stop, taken once: a second signal finds none and ends the program.
std::function<void()> take_graceful_stop() {
  const std::lock_guard lock(graceful_mutex);
  return std::exchange(graceful_stop, nullptr);
}

} // namespace

void stop_gracefully_on_signals(std::function<void()> stop) {
  const std::lock_guard lock(graceful_mutex);
  graceful_stop = std::move(stop);
}

void end_cleanly_on_signals(const char* message) {
  static sigset_t signals;
  bool built = sigemptyset(&signals) == 0;
  for (const int signal : {SIGINT, SIGTERM, SIGHUP})
    built = built && sigaddset(&signals, signal) == 0;
  if (const int error = built ? pthread_sigmask(SIG_BLOCK, &signals, nullptr) : EINVAL; error != 0)
    throw std::system_error(error, std::generic_category(), "cannot take over Ctrl+C");
  std::thread([message] {
    int received = 0;
    for (;;) {
      // It fails only for a set of signals that is not valid, which this one is.
      while (sigwait(&signals, &received) != 0) {
      }
      const auto stop = take_graceful_stop();
      if (!stop)
        break;
      stop();
    }
    sheets::remove_unfinished_outputs();
    restore_terminal();
    if (message != nullptr) {
      // On a terminal, past a progress line that may be half drawn.
      std::fprintf(stderr, "%s%s\n", isatty(STDERR_FILENO) ? "\n" : "", message);
      std::fflush(stderr);
    }
    _exit(128 + received);
  }).detach();
}

} // namespace ravenquill::command_line
