#include "progress.hpp"

#include <cstdio>

namespace ravenquill::entries_cli {

void Progress::add(const APIEntry& entry) {
  ++entries_;
  // The entries of one reply are numbered from 0: a 0 is the first entry of a new page.
  pages_ += entry.message_index() == 0 ? 1 : 0;
  if (!shown_)
    return;
  const auto now = std::chrono::steady_clock::now();
  if (now - last_ < std::chrono::milliseconds(100))
    return;
  last_ = now;
  std::fprintf(stderr, "\r%zu entries, %zu pages", entries_, pages_);
  std::fflush(stderr);
  drawn_ = true;
}

void Progress::end_line() {
  if (drawn_)
    std::fprintf(stderr, "\r%zu entries, %zu pages\n", entries_, pages_);
  drawn_ = false;
}

} // namespace ravenquill::entries_cli
