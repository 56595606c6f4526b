#pragma once
// The contained side of a contained process: a small program of ours, started fresh by
// ContainedChild (contained_process.hpp) to read hostile input, confines itself first thing in
// main() and then sends its result back over one descriptor.
//
// A fresh program rather than a fork of the caller: after fork() in a process that has other
// threads, any lock one of them held (the allocator's, stdio's, a library's) stays held forever
// in the child, which then hangs on its first allocation.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <new>
#include <string>
#include <vector>

// Defined in a build under a sanitizer (GCC's and clang's ways of saying so), whose runtime the
// contained program must leave room for: no memory limit, and the calls it makes on its way to a
// report.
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
  std::chrono::milliseconds wall_time = std::chrono::minutes(1);

  // Generous for real input: a base for starting up, and time that grows with the input's size
  // (a reader parses tens of megabytes a second; a tenth of that is allowed).
  static ContainmentLimits for_input_of(std::uintmax_t bytes);
};

// The descriptor the contained program writes its result to; nothing else it writes leaves the
// process (standard error aside, so that a sanitizer's report can still be read).
inline constexpr int CONTAINED_OUTPUT_FD = 3;

// Exit statuses of a contained program that did not finish its work.
inline constexpr int EXIT_NOT_CONFINED = 120;
inline constexpr int EXIT_OUT_OF_MEMORY = 121;
inline constexpr int EXIT_WORK_FAILED = 122;

// The arguments ContainedChild puts before the program's own, and reads back on the other side.
std::vector<std::string> containment_arguments(const ContainmentLimits& limits, int parent_pid);

// Called first thing in the contained program's main(), before it reads anything: dies with its
// parent, takes the limits, closes every descriptor but 0-3, and installs a system call filter
// that allows reading files (opened read-only), memory management and writing to its output.
// Returns the program's own arguments (those after the containment's). Any step that fails ends
// the process with EXIT_NOT_CONFINED: a reader that is not contained must not run.
std::vector<std::string> enter_containment(int argc, char** argv);

// Buffered writes to the contained output.
class ContainedOutput {
public:
  // Buffers and sends; returns false once the parent has stopped reading.
  bool write(const void* data, std::size_t size);
  bool flush();

private:
  std::string buffer_;
};

// Ends the contained program at once (_exit): nothing runs after its work, as a sanitizer's
// leak check would need calls that the filter refuses.
[[noreturn]] void end_contained(int status);

// Runs the contained program's work, `void(ContainedOutput&)`, and ends the process with the
// status ContainedChild reads: 0 when the work returned, EXIT_OUT_OF_MEMORY or EXIT_WORK_FAILED
// when it threw.
template <typename Work> [[noreturn]] void run_contained(Work&& work) {
  int status = 0;
  try {
    ContainedOutput out;
    work(out);
    // A parent that has stopped reading has what it wanted: the flush may fail unnoticed.
    (void)out.flush();
  } catch (const std::bad_alloc&) {
    status = EXIT_OUT_OF_MEMORY;
  } catch (...) {
    // The work reports its own errors over the output; anything else ends the process, which
    // the parent then reports.
    status = EXIT_WORK_FAILED;
  }
  end_contained(status);
}

} // namespace ravenquill::sheets::detail
