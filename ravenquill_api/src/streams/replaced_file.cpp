#include "streams/replaced_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <random>
#include <string>

namespace ravenquill::detail {
namespace {

std::error_code last_error() {
  return {errno, std::generic_category()};
}

} // namespace

FileDescriptor& FileDescriptor::operator=(FileDescriptor&& other) noexcept {
  if (this != &other) {
    (void)close();
    fd_ = other.release();
  }
  return *this;
}

bool FileDescriptor::close() noexcept {
  if (fd_ < 0)
    return true;
  const int fd = release();
  return ::close(fd) == 0 || errno == EINTR;
}

ReplacementFile ReplacementFile::create_beside(const std::filesystem::path& target,
                                               std::error_code& error) {
  error.clear();
  // A file that replaces another keeps its permissions, so that a private file stays private;
  // it is made with no more than them, never readable by more than the old file was. Only its
  // owner may always read and write it, as the writers reopen it by its path.
  struct stat existing {};
  const bool replacing = ::stat(target.c_str(), &existing) == 0 && S_ISREG(existing.st_mode);
  const mode_t kept = (existing.st_mode & 07777) | S_IRUSR | S_IWUSR;
  std::random_device random;
  for (int attempt = 0; attempt < 100; ++attempt) {
    char suffix[24];
    (void)std::snprintf(suffix, sizeof suffix, ".%08x.tmp", random());
    // Appended rather than concatenated: GCC 12 takes `"." + name + suffix` for an overflow.
    std::string name(".");
    name.append(target.filename().string()).append(suffix);
    auto path = target.parent_path() / name;
    // A new file: 0666 before the umask, as any new file of the user's.
    FileDescriptor fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC,
                             replacing ? (kept & 0666) : 0666));
    if (fd) {
      ReplacementFile file(std::move(fd), std::move(path));
      if (replacing && ::fchmod(file.fd().get(), kept) != 0) {
        error = last_error();
        return {};
      }
      return file;
    }
    if (errno != EEXIST) {
      error = last_error();
      return {};
    }
  }
  error = std::make_error_code(std::errc::file_exists);
  return {};
}

ReplacementFile& ReplacementFile::operator=(ReplacementFile&& other) noexcept {
  if (this != &other) {
    discard();
    fd_ = std::move(other.fd_);
    path_ = std::exchange(other.path_, {});
  }
  return *this;
}

std::error_code ReplacementFile::flush() noexcept {
  if (::fsync(fd_.get()) != 0) {
    const auto error = last_error();
    (void)fd_.close();
    return error;
  }
  return fd_.close() ? std::error_code() : last_error();
}

std::error_code ReplacementFile::move_over(const std::filesystem::path& target) noexcept {
  (void)fd_.close(); // flushed and closed already when the caller followed the two steps
  std::error_code error;
  if (::rename(path_.c_str(), target.c_str()) != 0) {
    error = last_error();
    ::unlink(path_.c_str());
  }
  path_.clear();
  return error;
}

void ReplacementFile::discard() noexcept {
  (void)fd_.close();
  if (!path_.empty())
    ::unlink(path_.c_str());
  path_.clear();
}

void ReplacementFile::abandon() noexcept {
  (void)fd_.close();
  path_.clear();
}

} // namespace ravenquill::detail
