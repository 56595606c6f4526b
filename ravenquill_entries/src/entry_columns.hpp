#pragma once
// The columns of an export: "Reference number", "Submitted", then one per field that takes input,
// in form order, named by the field's name. Entries of several forms share a column wherever
// their fields share a name.

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "entry_values.hpp"
#include "ravenquill_api/entry.hpp"
#include "ravenquill_api/field.hpp"

namespace ravenquill::entries_cli {

inline constexpr const char* REFERENCE_COLUMN = "Reference number";
inline constexpr const char* SUBMITTED_COLUMN = "Submitted";

// One entry as a row: its reference number, its submission time and a value per field column.
// Its text is viewed in the entry: a row is written while its entry is held.
struct EntryRow {
  std::string reference_number;
  std::optional<DateTime> submitted;
  std::vector<ExportValue> values; // one per field column, absent where the entry has none
};

class EntryColumns {
public:
  // Whether the columns of this form are known.
  bool has_form(const std::string& form_id) const;
  // Adds the columns of a form's fields, in order; columns of an earlier form with the same
  // name are shared. Within one form, a field whose name an earlier field of the form has
  // already gets its ID in brackets: "Email (108)".
  void add_form(const std::string& form_id, const FieldList& fields);

  // Every column's name, the two fixed ones first.
  std::vector<std::string> names() const;
  std::size_t field_column_count() const noexcept { return field_columns_.size(); }
  const std::vector<std::string>& field_column_names() const noexcept { return field_columns_; }

  // Fills `row` with the entry in these columns, reusing its room. A field the columns do not
  // know (a field added to the form since its columns were read) is left out. When the library
  // refuses to type the entry's values, they are taken as the service sent them, as text, and
  // the library's reason is returned; nothing otherwise.
  std::optional<std::string> read_row(FormEntry& entry, EntryRow& row) const;

private:
  std::vector<std::string> field_columns_;
  std::map<std::string, std::size_t, std::less<>> column_by_name_;
  // Where a form's fields go: by position first, as entries list their fields in form order,
  // checked against the field's ID; by the ID's text for an entry whose fields are in another
  // order.
  struct FormColumns {
    std::vector<std::pair<FieldId, std::optional<std::size_t>>> by_position;
    std::map<std::string, std::size_t, std::less<>> by_id;
  };
  std::map<std::string, FormColumns, std::less<>> forms_; // by the form ID, lower-cased

  const FormColumns* columns_of(const std::string& form_id) const;
  // The column of the field at `position` of its form, with this ID.
  static std::optional<std::size_t> column_of(const FormColumns& form, std::size_t position,
                                              const FieldId& id);
};

} // namespace ravenquill::entries_cli
