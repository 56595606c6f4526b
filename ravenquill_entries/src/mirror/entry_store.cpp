#include "mirror/entry_store.hpp"

#include <chrono>

#include "entry_values.hpp"
#include "ravenquill_api/datetime.hpp"
#include "ravenquill_text/unicode.hpp"

namespace ravenquill::entries_cli::mirror {

std::string view_name(const std::string& form_id) {
  return "form_" + unicode::to_lower_ascii(form_id);
}

std::string fields_json(const std::vector<FormColumn>& columns) {
  std::string out = "[";
  for (const auto& column : columns) {
    out.append(out.size() > 1 ? ",{\"id\":" : "{\"id\":");
    append_json_text(out, column.field_id).append(",\"name\":");
    append_json_text(out, column.name).append(",\"type\":");
    append_json_text(out, column.type).append(",\"position\":");
    out.append(std::to_string(column.position)).append(",\"column\":");
    append_json_text(out, column.column).append("}");
  }
  return out + "]";
}

std::optional<std::string> newest_submission(const std::vector<MirroredEntry>& entries) {
  std::optional<std::string> newest;
  for (const auto& entry : entries)
    if (entry.submitted_utc && (!newest || *entry.submitted_utc > *newest))
      newest = entry.submitted_utc;
  return newest;
}

std::string now_utc() {
  return DateTime::utc(std::chrono::time_point_cast<std::chrono::microseconds>(
                           std::chrono::system_clock::now()))
      .to_string();
}

std::string quoted_name(const std::string& name) {
  std::string out = "\"";
  for (const char c : name)
    out += c == '"' ? std::string("\"\"") : std::string(1, c);
  return out + "\"";
}

std::string quoted_text(const std::string& text) {
  std::string out = "'";
  for (const char c : text)
    out += c == '\'' ? std::string("''") : std::string(1, c);
  return out + "'";
}

} // namespace ravenquill::entries_cli::mirror
