// Rotary position embeddings, rotate-half layout, applied in place to the
// query or key heads of one token position.
#pragma once

#include <cstddef>
#include <span>

#include "error.h"

namespace orvo::ops {

// Rotates every head of x (heads of head_dim values) over all its values.
Result<void> rope_half(std::span<float> x, size_t head_dim, size_t pos, float theta);

// Rotates the first rotary_dim values of every head, with the frequencies of a
// rotary_dim block; the rest of each head is left alone.
Result<void> rope_half_partial(std::span<float> x, size_t head_dim, size_t rotary_dim, size_t pos,
                               float theta);

// Rotates the first (factor*head_dim)/2 pairs of every head with the
// frequencies of the full head; factor must lie in [0, 1].
Result<void> rope_half_proportional(std::span<float> x, size_t head_dim, size_t pos, float factor,
                                    float theta);

}  // namespace orvo::ops
