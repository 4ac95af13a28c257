#include "large_pages.h"

#include <sys/mman.h>

namespace orvo {

// Whole small pages past the last huge one: a huge page backs only a range
// the mapping covers whole, so a block's tail is not rounded up to 2 MiB of
// memory.
size_t large_mapped_len(size_t bytes) {
  return (bytes + kSmallPage - 1) / kSmallPage * kSmallPage;
}

void* map_large(size_t bytes) {
  if (bytes == 0 || bytes > SIZE_MAX - 2 * kHugePage) return nullptr;
  // One huge page more than needed, trimmed to a 2 MiB boundary.
  const size_t len = large_mapped_len(bytes);
  void* raw =
      ::mmap(nullptr, len + kHugePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (raw == MAP_FAILED) return nullptr;
  const uintptr_t b = reinterpret_cast<uintptr_t>(raw);
  const uintptr_t aligned = (b + kHugePage - 1) / kHugePage * kHugePage;
  if (aligned > b) ::munmap(raw, aligned - b);
  const uintptr_t tail = aligned + len;
  if (b + len + kHugePage > tail)
    ::munmap(reinterpret_cast<void*>(tail), b + len + kHugePage - tail);
#ifdef MADV_HUGEPAGE
  ::madvise(reinterpret_cast<void*>(aligned), len, MADV_HUGEPAGE);
#endif
  return reinterpret_cast<void*>(aligned);
}

void unmap_large(void* p, size_t bytes) noexcept {
  if (p != nullptr) ::munmap(p, large_mapped_len(bytes));
}

}  // namespace orvo
