/*
 * Steps through the command line one argument at a time, and answers --help and --version by
 * printing and exiting with 0.
 */
#include "ravenquill_command_line/arguments.hpp"

#include <cstdlib>
#include <iostream>

#include "ravenquill_command_line/usage_error.hpp"

namespace ravenquill::command_line {

bool ArgumentReader::next() {
  if (index_ + 1 >= argc_)
    return false;
  argument_ = argv_[++index_];
  return true;
}

std::string ArgumentReader::value(const char* what) {
  // The argument after the option is looked at before it is taken. An empty one, or one such as
  // "--to", counts as a missing value; "-5" is accepted.
  if (index_ + 1 >= argc_ || argv_[index_ + 1][0] == '\0' ||
      std::string_view(argv_[index_ + 1]).starts_with("--"))
    throw UsageError{argument_ + " needs " + what};
  return argv_[++index_];
}

void answer_help_or_version(const std::string& argument, std::string_view usage,
                            std::string_view version_line) {
  if (argument == "--help" || argument == "-h")
    std::cout << usage;
  else if (argument == "--version")
    std::cout << version_line << "\n";
  else
    return;
  std::cout << std::flush;
  std::exit(0); // NOLINT(concurrency-mt-unsafe): while the command line is read, before any thread
}

} // namespace ravenquill::command_line
