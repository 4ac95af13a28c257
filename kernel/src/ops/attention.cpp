#include "ops/attention.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "parallel.h"

#if defined(__SSE__)
#include <xmmintrin.h>
#endif

namespace orvo::ops {
namespace {

// Every score is a dot product summed over d in order from +0.0, and every
// output value a sum over rows in order from +0.0. The kernels below get
// their speed from running many such sums side by side in vector lanes,
// never from reordering one of them.

typedef float v4 __attribute__((vector_size(16)));

inline v4 load4(const float* p) {
  v4 r;
  std::memcpy(&r, p, sizeof r);
  return r;
}
inline void store4(float* p, v4 x) { std::memcpy(p, &x, sizeof x); }
inline v4 splat(float s) { return v4{s, s, s, s}; }

bool mul_ok(size_t n, size_t m, size_t& out) { return !__builtin_mul_overflow(n, m, &out); }

// Scores of NQ queries against 4*NV key columns of kt (hd rows, row stride
// ld): out[j][c] = sum over d of qs[j][d]*kt[d][c].
template <size_t NQ, size_t NV>
inline void score_tile(const float* const* qs, const float* kt, size_t ld, size_t hd,
                       float* const* out) {
  v4 acc[NQ][NV] = {};
  for (size_t d = 0; d < hd; ++d) {
    const float* kr = kt + d * ld;
    v4 kv[NV];
    for (size_t c = 0; c < NV; ++c) kv[c] = load4(kr + 4 * c);
    for (size_t j = 0; j < NQ; ++j) {
      const v4 qb = splat(qs[j][d]);
      for (size_t c = 0; c < NV; ++c) acc[j][c] = acc[j][c] + qb * kv[c];
    }
  }
  for (size_t j = 0; j < NQ; ++j)
    for (size_t c = 0; c < NV; ++c) store4(out[j] + 4 * c, acc[j][c]);
}

// Scales the scores and turns them into softmax weights in place.
void softmax_weights(float* sc, size_t T, float scale) {
  float m = -std::numeric_limits<float>::infinity();
  for (size_t t = 0; t < T; ++t) {
    sc[t] = sc[t] * scale;
    if (sc[t] > m) m = sc[t];
  }
  float total = 0.0f;
  for (size_t t = 0; t < T; ++t) {
    sc[t] = std::exp(sc[t] - m);
    total = total + sc[t];
  }
  const float inv = total > 0.0f ? 1.0f / total : 0.0f;
  for (size_t t = 0; t < T; ++t) sc[t] = sc[t] * inv;
}

// outs[j][d] = sum over rows t of w_j(t)*v[t][d], rows in increasing order
// over [lo[j], hi[j]), where w_j(t) = ws[j][t - lo[j]], for d in [d_begin, d_end) and nh heads or positions
// that share the value rows (v row t at vb + t*stride). Rows go in blocks
// that stay in L1 while every head and 16-value slice of the block is done.
void accumulate_values(const float* const* ws, const size_t* lo, const size_t* hi, size_t nh,
                       const float* vb, size_t stride, size_t d_begin, size_t d_end,
                       float* const* outs) {
  size_t t_begin = lo[0], t_end = hi[0];
  for (size_t j = 0; j < nh; ++j) {
    for (size_t d = d_begin; d < d_end; ++d) outs[j][d] = 0.0f;
    t_begin = std::min(t_begin, lo[j]);
    t_end = std::max(t_end, hi[j]);
  }
  constexpr size_t RB = 8;
  for (size_t b0 = t_begin; b0 < t_end; b0 += RB) {
    for (size_t j = 0; j < nh; ++j) {
      const size_t t0 = std::max(b0, lo[j]), t1 = std::min(b0 + RB, hi[j]);
      if (t0 >= t1) continue;
      const float* w = ws[j] + (t0 - lo[j]);  // w[t - t0] belongs to row t
      float* out = outs[j];
      size_t d0 = d_begin;
      for (; d0 + 16 <= d_end; d0 += 16) {
        v4 acc[4];
        for (size_t c = 0; c < 4; ++c) acc[c] = load4(out + d0 + 4 * c);
        for (size_t t = t0; t < t1; ++t) {
          const v4 wt = splat(w[t - t0]);
          const float* vr = vb + t * stride + d0;
          for (size_t c = 0; c < 4; ++c) acc[c] = acc[c] + wt * load4(vr + 4 * c);
        }
        for (size_t c = 0; c < 4; ++c) store4(out + d0 + 4 * c, acc[c]);
      }
      for (; d0 + 4 <= d_end; d0 += 4) {
        v4 acc = load4(out + d0);
        for (size_t t = t0; t < t1; ++t) acc = acc + splat(w[t - t0]) * load4(vb + t * stride + d0);
        store4(out + d0, acc);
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

size_t round_up(size_t n, size_t m) { return (n + m - 1) / m * m; }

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

Result<std::vector<float>> attention_with_scale(std::span<const float> q, std::span<const float> k,
                                                std::span<const float> v, size_t n_heads,
                                                size_t n_kv, size_t head_dim, float scale) {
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
  std::vector<float> out(q_dim, 0.0f);
  if (T == 0) return out;
  const bool par = T * q_dim >= kParallelWork;

  // Scores of every head, in chunks of rows per kv head: each chunk is
  // transposed once, 32 rows at a time, and serves all its query heads.
  constexpr size_t kTile = 32, kChunk = 256;
  const size_t n_chunks = (T + kChunk - 1) / kChunk;
  std::vector<float> sc(n_heads * T);
  run(n_kv * n_chunks, par, [&](size_t task) {
    const size_t g = task / n_chunks;
    const size_t c0 = (task % n_chunks) * kChunk, c1 = std::min(c0 + kChunk, T);
    std::vector<float> tile(hd * kTile, 0.0f);
    float part[kTile];
    for (size_t t0 = c0; t0 < c1; t0 += kTile) {
      const size_t n = std::min(kTile, c1 - t0);
      // Padding columns keep zeros; their scores are dropped.
      if (n < kTile) std::fill(tile.begin(), tile.end(), 0.0f);
      transpose_rows(k.data() + t0 * kv_dim + g * hd, kv_dim, n, hd, tile.data(), kTile);
      for (size_t h = g * group; h < (g + 1) * group; ++h) {
        const float* qh = q.data() + h * hd;
        float* dst = part;
        score_tile<1, kTile / 4>(&qh, tile.data(), kTile, hd, &dst);
        std::memcpy(sc.data() + h * T + t0, part, n * sizeof(float));
      }
    }
  });
  run(n_heads, par, [&](size_t h) { softmax_weights(sc.data() + h * T, T, scale); });
  // Values per kv head and slice of 64 values; the group's heads share the
  // reads of each value row.
  constexpr size_t kSlice = 64;
  const size_t n_slices = (hd + kSlice - 1) / kSlice;
  run(n_kv * n_slices, par, [&](size_t task) {
    const size_t g = task / n_slices, s0 = (task % n_slices) * kSlice;
    std::vector<const float*> ws(group);
    std::vector<float*> outs(group);
    std::vector<size_t> lo(group, 0), hi(group, T);
    for (size_t j = 0; j < group; ++j) {
      ws[j] = sc.data() + (g * group + j) * T;
      outs[j] = out.data() + (g * group + j) * hd;
    }
    accumulate_values(ws.data(), lo.data(), hi.data(), group, v.data() + g * hd, kv_dim, s0,
                      std::min(s0 + kSlice, hd), outs.data());
  });
  return out;
}

Result<std::vector<float>> attention_causal_with_scale(std::span<const float> q,
                                                       std::span<const float> k,
                                                       std::span<const float> v, size_t n_heads,
                                                       size_t n_kv, size_t head_dim,
                                                       std::optional<size_t> window, float scale) {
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
    return attention_with_scale(q, kv, vv, n_heads, n_kv, head_dim, scale);
  }
  if (kv_dim == 0) return fail(EngineError::shape("sliding kv view shape"));
  const size_t rows = k.size() / kv_dim;
  if (tq == 0) return std::vector<float>{};

  // Position i (1-based) sees rows [lo(i), hi(i)): itself and everything
  // before it when the cache holds exactly the block, else the whole cache.
  const bool causal = rows == tq;
  const size_t w = window.value_or(0);
  auto hi_of = [&](size_t i) { return causal ? i : rows; };
  auto lo_of = [&](size_t i) {
    const size_t hi = hi_of(i);
    return (w > 0 && hi > w) ? hi - w : 0;
  };
  // Position 1 checks its rows, then the heads; later positions only need
  // more rows. Fail as they would, before computing anything.
  if (v.size() < hi_of(1) * kv_dim) return fail(EngineError::shape("sliding kv view shape"));
  if (n_kv == 0 || n_heads % n_kv != 0)
    return fail(EngineError::shape("attention invalid head configuration"));
  const size_t r_all = hi_of(tq);
  if (v.size() < r_all * kv_dim) return fail(EngineError::shape("sliding kv view shape"));

  const size_t group = n_heads / n_kv;
  const size_t hd = head_dim;
  std::vector<float> out(q.size(), 0.0f);
  if (r_all == 0) return out;

  // Keys of each kv head transposed to hd rows of ld columns (zero padded to
  // whole tiles) so scores of 8 rows x 4 positions are summed side by side.
  constexpr size_t QB = 4, CW = 8;
  const size_t ld = round_up(r_all, CW);
  size_t work = 0;
  const bool par = !mul_ok(r_all, q.size(), work) || work >= kParallelWork;
  std::vector<float> kt(n_kv * hd * ld, 0.0f);
  run(n_kv, par && n_kv > 1, [&](size_t g) {
    transpose_rows(k.data() + g * hd, kv_dim, r_all, hd, kt.data() + g * hd * ld, ld);
  });

  const size_t n_blocks = (tq + QB - 1) / QB;
  run(n_heads * n_blocks, par, [&](size_t task) {
    // Last blocks first: they see the most rows.
    const size_t rev = n_heads * n_blocks - 1 - task;
    const size_t h = rev % n_heads, b = rev / n_heads;
    const size_t g = h / group;
    const size_t i0 = b * QB + 1;  // positions i0 .. i1-1
    const size_t i1 = std::min(i0 + QB, tq + 1);
    const size_t nq = i1 - i0;
    const size_t c0 = lo_of(i0) / CW * CW;
    const size_t c1 = round_up(hi_of(i1 - 1), CW);
    const size_t n = c1 - c0;
    std::vector<float> buf(QB * n);
    const float* qs[QB];
    float* sc[QB];
    for (size_t j = 0; j < QB; ++j) {
      // A short last block repeats its last position; the copies are dropped.
      qs[j] = q.data() + (i0 - 1 + std::min(j, nq - 1)) * size + h * hd;
      sc[j] = buf.data() + j * n;
    }
    const float* ktg = kt.data() + g * hd * ld;
    for (size_t c = c0; c < c1; c += CW) {
      float* dst[QB];
      for (size_t j = 0; j < QB; ++j) dst[j] = sc[j] + (c - c0);
      score_tile<QB, CW / 4>(qs, ktg + c, ld, hd, dst);
    }
    // Weights indexed by absolute row, so the block's positions can share
    // the reads of each value row.
    const float* ws[QB];
    float* outs[QB];
    size_t lo[QB], hi[QB];
    for (size_t j = 0; j < nq; ++j) {
      const size_t i = i0 + j;
      lo[j] = lo_of(i);
      hi[j] = hi_of(i);
      softmax_weights(sc[j] + (lo[j] - c0), hi[j] - lo[j], scale);
      ws[j] = sc[j] + (lo[j] - c0);
      outs[j] = out.data() + (i - 1) * size + h * hd;
    }
    accumulate_values(ws, lo, hi, nq, v.data() + g * hd, kv_dim, 0, hd, outs);
  });
  return out;
}

}  // namespace orvo::ops
