// Products with a codebook-quantized weight kept packed: the indices are
// decoded and looked up on the fly, so the dense matrix never exists. Every
// result is bit for bit linear_cpu on the expanded matrix.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "error.h"

namespace orvo::ops {

// A codebook-quantized matrix kept packed, or (bits 16) one of half floats
// kept as they are: the values little-endian binary16, row-major, no codebook.
struct PackedWeight {
  std::span<const uint8_t> packed;  // index stream, least significant bit first, `bits` per index,
                                    // row-major over the padded rows (groups*group_rows rows)
  std::span<const float>
      codebook;  // per_channel=false: groups*kc values; true: groups*cols*kc values (kc = 1<<bits)
  uint8_t bits = 0;       // 1, 2, 3, 4 or 8; 16: half floats
  size_t rows = 0;        // true rows = out_f (the padding rows of the last group are never read)
  size_t cols = 0;        // in_f
  size_t group_rows = 0;  // rows sharing one codebook group
  bool per_channel = false;
  // 4-bit rows stored two by two (see pair_rows): the 8 indices of block k
  // of rows 2q and 2q+1 are 4 bytes each, side by side, where the pair's
  // rows were. An odd last row keeps its place.
  bool paired = false;
};

// Index k of an index stream of `Bits` bits (1, 2, 3, 4 or 8), least
// significant bit first; reads only the bytes that hold its bits.
template <unsigned Bits>
inline unsigned packed_index(const uint8_t* p, size_t k) {
  if constexpr (Bits == 8) {
    return p[k];
  } else if constexpr (Bits == 3) {
    const size_t s = k * 3;  // fits: the checks bound k*3 by 8*bytes
    const size_t b0 = s >> 3, sh = s & 7;
    unsigned v = p[b0] >> sh;
    if (sh > 5) v |= static_cast<unsigned>(p[b0 + 1]) << (8 - sh);
    return v & 7u;
  } else {
    constexpr unsigned per = 8 / Bits;
    return (p[k / per] >> ((k % per) * Bits)) & ((1u << Bits) - 1);
  }
}

// Every length/overflow check. A bundle runs it at open; every product and
// expansion runs it again first (a few compares). Only what the products
// read is required: rows*cols indices and ceil(rows/group_rows) codebook
// groups; longer streams and codebooks are accepted.
Result<void> check_packed(const PackedWeight& w);

// Bit for bit linear_cpu(x, expanded(w), w.rows, w.cols) at the kernel
// level in force (simd_level()), same checks and messages as linear_cpu
// (then check_packed's).
Result<std::vector<float>> linear_packed(std::span<const float> x, const PackedWeight& w);
// The same into y, which must hold rows(x)*w.rows values; every value is written.
Result<void> linear_packed_into(std::span<const float> x, const PackedWeight& w,
                                std::span<float> y);

// linear_packed_into of one input against several packed matrices of the same
// width (ys[j] for ws[j]); a few input rows go to the pool as one batch, with
// the same values.
Result<void> linear_packed_shared_into(std::span<const float> x,
                                       std::span<const PackedWeight* const> ws,
                                       std::span<const std::span<float>> ys);

// The dense values of rows [first, first+count), bit for bit today's
// expansion; out must hold count*cols values.
Result<void> expand_packed_rows(const PackedWeight& w, size_t first, size_t count,
                                std::span<float> out);

// Rearranges `stream` (a writable copy of w.packed, w not yet paired) into
// the paired layout when this CPU's products read that faster: 4-bit group
// tables of an even row count per group, whole blocks of 8 columns, a CPU
// of the AVX-512 level (the detected one: a level lowered for a test does
// not change it). Returns whether it did; the weight then needs paired =
// true. Every level reads paired rows, with the same bits.
bool pair_rows(const PackedWeight& w, std::span<uint8_t> stream);

}  // namespace orvo::ops
