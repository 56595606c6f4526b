#pragma once
// A fixed number of threads that run jobs in the order they were posted.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace ravenquill::http_server::detail {

class WorkerPool {
public:
  explicit WorkerPool(unsigned threads);
  // Waits for the jobs still running; those not started are dropped.
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  void post(std::function<void()> job);
  // Jobs posted and not yet finished.
  std::size_t pending() const;

private:
  void work();

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::function<void()>> jobs_;
  std::size_t running_ = 0;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

} // namespace ravenquill::http_server::detail
