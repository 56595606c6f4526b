#include "xls/contained_process.hpp"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <system_error>
#include <thread>
#include <unistd.h>

namespace ravenquill::sheets::detail {
namespace {

// A posix_spawn set-up call's result: its error number, 0 when it succeeded.
void check_spawn_setup(int error) {
  if (error != 0)
    throw std::system_error(error, std::generic_category(), "cannot start a process");
}

// What the new program starts with: standard input and output on /dev/null (an orphaned reader
// could otherwise hold the output pipe of whoever started the program), standard error shared
// for a sanitizer's report, the output on its own descriptor, nothing else open.
class SpawnFiles {
public:
  explicit SpawnFiles(int output) {
    check_spawn_setup(::posix_spawn_file_actions_init(&actions_));
    check_spawn_setup(
        ::posix_spawn_file_actions_addopen(&actions_, STDIN_FILENO, "/dev/null", O_RDONLY, 0));
    check_spawn_setup(
        ::posix_spawn_file_actions_addopen(&actions_, STDOUT_FILENO, "/dev/null", O_WRONLY, 0));
    // dup2 onto itself clears the close-on-exec flag (glibc 2.29 and later), as dup2 to another
    // descriptor does.
    check_spawn_setup(::posix_spawn_file_actions_adddup2(&actions_, output, CONTAINED_OUTPUT_FD));
    check_spawn_setup(
        ::posix_spawn_file_actions_addclosefrom_np(&actions_, CONTAINED_OUTPUT_FD + 1));
  }
  ~SpawnFiles() { ::posix_spawn_file_actions_destroy(&actions_); }
  SpawnFiles(const SpawnFiles&) = delete;
  SpawnFiles& operator=(const SpawnFiles&) = delete;
  const posix_spawn_file_actions_t* get() const { return &actions_; }

private:
  posix_spawn_file_actions_t actions_{};
};

// Every signal at its default and none blocked: the caller's handlers and mask (a toolkit's, a
// fuzzer's, a Ctrl+C handler's) are not for the reader.
class SpawnAttributes {
public:
  SpawnAttributes() {
    check_spawn_setup(::posix_spawnattr_init(&attributes_));
    sigset_t all{};
    sigset_t none{};
    sigfillset(&all);
    sigemptyset(&none);
    check_spawn_setup(::posix_spawnattr_setsigdefault(&attributes_, &all));
    check_spawn_setup(::posix_spawnattr_setsigmask(&attributes_, &none));
    check_spawn_setup(
        ::posix_spawnattr_setflags(&attributes_, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK));
  }
  ~SpawnAttributes() { ::posix_spawnattr_destroy(&attributes_); }
  SpawnAttributes(const SpawnAttributes&) = delete;
  SpawnAttributes& operator=(const SpawnAttributes&) = delete;
  const posix_spawnattr_t* get() const { return &attributes_; }

private:
  posix_spawnattr_t attributes_{};
};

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

ContainedChild::ContainedChild(const std::filesystem::path& program,
                               const std::vector<std::string>& arguments,
                               const ContainmentLimits& limits)
    : deadline_(std::chrono::steady_clock::now() + limits.wall_time), limits_(limits) {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0)
    throw std::system_error(errno, std::generic_category(), "cannot create a pipe");
  ravenquill::detail::FileDescriptor read_end(ends[0]);
  ravenquill::detail::FileDescriptor write_end(ends[1]);

  std::vector<std::string> texts{program.string()};
  for (auto& argument : containment_arguments(limits, static_cast<int>(::getpid())))
    texts.push_back(std::move(argument));
  texts.insert(texts.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  argv.reserve(texts.size() + 1);
  for (auto& text : texts)
    argv.push_back(text.data());
  argv.push_back(nullptr);

  const SpawnFiles files(write_end.get());
  const SpawnAttributes attributes;
  // posix_spawn, not fork: glibc starts the program without copying this process, so no other
  // thread's lock can be inherited, and the call is as cheap with a large heap as with a small.
  if (const int error = ::posix_spawn(&pid_, texts.front().c_str(), files.get(), attributes.get(),
                                      argv.data(), environ);
      error != 0) {
    pid_ = -1;
    throw std::system_error(error, std::generic_category(),
                            "cannot start " + program.filename().string());
  }
  // Linux frees a descriptor even when close reports an error, so the output's end is gone
  // either way; the error is still reported.
  const bool closed = write_end.close();
  const int close_error = errno;
  input_ = std::move(read_end);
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
  else if (WIFEXITED(status) && WEXITSTATUS(status) == EXIT_NOT_CONFINED)
    outcome_ = "it could not be confined";
  else if (WIFEXITED(status) && WEXITSTATUS(status) != 0)
    outcome_ = "it failed (exit status " + std::to_string(WEXITSTATUS(status)) + ")";
  return outcome_;
}

} // namespace ravenquill::sheets::detail
