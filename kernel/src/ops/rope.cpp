#include "ops/rope.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "per_thread.h"

namespace orvo::ops {
namespace {

// Rotates pairs 0..n_pairs-1 of every head; pair i is (i, i + d/2) of the
// head's first d values and its frequency comes from d.
void rotate(std::span<float> x, size_t head_dim, size_t d, size_t n_pairs, size_t pos,
            float theta) {
  if (x.size() < head_dim || n_pairs == 0) return;
  const size_t half = d / 2;
  const float posf = static_cast<float>(pos);
  const float df = static_cast<float>(d);
  // The angles do not depend on the head: compute them once. Nor do the
  // inverse frequencies depend on the position: a prefill rotates row after
  // row with the same theta and d, so this thread keeps the last set.
  struct Freqs {
    uint32_t theta_bits = 0;
    size_t d = 0;
    std::vector<float> inv;  // 1/p of pairs 0..inv.size()-1
  };
  Freqs& f = per_thread<Freqs>();
  // The sines and cosines of the last position: a token's q and k rows of
  // every layer share them.
  struct Angles {
    uint32_t theta_bits = 0;
    size_t d = 0, pos = 0, n = 0;
    std::vector<float> sn, cs;
  };
  Angles& a = per_thread<Angles>();
  uint32_t tb;
  std::memcpy(&tb, &theta, sizeof tb);
  if (f.theta_bits != tb || f.d != d || f.inv.size() < n_pairs) {
    f.theta_bits = tb;
    f.d = d;
    f.inv.resize(n_pairs);
    for (size_t i = 0; i < n_pairs; ++i) {
      const float e = static_cast<float>(2 * i) / df;
      const float p = std::pow(theta, e);
      f.inv[i] = 1.0f / p;
    }
  }
  if (a.theta_bits != tb || a.d != d || a.pos != pos || a.n < n_pairs) {
    if (a.sn.size() < n_pairs) a.sn.resize(n_pairs), a.cs.resize(n_pairs);
    for (size_t i = 0; i < n_pairs; ++i) {
      const float angle = f.inv[i] * posf;
      sincosf(angle, &a.sn[i], &a.cs[i]);
    }
    a.theta_bits = tb;
    a.d = d;
    a.pos = pos;
    a.n = n_pairs;
  }
  const std::vector<float>& sn = a.sn;
  const std::vector<float>& cs = a.cs;
  const size_t heads = x.size() / head_dim;
  for (size_t h = 0; h < heads; ++h) {
    float* blk = x.data() + h * head_dim;
    for (size_t i = 0; i < n_pairs; ++i) {
      const float a = blk[i];
      const float b = blk[i + half];
      const float s = sn[i];
      const float c = cs[i];
      const float ca = c * a;
      const float sb = s * b;
      const float sa = s * a;
      const float cb = c * b;
      blk[i] = ca - sb;
      blk[i + half] = sa + cb;
    }
  }
}

}  // namespace

Result<void> rope_half(std::span<float> x, size_t head_dim, size_t pos, float theta) {
  if (head_dim == 0 || head_dim % 2 != 0)
    return fail(EngineError::shape("rope_half head_dim must be positive even"));
  if (x.size() % head_dim != 0)
    return fail(EngineError::shape("rope_half x len not divisible by head_dim"));
  rotate(x, head_dim, head_dim, head_dim / 2, pos, theta);
  return {};
}

Result<void> rope_half_partial(std::span<float> x, size_t head_dim, size_t rotary_dim, size_t pos,
                               float theta) {
  if (rotary_dim == 0 || rotary_dim % 2 != 0 || rotary_dim > head_dim)
    return fail(
        EngineError::shape("rope_half_partial rotary_dim must be positive even and <= head_dim"));
  if (rotary_dim == head_dim) return rope_half(x, head_dim, pos, theta);
  if (x.size() % head_dim != 0)
    return fail(EngineError::shape("rope_half_partial x len not divisible by head_dim"));
  rotate(x, head_dim, rotary_dim, rotary_dim / 2, pos, theta);
  return {};
}

Result<void> rope_half_proportional(std::span<float> x, size_t head_dim, size_t pos, float factor,
                                    float theta) {
  if (!(factor >= 0.0f && factor <= 1.0f))
    return fail(EngineError::shape("rope_half_proportional factor must be in [0, 1]"));
  if (std::fabs(factor + -1.0f) < 1e-6f) return rope_half(x, head_dim, pos, theta);
  if (head_dim == 0 || head_dim % 2 != 0)
    return fail(EngineError::shape("rope_half_proportional head_dim must be positive even"));
  if (x.size() % head_dim != 0)
    return fail(EngineError::shape("rope_half_proportional x len not divisible by head_dim"));
  // factor <= 1 keeps n within head_dim/2, so the cast cannot overflow.
  const size_t n = static_cast<size_t>((factor * static_cast<float>(head_dim)) * 0.5f);
  if (n == 0) return {};
  const size_t pairs = std::min(head_dim / 2, n);
  rotate(x, head_dim, head_dim, pairs, pos, theta);
  return {};
}

}  // namespace orvo::ops
