#include "ops/linear.h"

#include <immintrin.h>

#include <algorithm>
#include <array>
#include <string>
#include <utility>

#include "cpu_features.h"
#include "parallel.h"

namespace orvo::ops {

namespace {

Result<void> check_linear(size_t x_len, size_t w_len, size_t out_f, size_t in_f) {
  if (in_f == 0 ? x_len != 0 : x_len % in_f != 0) {
    return fail(EngineError::shape("linear x len " + std::to_string(x_len) + " not divisible by in_f " +
                                   std::to_string(in_f)));
  }
  // out_f*in_f may not fit: compare without the product first.
  bool fits = in_f == 0 || out_f <= w_len / in_f;
  if (!fits || w_len != out_f * in_f) {
    return fail(EngineError::shape("linear weight length mismatch: got " + std::to_string(w_len) +
                                   " want out_f*in_f=" + std::to_string(out_f) + "*" + std::to_string(in_f) +
                                   "=" + std::to_string(out_f * in_f)));
  }
  if (in_f == 0) return fail(EngineError::shape("linear x len 0 not divisible by in_f 0"));
  return {};
}

bool vector_path() {
  static const bool v = has_avx2_fma();
  return v;
}

// Lanes summed one at a time from lane 0 to lane 7, then the unfused tail.
__attribute__((target("avx2,fma"), always_inline)) inline float finish(__m256 acc, const float* a,
                                                                      const float* b, size_t from, size_t n) {
  alignas(32) float l[8];
  _mm256_store_ps(l, acc);
  float s = l[0] + l[1];
  s = s + l[2];
  s = s + l[3];
  s = s + l[4];
  s = s + l[5];
  s = s + l[6];
  s = s + l[7];
  for (size_t i = from; i < n; ++i) s = s + a[i] * b[i];
  return s;
}

// t[i] becomes lane i of every input: t[i][k] = old t[k][i].
__attribute__((target("avx2,fma"), always_inline)) inline void transpose8(__m256* t) {
  const __m256 u0 = _mm256_unpacklo_ps(t[0], t[1]), u1 = _mm256_unpackhi_ps(t[0], t[1]);
  const __m256 u2 = _mm256_unpacklo_ps(t[2], t[3]), u3 = _mm256_unpackhi_ps(t[2], t[3]);
  const __m256 u4 = _mm256_unpacklo_ps(t[4], t[5]), u5 = _mm256_unpackhi_ps(t[4], t[5]);
  const __m256 u6 = _mm256_unpacklo_ps(t[6], t[7]), u7 = _mm256_unpackhi_ps(t[6], t[7]);
  const __m256 s0 = _mm256_shuffle_ps(u0, u2, _MM_SHUFFLE(1, 0, 1, 0));
  const __m256 s1 = _mm256_shuffle_ps(u0, u2, _MM_SHUFFLE(3, 2, 3, 2));
  const __m256 s2 = _mm256_shuffle_ps(u1, u3, _MM_SHUFFLE(1, 0, 1, 0));
  const __m256 s3 = _mm256_shuffle_ps(u1, u3, _MM_SHUFFLE(3, 2, 3, 2));
  const __m256 s4 = _mm256_shuffle_ps(u4, u6, _MM_SHUFFLE(1, 0, 1, 0));
  const __m256 s5 = _mm256_shuffle_ps(u4, u6, _MM_SHUFFLE(3, 2, 3, 2));
  const __m256 s6 = _mm256_shuffle_ps(u5, u7, _MM_SHUFFLE(1, 0, 1, 0));
  const __m256 s7 = _mm256_shuffle_ps(u5, u7, _MM_SHUFFLE(3, 2, 3, 2));
  t[0] = _mm256_permute2f128_ps(s0, s4, 0x20);
  t[1] = _mm256_permute2f128_ps(s1, s5, 0x20);
  t[2] = _mm256_permute2f128_ps(s2, s6, 0x20);
  t[3] = _mm256_permute2f128_ps(s3, s7, 0x20);
  t[4] = _mm256_permute2f128_ps(s0, s4, 0x31);
  t[5] = _mm256_permute2f128_ps(s1, s5, 0x31);
  t[6] = _mm256_permute2f128_ps(s2, s6, 0x31);
  t[7] = _mm256_permute2f128_ps(s3, s7, 0x31);
}

// R input rows x O weight rows; every output keeps its own single
// accumulator, so the bits do not depend on the tile shape.
template <int R, int O>
__attribute__((target("avx2,fma"), always_inline)) inline void micro_tile(const float* x, const float* w,
                                                                          size_t in_f, float* y, size_t out_f) {
  __m256 acc[R][O];
#pragma GCC unroll 8
  for (int r = 0; r < R; ++r)
#pragma GCC unroll 8
    for (int o = 0; o < O; ++o) acc[r][o] = _mm256_setzero_ps();
  const size_t nb = in_f / 8;
  for (size_t k = 0; k < nb; ++k) {
    __m256 wv[O];
#pragma GCC unroll 8
    for (int o = 0; o < O; ++o) wv[o] = _mm256_loadu_ps(w + o * in_f + 8 * k);
#pragma GCC unroll 8
    for (int r = 0; r < R; ++r) {
      const __m256 xv = _mm256_loadu_ps(x + r * in_f + 8 * k);
#pragma GCC unroll 8
      for (int o = 0; o < O; ++o) acc[r][o] = _mm256_fmadd_ps(wv[o], xv, acc[r][o]);
    }
  }
  if constexpr (R * O < 4) {
    for (int r = 0; r < R; ++r)
      for (int o = 0; o < O; ++o)
        y[r * out_f + o] = finish(acc[r][o], w + o * in_f, x + r * in_f, 8 * nb, in_f);
  } else {
    // Eight accumulators at a time: transposed, the lane-by-lane sums of
    // finish() become seven vector adds, in the same order for every output.
    constexpr int N = R * O;
#pragma GCC unroll 4
    for (int g = 0; g < N; g += 8) {
      __m256 t[8];
#pragma GCC unroll 8
      for (int i = 0; i < 8; ++i) t[i] = g + i < N ? acc[(g + i) / O][(g + i) % O] : _mm256_setzero_ps();
      transpose8(t);
      __m256 sum = _mm256_add_ps(t[0], t[1]);
#pragma GCC unroll 8
      for (int i = 2; i < 8; ++i) sum = _mm256_add_ps(sum, t[i]);
      alignas(32) float l[8];
      _mm256_store_ps(l, sum);
#pragma GCC unroll 8
      for (int i = 0; i < 8; ++i) {
        if (g + i >= N) break;
        const int r = (g + i) / O, o = (g + i) % O;
        const float* a = w + o * in_f;
        const float* b = x + r * in_f;
        float v = l[i];
        for (size_t k = 8 * nb; k < in_f; ++k) v = v + a[k] * b[k];
        y[r * out_f + o] = v;
      }
    }
  }
}

template <int R, int O>
__attribute__((target("avx2,fma"), noinline)) void micro_tile_avx2(const float* x, const float* w, size_t in_f,
                                                                    float* y, size_t out_f) {
  micro_tile<R, O>(x, w, in_f, y, out_f);
}

using MicroFn = void (*)(const float*, const float*, size_t, float*, size_t);

constexpr int kTileRows = 4;
constexpr int kTileOuts = 3;

template <int R, int... Os>
constexpr auto micro_row(std::integer_sequence<int, Os...>) {
  return std::array<MicroFn, sizeof...(Os)>{&micro_tile_avx2<R, Os + 1>...};
}
template <int... Rs>
constexpr auto micro_table(std::integer_sequence<int, Rs...>) {
  return std::array<std::array<MicroFn, kTileOuts>, sizeof...(Rs)>{
      micro_row<Rs + 1>(std::make_integer_sequence<int, kTileOuts>{})...};
}
// kMicro[r-1][o-1]: the tile of r rows and o outputs.
constexpr auto kMicro = micro_table(std::make_integer_sequence<int, kTileRows>{});

// Rows [r0, r1) x outputs [o0, o1) of y.
void block_avx2(const float* x, const float* w, float* y, size_t in_f, size_t out_f, size_t r0, size_t r1,
                size_t o0, size_t o1) {
  for (size_t r = r0; r < r1; r += kTileRows) {
    const size_t nr = std::min<size_t>(kTileRows, r1 - r);
    for (size_t o = o0; o < o1; o += kTileOuts) {
      const size_t no = std::min<size_t>(kTileOuts, o1 - o);
      kMicro[nr - 1][no - 1](x + r * in_f, w + o * in_f, in_f, y + r * out_f + o, out_f);
    }
  }
}

// One input row: 8 weight rows in flight per step keep the loads streaming.
__attribute__((target("avx2,fma"))) void row_avx2(const float* x, const float* w, float* y, size_t in_f,
                                                  size_t o0, size_t o1) {
  size_t o = o0;
  for (; o + 8 <= o1; o += 8) micro_tile<1, 8>(x, w + o * in_f, in_f, y + o, 0);
  for (; o < o1; ++o) micro_tile<1, 1>(x, w + o * in_f, in_f, y + o, 0);
}

}  // namespace

float dot_scalar(const float* a, const float* b, size_t n) {
  float s = 0.0f;
  for (size_t i = 0; i < n; ++i) s = s + a[i] * b[i];
  return s;
}

__attribute__((target("avx2,fma"))) float dot_avx2(const float* a, const float* b, size_t n) {
  __m256 acc = _mm256_setzero_ps();
  const size_t nb = n / 8;
  for (size_t k = 0; k < nb; ++k) acc = _mm256_fmadd_ps(_mm256_loadu_ps(a + 8 * k), _mm256_loadu_ps(b + 8 * k), acc);
  return finish(acc, a, b, 8 * nb, n);
}

float dot(const float* a, const float* b, size_t n) { return vector_path() ? dot_avx2(a, b, n) : dot_scalar(a, b, n); }

Result<std::vector<float>> linear(std::span<const float> x, std::span<const float> w, size_t out_f, size_t in_f) {
  ORVO_CHECK(check_linear(x.size(), w.size(), out_f, in_f));
  const size_t rows = x.size() / in_f;
  std::vector<float> y(rows * out_f, 0.0f);
  for (size_t r = 0; r < rows; ++r)
    for (size_t o = 0; o < out_f; ++o) y[r * out_f + o] = dot_scalar(w.data() + o * in_f, x.data() + r * in_f, in_f);
  return y;
}

Result<void> check_output(size_t got, size_t rows, size_t out_f) {
  if (got != rows * out_f)
    return fail(EngineError::shape("linear output length mismatch: got " + std::to_string(got) +
                                   " want rows*out_f=" + std::to_string(rows) + "*" + std::to_string(out_f) +
                                   "=" + std::to_string(rows * out_f)));
  return {};
}

Result<void> linear_cpu_into(std::span<const float> x, std::span<const float> w, size_t out_f, size_t in_f,
                             std::span<float> y) {
  ORVO_CHECK(check_linear(x.size(), w.size(), out_f, in_f));
  const size_t rows = x.size() / in_f;
  ORVO_CHECK(check_output(y.size(), rows, out_f));
  if (rows == 0 || out_f == 0) return {};
  const float* xp = x.data();
  const float* wp = w.data();
  float* yp = y.data();

  if (!vector_path()) {
    parallel::for_each(y, [&](float& v, size_t idx) {
      const size_t o = idx % out_f, r = idx / out_f;
      v = dot_scalar(wp + o * in_f, xp + r * in_f, in_f);
    });
    return {};
  }

  if (rows == 1) {
    // Memory-bound: each thread streams its own contiguous slice of weight rows.
    const size_t grain = std::max<size_t>(16, 16384 / in_f);
    parallel::for_range(out_f, grain, [&](size_t o0, size_t o1) { row_avx2(xp, wp, yp, in_f, o0, o1); });
    return {};
  }

  // Several rows: blocks of outputs whose weights stay in L2 while blocks of
  // rows pass over them.
  const size_t out_block = std::max<size_t>(kTileOuts, (size_t{256} * 1024 / 4 / in_f) / kTileOuts * kTileOuts);
  const size_t row_block = std::max<size_t>(kTileRows, 64);
  const size_t n_ob = (out_f + out_block - 1) / out_block;
  const size_t n_rb = (rows + row_block - 1) / row_block;
  struct Ctx {
    const float *x, *w;
    float* y;
    size_t in_f, out_f, rows, out_block, row_block, n_rb;
  } ctx{xp, wp, yp, in_f, out_f, rows, out_block, row_block, n_rb};
  parallel::run_tasks(
      n_ob * n_rb,
      [](void* p, size_t t) {
        const auto& c = *static_cast<const Ctx*>(p);
        const size_t ob = t / c.n_rb, rb = t % c.n_rb;
        const size_t o0 = ob * c.out_block, o1 = std::min(c.out_f, o0 + c.out_block);
        const size_t r0 = rb * c.row_block, r1 = std::min(c.rows, r0 + c.row_block);
        block_avx2(c.x, c.w, c.y, c.in_f, c.out_f, r0, r1, o0, o1);
      },
      &ctx);
  return {};
}

Result<std::vector<float>> linear_cpu(std::span<const float> x, std::span<const float> w, size_t out_f,
                                      size_t in_f) {
  ORVO_CHECK(check_linear(x.size(), w.size(), out_f, in_f));
  std::vector<float> y(x.size() / in_f * out_f);
  ORVO_CHECK(linear_cpu_into(x, w, out_f, in_f, y));
  return y;
}

Result<void> linear_cpu_shared_into(std::span<const float> x, std::span<const std::span<const float>> ws,
                                    size_t in_f, std::span<const std::span<float>> ys) {
  if (ys.size() != ws.size())
    return fail(EngineError::shape("linear shared output count mismatch: got " + std::to_string(ys.size()) +
                                   " want " + std::to_string(ws.size())));
  // Every check before any output is written.
  for (size_t j = 0; j < ws.size(); ++j) {
    const size_t out_f = in_f == 0 ? 0 : ws[j].size() / in_f;
    ORVO_CHECK(check_linear(x.size(), ws[j].size(), out_f, in_f));
    ORVO_CHECK(check_output(ys[j].size(), x.size() / in_f, out_f));
  }
  if (!vector_path() || x.size() != in_f) {
    for (size_t j = 0; j < ws.size(); ++j) ORVO_CHECK(linear_cpu_into(x, ws[j], ws[j].size() / in_f, in_f, ys[j]));
    return {};
  }
  // Outputs of all matrices as one index range: the threads stream the
  // weights back to back with a single wait at the end.
  std::vector<size_t> first(ws.size() + 1, 0);
  for (size_t j = 0; j < ws.size(); ++j) first[j + 1] = first[j] + ws[j].size() / in_f;
  const size_t total = first.back();
  const float* xp = x.data();
  const size_t grain = std::max<size_t>(16, 16384 / in_f);
  parallel::for_range(total, grain, [&](size_t b, size_t e) {
    size_t j = static_cast<size_t>(std::upper_bound(first.begin(), first.end(), b) - first.begin()) - 1;
    while (b < e) {
      const size_t seg_end = std::min(e, first[j + 1]);
      row_avx2(xp, ws[j].data(), ys[j].data(), in_f, b - first[j], seg_end - first[j]);
      b = seg_end;
      ++j;
    }
  });
  return {};
}

Result<std::vector<std::vector<float>>> linear_cpu_shared(std::span<const float> x,
                                                          std::span<const std::span<const float>> ws,
                                                          size_t in_f) {
  std::vector<std::vector<float>> out;
  out.reserve(ws.size());
  if (in_f == 0 || x.size() % in_f != 0) {
    // The first matrix reports the shape error, as linear_cpu would.
    for (const auto& w : ws) out.push_back(ORVO_TRY(linear_cpu(x, w, in_f == 0 ? 0 : w.size() / in_f, in_f)));
    return out;
  }
  for (const auto& w : ws) {
    ORVO_CHECK(check_linear(x.size(), w.size(), w.size() / in_f, in_f));
    out.emplace_back(x.size() / in_f * (w.size() / in_f));
  }
  std::vector<std::span<float>> ys(out.begin(), out.end());
  ORVO_CHECK(linear_cpu_shared_into(x, ws, in_f, ys));
  return out;
}

}  // namespace orvo::ops
