#pragma once
/// @file
/// A list of fields with lookups by ID, type and name.

#include <cstddef>
#include <memory>
#include <string_view>

#include "ravenquill_api/field.hpp"

namespace ravenquill {

/// Fields in form order with the three lookups that forms and entries share:
/// - by ID: exactly, with no conversion (a later field replaces an earlier one of the same ID);
/// - by type: the type lower-cased, against each field's type exactly as it holds it;
/// - by name: the name trimmed of Unicode white space and lower-cased (full Unicode mapping),
///   against each field's name lower-cased but not trimmed.
/// The maps behind the lookups are built together on the first lookup, so that a list that is
/// only walked costs nothing more. Not safe for use from several threads until build_lookups()
/// has run; from then on the lookups only read.
class FieldIndex {
public:
  /// No fields.
  FieldIndex();
  /// These fields, in this order.
  explicit FieldIndex(FieldList fields);
  ~FieldIndex();
  ///@{
  /// Moved with its lookups, once built.
  FieldIndex(FieldIndex&&) noexcept;
  FieldIndex& operator=(FieldIndex&&) noexcept;
  ///@}

  /// Makes room for `count` fields.
  void reserve(std::size_t count);
  /// Appends a field.
  void add(FieldPtr field);
  /// Builds the lookup maps now.
  void build_lookups() const;

  /// Every field, in form order.
  const FieldList& fields() const noexcept { return fields_; }
  /// Whether it has no fields.
  bool empty() const noexcept { return fields_.empty(); }

  /// The field with exactly this ID, or null.
  const FieldPtr* find(const FieldId& field_id) const;
  ///@{
  /// The fields of a type or name, in form order; an empty list when there are none. The lists
  /// are for reading only.
  const FieldList& by_type(std::string_view field_type) const;
  const FieldList& by_name(std::string_view field_name) const;
  ///@}

private:
  struct Lookups;

  FieldList fields_;
  mutable std::unique_ptr<Lookups> lookups_;
};

} // namespace ravenquill
