#pragma once
// A plain HTTP server on cpp-httplib whose connections hold a worker only while a request is
// being read, answered and written. cpp-httplib gives each connection a worker from accept to
// close: a few idle keep-alive connections or clients that send a byte a second take every
// worker, and stopping waits for them. Here one thread watches the idle connections, a fixed
// pool of workers serves the ones with data, the request line and headers must arrive within a
// deadline, and stopping ends every connection within a fraction of a second.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <httplib.h>

#include "streams/replaced_file.hpp"

namespace ravenquill::sandbox {

struct ConnectionLimits {
  std::size_t workers = 32;
  // A keep-alive connection with no request for this long is closed.
  std::chrono::milliseconds idle{2000};
  // From the first byte of a request to the end of its headers.
  std::chrono::milliseconds headers{5000};
  // The longest wait for the next bytes of a body, or for room to write a reply.
  std::chrono::milliseconds read_write{5000};
};

struct Connection;

class PooledServer final : public httplib::Server {
public:
  explicit PooledServer(ConnectionLimits limits = {});
  ~PooledServer() override;
  PooledServer(const PooledServer&) = delete;
  PooledServer& operator=(const PooledServer&) = delete;

  // Closes every connection: idle ones at once, busy ones at their next read or write. Call it
  // after httplib's stop(), once the listener thread has returned.
  void stop_connections();

  // Called by a handler on a worker: the connection is closed after this reply (its body was
  // refused unread, so the next bytes are not a request).
  static void close_after_reply();
  // Called by a handler on a worker: the connection is closed once the request has been read,
  // with no reply at all, as a server that fails mid-request would.
  static void close_without_reply();

private:
  bool process_and_close_socket(socket_t sock) override;
  void watch_idle();
  void work();
  void serve(std::unique_ptr<Connection> connection);
  void wake_watcher() const;

  ConnectionLimits limits_;
  ravenquill::detail::FileDescriptor wake_fd_; // an eventfd that interrupts the watcher's poll

  mutable std::mutex mutex_;
  std::condition_variable ready_changed_;
  std::vector<std::unique_ptr<Connection>> idle_; // watched for their next request
  std::deque<std::unique_ptr<Connection>> ready_; // with data, waiting for a worker
  std::atomic<bool> stopping_{false};             // read by streams without the lock
  bool stopped_ = false;
  std::vector<std::thread> workers_;
  std::thread watcher_; // last: it starts once everything above is ready
};

} // namespace ravenquill::sandbox
