#pragma once
// A program of ours run by a test as a user runs it, in a process of its own: started with its
// arguments and environment, its standard output read line by line, stopped with a signal.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace rqtest {

class ChildProgram {
public:
  // Starts `arguments` (the program first) with only `environment` ("NAME=value"), standard input
  // on /dev/null, standard error shared with the test.
  ChildProgram(std::vector<std::string> arguments, std::vector<std::string> environment) {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0)
      throw std::runtime_error("no pipe");
    std::vector<char*> argv;
    argv.reserve(arguments.size() + 1);
    for (auto& word : arguments)
      argv.push_back(word.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    envp.reserve(environment.size() + 1);
    for (auto& variable : environment)
      envp.push_back(variable.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_adddup2(&actions, ends[1], STDOUT_FILENO);
    ::posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    const int spawned = ::posix_spawn(&pid_, arguments.front().c_str(), &actions, nullptr,
                                      argv.data(), envp.data());
    ::posix_spawn_file_actions_destroy(&actions);
    ::close(ends[1]);
    output_ = ::fdopen(ends[0], "r");
    if (spawned != 0)
      throw std::runtime_error("cannot start " + arguments.front());
  }
  ~ChildProgram() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (output_ != nullptr)
      std::fclose(output_);
  }
  ChildProgram(const ChildProgram&) = delete;
  ChildProgram& operator=(const ChildProgram&) = delete;

  // The next line it prints (with its "\n"), or "" once it has closed its output.
  std::string line() {
    std::string text;
    char chunk[256];
    while (std::fgets(chunk, sizeof chunk, output_) != nullptr) {
      text += chunk;
      if (text.back() == '\n')
        break;
    }
    return text;
  }

  void kill_now() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

  // Sends `signal` and waits: its exit status (-1 when a signal ended it) and what it printed
  // until then.
  std::pair<int, std::string> stop(int signal = SIGTERM) {
    ::kill(pid_, signal);
    std::string rest;
    for (std::string next = line(); !next.empty(); next = line())
      rest += next;
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, rest};
  }

private:
  pid_t pid_ = -1;
  std::FILE* output_ = nullptr;
};

} // namespace rqtest
