#pragma once
// Which of a sheet's columns fill which of a form's fields, told before a run: a column whose
// label matches no field would otherwise be left out of every URL without a word.

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ravenquill_api/auth.hpp"
#include "ravenquill_prefill/generation.hpp"
#include "ravenquill_sheets/table.hpp"

namespace ravenquill::prefill {

struct FieldSummary {
  std::string name;
  std::string type;
  std::string id; // its field ID's text, to tell fields of one name apart
};

struct ColumnMatch {
  std::string column;
  bool readonly = false;            // its fields would be read-only
  std::vector<FieldSummary> fields; // the field it fills: the first of its name a run can fill
  // The other fields of that name that could be pre-filled: a run leaves them empty.
  std::vector<FieldSummary> not_filled;
  std::vector<FieldSummary> not_editable; // fields of that name that cannot be pre-filled
  std::vector<std::string> hints;         // when it fills nothing: the closest field names

  bool fills() const { return !fields.empty(); }
};

struct ColumnReport {
  std::string form_id;
  std::vector<ColumnMatch> columns;          // the offered columns, in sheet order
  std::vector<FieldSummary> unfilled_fields; // fields that could be pre-filled but no column fills
  std::vector<std::string> unnamed;          // columns left out for want of a label

  std::size_t filled_count() const;
  bool all_filled() const { return filled_count() == columns.size(); }
};

// Matches the table's offered columns to the form's fields as a run would (the form's fields
// are fetched once, with the authenticator). `readonly_mapping` gives each column's lock.
ColumnReport check_columns(const sheets::Table& table, const ReadonlyMapping& readonly_mapping,
                           const std::shared_ptr<APIAuthenticator>& authenticator,
                           const std::string& form_id);

// The report for a person to read, line by line.
std::string report_text(const ColumnReport& report);
// The report for scripts.
nlohmann::ordered_json report_json(const ColumnReport& report);
// "n of m columns filled form fields; not used: A, B" (the list only when some are unused).
std::string summary_line(const ColumnReport& report);

// Levenshtein distance between two texts, by bytes.
std::size_t edit_distance(std::string_view a, std::string_view b);

} // namespace ravenquill::prefill
