#pragma once
// Ctrl+C, SIGTERM and SIGHUP end the program at once, leaving neither an unfinished output file
// (the spreadsheet component's temporary files) nor a terminal that no longer echoes.

#include <functional>

namespace ravenquill::command_line {

// Call before any thread starts: the signals are blocked in every thread and taken by one thread
// of their own, which says `message` (when there is one) on a line of its own on the error
// output, and ends the program with 128 + the signal's number. Throws std::system_error when
// they cannot be taken over.
void end_cleanly_on_signals(const char* message = nullptr);

// From now on the first such signal calls `stop` (on the signals' thread) instead of ending the
// program: for a server that finishes what it is doing, then ends by itself. A second signal
// ends the program at once, as above. An empty `stop` goes back to ending at once.
void stop_gracefully_on_signals(std::function<void()> stop);

} // namespace ravenquill::command_line
