// Expansion of a bundle's codebook tensors to dense f32 and the tiles of their
// Hadamard rotation. Bundle::weight_loaded(_any) build on these.
#pragma once

#include <cstddef>
#include <vector>

#include "bundle/bundle.h"
#include "error.h"
#include "json/json.h"

namespace orvo {

// Dense row-major values of a codebook tensor: K rows of N values, fewer when
// its groups cover fewer rows. Errors of the index unpacking and the lookup
// come back unchanged; sizes whose products overflow are a ShapeMismatch.
Result<std::vector<float>> dequantize(const TensorData::Codebook& t);

// The row tiles recorded in `blocks` when they run from 0 contiguously and sum
// to n, else the power-of-two split of n (whose error, for n = 0, is returned).
Result<std::vector<size_t>> hadamard_tile_sizes_from_meta(const json::Value& meta, size_t n);

}  // namespace orvo
