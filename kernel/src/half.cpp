/*
 * Converts IEEE half-precision values to float, singly by bit manipulation or in bulk from
 * little-endian byte pairs. The bulk form converts eight at a time with F16C instructions when the
 * CPU reports them, and otherwise runs the scalar loop.
 */
#include "half.h"

#include <cstring>

#include "cpu_features.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace orvo {

float f16_to_f32(uint16_t h) {
  const uint32_t s = static_cast<uint32_t>(h >> 15) << 31;
  const uint32_t e = (h >> 10) & 0x1F;
  const uint32_t m = h & 0x3FF;
  uint32_t bits;
  if (e == 0) {
    if (m == 0) {
      bits = s;
    } else {
      // Subnormal: m x 2^-24 is a normal binary32 value.
      const float v = static_cast<float>(m) * 0x1p-24f;
      std::memcpy(&bits, &v, 4);
      bits |= s;
    }
  } else if (e == 31) {
    // Exponent 31: a zero mantissa is a signed infinity; otherwise a NaN with the quiet bit set
    // and the mantissa kept in the top bits.
    bits = m == 0 ? (s | 0x7F800000u) : (s | 0x7FC00000u | (m << 13));
  } else {
    // The exponent bias goes from 15 to 127 by adding 112; e.g. 0x3C00 has e=15 and m=0, giving
    // exponent 127, which is 1.0f.
    bits = s | ((e + 112) << 23) | (m << 13);
  }
  float out;
  std::memcpy(&out, &bits, 4);
  return out;
}

void f16_to_f32_n_scalar(const uint8_t* bytes, size_t n, float* out) {
  for (size_t i = 0; i < n; ++i) {
    // Low byte first: bytes 00 3C make 0x3C00.
    out[i] = f16_to_f32(static_cast<uint16_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8)));
  }
}

#if defined(__x86_64__)
namespace {

__attribute__((target("avx,f16c"))) void f16_to_f32_n_f16c(const uint8_t* bytes, size_t n,
                                                           float* out) {
  size_t i = 0;
  // Each step loads 16 bytes, eight halves, and stores eight floats; the remaining fewer than
  // eight go through the scalar loop below.
  for (; i + 8 <= n; i += 8) {
    const __m128i h = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + 2 * i));
    _mm256_storeu_ps(out + i, _mm256_cvtph_ps(h));
  }
  f16_to_f32_n_scalar(bytes + 2 * i, n - i, out + i);
}

}  // namespace
#endif

void f16_to_f32_n(const uint8_t* bytes, size_t n, float* out) {
#if defined(__x86_64__)
  if (cpu_features().f16c) {
    f16_to_f32_n_f16c(bytes, n, out);
    return;
  }
#endif
  f16_to_f32_n_scalar(bytes, n, out);
}

}  // namespace orvo
