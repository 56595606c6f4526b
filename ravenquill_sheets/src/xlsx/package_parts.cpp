/*
 * Builds the fixed XML parts that surround the single sheet of an XLSX package: content types,
 * relationships, workbook and styles. package_parts() calls one builder per part and pairs each
 * result with its archive name; only the sheet's name varies. The parts refer to each other by
 * path, relationship ID and style index, so a change in one usually needs a matching change in
 * another.
 */
#include "xlsx/package_parts.hpp"

namespace ravenquill::sheets::detail {
namespace {

// Part names here are absolute, with a leading slash, and have to match the archive names in
// package_parts(). The sheet is declared too, although package_parts() does not return it: the
// caller has to add it under exactly that name.
std::string content_types() {
  std::string part = XML_DECLARATION;
  part.append("<Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\">"
              "<Default Extension=\"rels\" "
              "ContentType=\"application/vnd.openxmlformats-package.relationships+xml\"/>"
              "<Default Extension=\"xml\" ContentType=\"application/xml\"/>"
              "<Override PartName=\"/xl/workbook.xml\" ContentType=\"application/"
              "vnd.openxmlformats-officedocument.spreadsheetml.sheet.main+xml\"/>"
              "<Override PartName=\"/xl/worksheets/sheet1.xml\" ContentType=\"application/"
              "vnd.openxmlformats-officedocument.spreadsheetml.worksheet+xml\"/>"
              "<Override PartName=\"/xl/styles.xml\" ContentType=\"application/"
              "vnd.openxmlformats-officedocument.spreadsheetml.styles+xml\"/></Types>");
  return part;
}

// Relationships from `rels`: pairs of the type (after the namespace) and the target.
std::string relationships(std::initializer_list<std::pair<const char*, const char*>> rels) {
  std::string part = XML_DECLARATION;
  part.append("<Relationships xmlns=\"").append(PACKAGE_RELATIONSHIPS_NAMESPACE).append("\">");
  // IDs follow the order of the pairs, starting at rId1, so reordering a caller's list changes
  // what each ID points to.
  int id = 0;
  for (const auto& [type, target] : rels)
    part.append("<Relationship Id=\"rId")
        .append(std::to_string(++id))
        .append("\" Type=\"")
        .append(RELATIONSHIPS_NAMESPACE)
        .append("/")
        .append(type)
        .append("\" Target=\"")
        .append(target)
        .append("\"/>");
  part.append("</Relationships>");
  return part;
}

std::string workbook(std::string_view sheet_name) {
  std::string part = XML_DECLARATION;
  part.append("<workbook xmlns=\"")
      .append(MAIN_NAMESPACE)
      .append("\" xmlns:r=\"")
      .append(RELATIONSHIPS_NAMESPACE)
      .append("\"><sheets><sheet name=\"");
  append_attribute_text(part, sheet_name);
  // rId1 has to be the worksheet, which is why package_parts() lists it before the styles.
  part.append("\" sheetId=\"1\" r:id=\"rId1\"/></sheets></workbook>");
  return part;
}

// Styles 1, 2 and 3 show dates, dates with times and times of day; style 4 links.
std::string styles() {
  std::string part = XML_DECLARATION;
  part.append("<styleSheet xmlns=\"").append(MAIN_NAMESPACE);
  // A cell names its style by position in cellXfs, counted from 0: entry 1 uses format 164, entry
  // 2 165, entry 3 166, and entry 4 the second font, blue and underlined. DATE_STYLE to LINK_STYLE
  // hold these positions, so new entries belong at the end, with the count raised. Custom format
  // IDs start at 164, as lower ones are reserved for built-in formats. Spreadsheet programs also
  // expect the first two fills to be "none" and "gray125".
  part.append(
      "\"><numFmts count=\"3\"><numFmt numFmtId=\"164\" formatCode=\"yyyy-mm-dd\"/>"
      "<numFmt numFmtId=\"165\" formatCode=\"yyyy-mm-dd hh:mm:ss\"/>"
      "<numFmt numFmtId=\"166\" formatCode=\"hh:mm:ss\"/></numFmts>"
      "<fonts count=\"2\"><font><sz val=\"11\"/><name val=\"Calibri\"/></font>"
      "<font><u/><sz val=\"11\"/><color rgb=\"FF0563C1\"/><name val=\"Calibri\"/></font></fonts>"
      "<fills count=\"2\"><fill><patternFill patternType=\"none\"/></fill>"
      "<fill><patternFill patternType=\"gray125\"/></fill></fills>"
      "<borders count=\"1\"><border><left/><right/><top/><bottom/><diagonal/></border>"
      "</borders><cellStyleXfs count=\"1\"><xf numFmtId=\"0\" fontId=\"0\" fillId=\"0\" "
      "borderId=\"0\"/></cellStyleXfs><cellXfs count=\"5\">"
      "<xf numFmtId=\"0\" fontId=\"0\" fillId=\"0\" borderId=\"0\" xfId=\"0\"/>"
      "<xf numFmtId=\"164\" fontId=\"0\" fillId=\"0\" borderId=\"0\" xfId=\"0\" "
      "applyNumberFormat=\"1\"/><xf numFmtId=\"165\" fontId=\"0\" fillId=\"0\" borderId=\"0\" "
      "xfId=\"0\" applyNumberFormat=\"1\"/><xf numFmtId=\"166\" fontId=\"0\" fillId=\"0\" "
      "borderId=\"0\" xfId=\"0\" applyNumberFormat=\"1\"/>"
      "<xf numFmtId=\"0\" fontId=\"1\" fillId=\"0\" borderId=\"0\" xfId=\"0\" applyFont=\"1\"/>"
      "</cellXfs><cellStyles count=\"1\">"
      "<cellStyle name=\"Normal\" xfId=\"0\" builtinId=\"0\"/></cellStyles></styleSheet>");
  return part;
}

} // namespace

std::vector<std::pair<const char*, std::string>> package_parts(std::string_view sheet_name) {
  std::vector<std::pair<const char*, std::string>> parts;
  parts.emplace_back("[Content_Types].xml", content_types());
  // The package's entry point; this target is relative to the archive's root.
  parts.emplace_back("_rels/.rels", relationships({{"officeDocument", "xl/workbook.xml"}}));
  parts.emplace_back("xl/workbook.xml", workbook(sheet_name));
  // Targets are relative to the folder of the workbook part, so "styles.xml" means xl/styles.xml.
  parts.emplace_back(
      "xl/_rels/workbook.xml.rels",
      relationships({{"worksheet", "worksheets/sheet1.xml"}, {"styles", "styles.xml"}}));
  parts.emplace_back("xl/styles.xml", styles());
  return parts;
}

// Appends to what `xml` already holds, in one pass, so an ampersand it writes is not escaped
// again: "R&D" becomes "R&amp;D". An apostrophe stays as it is, which suits only values in double
// quotes. Bytes of UTF-8 sequences pass through unchanged.
void append_attribute_text(std::string& xml, std::string_view text) {
  for (const char c : text) {
    switch (c) {
    case '&':
      xml += "&amp;";
      break;
    case '<':
      xml += "&lt;";
      break;
    case '>':
      xml += "&gt;";
      break;
    case '"':
      xml += "&quot;";
      break;
    default:
      xml += c;
    }
  }
}

} // namespace ravenquill::sheets::detail
