#pragma once
// Which of a workbook's number formats show dates and times: a number in such a cell is a date.

#include <string_view>

namespace ravenquill::sheets::detail {

enum class DateFormat : unsigned char { none, date, time };

// One of the formats every workbook program knows by its ID.
DateFormat builtin_format(unsigned id);

// A custom number format shows a date when its first section has date or time codes outside
// quoted text, escapes and bracketed colours or locales.
DateFormat custom_format(std::string_view code);

} // namespace ravenquill::sheets::detail
