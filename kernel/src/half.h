// IEEE binary16 to binary32, exact.
#pragma once

#include <cstddef>
#include <cstdint>

namespace orvo {

// One value; NaNs come back quiet with their payload kept.
float f16_to_f32(uint16_t h);

// n little-endian binary16 values from `bytes` (2n bytes) into `out`; uses
// F16C when the processor has it, with bit-identical results.
void f16_to_f32_n(const uint8_t* bytes, size_t n, float* out);
// The portable loop, always.
void f16_to_f32_n_scalar(const uint8_t* bytes, size_t n, float* out);

}  // namespace orvo
