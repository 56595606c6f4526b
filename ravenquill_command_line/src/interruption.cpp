#include "ravenquill_command_line/interruption.hpp"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <system_error>
#include <thread>

#include "ravenquill_command_line/keys.hpp"
#include "ravenquill_sheets/xlsx_writer.hpp"

namespace ravenquill::command_line {

void end_cleanly_on_signals(const char* message) {
  static sigset_t signals;
  bool built = sigemptyset(&signals) == 0;
  for (const int signal : {SIGINT, SIGTERM, SIGHUP})
    built = built && sigaddset(&signals, signal) == 0;
  if (const int error = built ? pthread_sigmask(SIG_BLOCK, &signals, nullptr) : EINVAL; error != 0)
    throw std::system_error(error, std::generic_category(), "cannot take over Ctrl+C");
  std::thread([message] {
    int received = 0;
    // It fails only for a set of signals that is not valid, which this one is.
    while (sigwait(&signals, &received) != 0) {
    }
    sheets::remove_unfinished_workbooks();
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
