#include "ops/attention.h"

#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <type_traits>

#include "cpu_features.h"
#include "ops/exp.h"
#include "ops/lanes.h"
#include "parallel.h"
#include "per_thread.h"

// GCC 12 builds the AVX-512 intrinsics on _mm512_undefined_*() and then
// reports those as maybe uninitialised once they are inlined here.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

namespace orvo::ops {
namespace {

// Every score is a dot product summed over d in order from +0.0, and every
// output value a sum over rows in order from +0.0. The kernels below get
// their speed from running many such sums side by side in vector lanes,
// never from reordering one of them.

// This thread's buffers, kept for the next call: fresh pages each call would
// cost more than filling them.
struct Scratch {
  std::vector<float> tile, qt;                 // single query: a key tile, queries
  std::vector<float> scores;                   // single query: every head's scores
  std::vector<float> kt, vp;                   // causal: keys transposed, value rows
  std::vector<float> c_scores, c_qt;           // causal block: scores, queries
  std::vector<const float*> c_qs;
  std::vector<float*> c_sc, c_ws, c_outs;
  std::vector<size_t> c_lo, c_hi, c_len;
};

typedef float v4 __attribute__((vector_size(16)));
typedef float v8 __attribute__((vector_size(32)));
typedef float v16 __attribute__((vector_size(64)));

// The kernels are written once for a vector type V and built three times:
// with 4-lane SSE vectors for any x86-64, with 8-lane vectors inside AVX2
// entry points and with 16-lane ones inside AVX-512 entry points. Lanes are independent sums, so
// the width never changes a result. Nothing passes a vector by value across a call.
#define ORVO_INLINE __attribute__((always_inline)) inline

template <class V>
constexpr size_t lanes = sizeof(V) / sizeof(float);

// Unaligned, aliasing views for plain vector loads and stores.
template <class V>
struct Unaligned;
template <>
struct Unaligned<v4> {
  typedef float type __attribute__((vector_size(16), aligned(4), may_alias));
};
template <>
struct Unaligned<v8> {
  typedef float type __attribute__((vector_size(32), aligned(4), may_alias));
};
template <>
struct Unaligned<v16> {
  typedef float type __attribute__((vector_size(64), aligned(4), may_alias));
};

#define ORVO_LOAD(V, p) (*reinterpret_cast<const typename Unaligned<V>::type*>(p))
#define ORVO_STORE(V, p, x) (*reinterpret_cast<typename Unaligned<V>::type*>(p) = (x))

bool mul_ok(size_t n, size_t m, size_t& out) {
  return !__builtin_mul_overflow(n, m, &out);
}

// Floats per vector at a level: 16 on the AVX-512 unit, 8 on AVX2, 4 (SSE)
// on any x86-64.
constexpr size_t lanes_at(SimdLevel level) {
  return level >= SimdLevel::Avx512 ? 16 : level >= SimdLevel::Avx2 ? 8 : 4;
}

// Runs body(std::type_identity<V>{}) with V the vector type of `level`,
// inside an entry point built for that unit; body is always_inline, like
// the kernels it calls, so all of it is compiled there for V.
template <class F>
__attribute__((target("avx512f"))) void on_lanes16(const F& body) {
  body(std::type_identity<v16>{});
}
template <class F>
__attribute__((target("avx2"))) void on_lanes8(const F& body) {
  body(std::type_identity<v8>{});
}
template <class F>
void on_lanes4(const F& body) {
  body(std::type_identity<v4>{});
}
template <class F>
void with_lanes(SimdLevel level, const F& body) {
  switch (lanes_at(level)) {
    case 16: on_lanes16(body); break;
    case 8: on_lanes8(body); break;
    default: on_lanes4(body); break;
  }
}

// Scores of NQ queries against lanes*NV key columns of kt (hd rows, row
// stride ld): out[j][c] = sum over d of q_j[d]*kt[d][c], the queries
// interleaved (qt[d*NQ + j] is query j's element d) so that every broadcast
// comes off one pointer.
template <class V, size_t NQ, size_t NV>
ORVO_INLINE void score_tile(const float* qt, const float* kt, size_t ld, size_t hd,
                            float* const* out) {
  constexpr size_t L = lanes<V>;
  V acc[NQ][NV];
  for (size_t j = 0; j < NQ; ++j)
    for (size_t c = 0; c < NV; ++c) acc[j][c] = V{};
  for (size_t d = 0; d < hd; ++d) {
    const float* kr = kt + d * ld;
    const float* qd = qt + d * NQ;
    V kv[NV];
    for (size_t c = 0; c < NV; ++c) kv[c] = ORVO_LOAD(V, kr + L * c);
    for (size_t j = 0; j < NQ; ++j) {
      const float qb = qd[j];
      for (size_t c = 0; c < NV; ++c) acc[j][c] = acc[j][c] + qb * kv[c];
    }
  }
  for (size_t j = 0; j < NQ; ++j)
    for (size_t c = 0; c < NV; ++c) ORVO_STORE(V, out[j] + L * c, acc[j][c]);
}

// Scales the scores and turns them into exponentials of their differences
// from the maximum in place, with the order-free steps in vectors: the
// scaling, the maximum (NaN never wins; which of +0 and -0 wins does not
// change any difference from it) and the exponentials (exp_into gives each
// the library's bits).
template <class V>
ORVO_INLINE void softmax_exps_v(float* sc, size_t T, float scale) {
  constexpr size_t L = lanes<V>;
  const float neg_inf = -std::numeric_limits<float>::infinity();
  V mv = V{} + neg_inf;
  size_t t = 0;
  for (; t + L <= T; t += L) {
    const V x = ORVO_LOAD(V, sc + t) * scale;
    ORVO_STORE(V, sc + t, x);
    mv = x > mv ? x : mv;  // a NaN compares false and is skipped
  }
  float m = neg_inf;
  for (size_t l = 0; l < L; ++l)
    if (mv[l] > m) m = mv[l];
  for (; t < T; ++t) {
    sc[t] = sc[t] * scale;
    if (sc[t] > m) m = sc[t];
  }
  for (t = 0; t + L <= T; t += L) ORVO_STORE(V, sc + t, ORVO_LOAD(V, sc + t) - m);
  for (; t < T; ++t) sc[t] = sc[t] - m;
  exp_into(sc, sc, T);
}

// Divides the exponentials by their total (taken in row order) in place.
template <class V>
ORVO_INLINE void softmax_divide_v(float* sc, size_t T, float total) {
  constexpr size_t L = lanes<V>;
  const float inv = total > 0.0f ? 1.0f / total : 0.0f;
  size_t t = 0;
  for (; t + L <= T; t += L) ORVO_STORE(V, sc + t, ORVO_LOAD(V, sc + t) * inv);
  for (; t < T; ++t) sc[t] = sc[t] * inv;
}

// Softmax weights of n rows of scores in place. Each row's total is still
// one sum in row order, but eight rows' sums run side by side, so their
// additions overlap instead of each waiting for the one before.
template <class V>
ORVO_INLINE void softmax_rows_v(float* const* rows, const size_t* lens, size_t n, float scale) {
  for (size_t j = 0; j < n; ++j) softmax_exps_v<V>(rows[j], lens[j], scale);
  constexpr size_t G = 8;
  for (size_t j0 = 0; j0 < n; j0 += G) {
    const size_t g = std::min(G, n - j0);
    float total[G] = {};
    size_t common = lens[j0];
    for (size_t u = 1; u < g; ++u) common = std::min(common, lens[j0 + u]);
    if (g == G) {
      for (size_t t = 0; t < common; ++t)
        for (size_t u = 0; u < G; ++u) total[u] = total[u] + rows[j0 + u][t];
    } else {
      common = 0;  // sums of a runtime count would live in memory: one at a time
    }
    for (size_t u = 0; u < g; ++u) {
      const float* r = rows[j0 + u];
      for (size_t t = common; t < lens[j0 + u]; ++t) total[u] = total[u] + r[t];
      softmax_divide_v<V>(rows[j0 + u], lens[j0 + u], total[u]);
    }
  }
}

// out[c*L ..) += w[t - t0]*v row t (from column d0) for rows [t0, t1) in
// order, NC vectors side by side.
template <class V, size_t NC>
ORVO_INLINE void value_chunk(const float* w, size_t t0, size_t t1, const float* vb, size_t stride,
                             float* out, size_t d0) {
  constexpr size_t L = lanes<V>;
  V acc[NC];
  for (size_t c = 0; c < NC; ++c) acc[c] = ORVO_LOAD(V, out + L * c);
  for (size_t t = t0; t < t1; ++t) {
    const float wt = w[t - t0];
    const float* vr = vb + t * stride + d0;
    for (size_t c = 0; c < NC; ++c) acc[c] = acc[c] + wt * ORVO_LOAD(V, vr + L * c);
  }
  for (size_t c = 0; c < NC; ++c) ORVO_STORE(V, out + L * c, acc[c]);
}

// outs[j][d] = sum over rows t of w_j(t)*v[t][d], rows in increasing order
// over [lo[j], hi[j]), where w_j(t) = ws[j][t - lo[j]], for d in [d_begin,
// d_end) and nh heads or positions that share the value rows (v row t at
// vb + t*stride). Rows go in blocks that stay in L1 while every head and
// slice of the block is done.
template <class V>
ORVO_INLINE void accumulate_values(const float* const* ws, const size_t* lo, const size_t* hi,
                                   size_t nh, const float* vb, size_t stride, size_t d_begin,
                                   size_t d_end, float* const* outs) {
  constexpr size_t L = lanes<V>;
  size_t t_begin = lo[0], t_end = hi[0];
  for (size_t j = 0; j < nh; ++j) {
    for (size_t d = d_begin; d < d_end; ++d) outs[j][d] = 0.0f;
    t_begin = std::min(t_begin, lo[j]);
    t_end = std::max(t_end, hi[j]);
  }
  constexpr size_t RB = 16;
  for (size_t b0 = t_begin; b0 < t_end; b0 += RB) {
    for (size_t j = 0; j < nh; ++j) {
      const size_t t0 = std::max(b0, lo[j]), t1 = std::min(b0 + RB, hi[j]);
      if (t0 >= t1) continue;
      const float* w = ws[j] + (t0 - lo[j]);  // w[t - t0] belongs to row t
      float* out = outs[j];
      size_t d0 = d_begin;
      // Eight, then four independent sums per row in flight.
      for (; d0 + 8 * L <= d_end; d0 += 8 * L)
        value_chunk<V, 8>(w, t0, t1, vb, stride, out + d0, d0);
      for (; d0 + 4 * L <= d_end; d0 += 4 * L)
        value_chunk<V, 4>(w, t0, t1, vb, stride, out + d0, d0);
      for (; d0 + L <= d_end; d0 += L) {
        V acc = ORVO_LOAD(V, out + d0);
        for (size_t t = t0; t < t1; ++t) acc = acc + w[t - t0] * ORVO_LOAD(V, vb + t * stride + d0);
        ORVO_STORE(V, out + d0, acc);
      }
      for (; d0 < d_end; ++d0) {
        float acc = out[d0];
        for (size_t t = t0; t < t1; ++t) acc = acc + w[t - t0] * vb[t * stride + d0];
        out[d0] = acc;
      }
    }
  }
}

// Copies `n` rows (row r at src + r*stride, hd values each) into dst as hd
// rows of ld columns: dst[d*ld + r] = src[r*stride + d].
void transpose_rows(const float* src, size_t stride, size_t n, size_t hd, float* dst, size_t ld) {
  size_t r = 0;
#if defined(__SSE__)
  for (; r + 4 <= n; r += 4) {
    const float* s0 = src + r * stride;
    size_t d = 0;
    for (; d + 4 <= hd; d += 4) {
      __m128 a = _mm_loadu_ps(s0 + d), b = _mm_loadu_ps(s0 + stride + d),
             c = _mm_loadu_ps(s0 + 2 * stride + d), e = _mm_loadu_ps(s0 + 3 * stride + d);
      _MM_TRANSPOSE4_PS(a, b, c, e);
      _mm_storeu_ps(dst + d * ld + r, a);
      _mm_storeu_ps(dst + (d + 1) * ld + r, b);
      _mm_storeu_ps(dst + (d + 2) * ld + r, c);
      _mm_storeu_ps(dst + (d + 3) * ld + r, e);
    }
    for (; d < hd; ++d)
      for (size_t i = 0; i < 4; ++i) dst[d * ld + r + i] = s0[i * stride + d];
  }
#endif
  for (; r < n; ++r)
    for (size_t d = 0; d < hd; ++d) dst[d * ld + r] = src[r * stride + d];
}

// transpose_rows on the 8-lane unit: blocks of 8 rows by 8 values in
// registers, the ragged edges as transpose_rows does them.
__attribute__((target("avx2,fma"))) void transpose_rows8(const float* src, size_t stride, size_t n,
                                                         size_t hd, float* dst, size_t ld) {
  size_t r = 0;
  for (; r + 8 <= n; r += 8) {
    const float* s0 = src + r * stride;
    size_t d = 0;
    for (; d + 8 <= hd; d += 8) {
      __m256 x[8];
      for (int i = 0; i < 8; ++i) x[i] = _mm256_loadu_ps(s0 + i * stride + d);
      transpose8(x);
      for (int j = 0; j < 8; ++j) _mm256_storeu_ps(dst + (d + j) * ld + r, x[j]);
    }
    for (; d < hd; ++d)
      for (size_t i = 0; i < 8; ++i) dst[d * ld + r + i] = s0[i * stride + d];
  }
  if (r < n) transpose_rows(src + r * stride, stride, n - r, hd, dst + r, ld);
}

// transpose_rows on the 16-lane unit: blocks of 16 rows by 16 values are
// transposed in registers (two unpack steps within 128-bit lanes, two lane
// shuffles), the ragged edges as transpose_rows does them.
__attribute__((target("avx512f"))) void transpose_rows16(const float* src, size_t stride, size_t n,
                                                         size_t hd, float* dst, size_t ld) {
  size_t r = 0;
  for (; r + 16 <= n; r += 16) {
    const float* s0 = src + r * stride;
    size_t d = 0;
    for (; d + 16 <= hd; d += 16) {
      __m512 x[16], t[16];
      for (int i = 0; i < 16; ++i) x[i] = _mm512_loadu_ps(s0 + i * stride + d);
      for (int i = 0; i < 16; i += 2) {
        t[i] = _mm512_unpacklo_ps(x[i], x[i + 1]);
        t[i + 1] = _mm512_unpackhi_ps(x[i], x[i + 1]);
      }
      // x[4b + j], 128-bit lane k: value 4k + j of rows 4b .. 4b + 3.
      for (int b = 0; b < 16; b += 4) {
        const __m512d t0 = _mm512_castps_pd(t[b]), t1 = _mm512_castps_pd(t[b + 1]);
        const __m512d t2 = _mm512_castps_pd(t[b + 2]), t3 = _mm512_castps_pd(t[b + 3]);
        x[b] = _mm512_castpd_ps(_mm512_unpacklo_pd(t0, t2));
        x[b + 1] = _mm512_castpd_ps(_mm512_unpackhi_pd(t0, t2));
        x[b + 2] = _mm512_castpd_ps(_mm512_unpacklo_pd(t1, t3));
        x[b + 3] = _mm512_castpd_ps(_mm512_unpackhi_pd(t1, t3));
      }
      for (int j = 0; j < 4; ++j) {
        const __m512 v0 = _mm512_shuffle_f32x4(x[j], x[4 + j], 0x88);
        const __m512 v1 = _mm512_shuffle_f32x4(x[j], x[4 + j], 0xdd);
        const __m512 w0 = _mm512_shuffle_f32x4(x[8 + j], x[12 + j], 0x88);
        const __m512 w1 = _mm512_shuffle_f32x4(x[8 + j], x[12 + j], 0xdd);
        _mm512_storeu_ps(dst + (d + j) * ld + r, _mm512_shuffle_f32x4(v0, w0, 0x88));
        _mm512_storeu_ps(dst + (d + 4 + j) * ld + r, _mm512_shuffle_f32x4(v1, w1, 0x88));
        _mm512_storeu_ps(dst + (d + 8 + j) * ld + r, _mm512_shuffle_f32x4(v0, w0, 0xdd));
        _mm512_storeu_ps(dst + (d + 12 + j) * ld + r, _mm512_shuffle_f32x4(v1, w1, 0xdd));
      }
    }
    for (; d < hd; ++d)
      for (size_t i = 0; i < 16; ++i) dst[d * ld + r + i] = s0[i * stride + d];
  }
  if (r < n) transpose_rows(src + r * stride, stride, n - r, hd, dst + r, ld);
}

size_t round_up(size_t n, size_t m) {
  return (n + m - 1) / m * m;
}

// Runs body(i) for i in [0, n) on the pool when `parallel`, else inline.
template <class F>
void run(size_t n, bool parallel, F&& body) {
  if (!parallel) {
    for (size_t i = 0; i < n; ++i) body(i);
    return;
  }
  parallel::run_tasks(
      n, [](void* ctx, size_t i) { (*static_cast<F*>(ctx))(i); }, &body);
}

// Below this many multiply-adds a call stays on the calling thread.
constexpr size_t kParallelWork = size_t{1} << 17;
// ...unless a step reads this many cache floats: a decode step's cache rows
// were written a whole token of weight reads ago and come from memory, which
// one core reads several times slower than the pool does.
constexpr size_t kParallelCacheFloats = size_t{1} << 13;
// From this many cached rows a step scores by blocks of rows in a batch of
// its own: a kv head's slices of the key rows, a few lines every page, come
// from memory at a fraction of the rate of whole rows.
constexpr size_t kBlockScoreRows = 256;

// One query position against T cache rows.
struct SingleCtx {
  const float *q, *k, *v;
  float* sc;
  float* out;
  size_t T, kv_dim, hd, group, parts;
  float scale;
  bool scored;  // the scores are already in sc
};

constexpr size_t kTile = 32;

// Scores of NQ heads from h against a transposed tile of n rows from t0.
template <class V, size_t NQ>
ORVO_INLINE void score_heads(const SingleCtx& c, size_t h, const float* qt, const float* tile,
                             size_t t0, size_t n, float (*part)[kTile]) {
  float* dst[NQ];
  for (size_t j = 0; j < NQ; ++j) dst[j] = part[j];
  score_tile<V, NQ, kTile / lanes<V>>(qt, tile, kTile, c.hd, dst);
  for (size_t j = 0; j < NQ; ++j)
    std::memcpy(c.sc + (h + j) * c.T + t0, part[j], n * sizeof(float));
}

// Asks for the head slices of kv head g in cache rows [t0, t1) of k and v:
// a row's slice is a few lines, the next a whole cache row away, a pattern
// the hardware prefetcher follows too late for a decode step's cold cache.
ORVO_INLINE void fetch_rows(const SingleCtx& c, size_t g, size_t t0, size_t t1) {
  const size_t bytes = c.hd * sizeof(float);
  for (size_t t = t0; t < t1; ++t) {
    const char* kr = reinterpret_cast<const char*>(c.k + t * c.kv_dim + g * c.hd);
    const char* vr = reinterpret_cast<const char*>(c.v + t * c.kv_dim + g * c.hd);
    for (size_t b = 0; b < bytes; b += 64) {
      __builtin_prefetch(kr + b);
      __builtin_prefetch(vr + b);
    }
  }
}

// Rows asked for before the first tile; by the time they are used up the
// hardware prefetcher follows the stride.
constexpr size_t kFetchRows = 2 * kTile;

// Heads [h0, h1)'s queries into qt, interleaved in the groups of 4, 2 and 1
// that the tiles score.
ORVO_INLINE void interleave_queries(const SingleCtx& c, size_t h0, size_t h1, float* qt) {
  const size_t hd = c.hd;
  auto interleave = [&](size_t h, size_t nq) {
    float* d = qt + (h - h0) * hd;
    for (size_t e = 0; e < hd; ++e)
      for (size_t j = 0; j < nq; ++j) d[e * nq + j] = c.q[(h + j) * hd + e];
  };
  size_t h = h0;
  for (; h + 4 <= h1; h += 4) interleave(h, 4);
  for (; h + 2 <= h1; h += 2) interleave(h, 2);
  for (; h < h1; ++h) interleave(h, 1);
}

// Scores of heads [h0, h1) of kv head g (queries qt, as interleave_queries
// left them) against cache rows [t0, t0 + n), n <= kTile: the rows' keys are
// transposed once into `tile` and every head reads them.
template <class V>
ORVO_INLINE void score_rows(const SingleCtx& c, size_t g, size_t h0, size_t h1, const float* qt,
                            size_t t0, size_t n, float* tile, float (*part)[kTile]) {
  const size_t hd = c.hd;
  // Padding columns keep zeros; their scores are dropped.
  if (n < kTile) std::fill(tile, tile + hd * kTile, 0.0f);
  if constexpr (lanes<V> == 16) {
    transpose_rows16(c.k + t0 * c.kv_dim + g * hd, c.kv_dim, n, hd, tile, kTile);
  } else if constexpr (lanes<V> == 8) {
    transpose_rows8(c.k + t0 * c.kv_dim + g * hd, c.kv_dim, n, hd, tile, kTile);
  } else {
    transpose_rows(c.k + t0 * c.kv_dim + g * hd, c.kv_dim, n, hd, tile, kTile);
  }
  // Up to four heads side by side: independent sums in flight, each in its
  // own order.
  size_t h = h0;
  for (; h + 4 <= h1; h += 4, qt += 4 * hd) score_heads<V, 4>(c, h, qt, tile, t0, n, part);
  for (; h + 2 <= h1; h += 2, qt += 2 * hd) score_heads<V, 2>(c, h, qt, tile, t0, n, part);
  for (; h < h1; ++h, qt += hd) score_heads<V, 1>(c, h, qt, tile, t0, n, part);
}

// This thread's buffers for a key tile and interleaved queries.
inline float* tile_buffer(size_t hd) {
  std::vector<float>& tile = per_thread<Scratch>().tile;
  if (tile.size() < hd * kTile) tile.resize(hd * kTile);
  return tile.data();
}
inline float* query_buffer(size_t n) {
  std::vector<float>& qt = per_thread<Scratch>().qt;
  if (qt.size() < n) qt.resize(n);
  return qt.data();
}

// Scores of heads [h0, h1) of kv head g over every cache row, 32 rows at a
// time.
template <class V>
ORVO_INLINE void single_scores(const SingleCtx& c, size_t g, size_t h0, size_t h1) {
  const size_t hd = c.hd, T = c.T;
  float* tile = tile_buffer(hd);
  float* qt = query_buffer((h1 - h0) * hd);
  float part[4][kTile];
  interleave_queries(c, h0, h1, qt);
  fetch_rows(c, g, 0, std::min(T, kFetchRows));
  for (size_t t0 = 0; t0 < T; t0 += kTile)
    score_rows<V>(c, g, h0, h1, qt, t0, std::min(kTile, T - t0), tile, part);
}

// Scores of every head over cache rows [r0, r1): whole rows, which lie one
// after another in the cache, where a kv head's slices of them are a few
// lines a page apart. The next tile's rows are fetched while one is scored.
template <class V>
ORVO_INLINE void block_scores(const SingleCtx& c, size_t r0, size_t r1) {
  const size_t hd = c.hd, n_kv = c.kv_dim / hd, n_heads = n_kv * c.group;
  float* tile = tile_buffer(hd);
  float* qt = query_buffer(n_heads * hd);
  float part[4][kTile];
  for (size_t g = 0; g < n_kv; ++g)
    interleave_queries(c, g * c.group, (g + 1) * c.group, qt + g * c.group * hd);
  auto fetch = [&](size_t t0) {
    const size_t t1 = std::min(r1, t0 + kTile);
    if (t0 >= t1) return;
    const char* b = reinterpret_cast<const char*>(c.k + t0 * c.kv_dim);
    const char* e = reinterpret_cast<const char*>(c.k + t1 * c.kv_dim);
    for (; b < e; b += 64) __builtin_prefetch(b);
  };
  fetch(r0);
  for (size_t t0 = r0; t0 < r1; t0 += kTile) {
    fetch(t0 + kTile);
    const size_t n = std::min(kTile, r1 - t0);
    for (size_t g = 0; g < n_kv; ++g)
      score_rows<V>(c, g, g * c.group, (g + 1) * c.group, qt + g * c.group * hd, t0, n, tile,
                    part);
  }
}

// Values of heads [h0, h1) of kv head g; the heads share the reads of each
// value row.
template <class V>
ORVO_INLINE void single_values(const SingleCtx& c, size_t g, size_t h0, size_t h1) {
  constexpr size_t kHeads = 16;
  const float* ws[kHeads];
  float* outs[kHeads];
  size_t lo[kHeads], hi[kHeads];
  for (size_t b = h0; b < h1; b += kHeads) {
    const size_t nh = std::min(kHeads, h1 - b);
    for (size_t j = 0; j < nh; ++j) {
      ws[j] = c.sc + (b + j) * c.T;
      outs[j] = c.out + (b + j) * c.hd;
      lo[j] = 0;
      hi[j] = c.T;
    }
    accumulate_values<V>(ws, lo, hi, nh, c.v + g * c.hd, c.kv_dim, 0, c.hd, outs);
  }
}

// A task: one share of a kv head's query heads. Scores (unless a batch of
// block_scores made them), softmax and values, so a short step's attention
// is one pool batch.
template <class V>
ORVO_INLINE void single_task(const SingleCtx& c, size_t task) {
  const size_t g = task / c.parts, p = task % c.parts;
  const size_t h0 = g * c.group + c.group * p / c.parts;
  const size_t h1 = g * c.group + c.group * (p + 1) / c.parts;
  if (h0 == h1) return;
  if (!c.scored) single_scores<V>(c, g, h0, h1);
  for (size_t b = h0; b < h1; b += 8) {
    float* rows[8];
    size_t lens[8];
    const size_t n = std::min<size_t>(8, h1 - b);
    for (size_t j = 0; j < n; ++j) {
      rows[j] = c.sc + (b + j) * c.T;
      lens[j] = c.T;
    }
    softmax_rows_v<V>(rows, lens, n, c.scale);
  }
  single_values<V>(c, g, h0, h1);
}

// Blocks of QB consecutive query positions against the rows each may see.
struct CausalCtx {
  const float *q, *kt, *v;
  float* out;
  size_t size, hd, group, n_heads, n_blocks, tq, ld, rows, window, vrows;
  bool causal;
  float scale;
  // Position i (1-based) sees rows [lo(i), hi(i)): itself and everything
  // before it when the cache holds exactly the block, else the whole cache.
  size_t hi_of(size_t i) const { return causal ? i : rows; }
  size_t lo_of(size_t i) const {
    const size_t hi = hi_of(i);
    return (window > 0 && hi > window) ? hi - window : 0;
  }
};

constexpr size_t QB = 4;

// Key columns per score tile: two vectors.
template <class V>
constexpr size_t causal_cols = 2 * lanes<V>;
static_assert(causal_cols<v16> == 2 * lanes_at(SimdLevel::Avx512) &&
              causal_cols<v8> == 2 * lanes_at(SimdLevel::Avx2) &&
              causal_cols<v4> == 2 * lanes_at(SimdLevel::Scalar));

// Queries scored side by side against one key panel: 8 x 2 vectors of sums
// where the unit has 32 registers, 4 x 2 where it has 16.
template <class V>
constexpr size_t score_queries = lanes<V> == 16 ? 8 : 4;

// out[j] += w[j][t - t0]*v row t (from column d0) for rows [t0, t1) in
// order, NJ queries sharing each load of the value row, NC vectors each.
template <class V, size_t NJ, size_t NC>
ORVO_INLINE void joint_chunk(const float* const* w, size_t t0, size_t t1, const float* vb,
                             size_t stride, float* const* out, size_t d0) {
  constexpr size_t L = lanes<V>;
  V acc[NJ][NC];
  for (size_t j = 0; j < NJ; ++j)
    for (size_t c = 0; c < NC; ++c) acc[j][c] = ORVO_LOAD(V, out[j] + d0 + L * c);
  for (size_t t = t0; t < t1; ++t) {
    const float* vr = vb + t * stride + d0;
    V vv[NC];
    for (size_t c = 0; c < NC; ++c) vv[c] = ORVO_LOAD(V, vr + L * c);
    for (size_t j = 0; j < NJ; ++j) {
      const float wt = w[j][t - t0];
      for (size_t c = 0; c < NC; ++c) acc[j][c] = acc[j][c] + wt * vv[c];
    }
  }
  for (size_t j = 0; j < NJ; ++j)
    for (size_t c = 0; c < NC; ++c) ORVO_STORE(V, out[j] + d0 + L * c, acc[j][c]);
}

// One query's rows [t0, t1) over all of [0, hd), as accumulate_values does.
template <class V>
ORVO_INLINE void single_rows(const float* w, size_t t0, size_t t1, const float* vb, size_t stride,
                             float* out, size_t hd) {
  constexpr size_t L = lanes<V>;
  size_t d0 = 0;
  for (; d0 + 8 * L <= hd; d0 += 8 * L) value_chunk<V, 8>(w, t0, t1, vb, stride, out + d0, d0);
  for (; d0 + 4 * L <= hd; d0 += 4 * L) value_chunk<V, 4>(w, t0, t1, vb, stride, out + d0, d0);
  for (; d0 + L <= hd; d0 += L) value_chunk<V, 1>(w, t0, t1, vb, stride, out + d0, d0);
  for (; d0 < hd; ++d0) {
    float acc = out[d0];
    for (size_t t = t0; t < t1; ++t) acc = acc + w[t - t0] * vb[t * stride + d0];
    out[d0] = acc;
  }
}

// accumulate_values over all of [0, hd) with four queries at a time sharing
// each value row: in every block of rows, a query first takes its rows
// before the ones all four see, then the shared rows together, then its
// rows after them, so every sum still runs over its rows in order.
template <class V>
ORVO_INLINE void accumulate_values_joint(const float* const* ws, const size_t* lo, const size_t* hi,
                                         size_t nh, const float* vb, size_t stride, size_t hd,
                                         float* const* outs) {
  constexpr size_t L = lanes<V>;
  constexpr size_t NJ = 4, NC = L == 16 ? 4 : 2;
  size_t t_begin = lo[0], t_end = hi[0];
  for (size_t j = 0; j < nh; ++j) {
    std::fill(outs[j], outs[j] + hd, 0.0f);
    t_begin = std::min(t_begin, lo[j]);
    t_end = std::max(t_end, hi[j]);
  }
  // Long blocks: each chunk of sums is loaded and stored once per block,
  // and the block's value rows stay in L2 for the other queries and slices.
  constexpr size_t RB = 128;
  for (size_t b0 = t_begin; b0 < t_end; b0 += RB) {
    size_t j = 0;
    for (; j + NJ <= nh; j += NJ) {
      size_t t0[NJ], t1[NJ];
      size_t s = 0, e = std::numeric_limits<size_t>::max();
      for (size_t i = 0; i < NJ; ++i) {
        t0[i] = std::max(b0, lo[j + i]);
        t1[i] = std::min(b0 + RB, hi[j + i]);
        s = std::max(s, t0[i]);
        e = std::min(e, t1[i]);
      }
      if (s >= e) {
        for (size_t i = 0; i < NJ; ++i)
          if (t0[i] < t1[i])
            single_rows<V>(ws[j + i] + (t0[i] - lo[j + i]), t0[i], t1[i], vb, stride, outs[j + i],
                           hd);
        continue;
      }
      for (size_t i = 0; i < NJ; ++i)
        if (t0[i] < s)
          single_rows<V>(ws[j + i] + (t0[i] - lo[j + i]), t0[i], s, vb, stride, outs[j + i], hd);
      const float* w[NJ];
      for (size_t i = 0; i < NJ; ++i) w[i] = ws[j + i] + (s - lo[j + i]);
      size_t d0 = 0;
      for (; d0 + NC * L <= hd; d0 += NC * L)
        joint_chunk<V, NJ, NC>(w, s, e, vb, stride, outs + j, d0);
      for (; d0 + L <= hd; d0 += L) joint_chunk<V, NJ, 1>(w, s, e, vb, stride, outs + j, d0);
      for (; d0 < hd; ++d0)
        for (size_t i = 0; i < NJ; ++i) {
          float acc = outs[j + i][d0];
          for (size_t t = s; t < e; ++t) acc = acc + w[i][t - s] * vb[t * stride + d0];
          outs[j + i][d0] = acc;
        }
      for (size_t i = 0; i < NJ; ++i)
        if (e < t1[i])
          single_rows<V>(ws[j + i] + (e - lo[j + i]), e, t1[i], vb, stride, outs[j + i], hd);
    }
    for (; j < nh; ++j) {
      const size_t t0 = std::max(b0, lo[j]), t1 = std::min(b0 + RB, hi[j]);
      if (t0 < t1) single_rows<V>(ws[j] + (t0 - lo[j]), t0, t1, vb, stride, outs[j], hd);
    }
  }
}

// A block of QB consecutive positions for every query head of kv head g:
// the heads share each key panel and value row.
template <class V>
ORVO_INLINE void causal_block(const CausalCtx& c, size_t g, size_t b) {
  constexpr size_t CW = causal_cols<V>;
  constexpr size_t SQ = score_queries<V>;
  const size_t hd = c.hd, group = c.group;
  const size_t i0 = b * QB + 1;  // positions i0 .. i1-1
  const size_t i1 = std::min(i0 + QB, c.tq + 1);
  const size_t nq = i1 - i0;
  const size_t c0 = c.lo_of(i0) / CW * CW;
  const size_t c1 = round_up(c.hi_of(i1 - 1), CW);
  const size_t n = c1 - c0;
  // Queries ordered position-major: query j is position i0 + j / group of
  // head g*group + j % group.
  const size_t nj = nq * group;
  const size_t nj_pad = round_up(nj, SQ);
  // Every score column in [c0, c1) is written before it is read.
  Scratch& s = per_thread<Scratch>();
  std::vector<float>& buf = s.c_scores;
  std::vector<const float*>& qs_buf = s.c_qs;
  std::vector<float*>&sc_buf = s.c_sc, &ws_buf = s.c_ws, &outs_buf = s.c_outs;
  std::vector<size_t>&lo_buf = s.c_lo, &hi_buf = s.c_hi;
  if (buf.size() < nj_pad * n) buf.resize(nj_pad * n);
  if (qs_buf.size() < nj_pad) {
    qs_buf.resize(nj_pad);
    sc_buf.resize(nj_pad);
    ws_buf.resize(nj_pad);
    outs_buf.resize(nj_pad);
    lo_buf.resize(nj_pad);
    hi_buf.resize(nj_pad);
  }
  const float** qs = qs_buf.data();
  float** sc = sc_buf.data();
  for (size_t j = 0; j < nj_pad; ++j) {
    // Padding queries repeat the last one; their scores are dropped.
    const size_t jj = std::min(j, nj - 1);
    const size_t i = i0 + jj / group, h = g * group + jj % group;
    qs[j] = c.q + (i - 1) * c.size + h * hd;
    sc[j] = buf.data() + j * n;
  }
  // The queries of each tile interleaved once for all of its panels.
  std::vector<float>& qt_buf = s.c_qt;
  if (qt_buf.size() < nj_pad * hd) qt_buf.resize(nj_pad * hd);
  for (size_t j = 0; j < nj_pad; j += SQ) {
    float* qt = qt_buf.data() + j * hd;
    for (size_t d = 0; d < hd; ++d)
      for (size_t u = 0; u < SQ; ++u) qt[d * SQ + u] = qs[j + u][d];
  }
  // Panel p holds key columns [p*CW, (p+1)*CW) as hd rows of CW values.
  const float* ktg = c.kt + g * hd * c.ld;
  for (size_t col = c0; col < c1; col += CW) {
    for (size_t j = 0; j < nj_pad; j += SQ) {
      float* dst[SQ];
      for (size_t u = 0; u < SQ; ++u) dst[u] = sc[j + u] + (col - c0);
      score_tile<V, SQ, CW / lanes<V>>(qt_buf.data() + j * hd, ktg + col * hd, CW, hd, dst);
    }
  }
  // Weights indexed by absolute row, so the queries can share the reads of
  // each value row.
  float** ws = ws_buf.data();
  float** outs = outs_buf.data();
  size_t* lo = lo_buf.data();
  size_t* hi = hi_buf.data();
  std::vector<size_t>& len_buf = s.c_len;
  if (len_buf.size() < nj_pad) len_buf.resize(nj_pad);
  for (size_t j = 0; j < nj; ++j) {
    const size_t i = i0 + j / group, h = g * group + j % group;
    lo[j] = c.lo_of(i);
    hi[j] = c.hi_of(i);
    ws[j] = sc[j] + (lo[j] - c0);
    len_buf[j] = hi[j] - lo[j];
    outs[j] = c.out + (i - 1) * c.size + h * hd;
  }
  softmax_rows_v<V>(ws, len_buf.data(), nj, c.scale);
  accumulate_values_joint<V>(ws, lo, hi, nj, c.v + g * c.vrows * hd, hd, hd, outs);
}

// Blocks of positions per task.
constexpr size_t kBlocksPerTask = 8;

// A task: a run of consecutive blocks for all query heads of one kv head, so
// the key panel and value rows it reads stay in this core's cache. Last
// blocks first: they see the most rows.
template <class V>
ORVO_INLINE void causal_task(const CausalCtx& c, size_t task) {
  const size_t n_runs = (c.n_blocks + kBlocksPerTask - 1) / kBlocksPerTask;
  const size_t n_kv = c.n_heads / c.group;
  const size_t rev = n_kv * n_runs - 1 - task;
  const size_t g = rev % n_kv, run = rev / n_kv;
  const size_t b1 = std::min(c.n_blocks, (run + 1) * kBlocksPerTask);
  for (size_t b = b1; b-- > run * kBlocksPerTask;) causal_block<V>(c, g, b);
}

}  // namespace

Result<std::pair<std::span<const float>, std::span<const float>>> kv_sliding_view(
    std::span<const float> k, std::span<const float> v, size_t kv_dim,
    std::optional<size_t> window) {
  if (k.size() != v.size() || kv_dim == 0 || k.size() % kv_dim != 0)
    return fail(EngineError::shape("sliding kv view shape"));
  if (window && *window > 0) {
    const size_t rows = k.size() / kv_dim;
    const size_t start = (rows > *window ? rows - *window : 0) * kv_dim;
    return std::pair{k.subspan(start), v.subspan(start)};
  }
  return std::pair{k, v};
}

Result<void> attention_with_scale_into(std::span<const float> q, std::span<const float> k,
                                       std::span<const float> v, size_t n_heads, size_t n_kv,
                                       size_t head_dim, float scale, std::span<float> out) {
  if (n_kv == 0 || n_heads == 0 || head_dim == 0 || n_heads % n_kv != 0)
    return fail(EngineError::shape("attention invalid head configuration"));
  size_t q_dim = 0;
  if (!mul_ok(n_heads, head_dim, q_dim) || q.size() != q_dim)
    return fail(EngineError::shape("attention q shape"));
  // n_kv <= n_heads, so kv_dim fits when q_dim does.
  const size_t kv_dim = n_kv * head_dim;
  if (k.size() != v.size() || k.size() % kv_dim != 0)
    return fail(EngineError::shape("attention kv cache shape"));

  const size_t T = k.size() / kv_dim;
  const size_t group = n_heads / n_kv;
  const size_t hd = head_dim;
  if (out.size() != q_dim) return fail(EngineError::shape("attention out shape"));
  if (T == 0) {
    std::fill(out.begin(), out.end(), 0.0f);
    return {};
  }
  const bool par = T * q_dim >= kParallelWork || T * kv_dim >= kParallelCacheFloats;

  // Every score is written before it is read; the buffer stays with this
  // thread for the next step.
  std::vector<float>& sc_buf = per_thread<Scratch>().scores;
  if (sc_buf.size() < n_heads * T) sc_buf.resize(n_heads * T);
  // Each kv head's query heads are split into enough shares to give every
  // pool thread a task; a share transposes its own key tiles.
  const size_t want = (parallel::pool_size() + n_kv - 1) / n_kv;
  const size_t parts = par ? std::min(group, want) : 1;
  SingleCtx ctx{q.data(), k.data(), v.data(), sc_buf.data(), out.data(), T,
                kv_dim,   hd,       group,    parts,         scale,      false};
  const SimdLevel level = simd_level();
  if (par && T >= kBlockScoreRows) {
    // A long cache: its scores first, by blocks of whole rows (one stream per
    // thread), then softmax and values per kv head as for a short one.
    const size_t block = round_up((T + 2 * parallel::pool_size() - 1) / (2 * parallel::pool_size()),
                                  kTile);
    const size_t n_blocks = (T + block - 1) / block;
    run(n_blocks, true, [&](size_t b) {
      with_lanes(level, [&]<class V>(std::type_identity<V>) __attribute__((always_inline)) {
        block_scores<V>(ctx, b * block, std::min(T, (b + 1) * block));
      });
    });
    ctx.scored = true;
  }
  run(n_kv * parts, par, [&](size_t task) {
    with_lanes(level, [&]<class V>(std::type_identity<V>) __attribute__((always_inline)) {
      single_task<V>(ctx, task);
    });
  });
  return {};
}

Result<std::vector<float>> attention_with_scale(std::span<const float> q, std::span<const float> k,
                                                std::span<const float> v, size_t n_heads,
                                                size_t n_kv, size_t head_dim, float scale) {
  std::vector<float> out(q.size());
  ORVO_CHECK(attention_with_scale_into(q, k, v, n_heads, n_kv, head_dim, scale, out));
  return out;
}

Result<void> attention_causal_with_scale_into(std::span<const float> q, std::span<const float> k,
                                              std::span<const float> v, size_t n_heads, size_t n_kv,
                                              size_t head_dim, std::optional<size_t> window,
                                              float scale, std::span<float> out) {
  size_t size = 0;
  if (!mul_ok(n_heads, head_dim, size) || size == 0 || q.size() % size != 0)
    return fail(EngineError::shape("attention_causal q shape"));
  const size_t tq = q.size() / size;
  size_t kv_dim = 0;
  // A key width that overflows can only come with n_kv > n_heads.
  if (!mul_ok(n_kv, head_dim, kv_dim))
    return fail(EngineError::shape("attention invalid head configuration"));
  if (tq == 1) {
    auto [kv, vv] = ORVO_TRY(kv_sliding_view(k, v, kv_dim, window));
    return attention_with_scale_into(q, kv, vv, n_heads, n_kv, head_dim, scale, out);
  }
  if (kv_dim == 0) return fail(EngineError::shape("sliding kv view shape"));
  const size_t rows = k.size() / kv_dim;
  if (tq == 0) {
    if (!out.empty()) return fail(EngineError::shape("attention_causal out shape"));
    return {};
  }

  const bool causal = rows == tq;
  const size_t w = window.value_or(0);
  auto hi_of = [&](size_t i) { return causal ? i : rows; };
  // Position 1 checks its rows, then the heads; later positions only need
  // more rows. Fail as they would, before computing anything.
  if (v.size() < hi_of(1) * kv_dim) return fail(EngineError::shape("sliding kv view shape"));
  if (n_kv == 0 || n_heads % n_kv != 0)
    return fail(EngineError::shape("attention invalid head configuration"));
  const size_t r_all = hi_of(tq);
  if (v.size() < r_all * kv_dim) return fail(EngineError::shape("sliding kv view shape"));

  const size_t group = n_heads / n_kv;
  const size_t hd = head_dim;
  if (out.size() != q.size()) return fail(EngineError::shape("attention_causal out shape"));
  if (r_all == 0) {
    std::fill(out.begin(), out.end(), 0.0f);
    return {};
  }

  // Keys of each kv head transposed into panels of CW columns (hd rows of CW
  // values each, the last zero padded) so scores of QB positions are summed
  // side by side while the panel streams through the cache in order.
  const SimdLevel level = simd_level();
  const size_t CW = 2 * lanes_at(level);  // causal_cols of the vectors with_lanes runs
  const size_t ld = round_up(r_all, CW);
  size_t work = 0;
  const bool par = !mul_ok(r_all, q.size(), work) || work >= kParallelWork;
  // Only the padding columns of the last panel need zeros; transpose_rows
  // writes everything else. The value rows of each kv head are copied next
  // to each other too: read in place, rows a power-of-two stride apart would
  // share a few cache sets and fall out of L2.
  // Both live on in this thread for the next call: fresh pages each call
  // would cost more than filling them.
  Scratch& scratch = per_thread<Scratch>();
  std::vector<float>&kt_buf = scratch.kt, &vp_buf = scratch.vp;
  if (kt_buf.size() < n_kv * hd * ld) kt_buf.resize(n_kv * hd * ld);
  if (vp_buf.size() < n_kv * r_all * hd) vp_buf.resize(n_kv * r_all * hd);
  float* const kt = kt_buf.data();
  float* const vp = vp_buf.data();
  run(n_kv, par && n_kv > 1, [&, kt, vp](size_t g) {
    for (size_t c = 0; c < r_all; c += CW) {
      float* panel = kt + g * hd * ld + c * hd;
      const size_t n = std::min(CW, r_all - c);
      if (n < CW) std::fill(panel, panel + hd * CW, 0.0f);
      transpose_rows(k.data() + c * kv_dim + g * hd, kv_dim, n, hd, panel, CW);
    }
    float* vg = vp + g * r_all * hd;
    for (size_t t = 0; t < r_all; ++t)
      std::memcpy(vg + t * hd, v.data() + t * kv_dim + g * hd, hd * sizeof(float));
  });

  const size_t n_blocks = (tq + QB - 1) / QB;
  const CausalCtx ctx{q.data(), kt, vp, out.data(), size, hd,    group,  n_heads,
                      n_blocks, tq, ld, rows,       w,    r_all, causal, scale};
  const size_t n_tasks = n_kv * ((n_blocks + kBlocksPerTask - 1) / kBlocksPerTask);
  run(n_tasks, par, [&](size_t task) {
    with_lanes(level, [&]<class V>(std::type_identity<V>) __attribute__((always_inline)) {
      causal_task<V>(ctx, task);
    });
  });
  return {};
}

Result<std::vector<float>> attention_causal_with_scale(std::span<const float> q,
                                                       std::span<const float> k,
                                                       std::span<const float> v, size_t n_heads,
                                                       size_t n_kv, size_t head_dim,
                                                       std::optional<size_t> window, float scale) {
  // One query position returns n_heads*head_dim values, as q holds then.
  std::vector<float> out(q.size());
  ORVO_CHECK(
      attention_causal_with_scale_into(q, k, v, n_heads, n_kv, head_dim, window, scale, out));
  return out;
}

}  // namespace orvo::ops
