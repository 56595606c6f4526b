#pragma once
// A form's view columns as the store records them. Columns belong to field IDs, not to names:
// a field keeps its column (and its place in each entry's typed values) when it is renamed,
// when its type changes, and when it leaves the form; names are made again from the newest
// fields under the database's rules, so that the view follows the form as it is now.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "mirror/typed_values.hpp"
#include "mirror/view_names.hpp"

namespace ravenquill::entries_cli::mirror {

// A field that takes input, as one page or callback of its form shows it.
struct FieldShape {
  std::string id;
  std::string name;
  std::string type;
  bool operator==(const FieldShape&) const = default;
};
// A form's fields that take input, in form order: the shape a page's entries were written in.
using FormShape = std::vector<FieldShape>;

struct ViewColumn {
  std::string field_id;
  std::int64_t slot = 0;                  // the field's place in each entry's typed values
  std::string column;                     // the view's name for it
  std::string field_name;                 // as the newest shape names it
  std::string field_type;                 // as the newest shape types it
  ValueType value_type = ValueType::text; // holds every value ever stored for the field
  std::optional<std::int64_t> position;   // in the newest shape; nullopt once it left the form
};

struct FormColumns {
  std::string view;                      // the view's name
  std::vector<ViewColumn> columns;       // in the view's order: the newest shape's, then those gone
  FormShape shape;                       // the newest shape
  std::vector<std::int64_t> shape_slots; // the slot of each of its fields, in its order
};

// The most field columns a view shows: PostgreSQL's views take 1,600 columns, SQLite's 2,000,
// and a form's fields may also have left it. The values of a form with more fields are all in
// `fields`.
inline constexpr std::size_t MOST_VIEW_COLUMNS = 1500;

// Brings `form` up to `shape`: a new field gets the next slot; names and types follow the shape;
// a column's value type widens to hold the new type; fields missing from the shape keep their
// columns; the column names are made again under `rules`. Whether anything changed.
bool follow_shape(FormColumns& form, const FormShape& shape, const NameRules& rules);

// Adds a column as the store recorded it, read in the view's order: one with a position is also
// a field of the newest shape.
void add_recorded_column(FormColumns& form, ViewColumn column);

// The values (one per field of a shape, in order) as the JSON array that views read: each at
// its field's slot (`slots`, in the same order), null where an entry has none.
std::string typed_json(const std::vector<TypedValue>& values,
                       const std::vector<std::int64_t>& slots, NumberStyle style);

// The newest shape as the `forms` table keeps it: a JSON list of {id, name, type, position,
// column}.
std::string shape_json(const FormColumns& form);

} // namespace ravenquill::entries_cli::mirror
