/*
 * Owns and places weight memory. FloatArray holds an uninitialised float buffer from
 * LargePageAllocator and frees it with the same count. ByteArena hands out 64-byte-aligned slices
 * of one anonymous reservation under a mutex, and reports which bytes the caller must touch first.
 * Two helpers read available memory from /proc/meminfo and drop whole resident pages of a mapping.
 */
#include "bundle/floats.h"

#include "kept_answer.h"
#include "large_pages.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <utility>

namespace orvo {

namespace {

uintptr_t page_size() {
  static constinit KeptAnswer<uintptr_t, 0> page;
  // Falls back to kSmallPage when sysconf reports no positive page size.
  return page.get([] {
    const long p = ::sysconf(_SC_PAGESIZE);
    return p > 0 ? static_cast<uintptr_t>(p) : uintptr_t{kSmallPage};
  });
}

}  // namespace

FloatArray FloatArray::uninit(size_t n) {
  FloatArray a;
  if (n == 0) return a;
  a.p_ = LargePageAllocator<float>().allocate(n);
  a.n_ = n;
  return a;
}

FloatArray::FloatArray(FloatArray&& o) noexcept
    : p_(std::exchange(o.p_, nullptr)), n_(std::exchange(o.n_, 0)) {}

FloatArray& FloatArray::operator=(FloatArray&& o) noexcept {
  // The self-check stops reset from freeing the buffer that is about to be taken over.
  if (this != &o) {
    reset();
    p_ = std::exchange(o.p_, nullptr);
    n_ = std::exchange(o.n_, 0);
  }
  return *this;
}

FloatArray::~FloatArray() {
  reset();
}

void FloatArray::reset() {
  // Deallocates with the element count it was allocated with, so n_ must stay in step with p_.
  if (p_ != nullptr) LargePageAllocator<float>().deallocate(p_, n_);
  p_ = nullptr;
  n_ = 0;
}

std::shared_ptr<ByteArena> ByteArena::reserve(size_t capacity) {
  // The upper bound keeps the round-up and the extra huge page below from overflowing.
  if (capacity == 0 || capacity > SIZE_MAX / 2) return nullptr;
  // Rounds up to whole huge pages and adds one more, so capacity bytes still fit after skipping to
  // the first boundary; with a huge page of H bytes, a capacity of 1 maps 2H.
  const size_t len = (capacity + kHugePage - 1) / kHugePage * kHugePage + kHugePage;
  void* raw = ::mmap(nullptr, len, PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (raw == MAP_FAILED) return nullptr;
  std::shared_ptr<ByteArena> a(new ByteArena());
  const uintptr_t b = reinterpret_cast<uintptr_t>(raw);
  const size_t skip = (kHugePage - b % kHugePage) % kHugePage;
#ifdef MADV_HUGEPAGE
  ::madvise(static_cast<uint8_t*>(raw) + skip, len - skip, MADV_HUGEPAGE);
#endif
  a->raw_ = raw;
  a->mapped_ = len;
  a->base_ = static_cast<uint8_t*>(raw) + skip;
  a->cap_ = capacity;
  return a;
}

ByteArena::~ByteArena() {
  if (raw_ != nullptr) ::munmap(raw_, mapped_);
}

uint8_t* ByteArena::take(size_t n, size_t window, std::span<uint8_t>& unbacked) {
  std::lock_guard<std::mutex> lock(mu_);
  unbacked = {};
  // Rounds the offset up to a multiple of 64: with 100 bytes used, the slice starts at 128.
  const size_t at = (used_ + 63) / 64 * 64;
  if (at > cap_ || n > cap_ - at) return nullptr;
  used_ = at + n;
  if (used_ > backed_) {
    // Backs at least through used_ and at most window bytes past the old mark, clamped to cap_.
    // With cap_ 1000, backed_ 0 and window 256, taking 100 bytes reports bytes 0 to 256; a
    // following 100-byte take at 128 ends at 228 and reports none.
    const size_t end = std::min(cap_, std::max(used_, backed_ + std::min(window, cap_ - backed_)));
    unbacked = {base_ + backed_, end - backed_};
    backed_ = end;
  }
  return base_ + at;
}

size_t available_memory_bytes() {
  std::FILE* f = std::fopen("/proc/meminfo", "re");
  if (f == nullptr) return 0;
  char line[256];
  size_t kb = 0;
  while (std::fgets(line, sizeof line, f) != nullptr) {
    unsigned long long v = 0;
    if (std::sscanf(line, "MemAvailable: %llu kB", &v) == 1) {
      kb = static_cast<size_t>(v);
      break;
    }
  }
  std::fclose(f);
  // Saturates instead of overflowing when kilobytes are scaled to bytes.
  return kb > SIZE_MAX / 1024 ? SIZE_MAX : kb * 1024;
}

void release_mapped_pages(std::span<const uint8_t> bytes) {
  const uintptr_t page = page_size();
  const uintptr_t b = reinterpret_cast<uintptr_t>(bytes.data());
  // Rounds the start up and the end down so only pages wholly inside are dropped: with 4096-byte
  // pages, 10000 bytes at address 5000 drop only 8192 to 12288.
  const uintptr_t lo = (b + page - 1) / page * page;
  const uintptr_t hi = (b + bytes.size()) / page * page;
  if (hi > lo) ::madvise(reinterpret_cast<void*>(lo), hi - lo, MADV_DONTNEED);
}

}  // namespace orvo
