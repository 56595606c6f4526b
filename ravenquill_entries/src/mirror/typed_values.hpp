#pragma once
// An entry's values as its form's view reads them: each typed as its field's type has it, value
// by value, so that one value that is not of its type (a whole number "abc") reads NULL in its
// own column and leaves the others typed. The entry's JSON keeps every value as it came.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "entry_values.hpp"
#include "ravenquill_api/decimal.hpp"

namespace ravenquill::entries_cli::mirror {

// Absent, a whole number, an exact decimal, a boolean, a calendar date, or text.
using TypedValue = std::variant<std::monostate, std::int64_t, Decimal, bool,
                                std::chrono::year_month_day, std::string>;

// What a view column holds, from the narrowest: a field's type gives one, and a field whose type
// changed gets the one that holds the values of both.
enum class ValueType { whole_number, number, boolean, date, text };

ValueType value_type_of(std::string_view field_type);
// The type that holds the values of both: numbers hold whole numbers, text holds everything.
ValueType widened(ValueType a, ValueType b);
// Its name as the store records it: "whole number", "number", "boolean", "date", "text".
std::string_view to_string(ValueType type);
// The type a recorded name stands for; text for a name this version does not know.
ValueType value_type_named(std::string_view name);

// A value of a field of `field_type`: typed, or (when it is not of that type) absent with
// `kept_as_text`, its text staying in the entry's JSON.
struct TypedField {
  TypedValue value;
  bool kept_as_text = false;
};
TypedField typed_value(const ExportValue& value, std::string_view field_type);

// How numbers are written for the database's reading of them.
enum class NumberStyle {
  exact,          // as JSON numbers with their digits (PostgreSQL's numeric)
  double_or_text, // as JSON numbers when a double holds them exactly, as text otherwise (SQLite)
};
// The value as the JSON that the view reads, appended to `out`.
void append_typed_json(std::string& out, const TypedValue& value, NumberStyle style);

// The entry's JSON as every database takes it into its JSON type, when it must differ from the
// JSON as sent: a NUL escape (which PostgreSQL's jsonb refuses) becomes U+FFFD, and a number no
// database's number holds (1e999999) becomes text. nullopt when the JSON serves as it is.
std::optional<std::string> queryable_json(std::string_view json);

} // namespace ravenquill::entries_cli::mirror
