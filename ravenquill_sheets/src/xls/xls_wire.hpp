#pragma once
// What the XLS reader program sends back over its output: rows of cells, then an end or an
// error. Both sides are built from one source tree, so the format needs no version.
//   row:   'R', u32 position, u16 column count, that many cells
//   cell:  u8 kind, then an i64 (whole), a double (number) or u32 length + UTF-8 (text, date)
//   end:   'D'          error: 'E', u32 length + message

#include <cstdint>

namespace ravenquill::sheets::detail::xls_wire {

enum class CellKind : std::uint8_t { missing, whole, number, text, date };
inline constexpr char ROW = 'R';
inline constexpr char DONE = 'D';
inline constexpr char FAILED = 'E';
// Longer than any cell text a workbook can hold; a bound on what the reader can make its caller
// allocate.
inline constexpr std::uint32_t MAX_TEXT = 1U << 20;

} // namespace ravenquill::sheets::detail::xls_wire
