#include "entry_columns.hpp"

#include <set>

#include "ravenquill_api/detail/unicode.hpp"

namespace ravenquill::entries_cli {

bool EntryColumns::has_form(const std::string& form_id) const {
  return forms_.contains(unicode::to_lower_ascii(form_id));
}

void EntryColumns::add_form(const std::string& form_id, const FieldList& fields) {
  auto& columns = forms_[unicode::to_lower_ascii(form_id)];
  columns = {};
  std::set<std::string, std::less<>> names_in_form;
  for (const auto& field : fields) {
    if (!takes_input(field->type())) {
      columns.by_position.emplace_back(field->id(), std::nullopt);
      continue;
    }
    std::string name = field->name();
    if (!names_in_form.insert(name).second)
      name.append(" (").append(to_string(field->id())).append(")");
    auto [column, added] = column_by_name_.try_emplace(name, field_columns_.size());
    if (added)
      field_columns_.push_back(name);
    columns.by_position.emplace_back(field->id(), column->second);
    columns.by_id[to_string(field->id())] = column->second;
  }
}

std::vector<std::string> EntryColumns::names() const {
  std::vector<std::string> names{REFERENCE_COLUMN, SUBMITTED_COLUMN};
  names.insert(names.end(), field_columns_.begin(), field_columns_.end());
  return names;
}

void EntryColumns::read_row(FormEntry& entry, EntryRow& row) const {
  row.reference_number = entry.reference_number().value_or("");
  row.submitted = entry.date_submitted();
  row.values.assign(field_columns_.size(), std::monostate{});
  const std::string& form_id = entry.form_id().value_or("");
  // The service writes form IDs lower-cased: the exact look-up nearly always finds it.
  auto form = forms_.find(form_id);
  if (form == forms_.end())
    form = forms_.find(unicode::to_lower_ascii(form_id));
  if (form == forms_.end())
    return;
  const auto& by_position = form->second.by_position;
  const auto fields = entry.fields();
  for (std::size_t position = 0; position < fields.size(); ++position) {
    const Field& field = *fields[position];
    std::optional<std::size_t> column;
    if (position < by_position.size() && by_position[position].first == field.id()) {
      column = by_position[position].second;
    } else if (const auto found = form->second.by_id.find(to_string(field.id()));
               found != form->second.by_id.end()) {
      column = found->second;
    }
    if (column)
      row.values[*column] = export_value(field);
  }
}

} // namespace ravenquill::entries_cli
