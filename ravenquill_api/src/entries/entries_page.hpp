#pragma once
// The entries of one entries response, made one at a time: they share the response and one
// reading of its field descriptions, so a page of entries costs little more than its fields.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "ravenquill_api/api_entry.hpp"

namespace ravenquill {

class EntriesPage {
public:
  explicit EntriesPage(SharedJson message, SharedJson structure = nullptr);
  // The entries of a reply, read straight from its bytes (raising the JSON reader's parse error
  // for bytes that are not JSON). A `form_id` stands for the response's own form, which
  // replies by dates leave out; the response the entries share then carries it as its form.
  explicit EntriesPage(const Reply& reply, SharedJson structure = nullptr,
                       std::optional<std::string> form_id = std::nullopt);
  ~EntriesPage();
  EntriesPage(EntriesPage&&) noexcept;
  EntriesPage& operator=(EntriesPage&&) noexcept;

  // The number of entry items; std::out_of_range for a response without `entries`.
  std::size_t size() const;
  // The entry of item `index`, as the APIEntry constructor reads it.
  std::shared_ptr<APIEntry> entry(std::size_t index);
  // The response's own field descriptions, as a form structure of the page's form.
  SharedJson structure() const;
  // Makes structure() the structure that the entries made from now on carry, and returns it.
  SharedJson take_own_structure();

private:
  // Makes an entry in one allocation with its shared count, as std::make_shared would, through
  // the entry's private page constructor.
  template <class T> struct EntryAllocator {
    using value_type = T;
    EntryAllocator() = default;
    template <class U> EntryAllocator(const EntryAllocator<U>&) noexcept {}
    T* allocate(std::size_t count) { return std::allocator<T>().allocate(count); }
    void deallocate(T* at, std::size_t count) noexcept {
      std::allocator<T>().deallocate(at, count);
    }
    template <class... Arguments> void construct(APIEntry* at, Arguments&&... arguments) {
      ::new (static_cast<void*>(at)) APIEntry(std::forward<Arguments>(arguments)...);
    }
    template <class U> bool operator==(const EntryAllocator<U>&) const noexcept { return true; }
  };

  std::shared_ptr<const APIEntry::Response> response_;
  SharedJson structure_;
  std::shared_ptr<APIEntry::FieldDescriptions> descriptions_;
};

} // namespace ravenquill
