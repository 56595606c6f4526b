#include "xls/contained_process.hpp"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <poll.h>
#include <seccomp.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <system_error>
#include <thread>
#include <unistd.h>

// Set by a sanitizer's runtime when there is one: what it calls before a report ends the process.
// NOLINTNEXTLINE(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp): the runtime's name
extern "C" void __sanitizer_set_death_callback(void (*callback)()) __attribute__((weak));

namespace ravenquill::sheets::detail {
namespace {

// The child's output, standard error aside, once every other descriptor is closed.
constexpr int CHILD_OUTPUT_FD = 3;
// Exit statuses of a child that did not finish its work.
constexpr int EXIT_FILTER_FAILED = 120;
constexpr int EXIT_OUT_OF_MEMORY = 121;
constexpr int EXIT_WORK_FAILED = 122;

constexpr std::size_t OUTPUT_BUFFER = std::size_t{64} * 1024;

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
        SCMP_SYS(getpid), SCMP_SYS(gettid), SCMP_SYS(clock_gettime),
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
  for (const int fd : {CHILD_OUTPUT_FD, STDERR_FILENO}) {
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

// False when a limit could not be set: the child is then not contained and must not run.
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

// Puts every signal back to its default action and ignores SIGPIPE; false when one could not be.
bool reset_signals() {
  for (int signal = 1; signal < NSIG; ++signal) {
    // SIGKILL, SIGSTOP and the signals the C library keeps for itself cannot be changed: the
    // refusal of those (EINVAL) leaves them as they must be.
    if (std::signal(signal, SIG_DFL) == SIG_ERR && errno != EINVAL)
      return false;
  }
  return std::signal(SIGPIPE, SIG_IGN) != SIG_ERR;
}

[[noreturn]] void run_child(int output, const std::function<void(ChildOutput&)>& work,
                            const ContainmentLimits& limits) {
  // Any step of the confinement that fails ends the child before it reads anything.
  if (output != CHILD_OUTPUT_FD && ::dup2(output, CHILD_OUTPUT_FD) != CHILD_OUTPUT_FD)
    ::_exit(EXIT_FILTER_FAILED);
  if (::close_range(CHILD_OUTPUT_FD + 1, ~0U, 0) != 0)
    ::_exit(EXIT_FILTER_FAILED);
  // The caller's signal handlers (a toolkit's, a fuzzer's) are not for this process: a crash
  // here ends it, and its parent reports how.
  if (!reset_signals())
    ::_exit(EXIT_FILTER_FAILED);
  if (__sanitizer_set_death_callback != nullptr)
    __sanitizer_set_death_callback(nullptr);
  if (!apply_limits(limits) || !install_filter())
    ::_exit(EXIT_FILTER_FAILED);
  try {
    ChildOutput out(CHILD_OUTPUT_FD);
    work(out);
    out.flush();
  } catch (const std::bad_alloc&) {
    ::_exit(EXIT_OUT_OF_MEMORY);
  } catch (...) {
    // The work reports its own errors over the output; anything else ends the child, which
    // the parent then reports.
    ::_exit(EXIT_WORK_FAILED);
  }
  // _exit: the parent's atexit handlers and stdio buffers belong to the parent.
  ::_exit(0);
}

std::string seconds_text(std::chrono::milliseconds time) {
  std::string text = std::to_string(time.count() / 1000);
  if (const auto fraction = time.count() % 1000; fraction != 0) {
    std::string digits = std::to_string(1000 + fraction).substr(1);
    digits.erase(digits.find_last_not_of('0') + 1);
    text += "." + digits;
  }
  return text + " s";
}

std::string signal_name(int signal) {
  const char* name = ::sigdescr_np(signal);
  return name != nullptr ? name : "signal " + std::to_string(signal);
}

} // namespace

bool ChildOutput::write(const void* data, std::size_t size) {
  buffer_.append(static_cast<const char*>(data), size);
  return buffer_.size() < OUTPUT_BUFFER || flush();
}

bool ChildOutput::flush() {
  std::size_t sent = 0;
  while (sent < buffer_.size()) {
    const ssize_t written = ::write(fd_, buffer_.data() + sent, buffer_.size() - sent);
    if (written < 0 && errno == EINTR)
      continue;
    if (written <= 0)
      return false;
    sent += static_cast<std::size_t>(written);
  }
  buffer_.clear();
  return true;
}

ContainedChild::ContainedChild(const std::function<void(ChildOutput&)>& work,
                               const ContainmentLimits& limits)
    : deadline_(std::chrono::steady_clock::now() + limits.wall_time), limits_(limits) {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0)
    throw std::system_error(errno, std::generic_category(), "cannot create a pipe");
  ravenquill::detail::FileDescriptor read_end(ends[0]);
  ravenquill::detail::FileDescriptor write_end(ends[1]);
  pid_ = ::fork();
  if (pid_ == 0) {
    if (!read_end.close())
      ::_exit(EXIT_FILTER_FAILED);
    run_child(write_end.get(), work, limits);
  }
  const int fork_error = errno;
  // Linux frees a descriptor even when close reports an error, so the output's end is gone
  // either way; the error is still reported.
  const bool closed = write_end.close();
  const int close_error = errno;
  input_ = std::move(read_end);
  if (pid_ < 0) {
    (void)finish(); // closes the input
    throw std::system_error(fork_error, std::generic_category(), "cannot start a process");
  }
  if (!closed) {
    (void)finish(); // stops the child and closes the input
    throw std::system_error(close_error, std::generic_category(), "cannot close a pipe");
  }
}

ContainedChild::~ContainedChild() {
  finish();
}

std::size_t ContainedChild::read(char* buffer, std::size_t size) {
  while (input_) {
    const auto remaining = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline_ - std::chrono::steady_clock::now());
    if (remaining.count() <= 0) {
      timed_out_ = true;
      // A child not yet waited for can always be signalled; finish() reports how it ended.
      if (::kill(pid_, SIGKILL) != 0)
        throw std::system_error(errno, std::generic_category(), "cannot stop a process");
      return 0;
    }
    pollfd ready{input_.get(), POLLIN, 0};
    const int polled =
        ::poll(&ready, 1, static_cast<int>(std::min<std::int64_t>(remaining.count(), 1000)));
    if (polled == 0 || (polled < 0 && errno == EINTR))
      continue;
    if (polled < 0)
      throw std::system_error(errno, std::generic_category(), "cannot wait for a process");
    const ssize_t got = ::read(input_.get(), buffer, size);
    if (got < 0 && (errno == EINTR || errno == EAGAIN))
      continue;
    if (got < 0)
      throw std::system_error(errno, std::generic_category(), "cannot read from a process");
    reached_end_ = got == 0;
    return static_cast<std::size_t>(got);
  }
  return 0;
}

std::string ContainedChild::finish() {
  // The output stays open until the child is judged: closing it first would let a child that
  // was still writing end on its own, as if it had finished.
  const auto close_input = [this] {
    // Nothing is written through the input, so an error closing it loses nothing, and Linux
    // frees the descriptor regardless.
    (void)input_.close();
  };
  if (pid_ <= 0) {
    close_input();
    return outcome_;
  }
  int status = 0;
  pid_t ended = 0;
  // A child that closed its output is ending: give it until the deadline to do so.
  do {
    while ((ended = ::waitpid(pid_, &status, WNOHANG)) < 0 && errno == EINTR) {
    }
    // ECHILD: the program ignores SIGCHLD, so the system reaped the child; its status is lost
    // and its output alone tells whether it finished.
    if (ended < 0) {
      status = 0;
      break;
    }
    if (ended == 0 && reached_end_)
      std::this_thread::sleep_for(std::chrono::microseconds(200));
  } while (ended == 0 && reached_end_ && std::chrono::steady_clock::now() < deadline_);
  const bool stopped = ended == 0;
  if (stopped && reached_end_)
    timed_out_ = true;
  if (stopped) {
    // Still running: its caller has stopped reading, or it ignores its closed output. A
    // child not yet waited for can always be signalled; were it refused, waiting would hang.
    if (::kill(pid_, SIGKILL) == 0) {
      while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
      }
    }
  }
  pid_ = -1;
  close_input();
  if (stopped && !timed_out_)
    outcome_ = "it was stopped";
  else if (timed_out_)
    outcome_ = "it took longer than " + seconds_text(limits_.wall_time);
  else if (WIFSIGNALED(status) && (WTERMSIG(status) == SIGXCPU || WTERMSIG(status) == SIGKILL))
    outcome_ = "it used more than " + std::to_string(limits_.cpu_seconds) + " s of processor time";
  else if (WIFSIGNALED(status))
    outcome_ = "it crashed (" + signal_name(WTERMSIG(status)) + ")";
  else if (WIFEXITED(status) && WEXITSTATUS(status) == EXIT_OUT_OF_MEMORY)
    outcome_ = "it ran out of memory";
  else if (WIFEXITED(status) && WEXITSTATUS(status) == EXIT_FILTER_FAILED)
    outcome_ = "it could not be confined";
  else if (WIFEXITED(status) && WEXITSTATUS(status) != 0)
    outcome_ = "it failed (exit status " + std::to_string(WEXITSTATUS(status)) + ")";
  return outcome_;
}

} // namespace ravenquill::sheets::detail
