// Mixture-of-experts routing: router logits to the chosen experts and weights.
#pragma once

#include <cstddef>
#include <span>
#include <utility>
#include <vector>

#include "error.h"

namespace orvo::ops {

// (expert indices highest score first, their renormalised weights), both of
// length min(top_k, logits.size()). Scores are sigmoids or a softmax.
Result<std::pair<std::vector<size_t>, std::vector<float>>> moe_topk_route(
    std::span<const float> logits, size_t top_k, bool use_sigmoid);

}  // namespace orvo::ops
