#pragma once
// Entries and pages read so far, redrawn on the terminal's error output a few times a second.

#include <chrono>
#include <cstddef>

#include "ravenquill_api/api_entry.hpp"

namespace ravenquill::entries_cli {

class Progress {
public:
  explicit Progress(bool shown) : shown_(shown) {}
  ~Progress() { end_line(); }
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;

  void add(const APIEntry& entry);
  // Ends the progress line, so that what follows starts a line of its own.
  void end_line();

private:
  bool shown_;
  bool drawn_ = false;
  std::size_t entries_ = 0;
  std::size_t pages_ = 0;
  std::chrono::steady_clock::time_point last_{};
};

} // namespace ravenquill::entries_cli
