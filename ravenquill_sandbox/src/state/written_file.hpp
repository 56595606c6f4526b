#pragma once
// Files the sandbox writes whole (attachments, shared entries' mails): written under a
// temporary name beside their target and flushed to the disk before they are named, so that a
// reader, or a restart after a crash, finds each one whole or not at all.

#include <filesystem>
#include <string_view>

#include "streams/replaced_file.hpp"

namespace ravenquill::sandbox {

// `bytes` in a new file beside `target`, on the disk and closed, ready to be named; it is removed
// unless it is. Throws std::system_error naming `target`.
ravenquill::detail::ReplacementFile written_beside(const std::filesystem::path& target,
                                                   std::string_view bytes);

// Writes `bytes` to `target`, replacing it whole. Throws std::system_error naming `target`.
void write_whole(const std::filesystem::path& target, std::string_view bytes);

// Writes `bytes` to a file of its own in `folder`: `stem` + `extension`, or when that is taken
// (by a file an earlier run left there) `stem` + "-2" + `extension` and so on; never replaces a
// file. Returns the path. Throws std::system_error naming the folder.
std::filesystem::path write_new(const std::filesystem::path& folder, const std::string& stem,
                                const std::string& extension, std::string_view bytes);

// Whether a file in a data folder is the temporary file of a write a crash cut short.
bool is_unfinished_write(const std::filesystem::path& file);

} // namespace ravenquill::sandbox
