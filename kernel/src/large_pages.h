// Large buffers on huge pages. A buffer of a megabyte or more gets a mapping
// of its own on 2 MiB boundaries with huge pages advised, so the kernel backs
// it with a few large pages: first touches of thousands of small pages cost
// far more (a 500-id prompt's cache and activations took 44 thousand faults
// instead of 4 thousand).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>

namespace orvo {

// The huge page size these mappings align to, and the small page of x86-64.
inline constexpr size_t kHugePage = size_t{2} << 20;
inline constexpr size_t kSmallPage = 4096;
inline constexpr size_t kLargeBuffer = size_t{1} << 20;
// Under AddressSanitizer every block stays on the heap, where overruns are
// caught.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kMapLarge = false;
#else
inline constexpr bool kMapLarge = true;
#endif

// Bytes map_large maps for a block of `bytes`.
size_t large_mapped_len(size_t bytes);
// A zero-filled mapping of large_mapped_len(bytes) on a 2 MiB boundary, huge
// pages advised; nullptr when the system refuses.
void* map_large(size_t bytes);
// Releases a block map_large gave for the same `bytes`.
void unmap_large(void* p, size_t bytes) noexcept;

// std::allocator, except that blocks of kLargeBuffer bytes or more are
// mapped with map_large.
template <class T>
struct LargePageAllocator {
  using value_type = T;

  LargePageAllocator() = default;
  template <class U>
  LargePageAllocator(const LargePageAllocator<U>&) noexcept {}

  T* allocate(size_t n) {
    if (n > SIZE_MAX / sizeof(T)) throw std::bad_array_new_length();
    if (!kMapLarge || n * sizeof(T) < kLargeBuffer) return std::allocator<T>().allocate(n);
    void* p = map_large(n * sizeof(T));
    if (p == nullptr) throw std::bad_alloc();
    return static_cast<T*>(p);
  }
  void deallocate(T* p, size_t n) noexcept {
    if (!kMapLarge || n * sizeof(T) < kLargeBuffer) {
      std::allocator<T>().deallocate(p, n);
    } else {
      unmap_large(p, n * sizeof(T));
    }
  }
  template <class U>
  bool operator==(const LargePageAllocator<U>&) const noexcept {
    return true;
  }
};

}  // namespace orvo
