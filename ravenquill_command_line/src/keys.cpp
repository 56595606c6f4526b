#include "ravenquill_command_line/keys.hpp"

#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "ravenquill_command_line/usage_error.hpp"
#include "ravenquill_text/unicode.hpp"

namespace ravenquill::command_line {
namespace {

// The terminal's settings while a prompt hides what is typed, to be put back even when the
// program is interrupted there.
termios saved_terminal{};
std::atomic<bool> terminal_quiet{false};

// Reads a line from the terminal without echoing it.
std::string prompt_secret(const char* prompt) {
  termios saved{};
  const bool terminal = tcgetattr(STDIN_FILENO, &saved) == 0;
  if (terminal) {
    saved_terminal = saved;
    terminal_quiet = true;
    termios quiet = saved;
    quiet.c_lflag &= static_cast<tcflag_t>(~ECHO);
    // TCSAFLUSH would drop typed-ahead keys. A terminal that will not hide what is typed is
    // not asked for a key at all.
    if (tcsetattr(STDIN_FILENO, TCSANOW, &quiet) != 0) {
      terminal_quiet = false;
      throw UsageError{std::string("cannot hide what is typed on this terminal, so the ") + prompt +
                       " is not asked for; set it in the environment instead"};
    }
  }
  // Asked only once echo is off: a key typed the moment the prompt appears must not be shown.
  std::cerr << prompt << ": " << std::flush;
  std::string line;
  std::getline(std::cin, line);
  if (terminal)
    restore_terminal();
  std::cerr << "\n";
  return line;
}

} // namespace

std::string trimmed(std::string_view text) {
  return std::string(unicode::trim(text));
}

void restore_terminal() noexcept {
  // On the way out there is nothing left to do if the terminal refuses: it is told once.
  if (terminal_quiet.exchange(false) && tcsetattr(STDIN_FILENO, TCSANOW, &saved_terminal) != 0)
    std::perror("cannot restore the terminal's echo");
}

std::string secret(const char* variable, const char* prompt) {
  // NOLINTNEXTLINE(concurrency-mt-unsafe): read before the program starts its threads
  if (const char* value = std::getenv(variable); value && *value) {
    auto key = trimmed(value);
    if (key.empty())
      throw UsageError{std::string(variable) + " holds only spaces; set it to the key"};
    return key;
  }
  if (!isatty(STDIN_FILENO))
    throw UsageError{std::string(variable) + " is not set (and there is no terminal to ask on)"};
  auto value = trimmed(prompt_secret(prompt));
  if (value.empty())
    throw UsageError{std::string(prompt) + " is required"};
  return value;
}

} // namespace ravenquill::command_line
