#pragma once
// Dates as workbooks store them: serial numbers counted from an epoch, or ISO 8601 text.

#include <optional>
#include <string_view>

#include "ravenquill_sheets/cell.hpp"

namespace ravenquill::sheets::detail {

// The date a workbook serial number stands for, or nothing when it is out of range.
std::optional<CellDate> date_from_serial(double serial, bool date1904, bool time_only_format);

// "YYYY-MM-DD", "YYYY-MM-DD HH:MM:SS" (or with a "T"), or "HH:MM:SS".
std::optional<CellDate> parse_date_text(std::string_view text);

} // namespace ravenquill::sheets::detail
