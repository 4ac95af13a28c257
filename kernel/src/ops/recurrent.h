// Single-token recurrent kernels: the depthwise short convolution and the
// gated delta rule. Both update their caller-owned state in place.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

#include "error.h"

namespace orvo {

// Arguments of one gated delta-rule step. Borrowed for the call only.
struct GatedDeltaInputs {
  std::span<const float> q;     // heads*dk
  std::span<const float> k;     // heads*dk
  std::span<const float> v;     // heads*dv
  std::span<const float> g;     // heads: decay factor, applied directly
  std::span<const float> beta;  // heads: write strength
  std::span<float> state;       // heads*dk*dv, head h row-major dk x dv at h*dk*dv
  size_t heads = 0;
  size_t dk = 0;
  size_t dv = 0;
};

namespace ops {

// One causal depthwise convolution step over `hidden` channels with `kernel`
// taps (weight channel-major, tap kernel-1 on the current input). state holds
// each channel's last kernel-1 inputs, oldest first, and is shifted in place.
Result<std::vector<float>> short_conv_step(std::span<const float> x, std::span<const float> weight,
                                           std::span<float> state, size_t hidden, size_t kernel);

// One gated delta-rule step; returns heads*dv values and updates inputs.state.
Result<std::vector<float>> gated_delta_step(const GatedDeltaInputs& inputs);

}  // namespace ops
}  // namespace orvo
