#pragma once
// Runs code that reads hostile input (a C library parsing a file from anywhere) in a short-lived
// child process that can only read files and send bytes back over a pipe, so an out-of-bounds
// read or a crash in it cannot reach the caller's memory.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <sys/types.h>

#include "streams/replaced_file.hpp"

// Defined in a build under a sanitizer (GCC's and clang's ways of saying so), whose runtime the
// child must leave room for: no memory limit, and the calls it makes on its way to a report.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define RAVENQUILL_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) ||                         \
    __has_feature(memory_sanitizer)
#define RAVENQUILL_SANITIZED 1
#endif
#endif

namespace ravenquill::sheets::detail {

struct ContainmentLimits {
  std::uint64_t address_space_bytes = 4ULL << 30; // not applied under the sanitizers
  unsigned cpu_seconds = 60;
  std::chrono::milliseconds wall_time = std::chrono::minutes(2);
};

// The child writes its result to this descriptor; nothing else it writes leaves the process
// (standard error aside, so that a sanitizer's report can still be read).
class ChildOutput {
public:
  explicit ChildOutput(int fd) : fd_(fd) {}
  // Buffers and sends; returns false once the parent has stopped reading.
  bool write(const void* data, std::size_t size);
  bool flush();

private:
  int fd_;
  std::string buffer_;
};

class ContainedChild {
public:
  // Forks; the child closes every other descriptor, takes the limits, installs a system call
  // filter that allows reading files (opened read-only), memory management and writing to its
  // output, runs `work` and ends. `work` must not start threads.
  ContainedChild(const std::function<void(ChildOutput&)>& work, const ContainmentLimits& limits);
  ~ContainedChild();
  ContainedChild(const ContainedChild&) = delete;
  ContainedChild& operator=(const ContainedChild&) = delete;

  // Reads what the child sent: up to `size` bytes, 0 at the end. std::runtime_error when the
  // wall-time limit passes first (the child is stopped).
  std::size_t read(char* buffer, std::size_t size);
  // Stops the child if it still runs and waits for it. Returns "" for a child that ended on its
  // own with status 0, otherwise how it ended ("it crashed (Segmentation fault)", ...).
  std::string finish();

private:
  pid_t pid_ = -1;
  ravenquill::detail::FileDescriptor input_;
  bool timed_out_ = false;
  bool reached_end_ = false;
  std::string outcome_;
  std::chrono::steady_clock::time_point deadline_;
  ContainmentLimits limits_;
};

} // namespace ravenquill::sheets::detail
