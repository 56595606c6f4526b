#pragma once
// Deadlines for the parts of a request that a client controls the pace of. The server library
// closes a connection that sends nothing for a while, but a client that sends one byte a second
// is never idle: here a thread watches when each connection's request started and cuts the
// connection (shutdown of its socket, which the event loop then sees closed) once its headers or
// its body take longer than allowed.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <unordered_map>

namespace ravenquill::http_server::detail {

class ConnectionDeadlines {
public:
  struct Times {
    std::chrono::milliseconds waiting; // from a connection's start or last reply to its headers
    std::chrono::milliseconds headers; // from the request line to the end of the headers
    std::chrono::milliseconds body;    // from the end of the headers to the end of the body
  };

  explicit ConnectionDeadlines(Times times);
  ~ConnectionDeadlines();
  ConnectionDeadlines(const ConnectionDeadlines&) = delete;
  ConnectionDeadlines& operator=(const ConnectionDeadlines&) = delete;

  // A connection's life, as the server library reports it. `closed` must come before its socket
  // is closed, so that a cut never reaches a socket number taken by another connection since.
  void opened(const void* connection, int socket);
  void closed(const void* connection);
  void request_started(const void* connection);
  void headers_done(const void* connection);
  void body_done(const void* connection); // no deadline while the request is answered
  void reply_done(const void* connection);

  // Connections cut so far.
  std::size_t cut_count() const;

private:
  enum class Phase { waiting, headers, body, answering, cut };
  struct Watched {
    int socket;
    Phase phase;
    std::chrono::steady_clock::time_point since;
  };

  void enter(const void* connection, Phase phase);
  void watch();

  Times times_;
  mutable std::mutex mutex_;
  std::condition_variable stopping_changed_;
  bool stopping_ = false;
  std::size_t cut_ = 0;
  std::unordered_map<const void*, Watched> connections_;
  std::thread watcher_; // last: it starts once the rest is ready
};

} // namespace ravenquill::http_server::detail
