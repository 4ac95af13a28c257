// RMS normalisation and the gated activations of the feed-forward blocks.
#pragma once

#include <span>
#include <vector>

#include "error.h"

namespace orvo::ops {

// Each row of w.size() values: y = (x * 1/sqrt(mean(x^2) + eps)) * w.
Result<std::vector<float>> rms_norm(std::span<const float> x, std::span<const float> w, float eps);

// As rms_norm with the scale (w + 1): stored weights are offsets from one.
Result<std::vector<float>> rms_norm_gemma(std::span<const float> x, std::span<const float> w,
                                          float eps);

// rms_norm (offset false) or rms_norm_gemma (true) written into y, which must
// be as long as x and may be x itself.
Result<void> rms_norm_into(bool offset, std::span<const float> x, std::span<const float> w,
                           float eps, std::span<float> y);

// x[i] = delta[i] + x[i]: a residual add, on the pool for a batch of rows.
Result<void> residual_add_into(std::span<float> x, std::span<const float> delta);

// y += the same norm of x, in one pass (a residual add of a normed delta).
Result<void> rms_norm_add_into(bool offset, std::span<const float> x, std::span<const float> w,
                               float eps, std::span<float> y);

// The tanh approximation of GELU.
float gelu_pytorch_tanh(float x);

// out[i] = gelu_pytorch_tanh(gate[i]) * up[i].
Result<std::vector<float>> geglu(std::span<const float> gate, std::span<const float> up);

// out[i] = (sigmoid(gate[i]) * gate[i]) * up[i].
Result<std::vector<float>> swiglu(std::span<const float> gate, std::span<const float> up);

// geglu (gelu true) or swiglu written into out, as long as gate.
Result<void> gated_activation_into(bool gelu, std::span<const float> gate,
                                   std::span<const float> up, std::span<float> out);

}  // namespace orvo::ops
