// Exponentials of many floats at once.
#pragma once

#include <cstddef>

namespace orvo::ops {

// out[i] = expf(x[i]) for i < n, bit for bit the C library's expf (x and
// out may be the same array). On the vector levels the common range runs
// in vector registers; a once-per-process check against the library falls
// back to it if the two could ever differ on this machine.
void exp_into(const float* x, float* out, size_t n);

// out[i] = ((1 / (expf(-gate[i]) + 1)) * gate[i]) * up[i], each step rounded
// as written: the SiLU-gated product, in vector registers where exp_into
// is. out may be gate or up.
void silu_mul_into(const float* gate, const float* up, float* out, size_t n);

// Whether the vector levels run their own exponentials on this machine
// (false where the check sent them back to the library).
bool exp_in_vectors();

}  // namespace orvo::ops
