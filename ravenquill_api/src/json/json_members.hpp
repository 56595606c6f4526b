#pragma once
// Reading members of the service's JSON with the library's errors: a missing member is a lookup
// error (std::out_of_range) naming it, a value of the wrong shape a TypeError naming it.

#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "ravenquill_api/errors.hpp"

namespace ravenquill::detail {

using nlohmann::ordered_json;

// The member `name` of `object`, or null when it is missing (or `object` is no object).
inline const ordered_json* find_member(const ordered_json& object, std::string_view name) {
  if (!object.is_object())
    return nullptr;
  const auto found = object.find(name);
  return found == object.end() ? nullptr : &*found;
}

// The member `name` of `object` (`what` names the object in the message).
inline const ordered_json& member(const ordered_json& object, std::string_view name,
                                  std::string_view what) {
  if (!object.is_object())
    throw TypeError(std::string(what) + " is not a JSON object");
  const auto found = object.find(name);
  if (found == object.end())
    throw std::out_of_range(std::string(what) + " has no member '" + std::string(name) + "'");
  return *found;
}

// The member `name` of `object`, or null when it is missing or null: for the members that may
// be absent, which the service may also send as JSON null.
inline const ordered_json* find_given(const ordered_json& object, std::string_view name) {
  const auto* found = find_member(object, name);
  return found == nullptr || found->is_null() ? nullptr : found;
}

// The member `name` of `object`, which must have a value: missing or null, it is a lookup error
// naming it.
inline const ordered_json& required_member(const ordered_json& object, std::string_view name,
                                           std::string_view what) {
  const auto& found = member(object, name, what);
  if (found.is_null())
    throw std::out_of_range(std::string(what) + " has no value for '" + std::string(name) + "'");
  return found;
}

// Text as it is; a number as its JSON text (IDs and reference numbers may come as either).
inline std::string text_of(const ordered_json& value, std::string_view name) {
  if (value.is_string())
    return value.get<std::string>();
  if (value.is_number())
    return value.dump();
  throw TypeError("Member '" + std::string(name) + "' is not text: " + value.dump());
}

// A form structure the caller gave: absent, null or an empty object count as none.
inline bool is_structure_given(const std::shared_ptr<const ordered_json>& structure) {
  return structure && !(structure->is_null() || (structure->is_object() && structure->empty()));
}

} // namespace ravenquill::detail
