// The greedy pick over one row of logits.
#pragma once

#include <cstdint>
#include <span>

namespace orvo {

// First index of the largest value; NaN never wins; nothing to pick (empty,
// all NaN or all -inf) gives 0.
uint32_t greedy_argmax(std::span<const float> logits);

}  // namespace orvo
