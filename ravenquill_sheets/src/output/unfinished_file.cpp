#include "output/unfinished_file.hpp"

#include <unistd.h>

#include <mutex>
#include <set>

#include "ravenquill_sheets/replaced_output.hpp"

namespace ravenquill::sheets {
namespace {

// The temporary files of outputs being written, for a program that ends mid-write.
struct UnfinishedFiles {
  std::mutex mutex;
  std::set<std::filesystem::path> paths;
  // Set once the program has started ending: no output is made after that, as none could be
  // removed before the program's end.
  bool ending = false;
};

UnfinishedFiles& unfinished_files() {
  static UnfinishedFiles files;
  return files;
}

} // namespace

void remove_unfinished_outputs() noexcept {
  const std::lock_guard lock(unfinished_files().mutex);
  for (const auto& path : unfinished_files().paths)
    ::unlink(path.c_str());
  unfinished_files().paths.clear();
  unfinished_files().ending = true;
}

namespace detail {

UnfinishedFile UnfinishedFile::create_beside(const std::filesystem::path& target,
                                             std::error_code& error) {
  std::error_code ignored; // a target that is not there yet is the usual case
  if (std::filesystem::is_directory(target, ignored)) {
    error = std::make_error_code(std::errc::is_a_directory);
    return {};
  }
  // Made and listed under one lock: a program ending in between would otherwise leave a file
  // that was there but not yet listed.
  const std::lock_guard lock(unfinished_files().mutex);
  if (unfinished_files().ending) {
    error = std::make_error_code(std::errc::operation_canceled);
    return {};
  }
  auto file = ravenquill::detail::ReplacementFile::create_beside(target, error);
  if (error)
    return {};
  unfinished_files().paths.insert(file.path());
  return UnfinishedFile(std::move(file));
}

UnfinishedFile& UnfinishedFile::operator=(UnfinishedFile&& other) noexcept {
  if (this != &other) {
    discard();
    file_ = std::move(other.file_);
  }
  return *this;
}

std::error_code UnfinishedFile::move_over(const std::filesystem::path& target) noexcept {
  const std::lock_guard lock(unfinished_files().mutex);
  // Under the lock, so that the program cannot start ending between the check and the rename.
  if (unfinished_files().paths.erase(file_.path()) == 0) {
    file_.abandon();
    return std::make_error_code(std::errc::operation_canceled);
  }
  return file_.move_over(target);
}

void UnfinishedFile::discard() noexcept {
  if (file_.path().empty())
    return;
  const std::lock_guard lock(unfinished_files().mutex);
  // A file no longer listed was removed by remove_unfinished_outputs; its name may since
  // have gone to another file.
  if (unfinished_files().paths.erase(file_.path()) > 0)
    file_.discard();
  else
    file_.abandon();
}

} // namespace detail
} // namespace ravenquill::sheets
