/*
 * Keeps a table of open connections, each with its phase and the time it entered it, and shuts
 * down the socket of one that overstays. Connection events move entries between phases through
 * enter(), while one watcher thread scans the table every tick. Both sides share one mutex, held
 * across the shutdown too, so closed() cannot return while a cut is using that socket number.
 */
#include "connection_deadlines.hpp"

#include <sys/socket.h>

namespace ravenquill::http_server::detail {
namespace {

// How often deadlines are looked at: a cut comes at most this late.
constexpr std::chrono::milliseconds kTick{100};

} // namespace

ConnectionDeadlines::ConnectionDeadlines(Times times)
    : times_(times), watcher_([this] { watch(); }) {}

ConnectionDeadlines::~ConnectionDeadlines() {
  {
    const std::lock_guard lock(mutex_);
    // Set under the mutex, so the watcher cannot test the flag, miss the notification and sleep
    // another tick.
    stopping_ = true;
  }
  stopping_changed_.notify_all();
  watcher_.join();
}

void ConnectionDeadlines::opened(const void* connection, int socket) {
  const std::lock_guard lock(mutex_);
  connections_[connection] = {socket, Phase::waiting, std::chrono::steady_clock::now()};
}

void ConnectionDeadlines::closed(const void* connection) {
  const std::lock_guard lock(mutex_);
  connections_.erase(connection);
}

void ConnectionDeadlines::request_started(const void* connection) {
  enter(connection, Phase::headers);
}
void ConnectionDeadlines::headers_done(const void* connection) {
  enter(connection, Phase::body);
}
void ConnectionDeadlines::body_done(const void* connection) {
  enter(connection, Phase::answering);
}
void ConnectionDeadlines::reply_done(const void* connection) {
  enter(connection, Phase::waiting);
}

std::size_t ConnectionDeadlines::cut_count() const {
  const std::lock_guard lock(mutex_);
  return cut_;
}

// The clock restarts only here, so bytes trickling in within a phase gain no time. Unknown
// connections are ignored, and a cut one stays cut.
void ConnectionDeadlines::enter(const void* connection, Phase phase) {
  const std::lock_guard lock(mutex_);
  const auto found = connections_.find(connection);
  if (found != connections_.end() && found->second.phase != Phase::cut)
    found->second = {found->second.socket, phase, std::chrono::steady_clock::now()};
}

void ConnectionDeadlines::watch() {
  std::unique_lock lock(mutex_);
  // Waiting releases the mutex, which lets connection events in between scans.
  while (!stopping_changed_.wait_for(lock, kTick, [this] { return stopping_; })) {
    const auto now = std::chrono::steady_clock::now();
    for (auto& [connection, watched] : connections_) {
      std::chrono::milliseconds allowed{};
      switch (watched.phase) {
      case Phase::waiting:
        allowed = times_.waiting;
        break;
      case Phase::headers:
        allowed = times_.headers;
        break;
      case Phase::body:
        allowed = times_.body;
        break;
      case Phase::answering:
      case Phase::cut:
        continue;
      }
      // With 500 ms allowed, a scan at exactly 500 ms passes and the next one cuts.
      if (now - watched.since <= allowed)
        continue;
      // The event loop sees the socket end and closes the connection as it would any other.
      // A failure means it is ending already.
      (void)::shutdown(watched.socket, SHUT_RDWR);
      // The entry stays until closed(); this phase keeps later scans from counting it twice.
      watched.phase = Phase::cut;
      ++cut_;
    }
  }
}

} // namespace ravenquill::http_server::detail
