// Scaled dot-product softmax attention over key/value caches with grouped
// key/value heads. Caches hold one row of n_kv*head_dim values per position.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "error.h"

namespace orvo::ops {

// The last `window` rows of the caches (all rows when the window is absent,
// 0, or not smaller than the row count). Views borrow k and v.
Result<std::pair<std::span<const float>, std::span<const float>>> kv_sliding_view(
    std::span<const float> k, std::span<const float> v, size_t kv_dim,
    std::optional<size_t> window);

// One query position (n_heads*head_dim values) over every cached row.
// Returns n_heads*head_dim values; an empty cache gives zeros.
Result<std::vector<float>> attention_with_scale(std::span<const float> q, std::span<const float> k,
                                                std::span<const float> v, size_t n_heads,
                                                size_t n_kv, size_t head_dim, float scale);
// The same into out (n_heads*head_dim values, all written).
Result<void> attention_with_scale_into(std::span<const float> q, std::span<const float> k,
                                       std::span<const float> v, size_t n_heads, size_t n_kv,
                                       size_t head_dim, float scale, std::span<float> out);

// Several consecutive query positions, each attending causally (and within the
// window) to the cache; same length as q. Each position's values equal those
// of attention_with_scale over the rows it sees.
Result<std::vector<float>> attention_causal_with_scale(std::span<const float> q,
                                                       std::span<const float> k,
                                                       std::span<const float> v, size_t n_heads,
                                                       size_t n_kv, size_t head_dim,
                                                       std::optional<size_t> window, float scale);
// The same into out (as long as q, all written).
Result<void> attention_causal_with_scale_into(std::span<const float> q, std::span<const float> k,
                                              std::span<const float> v, size_t n_heads, size_t n_kv,
                                              size_t head_dim, std::optional<size_t> window,
                                              float scale, std::span<float> out);

}  // namespace orvo::ops
