#pragma once
// The one form of an output's errors: "Cannot write TARGET: REASON".

#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "ravenquill_sheets/spreadsheet.hpp"

namespace ravenquill::sheets::detail {

inline std::string output_message(const std::filesystem::path& target, std::string_view reason) {
  std::string message("Cannot write ");
  message.append(target.string()).append(": ").append(reason);
  return message;
}

// A reason for a system error; a cancelled write is the program ending.
inline SpreadsheetError output_error(const std::filesystem::path& target, std::error_code error) {
  if (error == std::errc::operation_canceled)
    return SpreadsheetError(output_message(target, "the program is ending"));
  return SpreadsheetError(output_message(target, error.message()));
}

} // namespace ravenquill::sheets::detail
