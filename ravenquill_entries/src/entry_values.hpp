#pragma once
// An entry's field value as an export writes it: typed as the entry types it, in one of the few
// kinds every output can show (a workbook cell, CSV text, a JSON value).

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "ravenquill_api/decimal.hpp"
#include "ravenquill_api/entry.hpp"
#include "ravenquill_api/field.hpp"

namespace ravenquill::entries_cli {

// A file on the service: shown by its name, linked to where it can be had.
struct LinkedFile {
  std::string_view filename;
  std::string_view url; // empty when the entry gives no address
};

// Absent, text, an exact decimal, a whole number, a boolean, a calendar date, a file, or text
// made for the export (a JSON value's text). Text and files are views into the field: a value
// is used while the field's entry is held, as a row is written the moment it is made; an export
// reads a million of them, and copying each would cost more than writing it.
using ExportValue = std::variant<std::monostate, std::string_view, Decimal, std::int64_t, bool,
                                 std::chrono::year_month_day, LinkedFile, std::string>;

// The value of an entry's field: uploads as their file and its link, signatures as their text,
// dates as calendar dates (text that is no date stays text), numbers as the entry reads them,
// JSON as its text.
ExportValue export_value(const Field& field);

// A field of an entry as the service sent it: for an entry whose values the library refuses to
// type (a whole number beyond 64 bits, say), so that one odd value does not stop an export.
struct RawField {
  std::string id;
  std::string name;
  std::string type;
  ExportValue value; // text as it came (a file by its name, a signature by its text), or absent
};

// An entry's fields, typed by the library; or, when the library refuses to type them, as the
// service sent them (each value as its text, paired with its field by position) with the
// library's reason in `untyped`. The library's error stands when the entry offers nothing to fall
// back on: a message or response that is not as expected.
struct EntryFields {
  FieldList typed;
  std::vector<RawField> raw;
  std::optional<std::string> untyped;
};
EntryFields read_fields(FormEntry& entry);
// The entry's fields: typed by the library, or when it refuses to type their values, made from
// their descriptions alone (with no values), so that their IDs, names and types are known.
FieldList described_fields(FormEntry& entry);

// The text form, as CSV and the terminal show a value: the library's text form of each kind
// (decimals with their digits kept, booleans "True"/"False", dates YYYY-MM-DD), a file by its
// name; absent is empty text.
std::string text_form(const ExportValue& value);

// The value as JSON text, appended to `out`: decimals as JSON numbers with their digits kept,
// booleans as JSON booleans, absent as null, dates as "YYYY-MM-DD", files by their name.
void append_json(std::string& out, const ExportValue& value);

// Text as a JSON string, appended to `out` (bytes that are not UTF-8 replaced).
std::string& append_json_text(std::string& out, std::string_view text);

// Column names as the keys of a JSON object: each as JSON text followed by ": ", made once for
// the many rows written with them.
std::vector<std::string> json_keys(const std::vector<std::string>& names);
// The values as the JSON object of a JSON Lines line's "values" ({"column": value, ...}),
// appended to `out`: one value per key of json_keys, in order.
void append_json_object(std::string& out, const std::vector<std::string>& keys,
                        const std::vector<ExportValue>& values);

// Whether a workbook's number cell, a double, shows this decimal exactly: at most 15 significant
// digits, within a double's range. A decimal that it cannot hold stays text.
bool fits_number_cell(const Decimal& decimal);
// The same for a whole number: within ±2^53.
bool fits_number_cell(std::int64_t number);

// Whether a field is one that takes input, and so has a column: text blocks, headings and the
// like ("readonly") have none.
bool takes_input(const std::string& field_type);

} // namespace ravenquill::entries_cli
