/*
 * Holds what the database stores share: times as text, SQL quoting, the reading of version 1 field
 * lists, and the clearing of repeats from a page. Times are written at one fixed width, which is
 * what lets newest_submission, and sorting in the database, compare them as plain text.
 */
#include "mirror/entry_store.hpp"

#include <chrono>
#include <set>

#include <date/date.h>
#include <nlohmann/json.hpp>

#include "ravenquill_api/datetime.hpp"

namespace ravenquill::entries_cli::mirror {

// The type's microsecond precision makes %S print six decimals, zeros included: half past noon
// gives "12:30:00.000000Z". A coarser type would print fewer and break the text order.
std::string utc_text(std::chrono::sys_time<std::chrono::microseconds> instant) {
  return date::format("%FT%TZ", instant);
}

std::chrono::sys_time<std::chrono::microseconds> instant_of(const std::string& text) {
  return DateTime::parse(text).instant();
}

std::optional<std::string> newest_submission(const std::vector<MirroredEntry>& entries) {
  std::optional<std::string> newest;
  for (const auto& entry : entries)
    if (entry.submitted_utc && (!newest || *entry.submitted_utc > *newest))
      newest = entry.submitted_utc;
  return newest;
}

// All or nothing: one unreadable item drops the fields already read too. For an ID listed twice,
// emplace keeps the first column.
Version1Fields version_1_fields(const std::string& fields_json) {
  Version1Fields fields;
  try {
    for (const auto& field : nlohmann::json::parse(fields_json)) {
      fields.shape.push_back(
          {field.value("id", ""), field.value("name", ""), field.value("type", "")});
      fields.column_of.emplace(fields.shape.back().id, field.value("column", ""));
    }
  } catch (const std::exception&) {
    return {};
  }
  return fields;
}

std::string now_utc() {
  return utc_text(
      std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now()));
}

std::string quoted_name(const std::string& name) {
  std::string out = "\"";
  for (const char c : name)
    if (c == '"')
      out += "\"\"";
    else if (c != '\0')
      out += c;
  return out + "\"";
}

std::string quoted_text(const std::string& text) {
  std::string out = "'";
  for (const char c : text)
    if (c == '\'')
      out += "''";
    else if (c != '\0')
      out += c;
  return out + "'";
}

// Walks backwards so that the first sighting of a number is its last entry: A, B, A keeps B and
// the second A, and returns 1. The set's views point into the entries, so once these are moved out
// only its size may be used.
std::size_t keep_last_of_each(std::vector<MirroredEntry>& entries) {
  std::set<std::string_view> seen;
  std::vector<bool> keep(entries.size(), false);
  for (std::size_t i = entries.size(); i-- > 0;)
    keep[i] = seen.insert(entries[i].reference_number).second;
  const std::size_t repeats = entries.size() - seen.size();
  if (repeats == 0)
    return 0;
  std::vector<MirroredEntry> kept;
  kept.reserve(seen.size());
  for (std::size_t i = 0; i < entries.size(); ++i)
    if (keep[i])
      kept.push_back(std::move(entries[i]));
  entries = std::move(kept);
  return repeats;
}

} // namespace ravenquill::entries_cli::mirror
