/*
 * Turns cells into worksheet XML in one growing buffer, which moves to the compressor whenever it
 * holds a megabyte at the end of a row or of an appended piece. An opening comes first, then for
 * each row begin_row, its cells from left to right and end_row, and at last end_rows and
 * end_sheet. The row number and the buffer offset set by begin_row serve the cells and drop_row.
 * Values with no numeric form in a workbook are written as text instead.
 */
#include "xlsx/sheet_xml.hpp"

#include <array>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>

#include "ravenquill_sheets/spreadsheet.hpp"
#include "ravenquill_text/codec.hpp"
#include "xlsx/package_parts.hpp"
#include "xlsx/workbook_text.hpp"

namespace ravenquill::sheets::detail {
namespace {

constexpr std::size_t kChunk = 1u << 20;

// Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx): "é" is C3 A9 and counts once.
std::size_t utf8_length(std::string_view text) {
  std::size_t count = 0;
  for (const unsigned char byte : text)
    count += (byte & 0xC0) != 0x80;
  return count;
}

// What a byte asks of the text that holds it.
constexpr unsigned kEscape = 1, kLineOrTab = 2, kNonAscii = 4;
// The classes are bits, so text_cell can OR them over a text and learn in one pass which slow
// paths it needs. Tab and line feed are legal XML and need only their space preserved; the other
// control characters below 0x20 need an escape. The underscore is listed because it may begin a
// literal escape.
constexpr std::array<unsigned char, 256> kByteClass = [] {
  std::array<unsigned char, 256> classes{};
  for (int c = 0; c < 0x20; ++c)
    classes[c] = c == '\t' || c == '\n' ? kLineOrTab : kEscape;
  for (const unsigned char c : std::string_view("&<>_"))
    classes[c] = kEscape;
  for (int c = 0x80; c < 0x100; ++c)
    classes[c] = kNonAscii;
  return classes;
}();

const char* date_style(CellDate::Kind kind) {
  switch (kind) {
  case CellDate::Kind::date:
    return DATE_STYLE;
  case CellDate::Kind::date_time:
    return DATE_TIME_STYLE;
  case CellDate::Kind::time:
    break;
  }
  return TIME_STYLE;
}

} // namespace

// Days from the base plus the fraction of the day: 1 January 1900 gives 1, 28 February 59 and 1
// March 61, which skips 60. A time alone is just the fraction, 0.75 for 18:00.
std::optional<double> serial_of(const CellDate& value) {
  using namespace std::chrono;
  const double fraction = static_cast<double>(value.time_of_day.count()) / 86400.0;
  if (value.kind == CellDate::Kind::time)
    return fraction;
  const sys_days day(value.date);
  if (day < sys_days(1900y / January / 1))
    return std::nullopt;
  // Serial 60 is the 29 February 1900 that the 1900 system counts and the calendar lacks.
  const auto base = day < sys_days(1900y / March / 1) ? sys_days(1899y / December / 31)
                                                      : sys_days(1899y / December / 30);
  return static_cast<double>((day - base).count()) + fraction;
}

SheetXml::SheetXml(ParallelDeflate& deflate) : deflate_(deflate) {
  // The margin lets a row that crosses the limit by up to 4096 bytes end without growing the
  // buffer.
  xml_.reserve(kChunk + 4096);
}

// For 10 rows and 3 columns the dimension reads A1:C10. With no columns there is no last cell to
// name, so it is left out.
void SheetXml::begin(std::size_t rows, std::size_t columns) {
  xml_ += XML_DECLARATION;
  xml_ += "<worksheet xmlns=\"";
  xml_ += MAIN_NAMESPACE;
  xml_ += "\">";
  if (columns > 0)
    xml_ += "<dimension ref=\"A1:" + column_letters(columns - 1) + std::to_string(rows) + "\"/>";
  xml_ += "<sheetData>";
  for (std::size_t column = 0; column < columns; ++column)
    letters(column);
}

void SheetXml::append(std::string_view xml) {
  xml_.append(xml);
  flush_if_full();
}

void SheetXml::begin_row(std::size_t row) {
  row_ = row;
  row_number_ = std::to_string(row + 1);
  // Stays a valid offset while the row is open, since cells never flush the buffer.
  row_start_ = xml_.size();
  xml_ += "<row r=\"" + row_number_ + "\">";
}

// Missing values and empty texts write nothing; the reference in each written cell keeps its
// neighbours in their columns.
void SheetXml::cell(std::size_t column, const Cell& cell, const std::string& label,
                    const char* text_style) {
  switch (cell.kind()) {
  case Cell::Kind::missing:
    break;
  case Cell::Kind::text:
    if (!cell.text().empty())
      text_cell(column, cell.text(), label, text_style);
    break;
  case Cell::Kind::number:
    // A workbook has no infinity and no NaN: their text keeps them visible.
    if (!std::isfinite(cell.number())) {
      text_cell(column, text_form(cell), label, text_style);
      break;
    }
    open(column, nullptr, nullptr);
    append_number(cell.number());
    xml_ += "</v></c>";
    break;
  case Cell::Kind::boolean:
    open(column, "b", nullptr);
    xml_ += cell.boolean() ? "1</v></c>" : "0</v></c>";
    break;
  case Cell::Kind::date: {
    const auto date = cell.date();
    if (const auto serial = serial_of(date)) {
      open(column, nullptr, date_style(date.kind));
      append_number(*serial);
      xml_ += "</v></c>";
    } else {
      // A day before 1900 has no serial number, so its text form stands in.
      text_cell(column, text_form(cell), label, text_style);
    }
    break;
  }
  }
}

void SheetXml::end_row() {
  xml_ += "</row>";
  flush_if_full();
}

// Has to come before end_row, which may hand the buffer and the row in it to the compressor.
void SheetXml::drop_row() {
  xml_.resize(row_start_);
}

void SheetXml::end_rows() {
  xml_ += "</sheetData>";
}

void SheetXml::end_sheet() {
  xml_ += "</worksheet>";
  // The last chunk goes out whatever its size.
  deflate_.add(std::move(xml_));
  deflate_.finish();
  xml_ = {};
}

// Grows the cache as far as the column asked for. The reference holds only until the cache grows
// again.
const std::string& SheetXml::letters(std::size_t column) {
  while (letters_.size() <= column)
    letters_.push_back(column_letters(letters_.size()));
  return letters_[column];
}

void SheetXml::flush_if_full() {
  if (xml_.size() < kChunk)
    return;
  deflate_.add(std::move(xml_));
  xml_ = deflate_.spare_chunk();
  xml_.reserve(kChunk + 4096);
}

// Each attribute starts by closing the quote of the one before, so type and style can be left out
// independently. The value element stays open: the caller appends the value and both closing tags.
void SheetXml::open(std::size_t column, const char* type, const char* style) {
  xml_ += "<c r=\"";
  xml_ += letters(column);
  xml_ += row_number_;
  if (type) {
    xml_ += "\" t=\"";
    xml_ += type;
  }
  if (style) {
    xml_ += "\" s=\"";
    xml_ += style;
  }
  xml_ += "\"><v>";
}

void SheetXml::append_number(double number) {
  char buffer[32];
  // Without a precision, to_chars writes the shortest digits that read back as the same double,
  // whatever the locale; a double needs at most 24 characters.
  const auto end = std::to_chars(buffer, buffer + sizeof buffer, number).ptr;
  xml_.append(buffer, end);
}

void SheetXml::text_cell(std::size_t column, std::string_view text, const std::string& label,
                         const char* style) {
  // One pass finds what the text needs: repair, escapes, kept spaces.
  unsigned needs = 0;
  for (const char c : text)
    needs |= kByteClass[static_cast<unsigned char>(c)];
  std::string repaired;
  if ((needs & kNonAscii) && !codec::is_valid_utf8(text)) {
    repaired = codec::decode_utf8_lossy(text);
    text = repaired;
  }
  // Characters never outnumber bytes: only long texts need counting.
  if (text.size() > MAX_CELL_CHARACTERS && utf8_length(text) > MAX_CELL_CHARACTERS)
    throw SpreadsheetError("the value in row " + std::to_string(row_ + 1) + ", column \"" + label +
                           "\" is " + std::to_string(utf8_length(text)) +
                           " characters long; a workbook cell holds at most " +
                           std::to_string(MAX_CELL_CHARACTERS));
  // The cell's first byte is written only after the length check, so a refusal leaves no part of
  // it in the buffer.
  xml_ += "<c r=\"";
  xml_ += letters(column);
  xml_ += row_number_;
  if (style) {
    xml_ += "\" s=\"";
    xml_ += style;
  }
  // A line break or tab anywhere asks for preserved space, a plain space only at either end.
  // Reading front and back requires a text that is not empty, which is why cell() skips empty
  // ones.
  const bool keep_spaces =
      (needs & kLineOrTab) || is_xml_space(text.front()) || is_xml_space(text.back());
  xml_ += keep_spaces ? "\" t=\"inlineStr\"><is><t xml:space=\"preserve\">"
                      : "\" t=\"inlineStr\"><is><t>";
  if (needs & kEscape)
    append_escaped(text);
  else
    xml_.append(text);
  xml_ += "</t></is></c>";
}

// XML escapes, plus the workbook's own "_xHHHH_" for control characters XML cannot carry at
// all (and for a literal "_x0041_", so that it reads back as written).
void SheetXml::append_escaped(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  // Start of the run not yet copied; runs between replacements are appended whole.
  std::size_t plain = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (!(kByteClass[c] & kEscape))
      continue;
    const char* replacement = nullptr;
    // Room for the seven characters of an escape such as "_x001F_" and the terminator.
    char escape[8];
    if (c == '&')
      replacement = "&amp;";
    else if (c == '<')
      replacement = "&lt;";
    else if (c == '>')
      replacement = "&gt;";
    else if (c == '\r')
      replacement = "&#13;"; // a plain CR would read back as a line feed
    else if (c != '_' || escape_code_at(text, i) >= 0) {
      (void)std::snprintf(escape, sizeof escape, "_x00%c%c_", kHex[c >> 4], kHex[c & 15]);
      replacement = escape;
    }
    // Still null for an underscore that begins no escape: "a_b" stays as it is, while "_x0041_"
    // becomes "_x005F_x0041_".
    if (replacement) {
      xml_.append(text.substr(plain, i - plain));
      xml_ += replacement;
      plain = i + 1;
    }
  }
  xml_.append(text.substr(plain));
}

} // namespace ravenquill::sheets::detail
