#include "ravenquill_api/io.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "streams/replaced_file.hpp"

namespace ravenquill {
namespace {

[[noreturn]] void fail(const std::string& what) {
  throw std::runtime_error(what + ": " + std::generic_category().message(errno));
}

} // namespace

void write_and_close(IOStream& stream, std::string_view bytes) {
  try {
    stream.write(bytes);
  } catch (...) {
    stream.close();
    throw;
  }
  stream.close();
}

std::string read_and_close(IOStream& stream) {
  std::string bytes;
  try {
    bytes = stream.read_all();
  } catch (...) {
    stream.close();
    throw;
  }
  stream.close();
  return bytes;
}

std::string MemoryStream::read_all() {
  if (closed_)
    throw std::logic_error("The stream is closed.");
  std::string rest = content_.substr(read_);
  read_ = content_.size();
  return rest;
}

void MemoryStream::write(std::string_view bytes) {
  if (closed_)
    throw std::logic_error("The stream is closed.");
  content_.append(bytes);
}

FileStream::FileStream(int fd, std::filesystem::path target, std::filesystem::path temporary)
    : fd_(fd), target_(std::move(target)), temporary_(std::move(temporary)) {}

std::unique_ptr<FileStream> FileStream::open_for_reading(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    fail("cannot open " + path.string());
  return std::unique_ptr<FileStream>(new FileStream(fd, path, {}));
}

// A stream open for writing holds a detail::ReplacementFile as its descriptor and temporary
// path: the public header cannot name the library's internal type.
std::unique_ptr<FileStream> FileStream::open_for_writing(const std::filesystem::path& target) {
  std::error_code error;
  auto file = detail::ReplacementFile::create_beside(target, error);
  if (error == std::errc::file_exists)
    throw std::runtime_error("cannot create a temporary file beside " + target.string());
  if (error)
    throw std::runtime_error("cannot create a file beside " + target.string() + ": " +
                             error.message());
  auto [fd, temporary] = file.release();
  return std::unique_ptr<FileStream>(new FileStream(fd, target, std::move(temporary)));
}

FileStream::~FileStream() {
  if (fd_ < 0)
    return;
  detail::FileDescriptor fd(fd_);
  if (!temporary_.empty()) // never closed: the target stays as it was
    detail::ReplacementFile(std::move(fd), temporary_).discard();
}

std::string FileStream::read_all() {
  if (fd_ < 0)
    throw std::logic_error("The stream is closed.");
  // Refused before anything is read or closed: closing it now would replace the target.
  if (!temporary_.empty())
    throw std::logic_error(target_.string() + " is open for writing, not for reading.");
  // Read straight into a string of the file's size (grown if the file grows meanwhile), so a
  // large file is neither copied through a buffer nor moved as the string grows.
  struct stat status {};
  std::size_t size = 0;
  if (::fstat(fd_, &status) == 0 && S_ISREG(status.st_mode)) {
    const off_t at = ::lseek(fd_, 0, SEEK_CUR);
    size = static_cast<std::size_t>(status.st_size - std::max<off_t>(at, 0));
  }
  std::string content(size + 1, '\0');
  std::size_t filled = 0;
  for (;;) {
    if (filled == content.size())
      content.resize(content.size() * 2 + (1 << 16));
    const ssize_t count = ::read(fd_, content.data() + filled, content.size() - filled);
    if (count < 0 && errno == EINTR)
      continue;
    if (count < 0)
      fail("cannot read " + target_.string());
    if (count == 0)
      break;
    filled += static_cast<std::size_t>(count);
  }
  content.resize(filled);
  return content;
}

void FileStream::write(std::string_view bytes) {
  if (fd_ < 0)
    throw std::logic_error("The stream is closed.");
  if (temporary_.empty())
    throw std::logic_error(target_.string() + " is open for reading.");
  while (!bytes.empty()) {
    const ssize_t count = ::write(fd_, bytes.data(), bytes.size());
    if (count < 0 && errno == EINTR)
      continue;
    if (count < 0) {
      failed_ = true;
      fail("cannot write " + target_.string());
    }
    bytes.remove_prefix(static_cast<std::size_t>(count));
  }
  written_ = true;
}

void FileStream::close() {
  if (fd_ < 0)
    return;
  detail::FileDescriptor fd(std::exchange(fd_, -1));
  if (temporary_.empty())
    return; // read: closing loses nothing
  detail::ReplacementFile file(std::move(fd), temporary_);
  if (failed_ || !written_) {
    // A failed write has been reported; a stream closed before any complete write holds no
    // file at all. Either way the target stays as it was.
    file.discard();
    return;
  }
  auto error = file.flush();
  if (!error)
    error = file.move_over(target_);
  if (error)
    throw std::runtime_error("cannot write " + target_.string() + ": " + error.message());
}

} // namespace ravenquill
