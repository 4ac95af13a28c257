#include "ops/attention.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace orvo::ops {
namespace {

bool mul_ok(size_t n, size_t m, size_t& out) { return !__builtin_mul_overflow(n, m, &out); }

// Softmax of the scores in place (they become the weights) followed by the
// weighted sum of the value rows. v row t of this head is at vb + t*stride.
void softmax_values(float* sc, size_t T, const float* vb, size_t stride, size_t hd, float* out) {
  float m = -std::numeric_limits<float>::infinity();
  for (size_t t = 0; t < T; ++t)
    if (sc[t] > m) m = sc[t];
  float total = 0.0f;
  for (size_t t = 0; t < T; ++t) {
    sc[t] = std::exp(sc[t] - m);
    total = total + sc[t];
  }
  const float inv = total > 0.0f ? 1.0f / total : 0.0f;
  for (size_t d = 0; d < hd; ++d) out[d] = 0.0f;
  for (size_t t = 0; t < T; ++t) {
    const float w = sc[t] * inv;
    const float* vr = vb + t * stride;
    for (size_t d = 0; d < hd; ++d) out[d] = out[d] + w * vr[d];
  }
}

// One head of one query over T rows (k row t at kb + t*stride). Eight rows
// at a time: independent chains, each still summed over d in order.
void attend_head(const float* q, const float* kb, const float* vb, size_t stride, size_t T,
                 size_t hd, float scale, float* out, std::vector<float>& sc) {
  sc.resize(T);
  size_t t = 0;
  for (; t + 8 <= T; t += 8) {
    float s[8] = {0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f};
    const float* kr = kb + t * stride;
    for (size_t d = 0; d < hd; ++d) {
      const float qd = q[d];
      for (size_t r = 0; r < 8; ++r) s[r] = s[r] + qd * kr[r * stride + d];
    }
    for (size_t r = 0; r < 8; ++r) sc[t + r] = s[r] * scale;
  }
  for (; t < T; ++t) {
    const float* kr = kb + t * stride;
    float s = 0.0f;
    for (size_t d = 0; d < hd; ++d) s = s + q[d] * kr[d];
    sc[t] = s * scale;
  }
  softmax_values(sc.data(), T, vb, stride, hd, out);
}

// Scores of NQ queries over the transposed keys kt (hd rows of ld values),
// columns [0, n): sc[j][t] = sum over d in order of q_j[d]*kt[d][t]. Sharing
// each key load across queries is what makes the batched path fast.
template <size_t NQ>
void scores_block(const float* const* qs, const float* kt, size_t ld, size_t n, size_t hd,
                  float* const* sc) {
  for (size_t j = 0; j < NQ; ++j) std::fill(sc[j], sc[j] + n, 0.0f);
  for (size_t d = 0; d < hd; ++d) {
    const float* kr = kt + d * ld;
    float qd[NQ];
    for (size_t j = 0; j < NQ; ++j) qd[j] = qs[j][d];
    for (size_t t = 0; t < n; ++t) {
      const float kv = kr[t];
      for (size_t j = 0; j < NQ; ++j) sc[j][t] = sc[j][t] + qd[j] * kv;
    }
  }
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
  std::vector<float> out(q_dim, 0.0f);
  if (T == 0) return out;
  const long nh = static_cast<long>(n_heads);
  const bool par = n_heads > 1 && T * q_dim >= (1u << 15);
#pragma omp parallel if (par)
  {
    std::vector<float> sc;
#pragma omp for schedule(static)
    for (long hl = 0; hl < nh; ++hl) {
      const size_t h = static_cast<size_t>(hl);
      const size_t g = h / group;
      attend_head(q.data() + h * head_dim, k.data() + g * head_dim, v.data() + g * head_dim,
                  kv_dim, T, head_dim, scale, out.data() + h * head_dim, sc);
    }
  }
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
  // A key width wider than the query width can only come with n_kv > n_heads.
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
  // The first position checks its rows, then the heads; later positions only
  // need more rows. Fail the same way without running any of them.
  if (v.size() < hi_of(1) * kv_dim) return fail(EngineError::shape("sliding kv view shape"));
  if (n_kv == 0 || n_heads % n_kv != 0)
    return fail(EngineError::shape("attention invalid head configuration"));
  const size_t r_all = hi_of(tq);
  if (v.size() < r_all * kv_dim) return fail(EngineError::shape("sliding kv view shape"));

  const size_t group = n_heads / n_kv;
  std::vector<float> out(q.size(), 0.0f);
  if (r_all == 0) return out;

  // Keys per kv head, transposed to head_dim rows of r_all values, so the
  // scores of many rows are summed side by side (each over d in order).
  std::vector<float> kt(n_kv * head_dim * r_all);
  const long nkv = static_cast<long>(n_kv);
#pragma omp parallel for schedule(static)
  for (long gl = 0; gl < nkv; ++gl) {
    const size_t g = static_cast<size_t>(gl);
    float* dst = kt.data() + g * head_dim * r_all;
    for (size_t t = 0; t < r_all; ++t) {
      const float* src = k.data() + t * kv_dim + g * head_dim;
      for (size_t d = 0; d < head_dim; ++d) dst[d * r_all + t] = src[d];
    }
  }

  constexpr size_t QB = 4;
  const size_t n_blocks = (tq + QB - 1) / QB;
  const long n_tasks = static_cast<long>(n_heads * n_blocks);
#pragma omp parallel
  {
    std::vector<float> buf;
#pragma omp for schedule(dynamic, 1)
    for (long task = n_tasks - 1; task >= 0; --task) {
      // Largest blocks first: they see the most rows.
      const size_t h = static_cast<size_t>(task) % n_heads;
      const size_t b = static_cast<size_t>(task) / n_heads;
      const size_t g = h / group;
      const size_t i0 = b * QB + 1;  // 1-based positions i0 .. i1-1
      const size_t i1 = std::min(i0 + QB, tq + 1);
      const size_t nq = i1 - i0;
      const size_t lo = lo_of(i0);
      const size_t n = hi_of(i1 - 1) - lo;
      buf.resize(QB * n);
      const float* qs[QB];
      float* sc[QB];
      for (size_t j = 0; j < QB; ++j) {
        const size_t jj = std::min(j, nq - 1);
        qs[j] = q.data() + (i0 - 1 + jj) * size + h * head_dim;
        sc[j] = buf.data() + j * n;
      }
      const float* ktg = kt.data() + g * head_dim * r_all + lo;
      if (nq == QB)
        scores_block<QB>(qs, ktg, r_all, n, head_dim, sc);
      else
        for (size_t j = 0; j < nq; ++j) scores_block<1>(&qs[j], ktg, r_all, n, head_dim, &sc[j]);
      for (size_t j = 0; j < nq; ++j) {
        const size_t i = i0 + j;
        const size_t a = lo_of(i), e = hi_of(i);
        float* s = sc[j] + (a - lo);
        for (size_t t = 0; t < e - a; ++t) s[t] = s[t] * scale;
        softmax_values(s, e - a, v.data() + a * kv_dim + g * head_dim, kv_dim, head_dim,
                       out.data() + (i - 1) * size + h * head_dim);
      }
    }
  }
  return out;
}

}  // namespace orvo::ops
