#pragma once
// A file replaced whole: written under a temporary name beside its target, flushed to the disk
// and renamed over the target only once complete, removed on any failure, so that the target
// is always the old file or the new one, never a part of either.
//
// Internal to the library and never installed, yet shared through ravenquill_api_internals
// with the spreadsheet component: both write files this way, and one copy of the rule lets the
// library stay free of spreadsheets.

#include <filesystem>
#include <system_error>
#include <utility>

namespace ravenquill::detail {

// An owned file descriptor, closed when its owner ends.
class FileDescriptor {
public:
  FileDescriptor() noexcept = default;
  explicit FileDescriptor(int fd) noexcept : fd_(fd) {}
  FileDescriptor(FileDescriptor&& other) noexcept : fd_(other.release()) {}
  FileDescriptor& operator=(FileDescriptor&& other) noexcept;
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  // An error closing is not reported here: Linux frees the descriptor regardless, and whoever
  // needs to know whether written data reached the file calls close() first.
  ~FileDescriptor() { (void)close(); }

  int get() const noexcept { return fd_; }
  explicit operator bool() const noexcept { return fd_ >= 0; }
  // Gives up ownership: the caller closes the descriptor.
  int release() noexcept { return std::exchange(fd_, -1); }
  // Closes now; false, with errno set, when the system reports an error (an interrupted close
  // counts as done, as the descriptor is freed either way).
  bool close() noexcept;

private:
  int fd_ = -1;
};

// A new, empty, hidden file beside a target (".NAME.XXXXXXXX.tmp"; mode 0666 before the umask,
// or the mode of the file it replaces, readable and writable by its owner) that becomes the
// target in two steps, flush() then move_over(); removed unless it did.
class ReplacementFile {
public:
  // The file, or an empty one with `error` set: std::errc::file_exists when no free name was
  // found, else why the file could not be created.
  static ReplacementFile create_beside(const std::filesystem::path& target, std::error_code& error);
  // Takes over a file made by create_beside and held apart from this type.
  ReplacementFile(FileDescriptor fd, std::filesystem::path path) noexcept
      : fd_(std::move(fd)), path_(std::move(path)) {}
  ReplacementFile() noexcept = default;
  ReplacementFile(ReplacementFile&&) noexcept = default;
  ReplacementFile& operator=(ReplacementFile&& other) noexcept;
  ~ReplacementFile() { discard(); }

  const std::filesystem::path& path() const noexcept { return path_; }
  const FileDescriptor& fd() const noexcept { return fd_; }

  // Writes the file's data to the disk and closes it; on failure the file is left for discard.
  std::error_code flush() noexcept;
  // Renames the file over `target`; on failure removes it. Either way it is no longer this
  // object's to remove.
  std::error_code move_over(const std::filesystem::path& target) noexcept;
  // Closes and removes the file: its target stays as it was.
  void discard() noexcept;
  // Closes the file and forgets it without removing it, for a file someone else has removed.
  void abandon() noexcept;
  // Gives up the descriptor and the path: the caller now closes and removes the file.
  std::pair<int, std::filesystem::path> release() noexcept {
    return {fd_.release(), std::exchange(path_, {})};
  }

private:
  FileDescriptor fd_;
  std::filesystem::path path_;
};

} // namespace ravenquill::detail
