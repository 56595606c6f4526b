/*
 * Keeps a form's view columns in step with its fields and writes them, and the entries' values, as
 * JSON. follow_shape matches fields to columns by ID and gives each column a slot that stays its
 * own for good; typed_json puts values at those slots, so entries stored under older shapes still
 * read correctly. add_recorded_column rebuilds the same state from the store, and shape_json
 * writes the part of it that describes the newest shape.
 */
#include "mirror/form_columns.hpp"

#include <algorithm>
#include <map>

#include "entry_values.hpp"

namespace ravenquill::entries_cli::mirror {

bool follow_shape(FormColumns& form, const FormShape& shape, const NameRules& rules) {
  if (form.shape == shape)
    return false;
  // Copied because the loop below moves the columns out, and the closing comparison needs them as
  // they were.
  const std::vector<ViewColumn> before = form.columns;
  std::map<std::string, ViewColumn> by_id;
  std::int64_t next_slot = 0;
  for (auto& column : form.columns) {
    // One past the highest slot in use, not the number of columns: with slots 0 and 2 taken, the
    // next is 3. Handing out a used slot would show one field's stored values under another.
    next_slot = std::max(next_slot, column.slot + 1);
    // Every column counts as gone until the shape claims it again below.
    column.position.reset();
    by_id.emplace(column.field_id, std::move(column));
  }
  std::vector<ViewColumn> columns;
  for (std::size_t position = 0; position < shape.size(); ++position) {
    const FieldShape& field = shape[position];
    auto found = by_id.find(field.id);
    // A claimed column has left by_id, so a miss there means either a new field or a repeat;
    // looking through the columns already placed tells the two apart.
    if (found == by_id.end() && std::any_of(columns.begin(), columns.end(),
                                            [&](const auto& c) { return c.field_id == field.id; }))
      continue; // a field ID listed twice: its first place stands
    ViewColumn column;
    if (found != by_id.end()) {
      column = std::move(found->second);
      by_id.erase(found);
      // Widened, not replaced, since values stored under the old type must still be readable
      // through the column.
      column.value_type = widened(column.value_type, value_type_of(field.type));
    } else {
      column.field_id = field.id;
      column.slot = next_slot++;
      column.value_type = value_type_of(field.type);
    }
    column.field_name = field.name;
    column.field_type = field.type;
    column.position = static_cast<std::int64_t>(position);
    columns.push_back(std::move(column));
  }
  // Fields that left the form keep their columns, after the form's own, in the order they came.
  std::vector<ViewColumn> gone;
  gone.reserve(by_id.size());
  for (auto& [id, column] : by_id)
    gone.push_back(std::move(column));
  // The map hands them over by field ID; slots are given out in rising order, so sorting by slot
  // restores the order of arrival.
  std::sort(gone.begin(), gone.end(), [](const auto& a, const auto& b) { return a.slot < b.slot; });
  columns.insert(columns.end(), std::make_move_iterator(gone.begin()),
                 std::make_move_iterator(gone.end()));

  // Names are made for all columns together, departed ones included, once the order is final: they
  // share one view, and names[i] belongs to columns[i].
  std::vector<ColumnRequest> requests;
  requests.reserve(columns.size());
  for (const auto& column : columns)
    requests.push_back({column.field_id, column.field_name});
  const auto names = column_names(requests, rules);
  for (std::size_t i = 0; i < columns.size(); ++i)
    columns[i].column = names[i];

  form.columns = std::move(columns);
  form.shape = shape;
  // A field ID listed twice has one column: each of its places reads that one slot.
  std::map<std::string_view, std::int64_t> slot_of;
  // The keys are views into form.columns, which must not change until the slots are read. Every
  // field of the shape has a column by now, so at() finds each one.
  for (const auto& column : form.columns)
    slot_of.emplace(column.field_id, column.slot);
  form.shape_slots.clear();
  for (const auto& field : shape)
    form.shape_slots.push_back(slot_of.at(field.id));
  const auto same = [](const ViewColumn& a, const ViewColumn& b) {
    return a.field_id == b.field_id && a.slot == b.slot && a.column == b.column &&
           a.field_name == b.field_name && a.field_type == b.field_type &&
           a.value_type == b.value_type && a.position == b.position;
  };
  // Compares columns, not shapes: a shape listing A, B, A is read back from the store as A, B, so
  // it differs from the next page's, yet nothing needs writing.
  return !std::equal(before.begin(), before.end(), form.columns.begin(), form.columns.end(), same);
}

// Shape and slots grow together, keeping shape_slots[i] the slot of shape[i]; that holds only if
// columns arrive in the view's order.
void add_recorded_column(FormColumns& form, ViewColumn column) {
  if (column.position) {
    form.shape.push_back({column.field_id, column.field_name, column.field_type});
    form.shape_slots.push_back(column.slot);
  }
  form.columns.push_back(std::move(column));
}

// The array reaches to the highest slot given: values x and y with slots 0 and 2 give [x,null,y],
// and no slots give []. Where two values share a slot, as for a field listed twice, the first
// stands.
std::string typed_json(const std::vector<TypedValue>& values,
                       const std::vector<std::int64_t>& slots, NumberStyle style) {
  std::int64_t length = 0;
  for (const auto slot : slots)
    length = std::max(length, slot + 1);
  std::vector<const TypedValue*> at(static_cast<std::size_t>(length), nullptr);
  for (std::size_t i = 0; i < values.size() && i < slots.size(); ++i)
    if (at[static_cast<std::size_t>(slots[i])] == nullptr)
      at[static_cast<std::size_t>(slots[i])] = &values[i];
  std::string out = "[";
  for (std::size_t i = 0; i < at.size(); ++i) {
    if (i > 0)
      out += ',';
    if (at[i] == nullptr)
      out.append("null");
    else
      append_typed_json(out, *at[i], style);
  }
  return out + "]";
}

std::string shape_json(const FormColumns& form) {
  std::string out = "[";
  for (const auto& column : form.columns) {
    // Departed fields have no position and are no part of the newest shape.
    if (!column.position)
      continue;
    // The text starts as "[", so a length above 1 means an item is already there and a comma is
    // due; the loop's index would not do, as columns can be skipped.
    out.append(out.size() > 1 ? ",{\"id\":" : "{\"id\":");
    append_json_text(out, column.field_id).append(",\"name\":");
    append_json_text(out, column.field_name).append(",\"type\":");
    append_json_text(out, column.field_type).append(",\"position\":");
    out.append(std::to_string(*column.position)).append(",\"column\":");
    append_json_text(out, column.column).append("}");
  }
  out += "]";
  // A name may hold a NUL, which PostgreSQL's jsonb refuses.
  return queryable_json(out).value_or(out);
}

} // namespace ravenquill::entries_cli::mirror
