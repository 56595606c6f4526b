/*
 * Works out which sheet columns would fill which fields of a form, and presents the result as
 * text, JSON or a single line. check_columns looks each label up twice, among all the form's
 * fields and among those that can be pre-filled, and the difference decides where a field goes in
 * the ColumnReport. Columns that fill nothing get suggestions chosen by edit distance. The
 * presenting functions work from the finished report alone, so they need neither the table nor the
 * service.
 */
#include "ravenquill_prefill/column_check.hpp"

#include <algorithm>
#include <set>

#include "ravenquill_api/form.hpp"
#include "ravenquill_api/prefilled_form.hpp"
#include "ravenquill_text/unicode.hpp"

namespace ravenquill::prefill {
namespace {

using nlohmann::ordered_json;

FieldSummary summary_of(const Field& field) {
  return {field.name(), field.type(), to_string(field.id())};
}

// Letter case and surrounding spaces do not count towards the distance: " Email " and "email" are
// 0 apart.
std::string normalised(std::string_view name) {
  return unicode::to_lower(unicode::trim(name));
}

// The names closest to the column's, when close enough to be a slip of the keyboard.
std::vector<std::string> closest_names(const std::string& column, const FieldList& fields) {
  const std::string wanted = normalised(column);
  // Longer names may differ by more. "email" has 5 bytes, 5 / 3 = 1, so the minimum of 2 applies;
  // "date of birth" has 13 and allows 4.
  const std::size_t allowed = std::max<std::size_t>(2, wanted.size() / 3);
  std::vector<std::pair<std::size_t, std::string>> near;
  std::set<std::string> seen;
  for (const auto& field : fields) {
    // Several fields of one name give one suggestion. Whether the field can be pre-filled is
    // tested first, so one that cannot does not use up the name for one that can.
    if (!can_be_pre_filled(*field) || !seen.insert(field->name()).second)
      continue;
    const std::size_t distance = edit_distance(wanted, normalised(field->name()));
    if (distance <= allowed)
      near.emplace_back(distance, field->name());
  }
  // A stable sort on the distance alone keeps equally close names in the form's order. The nearest
  // three are kept.
  std::stable_sort(near.begin(), near.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<std::string> names;
  for (std::size_t i = 0; i < near.size() && i < 3; ++i)
    names.push_back(near[i].second);
  return names;
}

// Each field as "Name" (type), or "Name" (type, ID 7) where fields of one name must be told
// apart.
std::string quoted_list(const std::vector<FieldSummary>& fields, bool with_ids = false) {
  std::string text;
  for (const auto& field : fields)
    text += (text.empty() ? "" : ", ") +
            ("\"" + field.name + "\" (" + field.type + (with_ids ? ", ID " + field.id : "") + ")");
  return text;
}

ordered_json fields_json(const std::vector<FieldSummary>& fields) {
  // Made an array explicitly, since a default JSON value is null and an empty list must come out
  // as [].
  ordered_json list = ordered_json::array();
  for (const auto& field : fields)
    list.push_back({{"name", field.name}, {"type", field.type}, {"id", field.id}});
  return list;
}

// Whether some fields of the report share a name, so that their IDs must tell them apart.
bool has_shared_names(const ColumnReport& report) {
  std::set<std::string> names;
  bool shared = false;
  // The insertion stands before "|| shared" so that it is carried out even when a shared name has
  // already been found.
  const auto add = [&](const std::vector<FieldSummary>& fields) {
    for (const auto& field : fields)
      shared = !names.insert(field.name).second || shared;
  };
  for (const auto& column : report.columns) {
    add(column.fields);
    add(column.not_filled);
  }
  add(report.unfilled_fields);
  return shared;
}

} // namespace

// Keeps a single row of the usual table: after round i, row[j] is the distance between the first i
// bytes of a and the first j bytes of b. "nmae" and "name" are 2 apart, since swapped letters cost
// two replacements. A letter that takes several bytes in UTF-8 can count more than once.
std::size_t edit_distance(std::string_view a, std::string_view b) {
  std::vector<std::size_t> row(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j)
    row[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    // Holds the previous round's value for j - 1, which the row itself no longer has once it is
    // overwritten.
    std::size_t diagonal = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t above = row[j];
      // The cheapest of dropping a byte of a, adding a byte of b, or replacing one, which is free
      // when the two are equal.
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[b.size()];
}

// Counted afresh at each call. With no columns at all it gives 0, and all_filled is then true.
std::size_t ColumnReport::filled_count() const {
  return static_cast<std::size_t>(
      std::count_if(columns.begin(), columns.end(), [](const auto& c) { return c.fills(); }));
}

ColumnReport check_columns(const sheets::Table& table, const ReadonlyMapping& readonly_mapping,
                           const std::shared_ptr<APIAuthenticator>& authenticator,
                           const std::string& form_id) {
  Form form(authenticator, form_id);
  // Its lookups are the run's: only fields that can be pre-filled. It signs nothing here.
  PreFilledForm prefill(authenticator, form_id, std::string());
  ColumnReport report;
  report.form_id = form.form_id();
  // Filled fields are remembered by address, so form must outlive this set and keep handing out
  // the same Field objects.
  std::set<const Field*> filled;
  for (std::size_t column = 0; column < table.column_count(); ++column) {
    const std::string label = table.label_text(column);
    const auto choice = readonly_mapping.find(label);
    // No entry in the mapping means the column was not offered. It is listed apart and counts
    // neither as filled nor as unused.
    if (choice == readonly_mapping.end()) {
      report.unnamed.push_back(label);
      continue;
    }
    ColumnMatch match;
    match.column = label;
    match.readonly = choice->second;
    const FieldList editable = prefill.fields_by_name(label);
    for (const auto& field : form.fields_by_name(label)) {
      // Compares pointers, not names, so it relies on both lookups returning the same Field
      // objects. If a label has one field that cannot be pre-filled and two that can, they go to
      // not_editable, fields and not_filled in turn.
      if (std::find(editable.begin(), editable.end(), field) == editable.end()) {
        match.not_editable.push_back(summary_of(*field));
      } else if (match.fields.empty()) { // a run fills the first field of the name, only
        match.fields.push_back(summary_of(*field));
        filled.insert(field.get());
      } else {
        match.not_filled.push_back(summary_of(*field));
      }
    }
    // Suggestions are also made when the name exists but none of its fields can be pre-filled.
    if (match.fields.empty())
      match.hints = closest_names(label, form.fields());
    report.columns.push_back(std::move(match));
  }
  // A field passed over in favour of the first of its name is in no column's fields, so it appears
  // here as well as in that column's not_filled.
  for (const auto& field : form.fields())
    if (can_be_pre_filled(*field) && !filled.contains(field.get()))
      report.unfilled_fields.push_back(summary_of(*field));
  return report;
}

std::string report_text(const ColumnReport& report) {
  std::string text = "Columns of the sheet and the fields of the form " + report.form_id + ":\n";
  for (const auto& column : report.columns) {
    text += "  \"" + column.column + "\" -> ";
    if (column.fills()) {
      // IDs are shown only when the name has further fields that could be filled, as the type
      // alone may not tell them apart.
      const bool same_names = !column.not_filled.empty();
      text += quoted_list(column.fields, same_names) + (column.readonly ? ", read-only" : "");
      if (same_names)
        text += "; not filled (a run fills the first field of a name): " +
                quoted_list(column.not_filled, true);
    } else if (!column.not_editable.empty()) {
      text += "only fields that can't be pre-filled: " + quoted_list(column.not_editable);
    } else {
      text += "no field of this name";
    }
    // Can follow either of the two cases above in which the column fills nothing.
    if (!column.hints.empty()) {
      std::string hints;
      for (const auto& hint : column.hints)
        hints += (hints.empty() ? "\"" : ", \"") + hint + "\"";
      text += " (did you mean " + hints + "?)";
    }
    text += "\n";
  }
  if (!report.unfilled_fields.empty())
    text +=
        "Fields no column fills: " + quoted_list(report.unfilled_fields, has_shared_names(report)) +
        "\n";
  if (!report.unnamed.empty()) {
    std::string unnamed;
    for (const auto& column : report.unnamed)
      unnamed += (unnamed.empty() ? "\"" : ", \"") + column + "\"";
    text += "Columns left out (no label): " + unnamed + "\n";
  }
  return text + summary_line(report) + "\n";
}

ordered_json report_json(const ColumnReport& report) {
  ordered_json columns = ordered_json::array();
  for (const auto& column : report.columns)
    columns.push_back({{"column", column.column},
                       {"fills", column.fills()},
                       {"read_only", column.readonly},
                       {"fields", fields_json(column.fields)},
                       {"not_filled", fields_json(column.not_filled)},
                       {"not_editable", fields_json(column.not_editable)},
                       {"hints", column.hints}});
  // The moved value is the local JSON array; the counts come from the report's own columns, which
  // are untouched. "filled" equals "offered" exactly when all_filled is true.
  return {{"form_id", report.form_id},
          {"columns", std::move(columns)},
          {"unfilled_fields", fields_json(report.unfilled_fields)},
          {"unnamed_columns", report.unnamed},
          {"filled", report.filled_count()},
          {"offered", report.columns.size()}};
}

// Three offered columns of which Notes fills nothing give "2 of 3 columns filled form fields; not
// used: Notes". Columns without a label are in neither number.
std::string summary_line(const ColumnReport& report) {
  std::string line = std::to_string(report.filled_count()) + " of " +
                     std::to_string(report.columns.size()) + " columns filled form fields";
  std::string unused;
  for (const auto& column : report.columns)
    if (!column.fills())
      unused += (unused.empty() ? "" : ", ") + column.column;
  return unused.empty() ? line : line + "; not used: " + unused;
}

} // namespace ravenquill::prefill
