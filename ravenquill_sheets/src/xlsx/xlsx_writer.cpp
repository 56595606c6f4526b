// Writing XLSX workbooks: one sheet of inline strings, numbers, booleans and dates, formatted
// row by row and compressed on every core as it goes, into a temporary file beside the target
// that replaces the target only once it is complete.

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <system_error>

#include <minizip/zip.h>

#include "ravenquill_api/detail/codec.hpp"
#include "ravenquill_sheets/xlsx_writer.hpp"
#include "streams/replaced_file.hpp"
#include "table/sheet_rows.hpp"
#include "xlsx/parallel_deflate.hpp"
#include "xlsx/workbook_text.hpp"

namespace ravenquill::sheets {
namespace {

// The longest text a workbook cell holds, in characters.
constexpr std::size_t kMaxCellCharacters = 32'767;

std::size_t utf8_length(std::string_view text) {
  std::size_t count = 0;
  for (const unsigned char byte : text)
    count += (byte & 0xC0) != 0x80;
  return count;
}

std::string system_error(const std::string& what) {
  return what + ": " + std::generic_category().message(errno);
}

// A hidden file in the target's folder, removed again unless it is kept.
// The temporary files of workbooks being written, for a program that ends mid-write.
struct UnfinishedFiles {
  std::mutex mutex;
  std::set<std::filesystem::path> paths;
};

UnfinishedFiles& unfinished_files() {
  static UnfinishedFiles files;
  return files;
}

class TemporaryFile {
public:
  // The workbook is written through its path (the zip writer opens it again); the descriptor
  // held from its creation is the one flushed.
  explicit TemporaryFile(const std::filesystem::path& target) {
    std::error_code error;
    file_ = ravenquill::detail::ReplacementFile::create_beside(target, error);
    if (error == std::errc::file_exists)
      throw SpreadsheetError("cannot create a temporary file in " + output_folder(target).string());
    if (error)
      throw SpreadsheetError("cannot create a file in " + output_folder(target).string() + ": " +
                             error.message());
    const std::lock_guard lock(unfinished_files().mutex);
    unfinished_files().paths.insert(file_.path());
  }
  ~TemporaryFile() {
    if (file_.path().empty())
      return;
    const std::lock_guard lock(unfinished_files().mutex);
    // A file no longer listed was removed by remove_unfinished_workbooks; its name may since
    // have gone to another file.
    if (unfinished_files().paths.erase(file_.path()) > 0)
      file_.discard();
    else
      file_.abandon();
  }
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;

  const std::filesystem::path& path() const { return file_.path(); }

  // Flushes the file to the disk and moves it over the target.
  void replace(const std::filesystem::path& target) {
    if (const auto error = file_.flush())
      throw SpreadsheetError("cannot flush " + file_.path().string() + ": " + error.message());
    const std::lock_guard lock(unfinished_files().mutex);
    if (unfinished_files().paths.erase(file_.path()) == 0)
      throw SpreadsheetError("the program is ending; " + target.string() + " was not written");
    if (const auto error = file_.move_over(target))
      throw SpreadsheetError("cannot write " + target.string() + ": " + error.message());
  }

private:
  ravenquill::detail::ReplacementFile file_;
};

constexpr const char* kMainNamespace = "http://schemas.openxmlformats.org/spreadsheetml/2006/main";
constexpr const char* kRelationships =
    "http://schemas.openxmlformats.org/officeDocument/2006/relationships";

std::string package_part(const char* name) {
  const std::string main = kMainNamespace;
  const std::string rel = kRelationships;
  const std::string declaration = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n";
  const std::string name_text = name;
  if (name_text == "[Content_Types].xml")
    return declaration +
           "<Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\">"
           "<Default Extension=\"rels\" "
           "ContentType=\"application/vnd.openxmlformats-package.relationships+xml\"/>"
           "<Default Extension=\"xml\" ContentType=\"application/xml\"/>"
           "<Override PartName=\"/xl/workbook.xml\" ContentType=\"application/"
           "vnd.openxmlformats-officedocument.spreadsheetml.sheet.main+xml\"/>"
           "<Override PartName=\"/xl/worksheets/sheet1.xml\" ContentType=\"application/"
           "vnd.openxmlformats-officedocument.spreadsheetml.worksheet+xml\"/>"
           "<Override PartName=\"/xl/styles.xml\" ContentType=\"application/"
           "vnd.openxmlformats-officedocument.spreadsheetml.styles+xml\"/></Types>";
  if (name_text == "_rels/.rels")
    return declaration +
           "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
           "<Relationship Id=\"rId1\" Type=\"" +
           rel +
           "/officeDocument\" "
           "Target=\"xl/workbook.xml\"/></Relationships>";
  if (name_text == "xl/workbook.xml")
    return declaration + "<workbook xmlns=\"" + main + "\" xmlns:r=\"" + rel +
           "\"><sheets><sheet name=\"Sheet1\" sheetId=\"1\" r:id=\"rId1\"/></sheets></workbook>";
  if (name_text == "xl/_rels/workbook.xml.rels")
    return declaration +
           "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
           "<Relationship Id=\"rId1\" Type=\"" +
           rel +
           "/worksheet\" "
           "Target=\"worksheets/sheet1.xml\"/><Relationship Id=\"rId2\" Type=\"" +
           rel + "/styles\" Target=\"styles.xml\"/></Relationships>";
  // Styles 1, 2 and 3 show dates, dates with times and times of day.
  return declaration + "<styleSheet xmlns=\"" + main +
         "\"><numFmts count=\"3\"><numFmt numFmtId=\"164\" formatCode=\"yyyy-mm-dd\"/>"
         "<numFmt numFmtId=\"165\" formatCode=\"yyyy-mm-dd hh:mm:ss\"/>"
         "<numFmt numFmtId=\"166\" formatCode=\"hh:mm:ss\"/></numFmts>"
         "<fonts count=\"1\"><font><sz val=\"11\"/><name val=\"Calibri\"/></font></fonts>"
         "<fills count=\"2\"><fill><patternFill patternType=\"none\"/></fill>"
         "<fill><patternFill patternType=\"gray125\"/></fill></fills>"
         "<borders count=\"1\"><border><left/><right/><top/><bottom/><diagonal/></border>"
         "</borders><cellStyleXfs count=\"1\"><xf numFmtId=\"0\" fontId=\"0\" fillId=\"0\" "
         "borderId=\"0\"/></cellStyleXfs><cellXfs count=\"4\">"
         "<xf numFmtId=\"0\" fontId=\"0\" fillId=\"0\" borderId=\"0\" xfId=\"0\"/>"
         "<xf numFmtId=\"164\" fontId=\"0\" fillId=\"0\" borderId=\"0\" xfId=\"0\" "
         "applyNumberFormat=\"1\"/><xf numFmtId=\"165\" fontId=\"0\" fillId=\"0\" borderId=\"0\" "
         "xfId=\"0\" applyNumberFormat=\"1\"/><xf numFmtId=\"166\" fontId=\"0\" fillId=\"0\" "
         "borderId=\"0\" xfId=\"0\" applyNumberFormat=\"1\"/></cellXfs><cellStyles count=\"1\">"
         "<cellStyle name=\"Normal\" xfId=\"0\" builtinId=\"0\"/></cellStyles></styleSheet>";
}

// The zip container, through minizip.
class ZipWriter {
public:
  explicit ZipWriter(const std::filesystem::path& file)
      : zip_(zipOpen64(file.c_str(), APPEND_STATUS_CREATE)) {
    if (!zip_)
      throw SpreadsheetError(system_error("cannot write " + file.string()));
  }
  ~ZipWriter() {
    if (zip_)
      zipClose(zip_, nullptr);
  }
  ZipWriter(const ZipWriter&) = delete;
  ZipWriter& operator=(const ZipWriter&) = delete;

  void add(const char* name, std::string_view content) {
    check(zipOpenNewFileInZip64(zip_, name, &info_, nullptr, 0, nullptr, 0, nullptr, Z_DEFLATED,
                                Z_DEFAULT_COMPRESSION, 0));
    check(zipWriteInFileInZip(zip_, content.data(), static_cast<unsigned>(content.size())));
    check(zipCloseFileInZip(zip_));
  }

  // An entry whose DEFLATE data the caller supplies, with its size and checksum at the end.
  void open_raw(const char* name, bool large) {
    check(zipOpenNewFileInZip2_64(zip_, name, &info_, nullptr, 0, nullptr, 0, nullptr, Z_DEFLATED,
                                  1, 1, large ? 1 : 0));
  }
  void write_raw(std::string_view bytes) {
    while (!bytes.empty()) {
      const auto piece = std::min<std::size_t>(bytes.size(), 1u << 30);
      check(zipWriteInFileInZip(zip_, bytes.data(), static_cast<unsigned>(piece)));
      bytes.remove_prefix(piece);
    }
  }
  void close_raw(std::uint64_t size, std::uint32_t crc) {
    check(zipCloseFileInZipRaw64(zip_, size, crc));
  }

  void close() {
    const int result = zipClose(zip_, nullptr);
    zip_ = nullptr;
    check(result);
  }

private:
  static void check(int result) {
    if (result != ZIP_OK)
      throw SpreadsheetError(result == ZIP_ERRNO ? system_error("cannot write the workbook")
                                                 : "cannot write the workbook (zip error " +
                                                       std::to_string(result) + ")");
  }

  zipFile zip_;
  zip_fileinfo info_{};
};

// The workbook's serial number in the 1900 date system, which cannot show dates before 1900.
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

// Formats the sheet's XML row by row and hands it on in chunks of about a megabyte.
class SheetXml {
public:
  explicit SheetXml(detail::ParallelDeflate& deflate) : deflate_(deflate) {
    xml_.reserve(kChunk + 4096);
  }

  void begin(std::size_t rows, std::size_t columns) {
    xml_ += "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n<worksheet xmlns=\"";
    xml_ += kMainNamespace;
    xml_ += "\">";
    if (columns > 0)
      xml_ += "<dimension ref=\"A1:" + detail::column_letters(columns - 1) + std::to_string(rows) +
              "\"/>";
    xml_ += "<sheetData>";
    letters_.clear();
    for (std::size_t column = 0; column < columns; ++column)
      letters_.push_back(detail::column_letters(column));
  }

  void begin_row(std::size_t row) {
    row_ = row;
    row_number_ = std::to_string(row + 1);
    xml_ += "<row r=\"" + row_number_ + "\">";
  }

  // `label` names the column in errors.
  void cell(std::size_t column, const Cell& cell, const std::string& label) {
    switch (cell.kind()) {
    case Cell::Kind::missing:
      break;
    case Cell::Kind::text:
      if (!cell.text().empty())
        text_cell(column, cell.text(), label);
      break;
    case Cell::Kind::number:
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
        open(column, nullptr,
             date.kind == CellDate::Kind::date        ? "1"
             : date.kind == CellDate::Kind::date_time ? "2"
                                                      : "3");
        append_number(*serial);
        xml_ += "</v></c>";
      } else {
        text_cell(column, text_form(cell), label);
      }
      break;
    }
    }
  }

  void end_row() {
    xml_ += "</row>";
    if (xml_.size() >= kChunk) {
      deflate_.add(std::move(xml_));
      xml_ = deflate_.spare_chunk();
      xml_.reserve(kChunk + 4096);
    }
  }

  void end() {
    xml_ += "</sheetData></worksheet>";
    deflate_.add(std::move(xml_));
    deflate_.finish();
  }

private:
  static constexpr std::size_t kChunk = 1u << 20;

  void open(std::size_t column, const char* type, const char* style) {
    xml_ += "<c r=\"";
    xml_ += letters_[column];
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

  void append_number(double number) {
    char buffer[32];
    const auto end = std::to_chars(buffer, buffer + sizeof buffer, number).ptr;
    xml_.append(buffer, end);
  }

  void text_cell(std::size_t column, std::string_view text, const std::string& label) {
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
    if (text.size() > kMaxCellCharacters && utf8_length(text) > kMaxCellCharacters)
      throw SpreadsheetError("the value in row " + std::to_string(row_ + 1) + ", column \"" +
                             label + "\" is " + std::to_string(utf8_length(text)) +
                             " characters long; a workbook cell holds at most " +
                             std::to_string(kMaxCellCharacters));
    xml_ += "<c r=\"";
    xml_ += letters_[column];
    xml_ += row_number_;
    const bool keep_spaces =
        (needs & kLineOrTab) || is_space(text.front()) || is_space(text.back());
    xml_ += keep_spaces ? "\" t=\"inlineStr\"><is><t xml:space=\"preserve\">"
                        : "\" t=\"inlineStr\"><is><t>";
    if (needs & kEscape)
      append_escaped(text);
    else
      xml_.append(text);
    xml_ += "</t></is></c>";
  }

  // What a byte asks of the text that holds it.
  static constexpr unsigned kEscape = 1, kLineOrTab = 2, kNonAscii = 4;
  static constexpr std::array<unsigned char, 256> kByteClass = [] {
    std::array<unsigned char, 256> classes{};
    for (int c = 0; c < 0x20; ++c)
      classes[c] = c == '\t' || c == '\n' ? kLineOrTab : kEscape;
    for (const unsigned char c : std::string_view("&<>_"))
      classes[c] = kEscape;
    for (int c = 0x80; c < 0x100; ++c)
      classes[c] = kNonAscii;
    return classes;
  }();

  static bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

  // XML escapes, plus the workbook's own "_xHHHH_" for control characters XML cannot carry at
  // all (and for a literal "_x0041_", so that it reads back as written).
  void append_escaped(std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::size_t plain = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
      const auto c = static_cast<unsigned char>(text[i]);
      if (!(kByteClass[c] & kEscape))
        continue;
      const char* replacement = nullptr;
      char escape[8];
      if (c == '&')
        replacement = "&amp;";
      else if (c == '<')
        replacement = "&lt;";
      else if (c == '>')
        replacement = "&gt;";
      else if (c == '\r')
        replacement = "&#13;"; // a plain CR would read back as a line feed
      else if (c != '_' || detail::escape_code_at(text, i) >= 0) {
        (void)std::snprintf(escape, sizeof escape, "_x00%c%c_", kHex[c >> 4], kHex[c & 15]);
        replacement = escape;
      }
      if (replacement) {
        xml_.append(text.substr(plain, i - plain));
        xml_ += replacement;
        plain = i + 1;
      }
    }
    xml_.append(text.substr(plain));
  }

  detail::ParallelDeflate& deflate_;
  std::string xml_;
  std::vector<std::string> letters_;
  std::size_t row_ = 0;
  std::string row_number_;
};

// Writes the labels and rows, with the URLs from `urls` (when given) in column `url_column`.
void write_table(const Table& table, const std::filesystem::path& target, std::size_t url_column,
                 const UrlSource* urls) {
  const std::size_t columns = std::max(table.column_count(), urls ? url_column + 1 : 0);
  if (table.row_count() + 1 > detail::MAX_SHEET_ROWS)
    throw SpreadsheetError("the table has " + std::to_string(table.row_count()) +
                           " rows; a workbook sheet holds at most " +
                           std::to_string(detail::MAX_SHEET_ROWS - 1) + " below its labels");
  if (columns > detail::MAX_SHEET_COLUMNS)
    throw SpreadsheetError("the table has " + std::to_string(columns) +
                           " columns; a workbook sheet holds at most " +
                           std::to_string(detail::MAX_SHEET_COLUMNS));
  std::vector<std::string> labels;
  for (std::size_t column = 0; column < table.column_count(); ++column)
    labels.push_back(table.label_text(column));
  if (columns > labels.size())
    labels.emplace_back(URL_COLUMN_LABEL);

  // ZIP64 only where the sheet could pass 4 GiB: some programs still stumble over it.
  std::uint64_t estimate = 0;
  for (const auto& row : table.rows)
    for (const auto& cell : row)
      estimate += 40 + cell.text().size();
  if (urls) // a URL carries its row's text, escaped: three bytes for some
    estimate = estimate * 4 + 512 * table.row_count();
  const bool large = estimate > (std::uint64_t{7} << 29);

  TemporaryFile temporary(target);
  {
    ZipWriter zip(temporary.path());
    for (const char* part : {"[Content_Types].xml", "_rels/.rels", "xl/workbook.xml",
                             "xl/_rels/workbook.xml.rels", "xl/styles.xml"})
      zip.add(part, package_part(part));
    zip.open_raw("xl/worksheets/sheet1.xml", large);
    detail::ParallelDeflate deflate([&](std::string_view bytes) { zip.write_raw(bytes); });
    SheetXml sheet(deflate);
    sheet.begin(table.row_count() + 1, columns);
    sheet.begin_row(0);
    for (std::size_t column = 0; column < columns; ++column) {
      const Cell label = column < table.column_count() ? table.labels[column]
                                                       : Cell(std::string(URL_COLUMN_LABEL));
      sheet.cell(column, label, labels[column]);
    }
    sheet.end_row();
    for (std::size_t row = 0; row < table.row_count(); ++row) {
      sheet.begin_row(row + 1);
      const auto& cells = table.rows[row];
      for (std::size_t column = 0; column < columns; ++column) {
        if (urls && column == url_column)
          sheet.cell(column, Cell((*urls)(row)), labels[column]);
        else if (column < cells.size())
          sheet.cell(column, cells[column], labels[column]);
      }
      sheet.end_row();
    }
    sheet.end();
    zip.close_raw(deflate.size(), deflate.crc32());
    zip.close();
  }
  temporary.replace(target);
}

} // namespace

std::filesystem::path output_folder(const std::filesystem::path& output_path) {
  std::error_code ignored;
  const auto absolute = std::filesystem::absolute(output_path, ignored);
  return (absolute.empty() ? output_path : absolute).parent_path();
}

std::filesystem::path output_path_for(const std::filesystem::path& input_path) {
  const auto& text = input_path.native();
  const auto slash = text.rfind('/');
  const auto name_start = slash == std::string::npos ? 0 : slash + 1;
  const auto dot = text.rfind('.');
  std::string stem = text;
  if (dot != std::string::npos && dot > name_start && text.find_first_not_of('.', name_start) < dot)
    stem = text.substr(0, dot);
  return stem + "_urls.xlsx";
}

void remove_unfinished_workbooks() noexcept {
  const std::lock_guard lock(unfinished_files().mutex);
  for (const auto& path : unfinished_files().paths)
    ::unlink(path.c_str());
  unfinished_files().paths.clear();
}

void write_workbook(const Table& table, const std::filesystem::path& target) {
  try {
    write_table(table, target, 0, nullptr);
  } catch (const SpreadsheetError& error) {
    throw SpreadsheetError(target.filename().string() + ": " + error.what());
  }
}

std::filesystem::path write_output_workbook(const Table& table,
                                            const std::vector<std::string>& urls,
                                            const std::filesystem::path& input_path) {
  if (urls.size() != table.row_count())
    throw std::invalid_argument("write_output_workbook: " + std::to_string(urls.size()) +
                                " URLs for " + std::to_string(table.row_count()) + " rows");
  return stream_output_workbook(table, UrlSource([&](std::size_t row) { return urls[row]; }),
                                input_path);
}

std::filesystem::path stream_output_workbook(const Table& table, const UrlSource& url_of,
                                             const std::filesystem::path& input_path,
                                             const std::filesystem::path& output_path) {
  std::size_t url_column = table.column_count();
  for (std::size_t column = 0; column < table.column_count(); ++column)
    if (table.label_text(column) == URL_COLUMN_LABEL) {
      url_column = column;
      break;
    }
  auto target = output_path.empty() ? output_path_for(input_path) : output_path;
  std::error_code ignored;
  if (std::filesystem::equivalent(target, input_path, ignored))
    throw SpreadsheetError(target.filename().string() +
                           ": the workbook would replace the spreadsheet it is made from");
  try {
    write_table(table, target, url_column, &url_of);
  } catch (const SpreadsheetError& error) {
    throw SpreadsheetError(target.filename().string() + ": " + error.what());
  }
  return target;
}

} // namespace ravenquill::sheets
