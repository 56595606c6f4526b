#pragma once
// How an entry lays out its fields: all of an entry's fields in one block of memory, each made
// in its place and sharing its description with the same field of the other entries of a page.

#include <cstddef>
#include <new>
#include <optional>
#include <string>

#include "ravenquill_api/field_kinds.hpp"

namespace ravenquill::detail {

// A place in an entry's block, for a field described by `description` (which outlives it: the
// block shares the descriptions' ownership).
struct FieldSlot {
  const FieldDescription& description;
};

// Where a kind's fields go in a block, and how one is made there.
struct FieldLayout {
  Field* (*make_at)(void* storage, const FieldSlot& slot, Value&& value);
  std::size_t size;
  std::size_t alignment;
};

// The one maker of fields in a block: the kinds' slot constructors are its alone.
struct FieldPlacer {
  template <class Kind> static Field* make_at(void* storage, const FieldSlot& slot, Value&& value) {
    return ::new (storage) Kind(slot, std::move(value));
  }
  // A signature read straight from its JSON value: its text and its attachment data.
  static Field* make_signature_at(void* storage, const FieldSlot& slot,
                                  std::optional<std::string> text, Upload::Attachment attachment) {
    return ::new (storage) Signature(slot, std::move(text), std::move(attachment));
  }
};

template <class Kind>
inline constexpr FieldLayout kFieldLayout{&FieldPlacer::make_at<Kind>, sizeof(Kind), alignof(Kind)};

// The layout of a kind that the library's registry holds (a plain Field's included);
// std::logic_error for any other.
const FieldLayout& layout_of(const FieldKind& kind);

} // namespace ravenquill::detail
