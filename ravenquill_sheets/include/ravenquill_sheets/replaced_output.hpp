#pragma once
// Output files written completely or not at all: the bytes go to a hidden temporary file
// beside the target, which replaces the target only once complete and flushed to the disk.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string_view>

#include "ravenquill_sheets/spreadsheet.hpp" // SpreadsheetError

namespace ravenquill::sheets {

// A file of any format written whole: write() the bytes, then commit(). Until commit() ends
// the target is untouched; an object destroyed before that (an error, an exception, an
// interrupted program) removes its temporary file and leaves the target as it was.
//
//   ReplacedOutput out("entries.jsonl");
//   for (...) out.write(line);
//   out.commit();
//
// Errors are SpreadsheetError (a std::runtime_error) naming the target and the reason:
// "Cannot write /x/y.jsonl: Permission denied".
class ReplacedOutput {
public:
  // Creates the temporary file at once: a folder that does not exist or cannot be written,
  // or a target that is a folder, is refused here, and nothing is created.
  explicit ReplacedOutput(const std::filesystem::path& target);
  ReplacedOutput(ReplacedOutput&&) noexcept;
  ReplacedOutput& operator=(ReplacedOutput&&) noexcept;
  ~ReplacedOutput();

  const std::filesystem::path& target() const noexcept;
  // Buffered: the bytes reach the file in blocks of 64 KiB.
  void write(std::string_view bytes);
  // Writes what is buffered, flushes the file to the disk and renames it over the target.
  // After a failure the temporary file is gone and the target as it was.
  void commit();
  bool committed() const noexcept;
  // The bytes written so far.
  std::uint64_t size() const noexcept;

private:
  struct State;
  std::unique_ptr<State> state_;
};

// Removes the temporary files of every output still being written (workbooks, sheet streams,
// ReplacedOutput), stops them from replacing their targets and refuses any new output ("the
// program is ending"): for a program that ends in the middle of a run, e.g. from the thread that
// takes its Ctrl+C. Safe to call from any thread; there is no undoing it.
void remove_unfinished_outputs() noexcept;

} // namespace ravenquill::sheets
