// A small streaming reader of XLSX workbooks: the first sheet's cells with their types, read
// part by part straight from the zip archive, never holding a sheet's XML.

#include <algorithm>
#include <charconv>
#include <cmath>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "ravenquill_sheets/spreadsheet.hpp"
#include "table/utf8.hpp"
#include "table/workbook_dates.hpp"
#include "xlsx/number_formats.hpp"
#include "xlsx/workbook_text.hpp"
#include "xlsx/xlsx_reader.hpp"
#include "xlsx/xml_scanner.hpp"
#include "xlsx/zip_reader.hpp"

namespace ravenquill::sheets::detail {
namespace {

// Undoes the workbook's "_xHHHH_" escapes.
std::string unescape_text(std::string text) {
  // Most texts leave here unchanged, without a second string.
  if (text.find("_x") == std::string::npos)
    return text;
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const int code = escape_code_at(text, i);
    // A code outside the surrogate range is a whole character: the seven bytes of "_x000A_" become
    // one line feed.
    if (code >= 0 && (code < 0xD800 || code > 0xDFFF)) {
      append_utf8(out, static_cast<char32_t>(code));
      i += 7;
      continue;
    }
    // A character beyond the first plane comes as two escaped UTF-16 halves.
    const int low = code >= 0xD800 && code < 0xDC00 ? escape_code_at(text, i + 7) : -1;
    // With halves D83D and DE00 the sum is 0x10000 + 0xF400 + 0x200 = 0x1F600. Looking seven bytes
    // ahead cannot pass the end of the text, because the first escape has already matched there.
    if (low >= 0xDC00 && low <= 0xDFFF) {
      append_utf8(out, static_cast<char32_t>(0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00)));
      i += 14;
      continue;
    }
    // Ordinary bytes are copied one at a time, and so is an escaped half without its partner,
    // which stays as written.
    out += text[i++];
  }
  return out;
}

// ---- package structure: which part is the workbook, which its first sheet -----------------

struct Relationship {
  std::string type;
  std::string target;
};

// Collects a relationships part by id. Entries without an id or a target are skipped, a missing
// type becomes empty, and a repeated id keeps the later entry.
class RelationshipsHandler : public XmlHandler {
public:
  std::unordered_map<std::string, Relationship> by_id;
  void start(std::string_view element, std::span<const XmlAttribute> attributes) override {
    if (element != "Relationship")
      return;
    const auto id = find_attribute(attributes, "Id");
    const auto target = find_attribute(attributes, "Target");
    if (id && target)
      by_id[std::string(*id)] = {std::string(find_attribute(attributes, "Type").value_or("")),
                                 std::string(*target)};
  }
  void end(std::string_view) override {}
};

// A relationship target resolved against the folder of the part that names it.
std::string resolve_target(const std::string& folder, std::string_view target) {
  // A leading slash counts from the archive's root, where entry names have no slash in front.
  // Otherwise "xl/" and "../docs/a.xml" give "docs/a.xml".
  std::string path =
      target.starts_with('/') ? std::string(target.substr(1)) : folder + std::string(target);
  std::vector<std::string> segments;
  std::size_t start = 0;
  while (start <= path.size()) {
    const auto slash = std::min(path.find('/', start), path.size());
    const auto segment = path.substr(start, slash - start);
    if (segment == "..") {
      // A ".." at the root has nothing to remove and is ignored.
      if (!segments.empty())
        segments.pop_back();
    } else if (!segment.empty() && segment != ".") {
      segments.push_back(segment);
    }
    // After the last segment this is one past the path's size, which ends the loop.
    start = slash + 1;
  }
  std::string joined;
  for (const auto& segment : segments)
    joined += (joined.empty() ? "" : "/") + segment;
  return joined;
}

// Keeps the trailing slash so that a name can be appended directly; a part at the root gives an
// empty folder.
std::string folder_of(const std::string& part) {
  const auto slash = part.rfind('/');
  return slash == std::string::npos ? std::string() : part.substr(0, slash + 1);
}

// "xl/workbook.xml" has its relationships in "xl/_rels/workbook.xml.rels".
std::string rels_part_of(const std::string& part) {
  return folder_of(part) + "_rels/" + part.substr(folder_of(part).size()) + ".rels";
}

// Finds the date system and the relationship id of the first sheet that has one. The end of the
// sheet list sets done; the format places workbookPr ahead of that list, so the date system is
// known by then.
class WorkbookHandler : public XmlHandler {
public:
  std::string first_sheet_id;
  bool date1904 = false;
  void start(std::string_view element, std::span<const XmlAttribute> attributes) override {
    if (element == "workbookPr") {
      const auto value = find_attribute(attributes, "date1904");
      // An absent attribute compares unequal to both, which leaves the 1900 system.
      date1904 = value == "1" || value == "true";
    } else if (element == "sheet" && first_sheet_id.empty()) {
      first_sheet_id = find_attribute(attributes, "id", true).value_or("");
    }
  }
  void end(std::string_view element) override { done = element == "sheets"; }
};

// ---- styles: which cell formats show dates ----------------------------------------------------

class StylesHandler : public XmlHandler {
public:
  // One entry for each xf of cellXfs, in file order, because a cell's style number is an index
  // into that list.
  std::vector<DateFormat> cell_formats;
  void start(std::string_view element, std::span<const XmlAttribute> attributes) override {
    if (element == "numFmt") {
      const auto id = find_attribute(attributes, "numFmtId");
      const auto code = find_attribute(attributes, "formatCode");
      if (id && code)
        custom_[number(*id)] = custom_format(*code);
    } else if (element == "cellXfs") {
      // The xf elements of cellStyleXfs look the same but are not what cells index, so only those
      // inside cellXfs are counted.
      in_cell_xfs_ = true;
    } else if (element == "xf" && in_cell_xfs_) {
      const unsigned format = number(find_attribute(attributes, "numFmtId").value_or("0"));
      const auto custom = custom_.find(format);
      // The workbook's own definition wins over the built-in meaning of a number. The lookup can
      // happen at once because the format puts numFmts before cellXfs.
      cell_formats.push_back(custom != custom_.end() ? custom->second : builtin_format(format));
    }
  }
  void end(std::string_view element) override {
    if (element == "cellXfs")
      in_cell_xfs_ = false;
  }

private:
  // Text that is not a number leaves 0, the general format.
  static unsigned number(std::string_view text) {
    unsigned value = 0;
    std::from_chars(text.data(), text.data() + text.size(), value);
    return value;
  }
  std::unordered_map<unsigned, DateFormat> custom_;
  bool in_cell_xfs_ = false;
};

// ---- shared strings ---------------------------------------------------------------------------

class SharedStringsHandler : public XmlHandler {
public:
  // Cells refer to these by position, so each si element adds one entry, even an empty one.
  std::vector<std::string> strings;
  void start(std::string_view element, std::span<const XmlAttribute>) override {
    if (element == "si") {
      // The string was moved from at the end of the item before; clearing gives it a known state
      // again.
      current_.clear();
    } else if (element == "t" && phonetic_depth_ == 0) {
      // All text runs of an item join into one string. Those inside rPh are pronunciation hints,
      // not part of the value.
      in_text_ = true;
    } else if (element == "rPh") {
      ++phonetic_depth_;
    }
  }
  void end(std::string_view element) override {
    if (element == "t")
      in_text_ = false;
    else if (element == "rPh")
      --phonetic_depth_;
    else if (element == "si")
      strings.push_back(unescape_text(std::move(current_)));
  }
  void text(std::string_view text) override {
    if (in_text_)
      current_.append(text);
  }

private:
  std::string current_;
  bool in_text_ = false;
  int phonetic_depth_ = 0;
};

// ---- the sheet --------------------------------------------------------------------------------

// "B12" as 0-based column 1, row 11; false when the reference is malformed.
bool parse_reference(std::string_view reference, std::size_t& column, std::size_t& row) {
  // Letters are digits in base 26 with A as 1, so "AB" is 1 * 26 + 2 = 28, column 27 from 0. On
  // failure the outputs may already be overwritten.
  std::size_t i = 0;
  std::size_t letters = 0;
  column = 0;
  while (i < reference.size() && reference[i] >= 'A' && reference[i] <= 'Z') {
    column = column * 26 + static_cast<std::size_t>(reference[i] - 'A' + 1);
    // Refusing a fourth letter also keeps the column number from overflowing.
    if (++letters > 3)
      return false;
    ++i;
  }
  if (letters == 0 || i == reference.size())
    return false;
  row = 0;
  const auto result =
      std::from_chars(reference.data() + i, reference.data() + reference.size(), row);
  // The digits must reach the end of the reference, and row 0 is refused because the decrement
  // below would wrap around.
  if (result.ec != std::errc() || result.ptr != reference.data() + reference.size() || row == 0)
    return false;
  --column;
  --row;
  return true;
}

// Builds one row at a time from the scanner's events. The start of a cell fixes its place, type
// and style, text gathers in value_ while capture_ is set, and the end of the cell converts it and
// stores it in cells_. The end of the row passes cells_ to the visitor. The tables and the visitor
// are held by reference and must outlive the handler.
class SheetHandler : public XmlHandler {
public:
  SheetHandler(const std::vector<std::string>& shared_strings,
               const std::vector<DateFormat>& cell_formats, bool date1904, const RowVisitor& visit)
      : shared_strings_(shared_strings), cell_formats_(cell_formats), date1904_(date1904),
        visit_(visit) {}

  void start(std::string_view element, std::span<const XmlAttribute> attributes) override {
    if (element == "c") {
      start_cell(attributes);
    } else if (element == "v") {
      capture_ = in_cell_;
    } else if (element == "t") {
      // A t element counts only within a cell's inline string, and not within its pronunciation
      // hints.
      capture_ = in_cell_ && in_inline_string_ && phonetic_depth_ == 0;
    } else if (element == "is") {
      in_inline_string_ = true;
    } else if (element == "rPh") {
      ++phonetic_depth_;
    } else if (element == "row") {
      start_row(attributes);
    }
  }

  void end(std::string_view element) override {
    if (element == "c") {
      end_cell();
    } else if (element == "v" || element == "t") {
      capture_ = false;
    } else if (element == "is") {
      in_inline_string_ = false;
    } else if (element == "rPh") {
      --phonetic_depth_;
    } else if (element == "row") {
      end_row();
    }
  }

  void text(std::string_view text) override {
    if (capture_)
      value_.append(text);
  }

private:
  void start_row(std::span<const XmlAttribute> attributes) {
    // A row without a number follows the one before. With r="5" the position becomes 4, and
    // next_row_ is 5 afterwards.
    std::size_t position = next_row_;
    if (const auto r = find_attribute(attributes, "r")) {
      const auto result = std::from_chars(r->data(), r->data() + r->size(), position);
      if (result.ec != std::errc() || result.ptr != r->data() + r->size() || position == 0)
        throw SpreadsheetError("row number \"" + std::string(*r) + "\" is malformed");
      --position;
    }
    // Catches a repeated row as well as an earlier one, so the visitor sees strictly rising row
    // numbers.
    if (position < next_row_)
      throw SpreadsheetError("row " + std::to_string(position + 1) + " is out of order");
    if (position >= MAX_SHEET_ROWS)
      throw SpreadsheetError("row " + std::to_string(position + 1) +
                             " lies beyond the last row a sheet can have");
    row_ = position;
    next_row_ = position + 1;
    next_column_ = 0;
    // The visitor may have taken the buffer with the last row, so it is put back into a known
    // empty state.
    cells_.clear();
    // The header row takes its buffer along as the labels; the next row likely has as many cells.
    cells_.reserve(widest_row_);
  }

  void end_row() {
    // Rows without a single value are not passed on; the visitor can tell the gap from the row
    // number it gets.
    bool any = false;
    for (const auto& cell : cells_)
      any = any || !cell.is_missing();
    // The visitor returns false to stop the reading.
    if (any && !visit_(row_, cells_))
      done = true;
  }

  void start_cell(std::span<const XmlAttribute> attributes) {
    in_cell_ = true;
    value_.clear();
    // The place of a cell without a reference: right after the cell before it.
    column_ = next_column_;
    type_ = 'n';
    style_ = 0;
    std::optional<std::string_view> reference;
    // Types are told apart by one letter. "str" and "inlineStr" get letters of their own, since
    // "str" would otherwise be taken for "s", a shared string index.
    for (const auto& [name, value] : attributes) {
      if (name == "r")
        reference = value;
      else if (name == "t")
        type_ = value == "inlineStr" ? 'i' : value == "str" ? 'f' : value.empty() ? 'n' : value[0];
      else if (name == "s")
        std::from_chars(value.data(), value.data() + value.size(), style_);
    }
    if (reference) {
      std::size_t row = 0;
      if (!parse_reference(*reference, column_, row))
        throw SpreadsheetError("cell reference \"" + std::string(*reference) + "\" is malformed");
      if (row != row_)
        throw SpreadsheetError("cell " + std::string(*reference) + " is not in row " +
                               std::to_string(row_ + 1));
    }
    // Checked before end_cell grows the row to this column, so a reference such as "ZZZ1" cannot
    // ask for a longer row than a sheet allows.
    if (column_ >= MAX_SHEET_COLUMNS)
      throw SpreadsheetError("cell " + std::string(reference.value_or("")) +
                             " lies beyond the last column a sheet can have");
    next_column_ = column_ + 1;
  }

  // Missing values are not stored, so empty cells at the end of a row do not lengthen it.
  void end_cell() {
    in_cell_ = false;
    Cell cell = typed_value();
    if (cell.is_missing())
      return;
    if (cells_.size() <= column_) {
      // Fills skipped columns with default cells: after A1, a value in D1 makes four cells, B1 and
      // C1 without a value. A column that is already there has its value replaced.
      cells_.resize(column_ + 1);
      widest_row_ = std::max(widest_row_, cells_.size());
    }
    cells_[column_] = std::move(cell);
  }

  std::string cell_name() const { return column_letters(column_) + std::to_string(row_ + 1); }

  // Converts the gathered text by the cell's type. Empty content gives a missing cell for all
  // types, and a malformed number or shared string index throws with the cell's name.
  Cell typed_value() {
    switch (type_) {
    case 's': {
      std::size_t index = 0;
      const auto result = std::from_chars(value_.data(), value_.data() + value_.size(), index);
      // Tested before the parse result, because an empty text also fails to parse but is no error
      // here.
      if (value_.empty())
        return {};
      if (result.ec != std::errc() || index >= shared_strings_.size())
        throw SpreadsheetError("cell " + cell_name() +
                               " refers to a shared string that does "
                               "not exist");
      if (shared_strings_[index].empty())
        return {};
      return shared_strings_[index];
    }
    // Inline strings, formula results and error values such as "#N/A" are all kept as text.
    case 'i':
    case 'f':
    case 'e':
      if (value_.empty())
        return {};
      // The buffer is kept for the next cell: most text has no escapes to undo.
      if (value_.find("_x") == std::string::npos)
        return value_;
      return unescape_text(value_);
    case 'b':
      if (value_.empty())
        return {};
      return value_ == "1" || value_ == "true";
    case 'd':
      if (value_.empty())
        return {};
      // A date that cannot be parsed is kept as its text rather than refused.
      if (auto date = parse_date_text(value_))
        return *date;
      return value_;
    default:
      return number_value();
    }
  }

  Cell number_value() {
    // from_chars accepts no white space in front and stops at any behind, so both ends are trimmed
    // first.
    std::string_view text = value_;
    while (!text.empty() && (text.front() == ' ' || text.front() == '\n' || text.front() == '\t'))
      text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\n' || text.back() == '\t'))
      text.remove_suffix(1);
    if (text.empty())
      return {};
    double number = 0;
    const auto result = std::from_chars(text.data(), text.data() + text.size(), number);
    // The whole text has to be one number, so "12abc" is refused. from_chars also reads "inf" and
    // "nan", which the last test turns away.
    if (result.ec != std::errc() || result.ptr != text.data() + text.size() ||
        !std::isfinite(number))
      throw SpreadsheetError("cell " + cell_name() + " holds \"" + std::string(text.substr(0, 40)) +
                             "\", which is not a number");
    // A style number past the table, as when the workbook has no styles part, means a plain
    // number.
    const auto format = style_ < cell_formats_.size() ? cell_formats_[style_] : DateFormat::none;
    // If the serial number gives no date, the cell keeps the number itself.
    if (format != DateFormat::none)
      if (auto date = date_from_serial(number, date1904_, format == DateFormat::time))
        return *date;
    return number;
  }

  const std::vector<std::string>& shared_strings_;
  const std::vector<DateFormat>& cell_formats_;
  bool date1904_;
  const RowVisitor& visit_;

  std::vector<Cell> cells_;
  // Widest row so far, which sizes the next row's buffer in one allocation.
  std::size_t widest_row_ = 0;
  std::string value_;
  std::size_t row_ = 0, next_row_ = 0, column_ = 0, next_column_ = 0, style_ = 0;
  char type_ = 'n';
  bool in_cell_ = false, capture_ = false, in_inline_string_ = false;
  int phonetic_depth_ = 0;
};

// Follows the package's relationships to the workbook and falls back on the customary path. Only
// the end of the type is compared, because the transitional and strict forms of the format use
// different prefixes.
std::string workbook_part(const ZipReader& archive) {
  if (archive.contains("_rels/.rels")) {
    RelationshipsHandler package;
    archive.parse("_rels/.rels", package);
    for (const auto& [id, relationship] : package.by_id)
      if (relationship.type.ends_with("/officeDocument"))
        return resolve_target("", relationship.target);
  }
  return "xl/workbook.xml";
}

} // namespace

// Each step finds the next part: the package names the workbook, the workbook its first sheet's
// id, and the workbook's relationships turn that id into a part. Errors and the visitor's own
// exceptions leave through here, possibly after some rows have been visited.
void read_xlsx_rows(const std::filesystem::path& path, const RowVisitor& visit) {
  const ZipReader archive(path);
  const auto workbook = workbook_part(archive);
  WorkbookHandler workbook_info;
  archive.parse(workbook, workbook_info);
  if (workbook_info.first_sheet_id.empty())
    throw SpreadsheetError("the workbook has no sheet");

  RelationshipsHandler relationships;
  archive.parse(rels_part_of(workbook), relationships);
  const auto sheet = relationships.by_id.find(workbook_info.first_sheet_id);
  if (sheet == relationships.by_id.end())
    throw SpreadsheetError("the workbook's first sheet has no part");
  // Targets are relative to the workbook's folder, not to the _rels folder that lists them.
  const auto folder = folder_of(workbook);

  SharedStringsHandler shared_strings;
  StylesHandler styles;
  // Both tables must be complete before the sheet is parsed, since its cells hold only indexes
  // into them. Their own order does not matter, so walking the unordered map is fine. A workbook
  // without one of these parts leaves that table empty.
  for (const auto& [id, relationship] : relationships.by_id) {
    if (relationship.type.ends_with("/sharedStrings"))
      archive.parse(resolve_target(folder, relationship.target), shared_strings);
    else if (relationship.type.ends_with("/styles"))
      archive.parse(resolve_target(folder, relationship.target), styles);
  }

  SheetHandler sheet_handler(shared_strings.strings, styles.cell_formats, workbook_info.date1904,
                             visit);
  archive.parse(resolve_target(folder, sheet->second.target), sheet_handler);
}

} // namespace ravenquill::sheets::detail
