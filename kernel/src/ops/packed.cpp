#include "ops/packed.h"

#include <algorithm>
#include <atomic>
#include <string>

#include "cpu_features.h"
#include "ops/linear.h"
#include "parallel.h"

namespace orvo::ops {

namespace {

bool mul_overflows(size_t a, size_t b, size_t& out) { return __builtin_mul_overflow(a, b, &out); }

// ceil(n*bits/8) without forming n*bits.
size_t stream_bytes(size_t n, unsigned bits) { return (n / 8) * bits + ((n % 8) * bits + 7) / 8; }

size_t group_count(size_t rows, size_t group_rows) { return rows / group_rows + (rows % group_rows != 0); }

std::atomic<PackedPath> g_forced{PackedPath::Auto};

// Index k of the stream; reads only the bytes that hold its bits.
inline unsigned index_at(const uint8_t* p, size_t k, unsigned bits) {
  switch (bits) {
    case 8: return p[k];
    case 4: return (p[k >> 1] >> ((k & 1) * 4)) & 15u;
    case 2: return (p[k >> 2] >> ((k & 3) * 2)) & 3u;
    case 1: return (p[k >> 3] >> (k & 7)) & 1u;
    default: {
      const size_t s = k * 3;  // fits: the checks bound k*3 by 8*bytes
      const size_t b0 = s >> 3, sh = s & 7;
      unsigned v = p[b0] >> sh;
      if (sh > 5) v |= static_cast<unsigned>(p[b0 + 1]) << (8 - sh);
      return v & 7u;
    }
  }
}

// Dense values of row r (r < rows) into out[0..cols).
void expand_row(const PackedWeight& w, size_t r, float* out) {
  const size_t cols = w.cols, kc = size_t{1} << w.bits;
  const size_t g = r / w.group_rows;
  const uint8_t* p = w.packed.data();
  const size_t base = r * cols;
  if (!w.per_channel) {
    const float* book = w.codebook.data() + g * kc;
    for (size_t j = 0; j < cols; ++j) out[j] = book[index_at(p, base + j, w.bits)];
  } else {
    const float* tables = w.codebook.data() + g * cols * kc;
    for (size_t j = 0; j < cols; ++j) out[j] = tables[j * kc + index_at(p, base + j, w.bits)];
  }
}

Result<void> check_x(size_t x_len, size_t in_f) {
  if (in_f == 0 ? x_len != 0 : x_len % in_f != 0)
    return fail(EngineError::shape("linear x len " + std::to_string(x_len) + " not divisible by in_f " +
                                   std::to_string(in_f)));
  return {};
}

// Output rows [o0, o1) for every input row: each weight row is expanded once
// and dotted with all inputs.
void generic_rows(const PackedWeight& w, const float* x, size_t n_rows, float* y, size_t o0, size_t o1) {
  std::vector<float> row(w.cols);
  for (size_t o = o0; o < o1; ++o) {
    expand_row(w, o, row.data());
    for (size_t r = 0; r < n_rows; ++r) y[r * w.rows + o] = dot(row.data(), x + r * w.cols, w.cols);
  }
}

}  // namespace

bool packed_path_available(PackedPath p) {
  switch (p) {
    case PackedPath::Auto:
    case PackedPath::Generic: return true;
    case PackedPath::Avx2: return false;
    case PackedPath::Avx512: return false;
  }
  return false;
}

bool force_packed_path(PackedPath p) {
  if (!packed_path_available(p)) return false;
  g_forced.store(p, std::memory_order_relaxed);
  return true;
}

Result<void> check_packed(const PackedWeight& w) {
  if (w.bits != 1 && w.bits != 2 && w.bits != 3 && w.bits != 4 && w.bits != 8)
    return fail(EngineError::quant("bits must be 1-4 or 8, got " + std::to_string(w.bits)));
  size_t n = 0;
  if (mul_overflows(w.rows, w.cols, n))
    return fail(EngineError::shape("packed shape " + std::to_string(w.rows) + "x" + std::to_string(w.cols) +
                                   " overflows"));
  if (w.rows == 0) return {};
  if (w.group_rows == 0)
    return fail(EngineError::shape("packed group_rows 0 for " + std::to_string(w.rows) + " rows"));
  const size_t needed = stream_bytes(n, w.bits);
  if (w.packed.size() < needed)
    return fail(EngineError::shape("packed data length " + std::to_string(w.packed.size()) + " < required " +
                                   std::to_string(needed)));
  const size_t kc = size_t{1} << w.bits;
  size_t tables = group_count(w.rows, w.group_rows), want = 0;
  if ((w.per_channel && mul_overflows(tables, w.cols, tables)) || mul_overflows(tables, kc, want))
    return fail(EngineError::quant("packed codebook size overflows"));
  if (w.codebook.size() < want)
    return fail(EngineError::quant("packed codebook length " + std::to_string(w.codebook.size()) +
                                   " < required " + std::to_string(want)));
  return {};
}

Result<void> expand_packed_rows(const PackedWeight& w, size_t first, size_t count, std::span<float> out) {
  ORVO_CHECK(check_packed(w));
  if (first > w.rows || count > w.rows - first)
    return fail(EngineError::shape("packed rows " + std::to_string(first) + "+" + std::to_string(count) +
                                   " past " + std::to_string(w.rows)));
  if (out.size() != count * w.cols)
    return fail(EngineError::shape("packed expand output length " + std::to_string(out.size()) + " != " +
                                   std::to_string(count) + "*" + std::to_string(w.cols)));
  for (size_t i = 0; i < count; ++i) expand_row(w, first + i, out.data() + i * w.cols);
  return {};
}

Result<void> linear_packed_into(std::span<const float> x, const PackedWeight& w, std::span<float> y) {
  ORVO_CHECK(check_x(x.size(), w.cols));
  ORVO_CHECK(check_packed(w));
  if (w.cols == 0) return fail(EngineError::shape("linear x len 0 not divisible by in_f 0"));
  const size_t n_rows = x.size() / w.cols;
  size_t want = 0;
  if (mul_overflows(n_rows, w.rows, want) || y.size() != want)
    return fail(EngineError::shape("linear output length " + std::to_string(y.size()) + " != rows*out_f " +
                                   std::to_string(n_rows) + "*" + std::to_string(w.rows)));
  if (n_rows == 0 || w.rows == 0) return {};
  const float* xp = x.data();
  float* yp = y.data();
  const size_t grain = std::max<size_t>(16, 16384 / w.cols);
  parallel::for_range(w.rows, grain, [&](size_t o0, size_t o1) { generic_rows(w, xp, n_rows, yp, o0, o1); });
  return {};
}

Result<std::vector<float>> linear_packed(std::span<const float> x, const PackedWeight& w) {
  ORVO_CHECK(check_x(x.size(), w.cols));
  ORVO_CHECK(check_packed(w));
  if (w.cols == 0) return fail(EngineError::shape("linear x len 0 not divisible by in_f 0"));
  std::vector<float> y((x.size() / w.cols) * w.rows);
  ORVO_CHECK(linear_packed_into(x, w, y));
  return y;
}

}  // namespace orvo::ops
