#pragma once
// Checks of a file a program is about to write, made before any work so that nothing is done
// for an output that cannot be written.

#include <filesystem>
#include <optional>
#include <string>

namespace ravenquill::command_line {

// Whether an existing regular file was made read-only by its owner, judged by its mode bits
// rather than by whether this process may write it: root can write anything.
bool is_read_only(const std::filesystem::path& file);

// Why `output` cannot be written, in a sentence ending in the way out, or nothing: a folder
// where a file is wanted, a read-only file, a folder that does not exist or may not be written
// in. `option` names the option that chooses another file ("-o FILE"). The one judgement of an
// output: asked before any work, and again after a write failed, for the advice.
std::optional<std::string> unwritable_output(const std::filesystem::path& output,
                                             const std::string& option);

// "Can't write in the folder ...: choose another place with OPTION.", the folder named in full:
// also for an output that could not be created although it looked writable (root may pass the
// permission bits and still be refused).
std::string cannot_write_in_folder(const std::filesystem::path& output, const std::string& option);

} // namespace ravenquill::command_line
