/*
 * Jobs go from post() into a queue guarded by mutex_, and each thread loops in work(), taking the
 * oldest job. The destructor sets stopping_ and empties the queue under the same mutex, then wakes
 * the threads and joins them.
 */
#include "worker_pool.hpp"

namespace ravenquill::http_server::detail {

WorkerPool::WorkerPool(unsigned threads) {
  threads_.reserve(threads);
  for (unsigned i = 0; i < threads; ++i)
    threads_.emplace_back([this] { work(); });
}

WorkerPool::~WorkerPool() {
  {
    const std::lock_guard lock(mutex_);
    stopping_ = true;
    jobs_.clear();
  }
  changed_.notify_all();
  for (auto& thread : threads_)
    thread.join();
}

void WorkerPool::post(std::function<void()> job) {
  {
    const std::lock_guard lock(mutex_);
    jobs_.push_back(std::move(job));
  }
  changed_.notify_one();
}

std::size_t WorkerPool::pending() const {
  const std::lock_guard lock(mutex_);
  return jobs_.size() + running_;
}

void WorkerPool::work() {
  std::unique_lock lock(mutex_);
  for (;;) {
    changed_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
    if (jobs_.empty())
      return; // stopping
    auto job = std::move(jobs_.front());
    jobs_.pop_front();
    ++running_;
    // Unlocked while the job runs, so that post(), pending() and the other threads can go on.
    lock.unlock();
    job();
    job = nullptr; // what it holds goes before the count says it is done
    lock.lock();
    --running_;
  }
}

} // namespace ravenquill::http_server::detail
