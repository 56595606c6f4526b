#pragma once
// The parts of a workbook of one sheet other than the sheet itself.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ravenquill::sheets::detail {

inline constexpr const char* MAIN_NAMESPACE =
    "http://schemas.openxmlformats.org/spreadsheetml/2006/main";
inline constexpr const char* RELATIONSHIPS_NAMESPACE =
    "http://schemas.openxmlformats.org/officeDocument/2006/relationships";
inline constexpr const char* PACKAGE_RELATIONSHIPS_NAMESPACE =
    "http://schemas.openxmlformats.org/package/2006/relationships";
inline constexpr const char* XML_DECLARATION =
    "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n";

// The cell styles of styles.xml, by their index.
inline constexpr const char* DATE_STYLE = "1";
inline constexpr const char* DATE_TIME_STYLE = "2";
inline constexpr const char* TIME_STYLE = "3";
inline constexpr const char* LINK_STYLE =
    "4"; // blue and underlined, as workbook programs show links

// The name and content of each part, in the order they go into the archive; the sheet itself is
// "xl/worksheets/sheet1.xml".
std::vector<std::pair<const char*, std::string>> package_parts(std::string_view sheet_name);

// `text` with the characters an XML attribute value cannot hold as they are escaped.
void append_attribute_text(std::string& xml, std::string_view text);

} // namespace ravenquill::sheets::detail
