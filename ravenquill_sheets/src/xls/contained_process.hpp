#pragma once
// Runs a program of ours that reads hostile input (a C library parsing a file from anywhere) as
// a short-lived contained child that can only read files and send bytes back over a pipe, so an
// out-of-bounds read or a crash in it cannot reach the caller's memory. The program confines
// itself on start (containment.hpp); this side starts it clean, bounds its time and judges how
// it ended.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <string>
#include <sys/types.h>
#include <vector>

#include "streams/replaced_file.hpp"
#include "xls/containment.hpp"

namespace ravenquill::sheets::detail {

class ContainedChild {
public:
  // Starts `program` with the containment's arguments, then `arguments`: a new program, not a
  // fork of this one (whose other threads may hold locks a fork would keep held), with standard
  // input and output on /dev/null, standard error shared, its output on descriptor 3, no other
  // descriptor, and every signal at its default. std::system_error when it cannot be started.
  ContainedChild(const std::filesystem::path& program, const std::vector<std::string>& arguments,
                 const ContainmentLimits& limits);
  ~ContainedChild();
  ContainedChild(const ContainedChild&) = delete;
  ContainedChild& operator=(const ContainedChild&) = delete;

  // Reads what the child sent: up to `size` bytes, 0 at the end, or once the wall-time limit has
  // passed (the child is then killed, and finish() says so).
  std::size_t read(char* buffer, std::size_t size);
  // Stops the child if it still runs and waits for it. Returns "" for a child that ended on its
  // own with status 0, otherwise how it ended ("it crashed (Segmentation fault)", ...).
  std::string finish();
  // Whether the child was killed for passing its wall-time limit.
  bool timed_out() const { return timed_out_; }
  pid_t pid() const { return pid_; }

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
