/*
 * Judges an output path before it is written and words the refusal. unwritable_output asks about
 * the path itself first, then about its folder, and the first reason found is the one given.
 */
#include "ravenquill_command_line/output_files.hpp"

#include <unistd.h>

#include <system_error>

#include "ravenquill_sheets/xlsx_writer.hpp"

namespace ravenquill::command_line {

bool is_read_only(const std::filesystem::path& file) {
  using std::filesystem::perms;
  std::error_code error;
  const auto status = std::filesystem::status(file, error);
  if (error || !std::filesystem::is_regular_file(status))
    return false;
  // One write bit of any class is enough: mode 0444 is read-only, 0464 is not.
  return (status.permissions() & (perms::owner_write | perms::group_write | perms::others_write)) ==
         perms::none;
}

std::optional<std::string> unwritable_output(const std::filesystem::path& output,
                                             const std::string& option) {
  std::error_code error;
  // With an error_code nothing is thrown, so a file that does not exist yet simply passes this
  // test and the next.
  if (std::filesystem::is_directory(output, error))
    return output.string() + " is a folder: give a file name with " + option + ".";
  if (is_read_only(output))
    return output.string() + " is read-only, so it is not replaced: make it writable, or write " +
           "elsewhere with " + option + ".";
  const auto folder = sheets::output_folder(output);
  if (!std::filesystem::is_directory(folder, error))
    return "There is no folder " + folder.string() + ": create it, or choose another place with " +
           option + ".";
  if (::access(folder.c_str(), W_OK) != 0)
    return cannot_write_in_folder(output, option);
  return std::nullopt;
}

std::string cannot_write_in_folder(const std::filesystem::path& output, const std::string& option) {
  return "Can't write in the folder " + sheets::output_folder(output).string() +
         ": choose another place with " + option + ".";
}

} // namespace ravenquill::command_line
