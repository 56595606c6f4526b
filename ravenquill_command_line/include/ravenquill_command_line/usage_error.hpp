#pragma once
// A command line that cannot be run as given: the program prints the message and exits with 2.

#include <string>

namespace ravenquill::command_line {

struct UsageError {
  std::string message;
};

} // namespace ravenquill::command_line
