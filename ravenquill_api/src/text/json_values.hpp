#pragma once
// The library's values read from JSON through a view, so that they read the same from either
// JSON tree (the public functions that take nlohmann's tree call these). The typed values of
// fields are forms/field_values.hpp's.

#include "ravenquill_api/value.hpp"
#include "json/json_view.hpp"

namespace ravenquill::detail {

// As value_from_json.
Value value_of(const JsonView& json);
// A number as the decimal of its text: whole numbers exactly (whatever their size), fractions by
// their shortest round-trip text (the JSON writer's), so that 0.1 is 0.1 and not its binary
// neighbour.
Decimal decimal_of_number(const JsonView& number);

} // namespace ravenquill::detail
