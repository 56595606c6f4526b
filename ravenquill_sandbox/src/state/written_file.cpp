/*
 * Puts bytes on the disk under a temporary name and gives the file its real name only once it is
 * complete. written_beside() writes and flushes; write_whole() then moves the result over its
 * target, while write_new() links it to the first free name. Failed system calls end in a
 * std::system_error.
 */
#include "state/written_file.hpp"

#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>

namespace ravenquill::sandbox {
namespace {

std::system_error failure(const std::error_code& error, const std::filesystem::path& target) {
  return {error, "cannot write " + target.string()};
}

std::error_code last_error() {
  return {errno, std::generic_category()};
}

} // namespace

ravenquill::detail::ReplacementFile written_beside(const std::filesystem::path& target,
                                                   std::string_view bytes) {
  std::error_code error;
  auto file = ravenquill::detail::ReplacementFile::create_beside(target, error);
  if (error)
    throw failure(error, target);
  // write() may take fewer bytes than offered: if 4 of 10 go out, the view shrinks to the last 6
  // and the loop goes on. A result of 0 counts as an error, since repeating it might never end.
  while (!bytes.empty()) {
    const ssize_t written = ::write(file.fd().get(), bytes.data(), bytes.size());
    if (written < 0 && errno == EINTR)
      continue;
    if (written <= 0)
      throw failure(written < 0 ? last_error() : std::make_error_code(std::errc::io_error), target);
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  if (const auto flushed = file.flush())
    throw failure(flushed, target);
  return file;
}

void write_whole(const std::filesystem::path& target, std::string_view bytes) {
  auto file = written_beside(target, bytes);
  if (const auto moved = file.move_over(target))
    throw failure(moved, target);
}

std::filesystem::path write_new(const std::filesystem::path& folder, const std::string& stem,
                                const std::string& extension, std::string_view bytes) {
  const auto first = folder / (stem + extension);
  auto file = written_beside(first, bytes);
  // A second name for the written file, which link() gives only when no file has it yet; the
  // temporary name then goes with the object.
  for (int copy = 1;; ++copy) {
    std::string name = stem;
    if (copy > 1)
      name.append("-").append(std::to_string(copy));
    auto path = folder / name.append(extension);
    // Checking and naming are one step, so no other process can take the name in between. Stem "a"
    // with ".eml" tries a.eml, a-2.eml, a-3.eml.
    if (::link(file.path().c_str(), path.c_str()) == 0)
      return path;
    if (errno != EEXIST)
      throw failure(last_error(), path);
  }
}

bool is_unfinished_write(const std::filesystem::path& file) {
  const std::string name = file.filename().string();
  // ReplacementFile's ".NAME.XXXXXXXX.tmp", and the ".part" files of older sandboxes.
  return (name.starts_with('.') && file.extension() == ".tmp") || file.extension() == ".part";
}

} // namespace ravenquill::sandbox
