#pragma once
/// @file
/// The field record shared by form structures and form entries. Its kinds are in field_kinds.hpp,
/// the lookups over a list of fields in field_index.hpp.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "ravenquill_api/value.hpp"

namespace ravenquill {

class FormEntry;

namespace detail {
/// The library's own maker of the fields of an entry's block: each made in its place, sharing
/// its description with the same field of the other entries of a page.
struct FieldPlacer;
struct FieldSlot;
} // namespace detail

/// A field's ID as the service gives it: text or a number, compared exactly (the text "12" and
/// the number 12 are different IDs).
using FieldId = std::variant<std::string, std::int64_t>;
/// The ID as text: text as it is, a number in decimal.
std::string to_string(const FieldId& id);

/// What a field is, apart from its value: its ID, its type and its name.
struct FieldDescription {
  FieldId id;       ///< as the service gives it
  std::string type; ///< the type text that picks the field's kind
  std::string name; ///< the label shown on the form
};

/// What the service answered to a change it was asked to make and may refuse without an error (a
/// revised value, a replaced attachment). Converts to true when the change was accepted.
struct [[nodiscard]] RevisionOutcome {
  bool accepted = false; ///< the service took the change
  /// The service's code ("ok" when accepted); empty when nothing was sent or none came back.
  std::string code;
  /// Why it was not accepted: the service's message, or ours when nothing was sent.
  std::string message;

  /// Whether the change was accepted.
  explicit operator bool() const noexcept { return accepted; }
};

/// A field of a form's structure or of a form entry: what it is (ID, type, name), its value, and
/// where the structure places it. The kinds (check boxes, options, dates, attachments) are its
/// subclasses, in field_kinds.hpp; any other type is a plain Field.
class Field {
public:
  /// Where a field's value is revised: the entry's reference number, then the field's ID.
  static constexpr std::string_view REVISION_URL = "/api/v1/entries/{}/fields/{}/revisions";

  /// A field of no entry, with a description of its own.
  Field(FieldId id, std::string type, std::string name, Value value = {});
  virtual ~Field() = default;
  Field(const Field&) = delete;
  Field& operator=(const Field&) = delete;

  ///@{
  /// What the field is: its ID, its type and its name, as the service described it.
  const FieldId& id() const noexcept { return description_->id; }
  const std::string& type() const noexcept { return description_->type; }
  const std::string& name() const noexcept { return description_->name; }
  ///@}

  /// The value as this kind reads it (the raw value for a plain field).
  virtual Value value() const;
  /// Amends the value of the stored entry on the service: a revision carrying the SHA-1 of the
  /// current raw value's text form. The field takes `new_value` only when the service answers
  /// "ok"; a refusal (a stale hash, say) leaves it as it was, raises nothing and is told in the
  /// outcome. APIError "The field belongs to no entry." for a field of no entry (or of an entry
  /// that no std::shared_ptr holds), before any request.
  virtual RevisionOutcome value(const Value& new_value);
  /// The value as received or set, before any reading of it.
  const Value& raw_value() const noexcept { return value_; }
  /// Stores a new raw value locally; sends nothing.
  void set_value(Value new_value);
  /// The raw value as text, in the form the service expects on input.
  virtual std::string api_value() const;

  /// The entry this field belongs to, or null. An entry's own fields keep it alive: a field
  /// handed out by an entry shares the entry's ownership, so it can be amended after the caller
  /// has dropped the entry. A field attached with set_entry() only refers to the entry; once
  /// the entry is gone the field belongs to none.
  std::shared_ptr<FormEntry> entry() const noexcept { return entry_.lock(); }
  /// Attaches the field to `entry`, referring to it without keeping it alive.
  void set_entry(std::weak_ptr<FormEntry> entry) noexcept { entry_ = std::move(entry); }

  ///@{
  /// Where a form's structure places the field: its pre-fill parameter and its index (absent
  /// when the structure gives none, and for the fields of entries).
  const std::optional<std::string>& prefill_parameter() const noexcept;
  void prefill_parameter(std::optional<std::string> parameter);
  std::optional<std::int64_t> index() const noexcept;
  void index(std::optional<std::int64_t> index);
  ///@}

protected:
  /// @cond LIBRARY
  /// A field of an entry's block, sharing its description with the entries of its page.
  Field(const detail::FieldSlot& slot, Value value);
  friend struct detail::FieldPlacer;
  /// @endcond

  /// Told after every change of the raw value, so that kinds can drop what they derived.
  virtual void raw_value_changed() {}
  /// The entry this field belongs to, kept alive for the call; APIError when none.
  std::shared_ptr<FormEntry> owning_entry() const;
  /// The revision request for this field, and what the service answered.
  RevisionOutcome revise(const std::string& new_value, const std::string& current_value,
                         const std::optional<std::string>& file_hash = std::nullopt);

private:
  struct Placement {
    std::optional<std::string> prefill_parameter;
    std::optional<std::int64_t> index;
  };
  Placement& placement();

  std::unique_ptr<const FieldDescription> own_description_; ///< null when shared
  const FieldDescription* description_;
  Value value_;
  std::weak_ptr<FormEntry> entry_; ///< never owning: the entry owns its fields
  /// Made when first set: only form structures place their fields, and an entry's fields stay
  /// small without it.
  std::unique_ptr<Placement> placement_;
};

using FieldPtr = std::shared_ptr<Field>; ///< fields are handed out shared
using FieldList = std::vector<FieldPtr>; ///< fields in form order

/// A field ID from JSON: text or a whole number; TypeError for anything else.
FieldId field_id_from_json(const nlohmann::ordered_json& id);

} // namespace ravenquill
