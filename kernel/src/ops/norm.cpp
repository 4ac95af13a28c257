/*
 * Computes RMS normalisation, either scaled by w or by w + 1, in a form that overwrites y and one
 * that adds into it, plus a plain residual add and the tanh-GELU and SiLU gated products.
 * norm_into checks the shapes and hands the rows to rows_of, which uses the pool only once the
 * input reaches kParallelValues values. rms_rows takes each block of up to 64 rows' sums of
 * squares from square_sums, then scales every row. The allocating entry points check the shape,
 * size an output and delegate to the _into forms, so the arithmetic exists once.
 */
#include "ops/norm.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>

#include "ops/exp.h"
#include "parallel.h"

namespace orvo::ops {

namespace {

// Inputs of at least this many values (a batch of rows) go to the pool; a
// single token's vectors stay on the calling thread.
constexpr size_t kParallelValues = size_t{1} << 15;

// body(begin, end) over [0, n), in parallel when n is large.
template <class F>
void rows_of(size_t n, size_t values, F&& body) {
  // The threshold is on total values, not rows: 4 rows of 4096 is 16384 < 32768 and runs inline.
  if (values < kParallelValues) {
    body(size_t{0}, n);
    return;
  }
  // The pool's ranges may begin at any row, so rms_rows and square_sums work from any r0.
  parallel::for_range(n, 1, body);
}

// Sums of squares of rows [r0, r1), each in index order: several rows at
// a time, so their chains of adds overlap instead of each waiting on its
// last add.
void square_sums(const float* x, size_t d, size_t r0, size_t r1, float* out) {
  // Eight independent accumulators, each still adding its own row's squares in index order from
  // zero, so each sum equals the single-row loop's bit for bit.
  constexpr size_t kRows = 8;
  size_t r = r0;
  for (; r + kRows <= r1; r += kRows) {
    float s[kRows] = {};
    const float* xr = x + r * d;
    for (size_t i = 0; i < d; ++i)
      for (size_t j = 0; j < kRows; ++j) s[j] = s[j] + xr[j * d + i] * xr[j * d + i];
    for (size_t j = 0; j < kRows; ++j) out[r - r0 + j] = s[j];
  }
  // The remainder rows, fewer than eight, are summed one at a time in the same order.
  for (; r < r1; ++r) {
    const float* xr = x + r * d;
    float s = 0.0f;
    for (size_t i = 0; i < d; ++i) s = s + xr[i] * xr[i];
    out[r - r0] = s;
  }
}

// kOffset selects the (w + 1) scale and kAdd adds into y instead of overwriting it, both fixed at
// compile time so the inner loop has no branches. The sums buffer is indexed from r0, not from row
// 0.
template <bool kOffset, bool kAdd>
void rms_rows(const float* x, const float* w, size_t d, size_t r0, size_t r1, float eps, float* y) {
  const float fd = static_cast<float>(d);
  constexpr size_t kChunk = 64;
  float sums[kChunk];
  for (size_t base = r0 * d; base < r1 * d; base += d) {
    const size_t r = base / d;
    // Refills happen at r0, r0+64 and so on, with the last block clipped to r1. For example, r0=10
    // and r1=150 refill at 10, 74 and 138, covering 64, 64 and 12 rows.
    if ((r - r0) % kChunk == 0) square_sums(x, d, r, std::min(r1, r + kChunk), sums);
    const float* xr = x + base;
    const float s = sums[(r - r0) % kChunk];
    const float m = s / fd;
    // With eps 0, an all-zero row gives 1/0, which is infinity, and every output becomes 0*inf,
    // which is NaN.
    const float inv = 1.0f / std::sqrt(m + eps);
    float* yr = y + base;
    for (size_t i = 0; i < d; ++i) {
      float n;
      if constexpr (kOffset) {
        n = (xr[i] * inv) * (w[i] + 1.0f);
      } else {
        n = (xr[i] * inv) * w[i];
      }
      if constexpr (kAdd) {
        yr[i] = n + yr[i];
      } else {
        // When y is x, the block's sums were taken before any of its rows were written, and each
        // element is read before it is overwritten, so in-place use gives the same values.
        yr[i] = n;
      }
    }
  }
}

// The message names the public entry point that was called.
const char* norm_message(bool offset) {
  return offset ? "rms_norm_gemma: x length must be multiple of weight len"
                : "rms_norm: x length must be multiple of weight len";
}

template <bool kAdd>
Result<void> norm_into(bool offset, std::span<const float> x, std::span<const float> w, float eps,
                       std::span<float> y) {
  const size_t d = w.size();
  // d == 0 is rejected before the modulo, so it never divides by zero. An empty x with nonzero d
  // is zero rows and passes.
  if (d == 0 || x.size() % d != 0) return fail(EngineError::shape(norm_message(offset)));
  if (y.size() != x.size()) return fail(EngineError::shape("norm output length mismatch"));
  rows_of(x.size() / d, x.size(), [&](size_t r0, size_t r1) {
    if (offset) {
      rms_rows<true, kAdd>(x.data(), w.data(), d, r0, r1, eps, y.data());
    } else {
      rms_rows<false, kAdd>(x.data(), w.data(), d, r0, r1, eps, y.data());
    }
  });
  return {};
}

Result<std::vector<float>> norm_new(bool offset, std::span<const float> x, std::span<const float> w,
                                    float eps) {
  const size_t d = w.size();
  // The same check is made before allocating, so a bad shape fails without sizing y.
  if (d == 0 || x.size() % d != 0) return fail(EngineError::shape(norm_message(offset)));
  std::vector<float> y(x.size());
  ORVO_CHECK(norm_into<false>(offset, x, w, eps, y));
  return y;
}

}  // namespace

Result<std::vector<float>> rms_norm(std::span<const float> x, std::span<const float> w, float eps) {
  return norm_new(false, x, w, eps);
}

Result<std::vector<float>> rms_norm_gemma(std::span<const float> x, std::span<const float> w,
                                          float eps) {
  return norm_new(true, x, w, eps);
}

Result<void> rms_norm_into(bool offset, std::span<const float> x, std::span<const float> w,
                           float eps, std::span<float> y) {
  return norm_into<false>(offset, x, w, eps, y);
}

Result<void> rms_norm_add_into(bool offset, std::span<const float> x, std::span<const float> w,
                               float eps, std::span<float> y) {
  return norm_into<true>(offset, x, w, eps, y);
}

Result<void> residual_add_into(std::span<float> x, std::span<const float> delta) {
  if (x.size() != delta.size()) return fail(EngineError::shape("residual length mismatch"));
  float* xp = x.data();
  const float* dp = delta.data();
  // Each element counts as a row here. The lambda captures raw pointers by value, and each index
  // is written once by whichever range holds it.
  rows_of(x.size(), x.size(), [=](size_t b, size_t e) {
    for (size_t i = b; i < e; ++i) xp[i] = dp[i] + xp[i];
  });
  return {};
}

// A fixed chain of separate float steps, h*(tanh(k_scale*(x + k_cubic*x^3)) + 1), which the tests
// match bit for bit. For large |x| tanh rounds to ±1, giving exactly x for large positive x and
// -0.0 for large negative x.
float gelu_pytorch_tanh(float x) {
  constexpr float k_cubic = std::bit_cast<float>(0x3D372713u);  // 0.044715
  constexpr float k_scale = std::bit_cast<float>(0x3F4C422Au);  // sqrt(2/pi) in single precision
  const float t = ((k_cubic * x) * x) * x;
  const float u = t + x;
  const float v = u * k_scale;
  const float h = x * 0.5f;
  return (tanhf(v) + 1.0f) * h;
}

Result<void> gated_activation_into(bool gelu, std::span<const float> gate,
                                   std::span<const float> up, std::span<float> out) {
  if (gate.size() != up.size())
    return fail(EngineError::shape(gelu ? "geglu length mismatch" : "swiglu length mismatch"));
  if (out.size() != gate.size()) return fail(EngineError::shape("activation out length mismatch"));
  if (gelu) {
    // A tanh per value: a single token's few thousand values already pay
    // for a pool round trip.
    parallel::for_range(gate.size(), 384, [&](size_t b, size_t e) {
      for (size_t i = b; i < e; ++i) out[i] = gelu_pytorch_tanh(gate[i]) * up[i];
    });
    return {};
  }
  // In vector registers a single token's values cost less than the round trip.
  parallel::for_range(gate.size(), 4096, [&](size_t b, size_t e) {
    // silu_mul_into gets pointers already offset to the range's start and a count of e - b.
    silu_mul_into(gate.data() + b, up.data() + b, out.data() + b, e - b);
  });
  return {};
}

namespace {

Result<std::vector<float>> activation_new(bool gelu, std::span<const float> gate,
                                          std::span<const float> up) {
  // Checking here lets the error name geglu or swiglu. out is then sized to gate, so the
  // out-length check cannot fail.
  if (gate.size() != up.size())
    return fail(EngineError::shape(gelu ? "geglu length mismatch" : "swiglu length mismatch"));
  std::vector<float> out(gate.size());
  ORVO_CHECK(gated_activation_into(gelu, gate, up, out));
  return out;
}

}  // namespace

Result<std::vector<float>> geglu(std::span<const float> gate, std::span<const float> up) {
  return activation_new(true, gate, up);
}

Result<std::vector<float>> swiglu(std::span<const float> gate, std::span<const float> up) {
  return activation_new(false, gate, up);
}

}  // namespace orvo::ops
