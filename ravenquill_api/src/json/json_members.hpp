#pragma once
// Reading members of nlohmann's tree (the JSON that callers hand in) with the library's errors:
// JsonView's readings, which say what is missing or of the wrong shape in one place for both
// trees, given back as nlohmann's values. A member's text is json_view.hpp's text_of, which
// takes nlohmann's tree as a view.

#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "json/json_view.hpp"

namespace ravenquill::detail {

using nlohmann::ordered_json;

// The member `name` of `object`, or null when it is missing (or `object` is no object).
inline const ordered_json* find_member(const ordered_json& object, std::string_view name) {
  const auto found = JsonView(object).find(name);
  return found ? &found->tree() : nullptr;
}

// The member `name` of `object` (`what` names the object in the message), as JsonView::member.
inline const ordered_json& member(const ordered_json& object, std::string_view name,
                                  std::string_view what) {
  return JsonView(object).member(name, what).tree();
}

// The member `name` of `object`, or null when it is missing or null: for the members that may
// be absent, which the service may also send as JSON null.
inline const ordered_json* find_given(const ordered_json& object, std::string_view name) {
  const auto* found = find_member(object, name);
  return found == nullptr || found->is_null() ? nullptr : found;
}

// The member `name` of `object`, which must have a value, as the view's required_member.
inline const ordered_json& required_member(const ordered_json& object, std::string_view name,
                                           std::string_view what) {
  return required_member(JsonView(object), name, what).tree();
}

// A form structure the caller gave: absent, null or an empty object count as none.
inline bool is_structure_given(const std::shared_ptr<const ordered_json>& structure) {
  return structure && !(structure->is_null() || (structure->is_object() && structure->empty()));
}

} // namespace ravenquill::detail
