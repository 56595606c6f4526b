#pragma once
// An error of a command as the user reads it: the error's text on the error output, then a line
// of advice where its likely cause is known.

#include <exception>
#include <optional>
#include <string>

#include "commands.hpp"

namespace ravenquill::entries_cli {

// `subject`: the form ID or reference number the command was about.
std::optional<std::string> advice_for(const std::exception& error, const Arguments& arguments,
                                      const std::string& subject);
void print_error(const std::exception& error, const Arguments& arguments,
                 const std::string& subject);

} // namespace ravenquill::entries_cli
