// CSV as spreadsheet programs write it: RFC 4180 quoting, CRLF or LF line ends, UTF-8 (with or
// without a byte order mark) or, when the bytes are not UTF-8, Windows-1252.

#include <array>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string_view>
#include <system_error>

#include "ravenquill_sheets/spreadsheet.hpp"
#include "ravenquill_text/codec.hpp"
#include "table/table_builder.hpp"
#include "table/utf8.hpp"

namespace ravenquill::sheets {
namespace {

// Windows-1252 bytes 0x80-0x9F; the five the code page leaves unassigned map to the C1
// control characters of the same value, so no byte is lost.
constexpr std::array<char16_t, 32> kWindows1252High = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

std::string windows1252_to_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() + bytes.size() / 8);
  for (const unsigned char byte : bytes) {
    if (byte < 0x80)
      out += static_cast<char>(byte);
    else if (byte < 0xA0)
      detail::append_utf8(out, kWindows1252High[byte - 0x80]);
    else
      detail::append_utf8(out, byte);
  }
  return out;
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in)
    throw SpreadsheetError("cannot open the file: " + std::generic_category().message(errno));
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad())
    throw SpreadsheetError("cannot read the file: " + std::generic_category().message(errno));
  return bytes;
}

std::string decode_text(std::string bytes) {
  constexpr std::string_view utf8_bom = "\xEF\xBB\xBF";
  if (bytes.starts_with(utf8_bom))
    bytes.erase(0, utf8_bom.size());
  else if (bytes.starts_with("\xFF\xFE") || bytes.starts_with("\xFE\xFF"))
    throw SpreadsheetError("the file is UTF-16 text; save it as CSV (UTF-8 or the "
                           "system's code page) instead");
  if (codec::is_valid_utf8(bytes))
    return bytes;
  return windows1252_to_utf8(bytes);
}

// Splits the text into records and hands each to the builder with its 0-based position.
void parse_records(std::string_view text, detail::TableBuilder& builder) {
  std::vector<Cell> cells;
  std::string field;
  std::size_t position = 0;
  std::size_t line = 1;
  std::size_t i = 0;
  const std::size_t n = text.size();
  auto end_field = [&] {
    if (field.empty())
      cells.emplace_back();
    else
      cells.emplace_back(std::move(field));
    field.clear();
  };
  auto end_record = [&] {
    end_field();
    builder.add_row(position++, cells);
    cells.clear();
  };
  while (i < n) {
    if (text[i] == '"') {
      const std::size_t opened_on = line;
      ++i;
      for (;;) {
        const std::size_t quote = text.find('"', i);
        if (quote == std::string_view::npos)
          throw SpreadsheetError("the quoted field that starts on line " +
                                 std::to_string(opened_on) + " is never closed");
        for (std::size_t k = i; k < quote; ++k)
          line += text[k] == '\n';
        field.append(text.substr(i, quote - i));
        i = quote + 1;
        if (i < n && text[i] == '"') {
          field += '"';
          ++i;
          continue;
        }
        break;
      }
    }
    // The unquoted part of the field, or what follows a closing quote, up to the separator.
    const std::size_t stop = text.find_first_of(",\r\n", i);
    const std::size_t end = stop == std::string_view::npos ? n : stop;
    field.append(text.substr(i, end - i));
    i = end;
    if (i == n)
      break;
    if (text[i] == ',') {
      end_field();
      ++i;
      continue;
    }
    end_record();
    ++line;
    i += text[i] == '\r' && i + 1 < n && text[i + 1] == '\n' ? 2 : 1;
    if (i == n)
      return;
  }
  if (n > 0)
    end_record();
}

} // namespace

Table read_csv(const std::filesystem::path& path) {
  try {
    const auto text = decode_text(read_file(path));
    detail::TableBuilder builder(0);
    parse_records(text, builder);
    return std::move(builder).finish();
  } catch (const SpreadsheetError& error) {
    throw SpreadsheetError(path.filename().string() + ": " + error.what());
  }
}

} // namespace ravenquill::sheets
