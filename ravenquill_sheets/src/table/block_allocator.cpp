#include "ravenquill_sheets/detail/block_allocator.hpp"

#include <sys/mman.h>

#include <cstdint>
#include <limits>
#include <new>

namespace ravenquill::sheets::detail {
namespace {

constexpr std::size_t kHugePage = std::size_t{2} << 20;
constexpr std::size_t kBlockThreshold = std::size_t{1} << 20;

std::size_t round_up(std::size_t value, std::size_t step) {
  return (value + step - 1) / step * step;
}

} // namespace

void* allocate_block(std::size_t bytes) {
  if (bytes < kBlockThreshold)
    return ::operator new(bytes);
  if (bytes > std::numeric_limits<std::size_t>::max() - 2 * kHugePage)
    throw std::bad_alloc();
  const auto size = round_up(bytes, kHugePage);
  // Ask for one huge page more and give back the ends, so that the block starts on a
  // huge-page boundary and every page of it can be a huge one.
  void* mapped =
      ::mmap(nullptr, size + kHugePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapped == MAP_FAILED)
    throw std::bad_alloc();
  const auto start = reinterpret_cast<std::uintptr_t>(mapped);
  const auto aligned = round_up(start, kHugePage);
  if (aligned > start)
    ::munmap(mapped, aligned - start);
  if (const auto tail = start + size + kHugePage - (aligned + size); tail > 0)
    ::munmap(reinterpret_cast<void*>(aligned + size), tail); // NOLINT(performance-no-int-to-ptr)
  auto* block = reinterpret_cast<void*>(aligned); // NOLINT(performance-no-int-to-ptr): mmap'd
  ::madvise(block, size, MADV_HUGEPAGE); // advice: without huge pages the block still works
  return block;
}

void free_block(void* block, std::size_t bytes) noexcept {
  if (bytes < kBlockThreshold)
    ::operator delete(block);
  else
    ::munmap(block, round_up(bytes, kHugePage));
}

} // namespace ravenquill::sheets::detail
