/*
 * Runs one token through two recurrent kernels that change caller-owned state in place: a
 * per-channel causal convolution that keeps a sliding window of past inputs, and a per-head gated
 * delta rule that keeps a dk x dv matrix. Each kernel checks every length, using overflow-checked
 * products, before it writes anything, so a rejected call leaves the state as it was.
 */
#include "ops/recurrent.h"

#include <cmath>

#include "parallel.h"

namespace orvo::ops {
namespace {

// n*m, or false when it does not fit.
bool mul_ok(size_t n, size_t m, size_t& out) {
  // __builtin_mul_overflow returns true when the product wraps, and callers then report a shape
  // mismatch instead of comparing against a wrapped size.
  return !__builtin_mul_overflow(n, m, &out);
}

// L2-normalises one head in place (the epsilon keeps a zero head finite).
void l2_normalise(float* x, size_t n) {
  float s = 0.0f;
  for (size_t i = 0; i < n; ++i) s = s + x[i] * x[i];
  // The tests' stated-order routine uses the same float order: a left-to-right sum, then the
  // epsilon. A zero head gives s = 1e-6 and stays zero.
  s = s + 1e-6f;
  if (s > 0.0f) {
    const float r = std::sqrt(s);
    for (size_t i = 0; i < n; ++i) x[i] = x[i] / r;
  }
}

}  // namespace

Result<std::vector<float>> short_conv_step(std::span<const float> x, std::span<const float> weight,
                                           std::span<float> state, size_t hidden, size_t kernel) {
  if (hidden == 0 || kernel == 0)
    return fail(EngineError::shape("short_conv_step: hidden and kernel must be > 0"));
  if (x.size() != hidden) return fail(EngineError::shape("short_conv_step: x len != hidden"));
  size_t wlen = 0, slen = 0;
  if (!mul_ok(hidden, kernel, wlen) || weight.size() != wlen)
    return fail(EngineError::shape("short_conv_step: weight len != hidden*kernel"));
  // kernel is at least 1 here, so km1 cannot wrap; kernel 1 means no history and an empty state.
  const size_t km1 = kernel - 1;
  if (!mul_ok(hidden, km1, slen) || state.size() != slen)
    return fail(EngineError::shape("short_conv_step: state len != hidden*(kernel-1)"));

  std::vector<float> y(hidden);
  for (size_t c = 0; c < hidden; ++c) {
    const float* w = weight.data() + c * kernel;
    float* st = state.data() + c * km1;
    float acc = 0.0f;
    // Example: taps [1, 2, 3], window [0, 1] and x = 10 give 2 + 30 = 32, and the window becomes
    // [1, 10].
    for (size_t t = 0; t < km1; ++t) acc = acc + w[t] * st[t];
    y[c] = acc + w[km1] * x[c];
    // For kernel 1 the shift is skipped, because st[km1 - 1] would index before the window.
    if (km1 > 0) {
      for (size_t t = 0; t + 1 < km1; ++t) st[t] = st[t + 1];
      st[km1 - 1] = x[c];
    }
  }
  return y;
}

Result<std::vector<float>> gated_delta_step(const GatedDeltaInputs& in) {
  const size_t heads = in.heads, dk = in.dk, dv = in.dv;
  if (heads == 0 || dk == 0 || dv == 0)
    return fail(EngineError::shape("gated_delta_step: heads/dk/dv must be > 0"));
  size_t qk_len = 0, v_len = 0, s_len = 0;
  if (!mul_ok(heads, dk, qk_len) || !mul_ok(heads, dv, v_len) || !mul_ok(qk_len, dv, s_len) ||
      in.q.size() != qk_len || in.k.size() != qk_len || in.state.size() != s_len ||
      in.g.size() != heads || in.beta.size() != heads || in.v.size() != v_len)
    return fail(EngineError::shape("gated_delta_step: q/k/v/g/beta/state shape mismatch"));

  const float scale = 1.0f / std::sqrt(static_cast<float>(dk));
  std::vector<float> out(v_len);
  // Heads are independent and each element keeps its order of operations, so
  // the split over threads does not change any bit.
  auto head = [&](size_t h) {
    // These are copies because normalisation works in place and the inputs are read-only spans.
    std::vector<float> q(in.q.begin() + h * dk, in.q.begin() + (h + 1) * dk);
    std::vector<float> k(in.k.begin() + h * dk, in.k.begin() + (h + 1) * dk);
    l2_normalise(q.data(), dk);
    l2_normalise(k.data(), dk);
    const float* v = in.v.data() + h * dv;
    const float g = in.g[h];
    const float beta = in.beta[h];
    float* S = in.state.data() + h * dk * dv;

    // Decay, then predict with the decayed state: row by row keeps every
    // kv[j] summed over l in order.
    std::vector<float> kv(dv, 0.0f);
    // Each row[j] is decayed just before it feeds kv[j], which gives the same roundings as
    // decaying the whole matrix first.
    for (size_t l = 0; l < dk; ++l) {
      float* row = S + l * dv;
      const float kl = k[l];
      for (size_t j = 0; j < dv; ++j) {
        row[j] = row[j] * g;
        kv[j] = kv[j] + row[j] * kl;
      }
    }
    std::vector<float> delta(dv);
    for (size_t j = 0; j < dv; ++j) delta[j] = (v[j] - kv[j]) * beta;
    // Write, then read out with the updated state.
    std::vector<float> o(dv, 0.0f);
    for (size_t l = 0; l < dk; ++l) {
      float* row = S + l * dv;
      const float kl = k[l];
      const float ql = q[l];
      for (size_t j = 0; j < dv; ++j) {
        // Each element gets this token's write before it is read into o[j].
        row[j] = row[j] + kl * delta[j];
        o[j] = o[j] + row[j] * ql;
      }
    }
    for (size_t j = 0; j < dv; ++j) out[h * dv + j] = o[j] * scale;
  };
  // Threads are used only with two or more heads and at least 65536 state elements; each head
  // writes only its own slices of state and out.
  if (heads > 1 && s_len >= (size_t{1} << 16)) {
    parallel::run_tasks(
        heads, [](void* f, size_t h) { (*static_cast<decltype(head)*>(f))(h); }, &head);
  } else {
    for (size_t h = 0; h < heads; ++h) head(h);
  }
  return out;
}

}  // namespace orvo::ops
