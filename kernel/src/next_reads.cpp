#include "next_reads.h"

#include <immintrin.h>

#include <algorithm>
#include <unordered_map>

#include "large_pages.h"
#include "per_thread.h"

namespace orvo::parallel {

namespace {
// At most this much of a next batch's memory is fetched by one worker.
constexpr size_t kMaxNextShare = size_t{512} << 10;
}  // namespace

void NextReadsHint::give(const NextReads& next, uint32_t g) {
  const size_t n = std::min(next.n, NextReads::kMax);
  for (size_t i = 0; i < n; ++i) {
    at_[i].store(reinterpret_cast<uintptr_t>(next.at[i]), std::memory_order_relaxed);
    bytes_[i].store(next.bytes[i], std::memory_order_relaxed);
  }
  n_.store(n, std::memory_order_relaxed);
  id_.store(g, std::memory_order_relaxed);
}

void NextReadsHint::fetch(size_t self, size_t owners, const std::atomic<uint32_t>& gen, uint32_t g,
                          Fetched& fetched) const {
  const uint32_t id = id_.load(std::memory_order_relaxed);
  if (id != fetched.id) fetched = Fetched{id, 0};
  // The start of the share run_range gave this slot last time (none when it
  // owned none).
  if (self >= owners) return;
  const size_t n = std::min(n_.load(std::memory_order_relaxed), NextReads::kMax);
  if (n == 0) return;
  uintptr_t at[NextReads::kMax];
  size_t bytes[NextReads::kMax], total = 0;
  for (size_t i = 0; i < n; ++i) {
    at[i] = at_[i].load(std::memory_order_relaxed);
    bytes[i] = bytes_[i].load(std::memory_order_relaxed);
    total += bytes[i];
  }
  const size_t first = share_begin(total, owners, self);
  const size_t hi =
      first + std::min<size_t>(share_begin(total, owners, self + 1) - first, kMaxNextShare);
  size_t lo = std::max(first, fetched.upto);
  for (size_t i = 0, base = 0; i < n && lo < hi; base += bytes[i++]) {
    const size_t end = std::min(hi, base + bytes[i]);
    while (lo < end) {
      const size_t stop = std::min(end, (lo + kSmallPage) & ~(kSmallPage - 1));
      for (size_t b = (lo - base) & ~size_t{63}; b < stop - base; b += 64)
        _mm_prefetch(reinterpret_cast<const char*>(at[i] + b), _MM_HINT_T1);
      lo = fetched.upto = stop;
      if (gen.load(std::memory_order_relaxed) != g) return;
    }
  }
  fetched.upto = hi;
}

// What the batch after a batch reads, remembered per thread for batches
// that come again and again in the same order.

const NextReads* repeating_next(const NextReads& reads) {
  // Each batch remembers the batch that followed it, by the first address it
  // reads.
  struct Successors {
    std::unordered_map<const void*, NextReads> after;
    const void* last = nullptr;
  };
  // Bounded: the weights of models long closed would otherwise stay.
  constexpr size_t kMaxBatches = 4096;
  Successors& t = per_thread<Successors>();
  const void* key = reads.n == 0 ? nullptr : reads.at[0];
  if (key == nullptr) return nullptr;
  if (t.last != nullptr) {
    if (t.after.size() >= kMaxBatches && t.after.find(t.last) == t.after.end()) t.after.clear();
    // Token after token the successor is the same one: copied only when new.
    const auto [it, fresh] = t.after.try_emplace(t.last, reads);
    if (!fresh && it->second.at[0] != key) it->second = reads;
  }
  t.last = key;
  const auto it = t.after.find(key);
  return it == t.after.end() ? nullptr : &it->second;
}

}  // namespace orvo::parallel
