#pragma once
// A temporary file beside an output's target, listed while it is unfinished so that a program
// ending in the middle of a write (remove_unfinished_outputs) can remove it and keep it from
// replacing its target.

#include <filesystem>
#include <system_error>

#include "streams/replaced_file.hpp"

namespace ravenquill::sheets::detail {

class UnfinishedFile {
public:
  // The file, or an empty one with `error` set. A target that is a folder is refused
  // (std::errc::is_a_directory) before anything is created: it could never be replaced. Once
  // the program is ending, nothing is created (std::errc::operation_canceled).
  static UnfinishedFile create_beside(const std::filesystem::path& target, std::error_code& error);

  UnfinishedFile() noexcept = default;
  UnfinishedFile(UnfinishedFile&& other) noexcept = default;
  UnfinishedFile& operator=(UnfinishedFile&& other) noexcept;
  UnfinishedFile(const UnfinishedFile&) = delete;
  UnfinishedFile& operator=(const UnfinishedFile&) = delete;
  // Removes the file unless it replaced its target.
  ~UnfinishedFile() { discard(); }

  const std::filesystem::path& path() const noexcept { return file_.path(); }
  // Held from the file's creation; the one flushed, whoever else opens the file by its path.
  int fd() const noexcept { return file_.fd().get(); }

  // Writes the file's data to the disk and closes it.
  std::error_code flush() noexcept { return file_.flush(); }
  // Renames the file over `target`: std::errc::operation_canceled when the program is ending
  // and the file was removed already.
  std::error_code move_over(const std::filesystem::path& target) noexcept;
  // Closes and removes the file (unless remove_unfinished_outputs did); the target stays.
  void discard() noexcept;

private:
  explicit UnfinishedFile(ravenquill::detail::ReplacementFile file) noexcept
      : file_(std::move(file)) {}

  ravenquill::detail::ReplacementFile file_;
};

} // namespace ravenquill::sheets::detail
