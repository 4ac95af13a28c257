// Exponentials of many floats at once.
#pragma once

#include <cstddef>

namespace orvo::ops {

// out[i] = expf(x[i]) for i < n, bit for bit the C library's expf (x and
// out may be the same array). On the vector levels the common range runs
// in vector registers; a once-per-process check against the library falls
// back to it if the two could ever differ on this machine.
void exp_into(const float* x, float* out, size_t n);

// Whether the vector levels run their own exponentials on this machine
// (false where the check sent them back to the library).
bool exp_in_vectors();

}  // namespace orvo::ops
