#include "entry_columns.hpp"

#include <set>

#include "ravenquill_text/unicode.hpp"

namespace ravenquill::entries_cli {

bool EntryColumns::has_form(const std::string& form_id) const {
  return forms_.contains(unicode::to_lower_ascii(form_id));
}

void EntryColumns::add_form(const std::string& form_id, const FieldList& fields) {
  auto& columns = forms_[unicode::to_lower_ascii(form_id)];
  columns = {};
  // The names this form's columns have taken: the two fixed ones first, so that a field named
  // like one of them gets a column of its own.
  std::set<std::string, std::less<>> names_in_form{REFERENCE_COLUMN, SUBMITTED_COLUMN};
  for (const auto& field : fields) {
    if (!takes_input(field->type())) {
      columns.by_position.emplace_back(field->id(), std::nullopt);
      continue;
    }
    // A name taken already gets the field's ID in brackets, as often as it takes: a field may
    // be named "Email (108)" itself.
    std::string name = field->name();
    while (!names_in_form.insert(name).second)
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

const EntryColumns::FormColumns* EntryColumns::columns_of(const std::string& form_id) const {
  // The service writes form IDs lower-cased: the exact look-up nearly always finds it.
  auto form = forms_.find(form_id);
  if (form == forms_.end())
    form = forms_.find(unicode::to_lower_ascii(form_id));
  return form == forms_.end() ? nullptr : &form->second;
}

std::optional<std::size_t> EntryColumns::column_of(const FormColumns& form, std::size_t position,
                                                   const FieldId& id) {
  if (position < form.by_position.size() && form.by_position[position].first == id)
    return form.by_position[position].second;
  const auto found = form.by_id.find(to_string(id));
  return found == form.by_id.end() ? std::nullopt : std::optional(found->second);
}

std::optional<std::string> EntryColumns::read_row(FormEntry& entry, EntryRow& row) const {
  row.reference_number = entry.reference_number().value_or("");
  row.submitted = entry.date_submitted();
  row.values.assign(field_columns_.size(), std::monostate{});
  const auto* form = columns_of(entry.form_id().value_or(""));
  if (form == nullptr)
    return std::nullopt;
  auto fields = read_fields(entry);
  for (std::size_t position = 0; position < fields.raw.size(); ++position) {
    if (const auto column = column_of(*form, position, FieldId(fields.raw[position].id)))
      row.values[*column] = std::move(fields.raw[position].value);
  }
  for (std::size_t position = 0; position < fields.typed.size(); ++position) {
    const Field& field = *fields.typed[position];
    if (const auto column = column_of(*form, position, field.id()))
      row.values[*column] = export_value(field);
  }
  return fields.untyped;
}

} // namespace ravenquill::entries_cli
