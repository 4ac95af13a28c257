// Packed weights as dense values: the checks every product and expansion
// starts with, the expansion of rows (the values every kernel's sums are
// held to), the rearrangement of 4-bit rows into pairs, and the generic
// kernel that dots expanded rows on any unit.
#include <algorithm>
#include <string>
#include <vector>

#include "cpu_features.h"
#include "ops/packed_kernels.h"
#include "parallel.h"

namespace orvo::ops {

using namespace packed_impl;

namespace packed_impl {

// Output rows [o0, o1) for every input row: each weight row is expanded once
// and dotted with all inputs.
void generic_rows(const PackedWeight& w, const float* x, size_t n_rows, float* y, size_t o0,
                  size_t o1) {
  std::vector<float> row(w.cols);
  for (size_t o = o0; o < o1; ++o) {
    expand_row(w, o, row.data());
    for (size_t r = 0; r < n_rows; ++r) y[r * w.rows + o] = dot(row.data(), x + r * w.cols, w.cols);
  }
}

void decode_generic(const Job& J, size_t o0, size_t o1) {
  generic_rows(*J.w, J.x, J.n_rows, J.y, o0, o1);
}

constinit const ByFormat kGeneric = [] {
  ByFormat t{};
  for (ByRows& r : t) r = kGenericRows;
  return t;
}();

}  // namespace packed_impl

namespace {

// ceil(n*bits/8) without forming n*bits.
size_t stream_bytes(size_t n, unsigned bits) {
  return (n / 8) * bits + ((n % 8) * bits + 7) / 8;
}

size_t group_count(size_t rows, size_t group_rows) {
  return rows / group_rows + (rows % group_rows != 0);
}

// Stream bytes pair_rows rearranges per task.
constexpr size_t kPairBytesPerTask = size_t{64} << 10;

}  // namespace

Result<void> check_packed(const PackedWeight& w) {
  const bool half = w.bits == 16 && !w.per_channel && !w.paired;
  if (w.bits != 1 && w.bits != 2 && w.bits != 3 && w.bits != 4 && w.bits != 8 && !half)
    return fail(EngineError::quant("bits must be 1-4 or 8, got " + std::to_string(w.bits)));
  size_t n = 0;
  if (mul_overflows(w.rows, w.cols, n))
    return fail(EngineError::shape("packed shape " + std::to_string(w.rows) + "x" +
                                   std::to_string(w.cols) + " overflows"));
  if (w.rows == 0) return {};
  if (half) {
    // Half floats: two bytes a value, no table.
    if (w.packed.size() / 2 < n)
      return fail(EngineError::shape("packed data length " + std::to_string(w.packed.size()) +
                                     " < required " + std::to_string(n) + "*2"));
    return {};
  }
  if (w.group_rows == 0)
    return fail(EngineError::shape("packed group_rows 0 for " + std::to_string(w.rows) + " rows"));
  // What the readers of paired rows take for granted (pair_rows makes no other).
  if (w.paired && (w.bits != 4 || w.per_channel || w.cols % 8 != 0 || w.group_rows % 2 != 0))
    return fail(EngineError::shape("packed rows paired in a layout that cannot be"));
  const size_t needed = stream_bytes(n, w.bits);
  if (w.packed.size() < needed)
    return fail(EngineError::shape("packed data length " + std::to_string(w.packed.size()) +
                                   " < required " + std::to_string(needed)));
  const size_t kc = size_t{1} << w.bits;
  size_t tables = group_count(w.rows, w.group_rows), want = 0;
  if ((w.per_channel && mul_overflows(tables, w.cols, tables)) || mul_overflows(tables, kc, want))
    return fail(EngineError::quant("packed codebook size overflows"));
  if (w.codebook.size() < want)
    return fail(EngineError::quant("packed codebook length " + std::to_string(w.codebook.size()) +
                                   " < required " + std::to_string(want)));
  return {};
}

bool pair_rows(const PackedWeight& w, std::span<uint8_t> stream) {
  if (w.paired || w.bits != 4 || w.per_channel || w.cols % 8 != 0 || w.group_rows % 2 != 0 ||
      w.rows < 2 || detected_simd_level() < SimdLevel::Avx512 || !check_packed(w) ||
      stream.size() < w.packed.size())
    return false;
  const size_t rb = w.cols / 2;
  parallel::for_range(w.rows / 2, std::max<size_t>(1, kPairBytesPerTask / (2 * rb)),
                      [&](size_t b, size_t e) {
                        std::vector<uint8_t> two(2 * rb);
                        for (size_t q = b; q < e; ++q) {
                          uint8_t* d = stream.data() + q * 2 * rb;
                          std::memcpy(two.data(), d, 2 * rb);
                          for (size_t k = 0; k < w.cols / 8; ++k) {
                            std::memcpy(d + 8 * k, two.data() + 4 * k, 4);
                            std::memcpy(d + 8 * k + 4, two.data() + rb + 4 * k, 4);
                          }
                        }
                      });
  return true;
}

Result<void> expand_packed_rows(const PackedWeight& w, size_t first, size_t count,
                                std::span<float> out) {
  ORVO_CHECK(check_packed(w));
  if (first > w.rows || count > w.rows - first)
    return fail(EngineError::shape("packed rows " + std::to_string(first) + "+" +
                                   std::to_string(count) + " past " + std::to_string(w.rows)));
  if (out.size() != count * w.cols)
    return fail(EngineError::shape("packed expand output length " + std::to_string(out.size()) +
                                   " != " + std::to_string(count) + "*" + std::to_string(w.cols)));
  for (size_t i = 0; i < count; ++i) expand_row(w, first + i, out.data() + i * w.cols);
  return {};
}

}  // namespace orvo::ops
