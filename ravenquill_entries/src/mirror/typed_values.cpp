/*
 * Types each exported value by its field's type and readies JSON text for databases that take less
 * than JSON allows. A value goes from its field type's name to a value type, then to the
 * conversion for that type, which gives a typed value, a null, or a null flagged as kept as text.
 * The flag is what a sync counts for its summary. The JSON half works on text alone and shares
 * just the number bounds with the typing half. Nothing is stored between calls.
 */
#include "mirror/typed_values.hpp"

#include <algorithm>
#include <charconv>

#include "ravenquill_api/field_kinds.hpp"
#include "ravenquill_api/value.hpp"
#include "ravenquill_text/unicode.hpp"

namespace ravenquill::entries_cli::mirror {
namespace {

// The decimals every database's number type holds: PostgreSQL's numeric takes up to 131,072
// digits before the point and 16,383 after; these bounds leave room and refuse 1e999999.
constexpr int kLargestMagnitude = 1000;
constexpr std::size_t kMostDigits = 1000;

bool fits_any_number(const Decimal& decimal) {
  // The digits before the point: coefficient 12345 with exponent -2 gives 5 - 2 = 3, while
  // coefficient 1 with exponent 1000 gives 1001 and is refused.
  const int magnitude = decimal.exponent() + static_cast<int>(decimal.coefficient().size());
  return decimal.coefficient().size() <= kMostDigits && magnitude <= kLargestMagnitude &&
         decimal.exponent() >= -kLargestMagnitude;
}

// Every database's date type takes the years 1 to 9999 (PostgreSQL has no year 0).
bool fits_any_date(const std::chrono::year_month_day& date) {
  return date.ok() && date.year() >= std::chrono::year(1) && date.year() <= std::chrono::year(9999);
}

// The view points into `value`, so it must not outlive it. Empty optional for a value that holds
// no text, which is not the same as empty text.
std::optional<std::string_view> text_of(const ExportValue& value) {
  if (const auto* view = std::get_if<std::string_view>(&value))
    return *view;
  if (const auto* text = std::get_if<std::string>(&value))
    return std::string_view(*text);
  return std::nullopt;
}

// A null flagged as kept: the column gets no value, and EntryMirror::mirrored counts the field.
TypedField kept() {
  return {std::monostate{}, true};
}

// Empty text is a plain null, not counted as kept; text that does not parse is kept.
TypedField as_number(const ExportValue& value) {
  if (const auto* decimal = std::get_if<Decimal>(&value))
    return fits_any_number(*decimal) ? TypedField{*decimal} : kept();
  if (const auto* whole = std::get_if<std::int64_t>(&value))
    return {Decimal::from_integer(*whole)};
  if (const auto text = text_of(value)) {
    if (text->empty())
      return {};
    try {
      // Goes round once more as a Decimal, so that parsed text meets the same bounds as a number.
      return as_number(Decimal::parse(*text));
    } catch (const std::exception&) {
    }
  }
  return kept();
}

// A Decimal is judged by its text, so that parse_whole_number alone decides what counts as whole,
// for numbers and text alike.
TypedField as_whole_number(const ExportValue& value) {
  if (const auto* whole = std::get_if<std::int64_t>(&value))
    return {*whole};
  std::string digits;
  if (const auto* decimal = std::get_if<Decimal>(&value))
    digits = decimal->to_string();
  else if (const auto text = text_of(value))
    digits = *text;
  else
    return kept();
  if (digits.empty())
    return {};
  try {
    return {parse_whole_number(digits)};
  } catch (const std::exception&) {
    return kept();
  }
}

TypedField as_boolean(const ExportValue& value) {
  if (const auto* flag = std::get_if<bool>(&value))
    return {*flag};
  if (const auto text = text_of(value)) {
    if (text->empty())
      return {};
    const std::string lower = unicode::to_lower_ascii(*text);
    // Text that is not among the true values is false, so text is not flagged as kept here, unlike
    // in the other conversions.
    return {std::find(Boolean::TRUE_VALS.begin(), Boolean::TRUE_VALS.end(), lower) !=
            Boolean::TRUE_VALS.end()};
  }
  return kept();
}

TypedField as_date(const ExportValue& value) {
  if (const auto* date = std::get_if<std::chrono::year_month_day>(&value))
    return fits_any_date(*date) ? TypedField{*date} : kept();
  if (const auto text = text_of(value)) {
    if (text->empty())
      return {std::string()}; // as the export writes an empty date: no date, empty text
    try {
      // A second pass as a date applies the year bounds: a date that parses with year 0 is still
      // kept as text.
      return as_date(parse_iso_date(*text));
    } catch (const std::exception&) {
    }
  }
  return kept();
}

} // namespace

ValueType value_type_of(std::string_view field_type) {
  if (field_type == "posint")
    return ValueType::whole_number;
  if (field_type == "number")
    return ValueType::number;
  if (field_type == "boolean")
    return ValueType::boolean;
  if (field_type == "date")
    return ValueType::date;
  return ValueType::text;
}

// The narrowest type that holds values of both, in either order: whole_number with number gives
// number, boolean with date gives text.
ValueType widened(ValueType a, ValueType b) {
  if (a == b)
    return a;
  const auto numeric = [](ValueType t) {
    return t == ValueType::whole_number || t == ValueType::number;
  };
  return numeric(a) && numeric(b) ? ValueType::number : ValueType::text;
}

std::string_view to_string(ValueType type) {
  switch (type) {
  case ValueType::whole_number:
    return "whole number";
  case ValueType::number:
    return "number";
  case ValueType::boolean:
    return "boolean";
  case ValueType::date:
    return "date";
  case ValueType::text:
    break;
  }
  return "text";
}

ValueType value_type_named(std::string_view name) {
  for (const auto type :
       {ValueType::whole_number, ValueType::number, ValueType::boolean, ValueType::date})
    if (to_string(type) == name)
      return type;
  // Reached by "text" itself and by any name to_string does not write.
  return ValueType::text;
}

TypedField typed_value(const ExportValue& value, std::string_view field_type) {
  // No value is null whatever the field's type, and is not counted as kept.
  if (std::holds_alternative<std::monostate>(value))
    return {};
  switch (value_type_of(field_type)) {
  case ValueType::whole_number:
    return as_whole_number(value);
  case ValueType::number:
    return as_number(value);
  case ValueType::boolean:
    return as_boolean(value);
  case ValueType::date:
    return as_date(value);
  case ValueType::text:
    break;
  }
  return {text_form(value)};
}

void append_typed_json(std::string& out, const TypedValue& value, NumberStyle style) {
  std::visit(
      [&](const auto& held) {
        using Held = std::decay_t<decltype(held)>;
        if constexpr (std::is_same_v<Held, std::monostate>)
          out.append("null");
        else if constexpr (std::is_same_v<Held, std::int64_t>)
          out.append(std::to_string(held));
        else if constexpr (std::is_same_v<Held, Decimal>) {
          // Unless the style is exact, a number that does not fit a number cell is written as a
          // JSON string, so its digits survive.
          if (style == NumberStyle::exact || fits_number_cell(held))
            out.append(held.to_string());
          else
            append_json_text(out, held.to_string());
        } else if constexpr (std::is_same_v<Held, bool>)
          out.append(held ? "true" : "false");
        else if constexpr (std::is_same_v<Held, std::chrono::year_month_day>)
          append_json_text(out, format_iso_date(held));
        else
          append_json_text(out, held);
      },
      value);
}

namespace {

// Whether a JSON number's text is one every database's number type takes.
bool number_fits(std::string_view number) {
  // Counts the whole text, with sign, point and exponent; without an exponent this is the sole
  // bound.
  if (number.size() > kMostDigits)
    return false;
  const auto mark = number.find_first_of("eE");
  if (mark == std::string_view::npos)
    return true;
  std::string_view exponent = number.substr(mark + 1);
  // std::from_chars takes a leading minus but not a plus: "1E+5" is read from "5".
  if (!exponent.empty() && exponent.front() == '+')
    exponent.remove_prefix(1);
  int power = 0;
  const auto [end, error] =
      std::from_chars(exponent.data(), exponent.data() + exponent.size(), power);
  // The error covers an empty exponent and one too large for an int; the end check refuses
  // trailing characters.
  return error == std::errc() && end == exponent.data() + exponent.size() &&
         power <= kLargestMagnitude && power >= -kLargestMagnitude;
}

} // namespace

// Replaces NUL escapes and puts numbers out of bounds in quotes. Empty when nothing had to change:
// the caller then goes on with its own text.
std::optional<std::string> queryable_json(std::string_view json) {
  // Cheap to rule out, as nearly every entry is: no NUL escape and no digit before an "e".
  bool suspect = json.find("\\u0000") != std::string_view::npos;
  // A match inside a string, such as "5e", costs a full pass but changes nothing.
  for (std::size_t at = 1; !suspect && at < json.size(); ++at)
    suspect = (json[at] == 'e' || json[at] == 'E') && json[at - 1] >= '0' && json[at - 1] <= '9';
  if (!suspect)
    return std::nullopt;
  std::string out;
  out.reserve(json.size());
  bool changed = false;
  bool in_text = false;
  for (std::size_t at = 0; at < json.size();) {
    const char c = json[at];
    if (in_text) {
      if (c == '\\' && json.substr(at, 6) == "\\u0000") {
        out.append("\\ufffd");
        changed = true;
        at += 6;
      } else if (c == '\\' && at + 1 < json.size()) {
        out.append(json.substr(at, 2));
        at += 2;
      } else {
        in_text = c != '"';
        out += c;
        ++at;
      }
    } else if (c == '-' || (c >= '0' && c <= '9')) {
      const auto end = json.find_first_not_of("0123456789+-.eE", at);
      // When the number ends the text, `end` is npos and substr stops at the last character.
      const std::string_view number = json.substr(at, end - at);
      if (number_fits(number)) {
        out.append(number);
      } else {
        // {"a":1e999999} becomes {"a":"1e999999"}: the digits stay readable, as text.
        out.append("\"").append(number).append("\"");
        changed = true;
      }
      at += number.size();
    } else {
      in_text = c == '"';
      out += c;
      ++at;
    }
  }
  if (!changed)
    return std::nullopt;
  return out;
}

} // namespace ravenquill::entries_cli::mirror
