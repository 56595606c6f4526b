#pragma once
// Writing exported entries, row by row as they arrive, to a workbook (.xlsx), CSV (.csv) or JSON
// Lines (.jsonl): completely or not at all, as every output of ours.

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "entry_columns.hpp"

namespace ravenquill::entries_cli {

class EntryWriter {
public:
  virtual ~EntryWriter() = default;
  // The column names, once, before any row.
  virtual void write_header(const std::vector<std::string>& names) = 0;
  virtual void write(const EntryRow& row) = 0;
  // Puts the complete file in place. A writer dropped before this leaves no file, and the file
  // that was there as it was.
  virtual void finish() = 0;
};

// The output formats, by the target's extension.
enum class OutputFormat { xlsx, csv, json_lines };

// The format a file name asks for (letter case aside); std::invalid_argument naming the
// extension for any other.
OutputFormat output_format(const std::filesystem::path& target);

// A writer for `target` in its format; throws std::runtime_error naming the file when it cannot
// be created.
std::unique_ptr<EntryWriter> open_entry_writer(const std::filesystem::path& target);

} // namespace ravenquill::entries_cli
