#pragma once
// The allocator behind a table's cells: large blocks straight from the system, on huge pages.

#include <cstddef>

namespace ravenquill::sheets::detail {

// Memory of a megabyte or more comes straight from the system, aligned for and advised onto
// huge pages where the system offers them; smaller requests go to operator new. Filling a big
// table then costs a few page faults instead of thousands.
void* allocate_block(std::size_t bytes);
void free_block(void* block, std::size_t bytes) noexcept;

template <class T> struct BlockAllocator {
  using value_type = T;
  BlockAllocator() = default;
  template <class U> BlockAllocator(const BlockAllocator<U>&) noexcept {}
  T* allocate(std::size_t count) { return static_cast<T*>(allocate_block(count * sizeof(T))); }
  void deallocate(T* block, std::size_t count) noexcept { free_block(block, count * sizeof(T)); }
  friend bool operator==(const BlockAllocator&, const BlockAllocator&) noexcept { return true; }
};

} // namespace ravenquill::sheets::detail
