#pragma once
// The names of a form's view and of its columns, made from the form ID and the fields' names
// under the database's own rules for names, so that every field gets a column of its own that
// reads its values, whatever its name holds.
//
// A name is refused or merged by a database in three ways, each met here by a deterministic
// suffix rather than by chance:
// - SQLite takes "Email" and "EMAIL" for one name (ASCII letters compare without case);
// - PostgreSQL cuts names at 63 bytes, so long names that share their start become one;
// - neither holds a NUL, and PostgreSQL holds no empty name.

#include <cstddef>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace ravenquill::entries_cli::mirror {

struct NameRules {
  enum class LetterCase { significant, ascii_ignored } letter_case = LetterCase::significant;
  std::size_t max_bytes = 0; // 0: no limit
};

inline constexpr NameRules SQLITE_NAMES{NameRules::LetterCase::ascii_ignored, 0};
inline constexpr NameRules POSTGRES_NAMES{NameRules::LetterCase::significant, 63};

// The columns a view has before its fields' columns.
inline constexpr const char* REFERENCE_VIEW_COLUMN = "Reference number";
inline constexpr const char* SUBMITTED_VIEW_COLUMN = "Submitted";

// A field as it asks for a column: its ID (what the column belongs to) and its name.
struct ColumnRequest {
  std::string field_id;
  std::string field_name;
};

// One name per request, in order, each unique under `rules` among the fixed columns and the
// others: the field's name, or when that is taken, the name followed by " (ID)" (as often as
// needed), then by a number; cut to fit at a character boundary. A name with no usable
// character is "Field ID".
std::vector<std::string> column_names(const std::vector<ColumnRequest>& requests,
                                      const NameRules& rules);

// The name of a form's view: "form_" and the form ID in lower case when that is free and fits;
// otherwise cut, with a short digest of the form ID, and a number if even that is taken.
// `taken`: the names other forms' views have (as name_key() gives them).
std::string view_name_for(const std::string& form_id, const std::set<std::string>& taken,
                          const NameRules& rules);

// Text every database holds, in a name or as a text value: a NUL, which neither a name nor
// PostgreSQL's text can hold, becomes U+FFFD.
std::string without_nul(std::string_view text);

// The form in which `rules` compare a name: two names clash when their keys are equal.
std::string name_key(std::string_view name, const NameRules& rules);

} // namespace ravenquill::entries_cli::mirror
