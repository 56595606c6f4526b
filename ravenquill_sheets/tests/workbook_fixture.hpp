#pragma once
// Hand-made XLSX files for the reader's tests: what spreadsheet programs write that a
// convenient writer cannot (cached formula values, rich text, 1904 dates, prefixes), and
// damaged or hostile archives.

#include <filesystem>
#include <ostream>
#include <span>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <minizip/zip.h>

#include "ravenquill_sheets/table.hpp"
#include "support.hpp"

namespace ravenquill::sheets {
// How Google Test shows a cell in a failure: its kind and its text form.
inline void PrintTo(const Cell& cell, std::ostream* out) {
  static constexpr const char* kinds[] = {"missing", "text", "number", "boolean", "date"};
  *out << kinds[static_cast<int>(cell.kind())] << " \"" << text_form(cell) << '"';
}
inline void PrintTo(std::span<const Cell> row, std::ostream* out) {
  *out << '{';
  for (const auto& cell : row) {
    *out << ' ';
    PrintTo(cell, out);
  }
  *out << " }";
}
inline void PrintTo(const Rows& rows, std::ostream* out) {
  for (const auto row : rows) {
    *out << '\n';
    PrintTo(row, out);
  }
}
} // namespace ravenquill::sheets

namespace rqtest {

using Texts = std::vector<std::vector<std::string>>;

// The labels, then each row, as text forms.
inline Texts texts_of(const ravenquill::sheets::Table& table) {
  Texts texts(1);
  for (std::size_t c = 0; c < table.column_count(); ++c)
    texts[0].push_back(table.label_text(c));
  for (const auto& row : table.rows) {
    texts.emplace_back();
    for (const auto& cell : row)
      texts.back().push_back(ravenquill::sheets::text_form(cell));
  }
  return texts;
}

using ZipEntries = std::vector<std::pair<std::string, std::string>>;

inline void write_zip(const std::filesystem::path& path, const ZipEntries& entries, int level = 6) {
  zipFile zip = zipOpen64(path.c_str(), APPEND_STATUS_CREATE);
  if (!zip)
    throw std::runtime_error("cannot create " + path.string());
  for (const auto& [name, content] : entries) {
    zip_fileinfo info{};
    zipOpenNewFileInZip64(zip, name.c_str(), &info, nullptr, 0, nullptr, 0, nullptr, Z_DEFLATED,
                          level, 1);
    zipWriteInFileInZip(zip, content.data(), static_cast<unsigned>(content.size()));
    zipCloseFileInZip(zip);
  }
  zipClose(zip, nullptr);
}

struct WorkbookParts {
  std::string sheet_data;                            // the rows inside <sheetData>
  std::string shared_strings;                        // the <si> items, if any
  std::string number_formats;                        // <numFmt> items
  std::string cell_formats = "<xf numFmtId=\"0\"/>"; // <xf> items of cellXfs
  bool date1904 = false;
  std::string sheet_prefix; // e.g. "x:" for a prefixed sheet
};

inline ZipEntries workbook_entries(const WorkbookParts& parts) {
  const std::string main_ns = "http://schemas.openxmlformats.org/spreadsheetml/2006/main";
  const std::string rel_ns = "http://schemas.openxmlformats.org/officeDocument/2006/relationships";
  const std::string p = parts.sheet_prefix;
  const std::string ns_attribute =
      p.empty() ? " xmlns=\"" + main_ns + "\""
                : " xmlns:" + p.substr(0, p.size() - 1) + "=\"" + main_ns + "\"";
  return {
      {"[Content_Types].xml", "<?xml version=\"1.0\"?><Types/>"},
      {"_rels/.rels", "<Relationships><Relationship Id=\"rId1\" Type=\"" + rel_ns +
                          "/officeDocument\" Target=\"xl/workbook.xml\"/></Relationships>"},
      {"xl/workbook.xml",
       "<workbook xmlns=\"" + main_ns + "\" xmlns:r=\"" + rel_ns + "\"><workbookPr" +
           (parts.date1904 ? " date1904=\"1\"" : "") +
           "/><sheets><sheet name=\"First\" sheetId=\"7\" r:id=\"rId9\"/>"
           "<sheet name=\"Second\" sheetId=\"1\" r:id=\"rId8\"/></sheets></workbook>"},
      {"xl/_rels/workbook.xml.rels",
       "<Relationships><Relationship Id=\"rId8\" Type=\"" + rel_ns +
           "/worksheet\" Target=\"worksheets/sheet1.xml\"/><Relationship Id=\"rId9\" Type=\"" +
           rel_ns + "/worksheet\" Target=\"/xl/worksheets/../worksheets/sheet2.xml\"/>" +
           "<Relationship Id=\"rId3\" Type=\"" + rel_ns +
           "/sharedStrings\" Target=\"sharedStrings.xml\"/><Relationship Id=\"rId4\" Type=\"" +
           rel_ns + "/styles\" Target=\"styles.xml\"/></Relationships>"},
      {"xl/styles.xml", "<styleSheet xmlns=\"" + main_ns + "\"><numFmts>" + parts.number_formats +
                            "</numFmts><cellXfs>" + parts.cell_formats + "</cellXfs></styleSheet>"},
      {"xl/sharedStrings.xml", "<sst xmlns=\"" + main_ns + "\">" + parts.shared_strings + "</sst>"},
      // The second sheet in the archive is the first in the workbook's order.
      {"xl/worksheets/sheet1.xml",
       "<worksheet xmlns=\"" + main_ns +
           "\"><sheetData><row r=\"1\"><c t=\"inlineStr\"><is><t>wrong sheet</t></is></c></row>"
           "</sheetData></worksheet>"},
      {"xl/worksheets/sheet2.xml", "<" + p + "worksheet" + ns_attribute + "><" + p + "sheetData>" +
                                       parts.sheet_data + "</" + p + "sheetData></" + p +
                                       "worksheet>"},
  };
}

inline void write_workbook_file(const std::filesystem::path& path, const WorkbookParts& parts) {
  write_zip(path, workbook_entries(parts));
}

// A row of inline-string cells at sheet row `number` (1-based); "" leaves the cell out.
inline std::string inline_row(std::size_t number, const std::vector<std::string>& texts) {
  std::string row = "<row r=\"" + std::to_string(number) + "\">";
  for (std::size_t column = 0; column < texts.size(); ++column) {
    if (texts[column].empty())
      continue;
    row += "<c r=\"" + std::string(1, static_cast<char>('A' + column)) + std::to_string(number) +
           "\" t=\"inlineStr\"><is><t>" + texts[column] + "</t></is></c>";
  }
  return row + "</row>";
}

} // namespace rqtest
