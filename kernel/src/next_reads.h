// The pool's hint of what the next batch reads (NextReads in parallel.h):
// kept over batches that give none, and fetched toward L2 by each worker,
// its own share of it, between batches.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>

#include "parallel.h"

namespace orvo::parallel {

// Where share s of `units` split `shares` ways begins.
inline uint64_t share_begin(size_t units, size_t shares, size_t s) {
  return static_cast<uint64_t>(units * s / shares);
}

class NextReadsHint {
 public:
  // How far a worker has fetched the hint it last saw.
  struct Fetched {
    uint32_t id = 0;
    size_t upto = 0;
  };

  // Keeps `next`, given with the batch of generation `g` (before the batch is
  // published).
  void give(const NextReads& next, uint32_t g);

  // Fetches the share `self` of `owners` of the last hint toward L2, a page
  // at a time, until `gen` moves on from `g`; `fetched` carries on from there
  // the next time. The fields may already hold a newer batch's ranges, or a
  // mix: they are only prefetched, never read.
  void fetch(size_t self, size_t owners, const std::atomic<uint32_t>& gen, uint32_t g,
             Fetched& fetched) const;

 private:
  // Addresses as integers: a mixed read may pair a length with no address.
  std::array<std::atomic<uintptr_t>, NextReads::kMax> at_{};
  std::array<std::atomic<size_t>, NextReads::kMax> bytes_{};
  std::atomic<size_t> n_{0};
  std::atomic<uint32_t> id_{0};  // the generation of the batch that gave them
};

}  // namespace orvo::parallel
