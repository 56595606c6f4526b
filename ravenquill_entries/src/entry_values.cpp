/*
 * Turns a form entry's fields into export values, and those values into plain text or JSON.
 * read_fields asks the library for typed fields first and, when that throws, falls back on the
 * JSON the entry came from, in its webhook or API layout. export_value maps a typed field to one
 * of the export kinds, which text_form and append_json then write out. Values made from typed
 * fields may be views into the entry, so the entry must outlive them; the fallback's values own
 * their text.
 */
#include "entry_values.hpp"

#include <algorithm>

#include "ravenquill_api/api_entry.hpp"
#include "ravenquill_api/field_kinds.hpp"
#include "ravenquill_api/value.hpp"
#include "ravenquill_api/webhook_entry.hpp"
#include "ravenquill_text/codec.hpp"

namespace ravenquill::entries_cli {

bool takes_input(const std::string& field_type) {
  return field_type != "readonly";
}

// Trailing zeros of the coefficient do not count as significant. Coefficient "1250" with exponent
// -2 has its last non-zero digit at index 2, so 3 significant digits, and a leading digit of
// magnitude -2 + 4 - 1 = 1: it fits.
bool fits_number_cell(const Decimal& decimal) {
  const std::string& digits = decimal.coefficient();
  const auto last = digits.find_last_not_of('0');
  if (last == std::string::npos)
    return true; // zero
  const auto significant = static_cast<int>(last + 1);
  // The power of ten of the leading digit.
  const int magnitude = decimal.exponent() + static_cast<int>(digits.size()) - 1;
  return significant <= 15 && magnitude > -300 && magnitude < 300;
}

bool fits_number_cell(std::int64_t number) {
  // Up to 2^53 a double holds each whole number exactly; from there on it skips some, 2^53 + 1
  // being the first.
  constexpr std::int64_t limit = std::int64_t{1} << 53;
  return number >= -limit && number <= limit;
}

namespace {

// A raw value as it stands: text as a view of the field's own.
ExportValue held_value(const Value& value) {
  // A string comes back as a view into `value`, so the argument must outlive the result. JSON is
  // dumped into a new string that the result owns.
  return std::visit(
      [](const auto& held) -> ExportValue {
        using Held = std::decay_t<decltype(held)>;
        if constexpr (std::is_same_v<Held, nlohmann::ordered_json>)
          return held.dump();
        else if constexpr (std::is_same_v<Held, std::string>)
          return std::string_view(held);
        else
          return held;
      },
      value);
}

} // namespace

ExportValue export_value(const Field& field) {
  // The kinds an entry makes are told by the field's type; the casts confirm them.
  const std::string& type = field.type();
  if (type == "signature") {
    // Should the cast fail, control leaves the chain and the raw value at the end is used; the
    // upload branch does the same.
    if (const auto* signature = dynamic_cast<const Signature*>(&field)) {
      const auto* text = std::get_if<std::string>(&signature->raw_value());
      if (text == nullptr || text->empty())
        return std::monostate{};
      return std::string_view(*text);
    }
  } else if (type == "upload") {
    if (const auto* upload = dynamic_cast<const Upload*>(&field)) {
      if (!upload->filename() || upload->filename()->empty())
        return std::monostate{};
      // An address that is present but empty counts as none, so the plain one is taken instead.
      // With neither, the file keeps its name and gets an empty url.
      const auto& presigned = upload->presigned_url();
      const auto& page = presigned && !presigned->empty() ? presigned : upload->url();
      return LinkedFile{*upload->filename(), page ? std::string_view(*page) : std::string_view()};
    }
  } else if (type == "date") {
    try {
      // `date` ends with this block, and held_value would return a view into it if it held a
      // string. Strings are therefore kept out here and taken from the field's own raw value
      // below.
      if (const auto date = field.value(); !std::holds_alternative<std::string>(date))
        return held_value(date);
    } catch (const std::invalid_argument&) {
      // Text that is no date: the text as it stands, below.
    }
  }
  return held_value(field.raw_value());
}

namespace {

// A value as it came: text as it is, a file by its name, a signature by its text, JSON as its
// text.
ExportValue raw_value(const nlohmann::ordered_json& value) {
  // Each branch copies its text, so the result stays valid after the JSON is gone. The order
  // decides for an object with both members: "filename" wins over "text". An object with neither
  // is dumped whole, and an empty string stays empty text, not absent.
  if (value.is_string())
    return value.get<std::string>();
  if (value.is_object() && value.contains("filename") && value["filename"].is_string())
    return value["filename"].get<std::string>();
  if (value.is_object() && value.contains("text") && value["text"].is_string())
    return value["text"].get<std::string>();
  if (!value.is_null())
    return value.dump();
  return std::monostate{};
}

// A numeric ID 108 gives 108. A string ID must not go through dump(), which would put quotes
// around it.
std::string id_text(const nlohmann::ordered_json& id) {
  return id.is_string() ? id.get<std::string>() : id.dump();
}

// A webhook's fields as its message lists them.
std::vector<RawField> raw_fields(const WebhookEntry& entry) {
  // One field that lacks a required member, or has one of the wrong type, drops the whole list:
  // the fields gathered so far are discarded with it.
  try {
    std::vector<RawField> fields;
    for (const auto& field : entry.message().at("fields")) {
      std::string type = field.at("field_datatype").get<std::string>();
      const bool attachment = type == "attachment";
      // "attachment" becomes "upload", the type name export_value tests for, so fields made from
      // these descriptions go by the same name.
      RawField raw{id_text(field.at("field_id")), field.value("field_name", ""),
                   attachment ? "upload" : type, std::monostate{}};
      // A missing field_value reads as null, which raw_value turns into an absent value.
      const auto& value = attachment && field.contains("attachment_filename")
                              ? field["attachment_filename"]
                              : field.value("field_value", nlohmann::ordered_json());
      raw.value = raw_value(value);
      fields.push_back(std::move(raw));
    }
    return fields;
  } catch (const std::exception&) {
    return {}; // not the message an entry is read from: nothing to fall back on
  }
}

std::vector<RawField> raw_fields(const FormEntry& entry) {
  if (const auto* hooked = dynamic_cast<const WebhookEntry*>(&entry))
    return raw_fields(*hooked);
  const auto* api_entry = dynamic_cast<const APIEntry*>(&entry);
  if (api_entry == nullptr)
    return {};
  try {
    const auto structure = api_entry->form_structure();
    const auto& message = *api_entry->message();
    const auto& descriptions = structure->at("fields");
    const auto& values = message.at("entries").at(api_entry->message_index()).at("entry");
    std::vector<RawField> fields;
    // Descriptions and values are paired by index alone, so the loop ends with the shorter list:
    // 10 descriptions and 8 values give 8 fields.
    for (std::size_t index = 0; index < descriptions.size() && index < values.size(); ++index) {
      const auto& description = descriptions[index];
      const auto& value = values[index];
      fields.push_back({id_text(description.at("id")), description.value("name", ""),
                        description.value("type", ""), raw_value(value)});
    }
    return fields;
  } catch (const std::exception&) {
    return {}; // not the response an entry is read from: nothing to fall back on
  }
}

} // namespace

// `typed` is assigned only when fields() returns, so it stays empty whenever `raw` is filled.
// read_row relies on this when it runs through both lists one after the other.
EntryFields read_fields(FormEntry& entry) {
  EntryFields fields;
  try {
    fields.typed = entry.fields();
  } catch (const std::exception& error) {
    fields.raw = raw_fields(entry);
    // raw_fields handles its own exceptions before returning, so this rethrows the library's
    // original error.
    if (fields.raw.empty())
      throw;
    fields.untyped = error.what();
  }
  return fields;
}

FieldList described_fields(FormEntry& entry) {
  auto fields = read_fields(entry);
  if (!fields.untyped)
    return std::move(fields.typed);
  // With no values passed on, the value that the library refused cannot make it throw here again.
  FieldList described;
  for (const auto& raw : fields.raw)
    described.push_back(make_field(FieldId(raw.id), raw.type, raw.name));
  return described;
}

std::string text_form(const ExportValue& value) {
  return std::visit(
      [](const auto& held) -> std::string {
        using Held = std::decay_t<decltype(held)>;
        // The two view kinds are turned into strings here; the other kinds go to the library's
        // text_form by way of its Value.
        if constexpr (std::is_same_v<Held, LinkedFile>)
          return std::string(held.filename);
        else if constexpr (std::is_same_v<Held, std::string_view>)
          return std::string(held);
        else
          return ravenquill::text_form(Value(held));
      },
      value);
}

std::string& append_json_text(std::string& out, std::string_view text) {
  // Text read from the service may not be UTF-8; a JSON file promises it is.
  std::string repaired;
  // `repaired` is declared outside this block because `text` views it until the function returns.
  if (!codec::is_valid_utf8(text)) {
    repaired = codec::decode_utf8_lossy(text);
    text = repaired;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  // Plain bytes are copied in runs, not one by one. For a"b the quote at index 1 flushes "a", sets
  // `plain` to 2 and adds the escape; the append after the loop then writes "b".
  std::size_t plain = 0; // the start of the run of bytes that need no escape
  for (std::size_t at = 0; at < text.size(); ++at) {
    const auto byte = static_cast<unsigned char>(text[at]);
    // Bytes from 0x80 up pass through unescaped: they belong to UTF-8 sequences already checked or
    // repaired above.
    if (byte >= 0x20 && byte != '"' && byte != '\\')
      continue;
    out.append(text.substr(plain, at - plain));
    plain = at + 1;
    switch (byte) {
    case '"':
      out.append("\\\"");
      break;
    case '\\':
      out.append("\\\\");
      break;
    case '\n':
      out.append("\\n");
      break;
    case '\r':
      out.append("\\r");
      break;
    case '\t':
      out.append("\\t");
      break;
    default:
      out.append("\\u00").append(1, kHex[byte >> 4]).append(1, kHex[byte & 0xF]);
    }
  }
  // If the last byte was escaped, `plain` equals the size and substr gives an empty view, not an
  // exception.
  out.append(text.substr(plain));
  return out += '"';
}

std::vector<std::string> json_keys(const std::vector<std::string>& names) {
  std::vector<std::string> keys;
  keys.reserve(names.size());
  for (const auto& name : names)
    append_json_text(keys.emplace_back(), name).append(": ");
  return keys;
}

// The keys go in as they stand, so they must come from json_keys, already quoted, escaped and
// followed by ": ". Surplus keys or values are dropped without an error.
void append_json_object(std::string& out, const std::vector<std::string>& keys,
                        const std::vector<ExportValue>& values) {
  out.append("{");
  for (std::size_t index = 0; index < values.size() && index < keys.size(); ++index) {
    if (index > 0)
      out.append(", ");
    out.append(keys[index]);
    append_json(out, values[index]);
  }
  out.append("}");
}

// Numbers are written without quotes and never pass through a double, so no digits are lost. A
// file gives its name only; its address is not written. The last branch takes both text kinds, the
// view and the owned string.
void append_json(std::string& out, const ExportValue& value) {
  std::visit(
      [&out](const auto& held) {
        using Held = std::decay_t<decltype(held)>;
        if constexpr (std::is_same_v<Held, std::monostate>)
          out.append("null");
        else if constexpr (std::is_same_v<Held, bool>)
          out.append(held ? "true" : "false");
        else if constexpr (std::is_same_v<Held, std::int64_t>)
          out.append(std::to_string(held));
        else if constexpr (std::is_same_v<Held, Decimal>)
          out.append(held.to_string()); // "12.50", "0.001", "1E+3": JSON numbers as they are
        else if constexpr (std::is_same_v<Held, LinkedFile>)
          append_json_text(out, held.filename);
        else if constexpr (std::is_same_v<Held, std::chrono::year_month_day>)
          append_json_text(out, format_iso_date(held));
        else
          append_json_text(out, held);
      },
      value);
}

} // namespace ravenquill::entries_cli
