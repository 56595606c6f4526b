/*
 * Reads JSON into the library's values, trying the simple kinds first and keeping whatever fits
 * none of them as JSON.
 */
#include "text/json_values.hpp"

namespace ravenquill::detail {

Decimal decimal_of_number(const JsonView& number) {
  return Decimal::parse(number.dump());
}

Value value_of(const JsonView& json) {
  if (json.is_null())
    return {};
  if (json.is_string())
    return std::string(json.text());
  if (json.is_boolean())
    return json.boolean();
  // Tests for presence, so 0 counts too.
  if (const auto whole = json.whole_number())
    return *whole;
  return json.to_json(); // fractions, larger numbers, arrays, objects
}

} // namespace ravenquill::detail
