#pragma once
// Keys come from the environment or, on a terminal, from a prompt that does not echo: never from
// the command line, where other users and the shell's history can see them.

#include <string>
#include <string_view>

namespace ravenquill::command_line {

// The value of the environment variable `variable`, trimmed; when it is unset or empty and the
// input is a terminal, what is typed at a prompt named `prompt` with echo off. UsageError when
// neither gives a key.
std::string secret(const char* variable, const char* prompt);

// Unicode white space at either end removed, as keys and IDs are read everywhere.
std::string trimmed(std::string_view text);

// Puts the terminal's echo back if a prompt is hiding it: for a program that ends at a prompt.
void restore_terminal() noexcept;

} // namespace ravenquill::command_line
