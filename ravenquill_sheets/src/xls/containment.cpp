#include "xls/containment.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <seccomp.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

namespace ravenquill::sheets::detail {
namespace {

constexpr std::size_t OUTPUT_BUFFER = std::size_t{64} * 1024;

constexpr const char* PARENT_OPTION = "--contained-by";
constexpr const char* CPU_OPTION = "--cpu-seconds";
constexpr const char* MEMORY_OPTION = "--address-space";

// One condition on a system call's argument (the library's SCMP_A0... macros are C compound
// literals, which C++ does not have).
scmp_arg_cmp argument(unsigned index, scmp_compare op, scmp_datum_t value,
                      scmp_datum_t second = 0) {
  return scmp_arg_cmp{index, op, value, second};
}

bool install_filter() {
  // Anything not allowed below fails with EPERM: no network, no new processes, no writing
  // except to the output and standard error, no opening a file for writing.
  scmp_filter_ctx filter = seccomp_init(SCMP_ACT_ERRNO(EPERM));
  if (filter == nullptr)
    return false;
  bool ok = true;
  const auto allow = [&](int call, auto... conditions) {
    ok = ok && seccomp_rule_add(filter, SCMP_ACT_ALLOW, call,
                                static_cast<unsigned>(sizeof...(conditions)), conditions...) == 0;
  };
  for (const int call :
       {SCMP_SYS(read), SCMP_SYS(readv), SCMP_SYS(pread64), SCMP_SYS(lseek), SCMP_SYS(close),
        SCMP_SYS(fstat), SCMP_SYS(newfstatat), SCMP_SYS(statx), SCMP_SYS(stat), SCMP_SYS(lstat),
        SCMP_SYS(mmap), SCMP_SYS(munmap), SCMP_SYS(mremap), SCMP_SYS(mprotect), SCMP_SYS(madvise),
        SCMP_SYS(brk), SCMP_SYS(futex), SCMP_SYS(getrandom), SCMP_SYS(sched_yield),
        SCMP_SYS(rt_sigreturn), SCMP_SYS(rt_sigprocmask), SCMP_SYS(exit), SCMP_SYS(exit_group),
        SCMP_SYS(getpid), SCMP_SYS(gettid), SCMP_SYS(clock_gettime), SCMP_SYS(clock_nanosleep),
        SCMP_SYS(nanosleep), SCMP_SYS(pause),
        // What a sanitizer's runtime does on its way to a report.
        SCMP_SYS(sigaltstack), SCMP_SYS(rt_sigaction), SCMP_SYS(prlimit64), SCMP_SYS(getrlimit),
        SCMP_SYS(readlink), SCMP_SYS(readlinkat), SCMP_SYS(getppid), SCMP_SYS(uname),
        SCMP_SYS(sched_getaffinity)})
    allow(call);
  // Files open read-only (the workbook, and the character set tables the reader loads).
  const scmp_datum_t write_flags = O_ACCMODE | O_CREAT | O_TRUNC | O_APPEND;
  allow(SCMP_SYS(openat), argument(2, SCMP_CMP_MASKED_EQ, write_flags, 0));
  allow(SCMP_SYS(open), argument(1, SCMP_CMP_MASKED_EQ, write_flags, 0));
#ifdef RAVENQUILL_SANITIZED
  // The sanitizers test whether memory is readable by writing it into a pipe of their own.
  allow(SCMP_SYS(pipe));
  allow(SCMP_SYS(pipe2));
  allow(SCMP_SYS(write));
  allow(SCMP_SYS(writev));
#else
  for (const int fd : {CONTAINED_OUTPUT_FD, STDERR_FILENO}) {
    allow(SCMP_SYS(write), argument(0, SCMP_CMP_EQ, static_cast<scmp_datum_t>(fd)));
    allow(SCMP_SYS(writev), argument(0, SCMP_CMP_EQ, static_cast<scmp_datum_t>(fd)));
  }
#endif
  // A crash still ends the process the way it would have (abort raises a signal at itself).
  allow(SCMP_SYS(tgkill), argument(0, SCMP_CMP_EQ, static_cast<scmp_datum_t>(::getpid())));
  ok = ok && seccomp_load(filter) == 0;
  seccomp_release(filter);
  return ok;
}

// False when a limit could not be set: the process is then not contained and must not run.
bool apply_limits(const ContainmentLimits& limits) {
  // A limit is only ever lowered: a hard limit already below ours (a user's ulimit) stays.
  const auto set = [](int resource, rlim_t soft, rlim_t hard) {
    rlimit limit{};
    if (::getrlimit(resource, &limit) != 0)
      return false;
    limit.rlim_max = std::min(limit.rlim_max, hard);
    limit.rlim_cur = std::min(limit.rlim_max, soft);
    return ::setrlimit(resource, &limit) == 0;
  };
  // The soft limit sends SIGXCPU; the hard one, a second later, ends the process regardless.
  bool ok = set(RLIMIT_CPU, limits.cpu_seconds, limits.cpu_seconds + 1);
#ifndef RAVENQUILL_SANITIZED
  // The sanitizers reserve terabytes of address space for their shadow memory.
  ok = ok && set(RLIMIT_AS, limits.address_space_bytes, limits.address_space_bytes);
#endif
  ok = ok && set(RLIMIT_CORE, 0, 0);
  return ok && set(RLIMIT_NOFILE, 64, 64);
}

// Puts every signal back to its default action and ignores SIGPIPE, so that a crash ends the
// process (a sanitizer's runtime would otherwise catch it and exit with a status of its own),
// and a parent that stops reading makes a write fail rather than end the process unexplained.
bool reset_signals() {
  for (int signal = 1; signal < NSIG; ++signal) {
    // SIGKILL, SIGSTOP and the signals the C library keeps for itself cannot be changed: the
    // refusal of those (EINVAL) leaves them as they must be.
    if (std::signal(signal, SIG_DFL) == SIG_ERR && errno != EINVAL)
      return false;
  }
  return std::signal(SIGPIPE, SIG_IGN) != SIG_ERR;
}

[[noreturn]] void refuse_to_run(const char* why) {
  // Standard error is the one channel a person starting the program by hand would see.
  std::fprintf(stderr, "%s\n", why);
  ::_exit(EXIT_NOT_CONFINED);
}

template <typename Number> bool read_number(const std::string& text, Number& value) {
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  return error == std::errc() && end == text.data() + text.size();
}

} // namespace

ContainmentLimits ContainmentLimits::for_input_of(std::uintmax_t bytes) {
#ifdef RAVENQUILL_SANITIZED
  constexpr unsigned slowdown = 4; // the sanitizers' instrumentation
#else
  constexpr unsigned slowdown = 1;
#endif
  constexpr std::uintmax_t mebibyte = std::uintmax_t{1} << 20;
  const auto seconds =
      static_cast<unsigned>(std::min<std::uintmax_t>(30 + bytes / mebibyte, 3600) * slowdown);
  ContainmentLimits limits;
  limits.cpu_seconds = seconds;
  limits.wall_time = std::chrono::seconds(seconds);
  return limits;
}

std::vector<std::string> containment_arguments(const ContainmentLimits& limits, int parent_pid) {
  return {PARENT_OPTION, std::to_string(parent_pid),
          CPU_OPTION,    std::to_string(limits.cpu_seconds),
          MEMORY_OPTION, std::to_string(limits.address_space_bytes),
          "--"};
}

std::vector<std::string> enter_containment(int argc, char** argv) {
  const std::vector<std::string> given(argv + std::min(argc, 1), argv + argc);
  int parent = 0;
  ContainmentLimits limits;
  if (given.size() < 7 || given[0] != PARENT_OPTION || !read_number(given[1], parent) ||
      given[2] != CPU_OPTION || !read_number(given[3], limits.cpu_seconds) ||
      given[4] != MEMORY_OPTION || !read_number(given[5], limits.address_space_bytes) ||
      given[6] != "--")
    refuse_to_run("This program reads files for the programs that read spreadsheets, which start "
                  "it; it is not run by hand.");
  // The parent's end is this process's end, so that an interrupted or killed program never
  // leaves a reader behind. The parent may have ended before the request was made: then it is
  // no longer this process's parent.
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent)
    ::_exit(EXIT_NOT_CONFINED);
  if (!reset_signals())
    ::_exit(EXIT_NOT_CONFINED);
  // The descriptors the parent left open are standard input, output and error and the output.
  if (::close_range(CONTAINED_OUTPUT_FD + 1, ~0U, 0) != 0)
    ::_exit(EXIT_NOT_CONFINED);
  if (!apply_limits(limits) || !install_filter())
    ::_exit(EXIT_NOT_CONFINED);
  return {given.begin() + 7, given.end()};
}

void end_contained(int status) {
  ::_exit(status);
}

bool ContainedOutput::write(const void* data, std::size_t size) {
  buffer_.append(static_cast<const char*>(data), size);
  return buffer_.size() < OUTPUT_BUFFER || flush();
}

bool ContainedOutput::flush() {
  std::size_t sent = 0;
  while (sent < buffer_.size()) {
    const ssize_t written =
        ::write(CONTAINED_OUTPUT_FD, buffer_.data() + sent, buffer_.size() - sent);
    if (written < 0 && errno == EINTR)
      continue;
    if (written <= 0)
      return false;
    sent += static_cast<std::size_t>(written);
  }
  buffer_.clear();
  return true;
}

} // namespace ravenquill::sheets::detail
