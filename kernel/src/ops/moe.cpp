#include "ops/moe.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace orvo::ops {
namespace {

// Stable merge sort by descending score. Hand-written because "a before b
// only when score[a] > score[b]" is not a strict weak order once NaN scores
// appear, and the standard sorts require one.
void sort_desc_stable(std::vector<size_t>& idx, const std::vector<float>& score) {
  const size_t n = idx.size();
  std::vector<size_t> tmp(n);
  for (size_t width = 1; width < n; width *= 2) {
    for (size_t lo = 0; lo < n; lo += 2 * width) {
      const size_t mid = std::min(lo + width, n);
      const size_t hi = std::min(lo + 2 * width, n);
      size_t a = lo, b = mid, o = lo;
      while (a < mid && b < hi) {
        // Take from the right run only when it strictly beats the left.
        if (score[idx[b]] > score[idx[a]])
          tmp[o++] = idx[b++];
        else
          tmp[o++] = idx[a++];
      }
      while (a < mid) tmp[o++] = idx[a++];
      while (b < hi) tmp[o++] = idx[b++];
    }
    idx.swap(tmp);
  }
}

}  // namespace

Result<std::pair<std::vector<size_t>, std::vector<float>>> moe_topk_route(
    std::span<const float> logits, size_t top_k, bool use_sigmoid) {
  if (logits.empty() || top_k == 0)
    return fail(EngineError::invalid_param("moe_topk_route: num_experts and top_k must be > 0"));
  const size_t n = logits.size();
  std::vector<float> score(n);
  if (use_sigmoid) {
    for (size_t i = 0; i < n; ++i) score[i] = 1.0f / (std::exp(-logits[i]) + 1.0f);
  } else {
    float m = -std::numeric_limits<float>::infinity();
    for (float l : logits)
      if (l > m) m = l;
    float s = -0.0f;
    for (size_t i = 0; i < n; ++i) {
      score[i] = std::exp(logits[i] - m);
      s = s + score[i];
    }
    if (s > 0.0f)
      for (size_t i = 0; i < n; ++i) score[i] = score[i] / s;
  }

  std::vector<size_t> order(n);
  for (size_t i = 0; i < n; ++i) order[i] = i;
  sort_desc_stable(order, score);

  const size_t k = std::min(top_k, n);
  order.resize(k);
  std::vector<float> weights(k);
  float t = -0.0f;
  for (size_t j = 0; j < k; ++j) {
    weights[j] = score[order[j]];
    t = t + weights[j];
  }
  if (t > 0.0f)
    for (float& w : weights) w = w / t;
  return std::pair{std::move(order), std::move(weights)};
}

}  // namespace orvo::ops
