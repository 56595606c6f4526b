#pragma once
// How an entry lays out its fields: all of an entry's fields in one block of memory, each made
// in its place and sharing its description with the same field of the other entries of a page.

#include <cstddef>
#include <memory>
#include <new>

#include "ravenquill_api/field.hpp"

namespace ravenquill::detail {

// A place in an entry's block, for a field described by `description` (which outlives it: the
// block shares the descriptions' ownership).
struct FieldSlot {
  const FieldDescription& description;
};

struct FieldLayout {
  Field* (*make_at)(void* storage, const FieldSlot& slot, Value&& value);
  std::size_t size;
  std::size_t alignment;
};

template <class Kind>
inline constexpr FieldLayout kFieldLayout{
    [](void* storage, const FieldSlot& slot, Value&& value) -> Field* {
      return ::new (storage) Kind(slot, std::move(value));
    },
    sizeof(Kind), alignof(Kind)};

// The kind of field of class `Kind`.
template <class Kind> constexpr FieldKind field_kind_of() {
  return {[](FieldId id, std::string type, std::string name, Value value) -> FieldPtr {
            return std::make_shared<Kind>(std::move(id), std::move(type), std::move(name),
                                          std::move(value));
          },
          &kFieldLayout<Kind>};
}

} // namespace ravenquill::detail
