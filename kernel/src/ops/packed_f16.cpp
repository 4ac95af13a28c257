// The half-float kernels (AVX2, FMA and F16C): matrices of binary16 values
// read as they are. A block of 8 is one 16-byte load converted exactly (as
// the bundle's conversion to floats would), then the dense product's FMA. W
// rows in flight; the next W rows are fetched while these are computed.
#include "ops/packed_kernels.h"

namespace orvo::ops::packed_impl {

namespace {

template <int R, int W>
__attribute__((target("avx2,fma,f16c"), always_inline)) inline void half_chunk(const Job& J,
                                                                               size_t o) {
  const PackedWeight& w = *J.w;
  const size_t cols = w.cols, nb = cols / 8, rb = 2 * cols;
  const uint8_t* rp = w.packed.data() + o * rb;
  const char* ahead = reinterpret_cast<const char*>(rp + W * rb);
  constexpr int kAcc = (R * W + 7) / 8 * 8;
  __m256 acc[kAcc];
  for (int a = 0; a < kAcc; ++a) acc[a] = _mm256_setzero_ps();
  for (size_t k = 0; k < nb; ++k) {
    _mm_prefetch(ahead + k * 16 * W, _MM_HINT_T0);
    __m256 xv[R];
    for (int r = 0; r < R; ++r) xv[r] = _mm256_loadu_ps(J.x + r * cols + 8 * k);
    for (int i = 0; i < W; ++i) {
      const __m256 v =
          _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(rp + i * rb + 16 * k)));
      for (int r = 0; r < R; ++r) acc[r * W + i] = _mm256_fmadd_ps(v, xv[r], acc[r * W + i]);
    }
  }
  store_chunk<16, R, W>(J, o, acc);
}

template <int R, int W>
__attribute__((target("avx2,fma,f16c"))) void decode_half(const Job& J, size_t o0, size_t o1) {
  size_t o = o0;
  for (; o + W <= o1; o += W) half_chunk<R, W>(J, o);
  for (; o < o1; ++o) half_chunk<R, 1>(J, o);
}

template <unsigned Bits, bool PC>
struct HalfKernels {
  static constexpr ByRows value() {
    if constexpr (Bits == 16) {
      return {&decode_half<1, 8>, &decode_half<2, 4>, &decode_half<3, 2>, &decode_half<4, 2>};
    } else {
      return kGenericRows;
    }
  }
};

}  // namespace

constinit const ByFormat kHalf = by_format<HalfKernels>();

}  // namespace orvo::ops::packed_impl
