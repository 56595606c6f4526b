/*
 * Chooses where the workbook with the URLs goes and passes the table on to be written there, with
 * the URL source as a generated column.
 */
#include "ravenquill_prefill/url_workbook.hpp"

#include <string>
#include <system_error>

#include "ravenquill_sheets/spreadsheet.hpp"
#include "ravenquill_sheets/xlsx_writer.hpp"

namespace ravenquill::prefill {

std::filesystem::path output_path_for(const std::filesystem::path& input_path) {
  const auto& text = input_path.native();
  const auto slash = text.rfind('/');
  const auto name_start = slash == std::string::npos ? 0 : slash + 1;
  const auto dot = text.rfind('.');
  std::string stem = text;
  // Only a dot inside the name, after a character that is not a dot, starts an extension:
  // "a.b/list.xls" gives "a.b/list_urls.xlsx", but ".list" gives ".list_urls.xlsx".
  if (dot != std::string::npos && dot > name_start && text.find_first_not_of('.', name_start) < dot)
    stem = text.substr(0, dot);
  return stem + "_urls.xlsx";
}

std::filesystem::path write_url_workbook(const sheets::Table& table, const UrlSource& url_of,
                                         const std::filesystem::path& input_path,
                                         const std::filesystem::path& output_path) {
  auto target = output_path.empty() ? output_path_for(input_path) : output_path;
  std::error_code ignored;
  // Compares the files themselves, so another spelling or a link is caught too; a target that does
  // not exist yet yields false.
  if (std::filesystem::equivalent(target, input_path, ignored))
    throw sheets::SpreadsheetError(target.filename().string() +
                                   ": the workbook would replace the spreadsheet it is made from");
  sheets::write_workbook(table, sheets::GeneratedColumn{URL_COLUMN_LABEL, url_of}, target);
  return target;
}

} // namespace ravenquill::prefill
