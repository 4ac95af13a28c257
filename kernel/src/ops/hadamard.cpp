#include "ops/hadamard.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "cpu_features.h"
#include "ops/linear.h"
#include "parallel.h"

namespace orvo::ops {

namespace {

constexpr uint64_t kGolden = 0x9E3779B97F4A7C15ull;

bool is_pow2(size_t n) {
  return n != 0 && (n & (n - 1)) == 0;
}

std::string tile_list(std::span<const size_t> tiles) {
  std::string s = "[";
  for (size_t i = 0; i < tiles.size(); ++i) {
    if (i) s += ", ";
    s += std::to_string(tiles[i]);
  }
  return s + "]";
}

// 1/sqrt(n): square root in single precision, then the reciprocal.
float fwht_scale(size_t n) {
  return 1.0f / std::sqrt(static_cast<float>(n));
}

// In-place transform of rows [0, n) of a row-major block, columns [c0, c1).
// Each element goes through exactly the butterflies of the one-column
// transform; walking along the rows just keeps the accesses contiguous.
__attribute__((always_inline)) inline void fwht_columns_body(float* t, size_t n, size_t stride,
                                                             size_t c0, size_t c1,
                                                             const float* signs, bool inverse) {
  if (signs != nullptr && !inverse) {
    for (size_t i = 0; i < n; ++i) {
      float* row = t + i * stride;
      const float d = signs[i];
      for (size_t c = c0; c < c1; ++c) row[c] = d * row[c];
    }
  }
  if (n >= 2) {
    // Stages h and 2h in one pass over four rows: every element still gets
    // its add or subtract of stage h, then that of stage 2h.
    size_t h = 1;
    for (; 4 * h <= n; h *= 4) {
      for (size_t i = 0; i < n; i += 4 * h) {
        for (size_t j = i; j < i + h; ++j) {
          float* r0 = t + j * stride;
          float* r1 = r0 + h * stride;
          float* r2 = r1 + h * stride;
          float* r3 = r2 + h * stride;
          for (size_t c = c0; c < c1; ++c) {
            const float a = r0[c], b = r1[c], e = r2[c], f = r3[c];
            const float ab = a + b, a_b = a - b, ef = e + f, e_f = e - f;
            r0[c] = ab + ef;
            r2[c] = ab - ef;
            r1[c] = a_b + e_f;
            r3[c] = a_b - e_f;
          }
        }
      }
    }
    if (h < n) {  // the last stage, h = n/2
      float* ra = t;
      float* rb = t + h * stride;
      for (size_t j = 0; j < h; ++j, ra += stride, rb += stride) {
        for (size_t c = c0; c < c1; ++c) {
          const float a = ra[c], b = rb[c];
          ra[c] = a + b;
          rb[c] = a - b;
        }
      }
    }
    const float sc = fwht_scale(n);
    for (size_t i = 0; i < n; ++i) {
      float* row = t + i * stride;
      if (signs != nullptr && inverse) {
        const float d = signs[i];
        for (size_t c = c0; c < c1; ++c) row[c] = d * (row[c] * sc);
      } else {
        for (size_t c = c0; c < c1; ++c) row[c] = row[c] * sc;
      }
    }
  } else if (signs != nullptr && inverse) {
    for (size_t c = c0; c < c1; ++c) t[c] = signs[0] * t[c];
  }
}

// The same loops compiled for 8-lane vectors; elementwise, so the bits match.
__attribute__((target("avx2"))) void fwht_columns_avx2(float* t, size_t n, size_t stride, size_t c0,
                                                       size_t c1, const float* signs,
                                                       bool inverse) {
  fwht_columns_body(t, n, stride, c0, c1, signs, inverse);
}

void fwht_columns(float* t, size_t n, size_t stride, size_t c0, size_t c1, const float* signs,
                  bool inverse) {
  if (simd_level() >= SimdLevel::Avx2) {
    fwht_columns_avx2(t, n, stride, c0, c1, signs, inverse);
  } else {
    fwht_columns_body(t, n, stride, c0, c1, signs, inverse);
  }
}

}  // namespace

std::vector<float> hadamard_signs(int64_t seed, size_t r0, size_t n) {
  std::vector<float> d(n);
  uint64_t state = static_cast<uint64_t>(seed) ^ (static_cast<uint64_t>(r0) * kGolden);
  for (size_t j = 0; j < n; ++j) {
    state += kGolden;
    uint64_t z = state;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    z = z ^ (z >> 31);
    d[j] = (z & 1u) ? -1.0f : 1.0f;
  }
  return d;
}

Result<std::vector<size_t>> pow2_tile_sizes(size_t k) {
  if (k == 0) return fail(EngineError::shape("pow2_tile_sizes expects k>=1"));
  std::vector<size_t> out;
  for (int b = 63; b >= 0; --b) {
    const size_t bit = size_t{1} << b;
    if (k & bit) out.push_back(bit);
  }
  return out;
}

Result<void> fwht(std::span<float> x) {
  if (!is_pow2(x.size())) return fail(EngineError::shape("fwht length must be power of two"));
  fwht_columns(x.data(), x.size(), 1, 0, 1, nullptr, false);
  return {};
}

Result<void> hadamard_blocked_rows_tiles(std::span<float> data, size_t rows, size_t cols,
                                         std::optional<int64_t> seed, bool inverse,
                                         std::span<const size_t> tiles) {
  if (rows == 0 || cols == 0 || cols > data.size() / rows || data.size() != rows * cols)
    return fail(EngineError::shape("hadamard_blocked_rows shape mismatch"));
  size_t sum = 0;
  bool zero = false, overflow = false;
  for (size_t t : tiles) {
    zero = zero || t == 0;
    overflow = overflow || t > rows;
    sum += t;
  }
  if (zero || overflow || sum != rows) {
    return fail(EngineError::shape("hadamard tiles " + tile_list(tiles) + " cover " +
                                   std::to_string(sum) + " != rows " + std::to_string(rows)));
  }
  size_t r0 = 0;
  for (size_t n : tiles) {
    // Every column of a tile has the same length: one test stands for all.
    if (!is_pow2(n)) return fail(EngineError::shape("fwht length must be power of two"));
    std::vector<float> signs;
    if (seed) signs = hadamard_signs(*seed, r0, n);
    float* t = data.data() + r0 * cols;
    const float* d = seed ? signs.data() : nullptr;
    // Column slices small enough that a slice of the tile stays in cache.
    const size_t grain = std::max<size_t>(16, (size_t{1} << 16) / n);
    // A slice of columns is copied out to a dense buffer of ~1 MiB (at least
    // a cache line wide): it stays in L2 across the stages, and the
    // power-of-two row strides of the matrix no longer fight over cache sets.
    const size_t slice = std::clamp<size_t>(((size_t{1} << 18) / n) & ~size_t{15}, 16, 256);
    parallel::for_range(cols, grain, [&](size_t c0, size_t c1) {
      std::vector<float> buf(n * std::min(slice, c1 - c0));
      for (size_t c = c0; c < c1; c += slice) {
        const size_t w = std::min(c1, c + slice) - c;
        for (size_t i = 0; i < n; ++i) std::copy_n(t + i * cols + c, w, buf.data() + i * w);
        fwht_columns(buf.data(), n, w, 0, w, d, inverse);
        for (size_t i = 0; i < n; ++i) std::copy_n(buf.data() + i * w, w, t + i * cols + c);
      }
    });
    r0 += n;
  }
  return {};
}

Result<std::vector<float>> hdm_linear(std::span<const float> x, std::span<const float> w,
                                      size_t out_f, size_t in_f, std::optional<int64_t> seed) {
  std::vector<float> y = ORVO_TRY(linear(x, w, out_f, in_f));
  if (out_f == 0 || y.size() % out_f != 0)
    return fail(EngineError::shape("hdm_linear output not divisible by out_f"));
  const size_t rows = y.size() / out_f;
  for (size_t r = 0; r < rows; ++r) {
    const std::vector<size_t> tiles = ORVO_TRY(pow2_tile_sizes(out_f));
    ORVO_CHECK(hadamard_blocked_rows_tiles(std::span<float>(y).subspan(r * out_f, out_f), out_f, 1,
                                           seed, true, tiles));
  }
  return y;
}

Result<std::vector<float>> dequant_lookup_group(std::span<const uint8_t> idx,
                                                std::span<const float> codebook, size_t groups,
                                                size_t group_rows, size_t row_len, size_t kc,
                                                size_t rows) {
  // Products that overflow cannot match any real length.
  const size_t per_group = group_rows * row_len;
  const bool pg_ok = row_len == 0 || group_rows <= SIZE_MAX / row_len;
  const bool idx_ok = pg_ok && (per_group == 0 || groups <= SIZE_MAX / per_group) &&
                      idx.size() == groups * per_group;
  if (!idx_ok) return fail(EngineError::shape("dequant indices length mismatch"));
  const bool cb_ok = (kc == 0 || groups <= SIZE_MAX / kc) && codebook.size() == groups * kc;
  if (!cb_ok) return fail(EngineError::quant("dequant codebook length mismatch"));
  std::vector<float> out(idx.size());
  for (size_t g = 0, j = 0; g < groups && per_group != 0; ++g) {
    const float* book = codebook.data() + g * kc;
    for (const size_t end = j + per_group; j < end; ++j) {
      const size_t p = idx[j];
      if (p >= kc)
        return fail(
            EngineError::quant("index " + std::to_string(p) + " >= kc " + std::to_string(kc)));
      out[j] = book[p];
    }
  }
  const bool rows_ok = row_len == 0 || rows <= SIZE_MAX / row_len;
  const size_t keep = rows_ok ? std::min(rows * row_len, idx.size()) : idx.size();
  out.resize(keep);
  return out;
}

}  // namespace orvo::ops
