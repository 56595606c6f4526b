#pragma once
// A command line's arguments, read one at a time as the programs read them.

#include <string>
#include <string_view>

namespace ravenquill::command_line {

class ArgumentReader {
public:
  ArgumentReader(int argc, char** argv) : argc_(argc), argv_(argv) {}

  // Moves to the next argument; false when there are no more.
  bool next();
  const std::string& argument() const noexcept { return argument_; }
  // The value of the option just read: the next argument, unless it is missing, empty or
  // another option ("--to" after "--from" is not a date). UsageError "OPTION needs WHAT"
  // otherwise.
  std::string value(const char* what);

private:
  int argc_;
  char** argv_;
  int index_ = 0;
  std::string argument_;
};

// For "--help" or "-h", prints `usage`; for "--version", `version_line` and a line end; either
// way the program then ends with 0. Any other argument: returns.
void answer_help_or_version(const std::string& argument, std::string_view usage,
                            std::string_view version_line);

} // namespace ravenquill::command_line
