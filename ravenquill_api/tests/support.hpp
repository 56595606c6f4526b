#pragma once
// Helpers shared by the library's tests.

#include <stdlib.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include "child_program.hpp"
#include "ravenquill_api/settings.hpp"

namespace rqtest {

struct CommandResult {
  int exit_code = -1;
  std::string output; // stdout and stderr together
};

inline CommandResult run_command(const std::string& command) {
  ChildProgram::Setup shell;
  shell.arguments = {"/bin/sh", "-c", command};
  shell.errors_with_output = true;
  ChildProgram running(std::move(shell));
  const int status = running.finish();
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, running.output()};
}

// A path the build hands a test program relative to the program's own folder (CMake's
// ravenquill_test_paths), made whole.
inline std::string beside_test_program(const char* relative) {
  static const std::filesystem::path folder =
      std::filesystem::canonical("/proc/self/exe").parent_path();
  return (folder / relative).lexically_normal().string();
}

// Debian's interpreter: the one on PATH may lack Debian's python3-* modules.
inline constexpr const char* kPython = "/usr/bin/python3";

inline bool python_has_module(const std::string& module) {
  return run_command(std::string(kPython) + " -c 'import " + module + "'").exit_code == 0;
}

// A file's bytes, or empty text when it cannot be read.
inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(file), {}};
}

// A temporary directory removed with its contents when the object goes.
class TempDir {
public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "rq-test-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path write(const std::string& name, const std::string& content) const {
    auto file = path_ / name;
    std::ofstream(file, std::ios::binary) << content;
    return file;
  }

private:
  std::filesystem::path path_;
};

// Points the library at a service for the life of the object, then back at the built-in one.
class ScopedSettings {
public:
  explicit ScopedSettings(const std::string& base_url, const std::string& issuer = "sandbox.test") {
    ravenquill::configure({base_url, issuer});
  }
  ~ScopedSettings() { ravenquill::configure(ravenquill::default_settings()); }
  ScopedSettings(const ScopedSettings&) = delete;
  ScopedSettings& operator=(const ScopedSettings&) = delete;
};

} // namespace rqtest
