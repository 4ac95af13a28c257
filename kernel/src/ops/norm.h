// RMS normalisation and the gated activations of the feed-forward blocks.
#pragma once

#include <span>
#include <vector>

#include "error.h"

namespace orvo::ops {

// Each row of w.size() values: y = (x * 1/sqrt(mean(x^2) + eps)) * w.
Result<std::vector<float>> rms_norm(std::span<const float> x, std::span<const float> w, float eps);

// As rms_norm with the scale (w + 1): stored weights are offsets from one.
Result<std::vector<float>> rms_norm_gemma(std::span<const float> x, std::span<const float> w, float eps);

// The tanh approximation of GELU.
float gelu_pytorch_tanh(float x);

// out[i] = gelu_pytorch_tanh(gate[i]) * up[i].
Result<std::vector<float>> geglu(std::span<const float> gate, std::span<const float> up);

// out[i] = (sigmoid(gate[i]) * gate[i]) * up[i].
Result<std::vector<float>> swiglu(std::span<const float> gate, std::span<const float> up);

}  // namespace orvo::ops
