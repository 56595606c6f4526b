#include "ravenquill_prefill/generation.hpp"

#include <memory>
#include <vector>

#include "ravenquill_api/auth.hpp"
#include "ravenquill_api/prefilled_form.hpp"
#include "ravenquill_prefill/url_workbook.hpp"
#include "ravenquill_sheets/spreadsheet.hpp"
#include "ravenquill_text/unicode.hpp"

namespace ravenquill::prefill {
namespace {

// A column the run fills from: its label's text and its read-only choice.
struct UsedColumn {
  std::size_t index;
  std::string label;
  bool readonly;
};

std::vector<UsedColumn> used_columns(const sheets::Table& table,
                                     const ReadonlyMapping& readonly_mapping) {
  std::vector<UsedColumn> columns;
  for (std::size_t index = 0; index < table.column_count(); ++index) {
    auto label = table.label_text(index);
    const auto choice = readonly_mapping.find(label);
    if (choice != readonly_mapping.end())
      columns.push_back({index, std::move(label), choice->second});
  }
  return columns;
}

std::string row_url(const sheets::Table& table, std::size_t row,
                    const std::vector<UsedColumn>& columns,
                    const std::shared_ptr<APIAuthenticator>& auth, const RunSettings& settings) {
  PreFilledForm form(auth, settings.form_id, settings.prefill_key);
  const auto& cells = table.rows[row];
  for (const auto& column : columns) {
    auto text = sheets::text_form(cells[column.index]);
    if (text.empty())
      continue;
    const auto fields = form.fields_by_name(column.label);
    if (fields.empty())
      continue;
    form.pre_fill(*fields.front(), Value(std::move(text)), column.readonly);
  }
  return form.get_url();
}

// The log's own progress report: a line at every 5th row and the last.
ProgressSink row_lines(const LogSink& log) {
  return [&log](std::size_t done, std::size_t total) {
    if (done % 5 == 0 || done == total)
      log("Row " + std::to_string(done) + "/" + std::to_string(total) + "...");
  };
}

} // namespace

std::string extract_form_id(std::string_view url_text) {
  // Unicode white space: a link copied from a web page may end in a no-break space.
  url_text = unicode::trim(url_text);
  while (!url_text.empty() && url_text.back() == '/')
    url_text.remove_suffix(1);
  const auto slash = url_text.rfind('/');
  return std::string(slash == std::string_view::npos ? url_text : url_text.substr(slash + 1));
}

std::optional<std::string> form_link_advice(std::string_view form_id) {
  const auto mark = form_id.find_first_of("?#");
  if (mark == std::string_view::npos)
    return std::nullopt;
  return std::string("copy the form's link without what follows \"") + form_id[mark] + "\"";
}

std::string no_such_form(std::string_view form_id, std::string_view account_id,
                         std::string_view usual_advice) {
  return "No form '" + std::string(form_id) + "' in account " + std::string(account_id) + ": " +
         form_link_advice(form_id).value_or(std::string(usual_advice)) + ".";
}

std::optional<std::filesystem::path>
generate_urls(const sheets::Table& table, const std::filesystem::path& input_path,
              const ReadonlyMapping& readonly_mapping, const RunSettings& settings,
              const LogSink& log, const ProgressSink& progress, const ErrorSink& on_error) {
  log("--- Processing " + input_path.string() + " ---");
  try {
    const auto auth = std::make_shared<APIAuthenticator>(settings.account_id, settings.api_key);
    const ProgressSink report_progress = progress ? progress : row_lines(log);
    const std::size_t total = table.row_count();
    const auto columns = used_columns(table, readonly_mapping);
    // Each row is signed as the writer reaches it, so that the workbook's compression (on
    // other cores) overlaps the signing. The target is replaced only after the last row; a
    // failing row leaves it as it was.
    const auto output = write_url_workbook(
        table,
        [&](std::size_t row) {
          auto url = row_url(table, row, columns, auth, settings);
          report_progress(row + 1, total);
          return url;
        },
        input_path, settings.output);
    log("Success! File created: " + output.string());
    return output;
  } catch (const std::exception& error) {
    log(std::string("Error: ") + error.what());
    if (on_error)
      on_error(error);
  }
  return std::nullopt;
}

} // namespace ravenquill::prefill
