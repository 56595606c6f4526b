#pragma once
// The generation run: one signed pre-filled form URL per data row, written to a workbook
// beside the input. Qt-free, so the desktop app and the command line share it.

#include <cstddef>
#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "ravenquill_sheets/table.hpp"

namespace ravenquill::prefill {

// The form ID in a form's URL (or a bare form ID): the last path segment after trimming
// whitespace and trailing slashes; a query or fragment stays part of it. Empty when nothing
// is left.
std::string extract_form_id(std::string_view url_text);

// What to do about a form ID that no form has because it kept the link's query or fragment
// (what follows "?" or "#"), or nullopt for any other ID.
std::optional<std::string> form_link_advice(std::string_view form_id);

// The line that tells the user that the account has no form `form_id`, with what to do about it
// (`usual_advice` for an ID that looks like one).
std::string no_such_form(std::string_view form_id, std::string_view account_id,
                         std::string_view usual_advice);

// What the run needs from the user; all four must be non-empty.
struct RunSettings {
  std::string form_id;
  std::string account_id;
  std::string api_key;
  std::string prefill_key;
  // Where the workbook goes; empty: beside the input, named after it.
  std::filesystem::path output;

  bool complete() const {
    return !form_id.empty() && !account_id.empty() && !api_key.empty() && !prefill_key.empty();
  }
};

// Offered column label to its read-only choice. Columns that are not keys are not used.
using ReadonlyMapping = std::map<std::string, bool, std::less<>>;

// Receives each log line, in order.
using LogSink = std::function<void(const std::string& line)>;
// Told after each row: rows done and the total.
using ProgressSink = std::function<void(std::size_t done, std::size_t total)>;
// Told of the error that ended a run, after its "Error: " line (a face may add advice).
using ErrorSink = std::function<void(const std::exception& error)>;

// The run: logs "--- Processing {path} ---", then reports progress, then logs "Success! File
// created: {output}" or "Error: {text}". Progress goes to `progress` after every row when one
// is given (a progress bar, say), else to the log as a line "Row {n}/{total}..." at every 5th
// row and the last. Makes at most one
// service request (the form's fields, at the first non-empty offered cell, unless already
// cached). Returns the output path on success; on failure `on_error`, when given, is told the
// error after it is logged.
std::optional<std::filesystem::path> generate_urls(const sheets::Table& table,
                                                   const std::filesystem::path& input_path,
                                                   const ReadonlyMapping& readonly_mapping,
                                                   const RunSettings& settings, const LogSink& log,
                                                   const ProgressSink& progress = {},
                                                   const ErrorSink& on_error = {});

} // namespace ravenquill::prefill
