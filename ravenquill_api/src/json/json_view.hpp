#pragma once
// Reading JSON without copying it, from either of the two trees the library holds: the fast
// reader's (simdjson), kept for replies read only to be taken apart, such as pages of entries;
// and nlohmann's, for JSON that callers hand in. Code that reads through a JsonView reads both
// the same way, with the JSON reader's meaning: a repeated key gives its last value, and
// whole numbers from 0 up are unsigned.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>
#include <simdjson.h>

namespace ravenquill::detail {

using nlohmann::ordered_json;

// nlohmann's tree of one value of the fast reader's tree.
ordered_json to_ordered_json(simdjson::dom::element element);

// One JSON value, looked at where it lives; valid as long as the tree it points into.
class JsonView {
public:
  JsonView(const ordered_json& json) : json_(&json) {}
  explicit JsonView(simdjson::dom::element element) : element_(element) {}

  bool is_null() const;
  bool is_boolean() const;
  bool is_string() const;
  bool is_number() const;
  // A whole number, of either sign (beyond 64 bits too, for nlohmann's unsigned numbers).
  bool is_whole_number() const;
  bool is_object() const;
  bool is_array() const;

  // The text of a string (precondition: is_string()).
  std::string_view text() const;
  // The value of a boolean (precondition: is_boolean()).
  bool boolean() const;
  // A whole number that fits 64 bits signed; absent for anything else.
  std::optional<std::int64_t> whole_number() const;
  // A number that is zero (precondition: is_number()).
  bool is_zero() const;

  // The member `name` of an object (its last value when repeated), or absent when it is
  // missing or this is no object.
  std::optional<JsonView> find(std::string_view name) const;
  // The member `name` of an object: TypeError when this is no object, std::out_of_range when
  // it is missing (`what` names the object in the message).
  JsonView member(std::string_view name, std::string_view what) const;
  // The items of an array, in order (precondition: is_array()).
  std::vector<JsonView> items() const;
  // Calls `visit` with each item of an array in order while it returns true (precondition:
  // is_array()): the items without a list of them.
  template <class Visit> void each_item(Visit&& visit) const {
    each_item(
        [](void* context, const JsonView& item) { return (*static_cast<Visit*>(context))(item); },
        &visit);
  }
  // Calls `visit` with each member of an object (key and value) in order, repeated keys each
  // time they occur; nothing for a value that is no object.
  template <class Visit> void each_member(Visit&& visit) const {
    each_member([](void* context, std::string_view key,
                   const JsonView& value) { (*static_cast<Visit*>(context))(key, value); },
                &visit);
  }
  // The number of items or members (precondition: is_array() or is_object()).
  std::size_t size() const;

  // The value of nlohmann's tree this views (precondition: the view was made from one).
  const ordered_json& tree() const noexcept { return *json_; }
  // A copy in nlohmann's tree.
  ordered_json to_json() const;
  // The JSON text, as nlohmann writes it.
  std::string dump() const { return to_json().dump(); }

private:
  void each_item(bool (*visit)(void* context, const JsonView& item), void* context) const;
  void each_member(void (*visit)(void* context, std::string_view key, const JsonView& value),
                   void* context) const;

  const ordered_json* json_ = nullptr; // null: the view is of element_
  simdjson::dom::element element_;
};

// The member `name` of an object, which must have a value: missing or null, it is a lookup
// error naming it (TypeError when `object` is no object; `what` names it in the message).
JsonView required_member(const JsonView& object, std::string_view name, std::string_view what);

// Text as it is; a number as its JSON text (IDs and reference numbers may come as either).
// TypeError naming member `name` for anything else.
std::string text_of(const JsonView& value, std::string_view name);

} // namespace ravenquill::detail
