#include "entry_values.hpp"

#include <algorithm>

#include "ravenquill_api/value.hpp"

namespace ravenquill::entries_cli {

bool takes_input(const std::string& field_type) {
  return field_type != "readonly";
}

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
  constexpr std::int64_t limit = std::int64_t{1} << 53;
  return number >= -limit && number <= limit;
}

ExportValue export_value(const Field& field) {
  if (const auto* signature = dynamic_cast<const Signature*>(&field)) {
    const auto* text = std::get_if<std::string>(&signature->raw_value());
    if (text == nullptr || text->empty())
      return std::monostate{};
    return *text;
  }
  if (const auto* upload = dynamic_cast<const Upload*>(&field)) {
    if (!upload->filename() || upload->filename()->empty())
      return std::monostate{};
    std::string url = upload->presigned_url().value_or("");
    if (url.empty())
      url = upload->url().value_or("");
    return LinkedFile{*upload->filename(), std::move(url)};
  }
  Value value;
  try {
    value = field.value();
  } catch (const std::exception&) {
    // A date field holding text that is no date: the text as it stands.
    value = field.raw_value();
  }
  return std::visit(
      [](auto&& held) -> ExportValue {
        using Held = std::decay_t<decltype(held)>;
        if constexpr (std::is_same_v<Held, nlohmann::ordered_json>)
          return held.dump();
        else
          return held;
      },
      std::move(value));
}

std::string text_form(const ExportValue& value) {
  return std::visit(
      [](const auto& held) -> std::string {
        using Held = std::decay_t<decltype(held)>;
        if constexpr (std::is_same_v<Held, LinkedFile>)
          return held.filename;
        else
          return ravenquill::text_form(Value(held));
      },
      value);
}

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
          out.append(nlohmann::ordered_json(held.filename)
                         .dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
        else
          out.append(nlohmann::ordered_json(ravenquill::text_form(Value(held)))
                         .dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
      },
      value);
}

} // namespace ravenquill::entries_cli
