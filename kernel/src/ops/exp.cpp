/*
 * Computes float exponentials whose bits equal std::exp's, and a SiLU-gated product built on them.
 * exp_into chooses a routine by SIMD level. The AVX-512 routine handles eight lanes and the AVX2
 * routine four, each working in double precision on lanes in the common range and sending other
 * lanes and the leftover tail to std::exp. A vector routine is kept only after a one-time bitwise
 * comparison with std::exp, cached per level by level_fn; otherwise the plain library loop is
 * used. silu_mul_into exponentiates the negated gate in 256-float blocks and then applies the gate
 * arithmetic with loops that round exactly like the scalar formula.
 */
#include "ops/exp.h"

#include <immintrin.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <vector>

#include "cpu_features.h"
#include "kept_answer.h"

// GCC 12 builds the AVX-512 intrinsics on _mm512_undefined_*() and then
// reports those as maybe uninitialised once they are inlined here.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

namespace orvo::ops {
namespace {

// The C library's expf on machines with FMA, step for step in double
// precision: x/ln2 split into k/32 + r, 2^(k/32) from a 32-entry table,
// 2^(r/32) from a cubic, one rounding to float at the end. Inputs with
// |x| >= 88 (overflow, underflow, inf, NaN) go to the library itself.
constexpr uint64_t kTable[32] = {
    0x3ff0000000000000, 0x3fefd9b0d3158574, 0x3fefb5586cf9890f, 0x3fef9301d0125b51,
    0x3fef72b83c7d517b, 0x3fef54873168b9aa, 0x3fef387a6e756238, 0x3fef1e9df51fdee1,
    0x3fef06fe0a31b715, 0x3feef1a7373aa9cb, 0x3feedea64c123422, 0x3feece086061892d,
    0x3feebfdad5362a27, 0x3feeb42b569d4f82, 0x3feeab07dd485429, 0x3feea47eb03a5585,
    0x3feea09e667f3bcd, 0x3fee9f75e8ec5f74, 0x3feea11473eb0187, 0x3feea589994cce13,
    0x3feeace5422aa0db, 0x3feeb737b0cdc5e5, 0x3feec49182a3f090, 0x3feed503b23e255d,
    0x3feee89f995ad3ad, 0x3feeff76f2fb5e47, 0x3fef199bdd85529c, 0x3fef3720dcef9069,
    0x3fef5818dcfba487, 0x3fef7c97337b9b5f, 0x3fefa4afa2a490da, 0x3fefd0765b6e4540};
constexpr double kInvLn2N = std::bit_cast<double>(uint64_t{0x40471547652b82fe});
constexpr double kShift = std::bit_cast<double>(uint64_t{0x4338000000000000});
constexpr double kC0 = std::bit_cast<double>(uint64_t{0x3ebc6af84b912394});
constexpr double kC1 = std::bit_cast<double>(uint64_t{0x3f2ebfce50fac4f3});
constexpr double kC2 = std::bit_cast<double>(uint64_t{0x3f962e42ff0c52d6});
// Floats whose exponent field is at most this take the common path.
constexpr uint32_t kLastCommonTop = 0x42a;

// The field is bits 20..30 of the float's pattern, so the sign bit plays no part and x and -x take
// the same path; the vector loops below test the same bound with a mask and compare.
bool common(float x) {
  return ((std::bit_cast<uint32_t>(x) >> 20) & 0x7ff) <= kLastCommonTop;
}

// Eight exponentials from x[0..8) to out, as doubles then rounded once.
__attribute__((target("avx512f,avx2,fma"), always_inline)) inline __m256 exp8_512(
    __m256 x, const __m512d* tab) {
  const __m512d xd = _mm512_cvtps_pd(x);
  const __m512d inv = _mm512_set1_pd(kInvLn2N), shift = _mm512_set1_pd(kShift);
  // Adding kShift rounds x*kInvLn2N to an integer held in the low bits of the double, ki keeps
  // those raw bits, and subtracting kShift back gives that integer k as a double.
  __m512d kd = _mm512_fmadd_pd(inv, xd, shift);
  const __m512i ki = _mm512_castpd_si512(kd);
  kd = _mm512_sub_pd(kd, shift);
  // The fused multiply-subtract forms x*kInvLn2N - k with a single rounding, giving the remainder
  // r.
  const __m512d r = _mm512_fmsub_pd(inv, xd, kd);
  // T[ki % 32]: entries 0-15 and 16-31 by two-register permutes, chosen by bit 4.
  const __m512d lo = _mm512_permutex2var_pd(tab[0], ki, tab[1]);
  // permutex2var picks by index bits 0..3 across two registers, so lo is entry ki%16 and hi is
  // entry 16+ki%16; bit 4 then chooses between them.
  const __m512d hi = _mm512_permutex2var_pd(tab[2], ki, tab[3]);
  const __mmask8 upper = _mm512_test_epi64_mask(ki, _mm512_set1_epi64(16));
  // A shift by 47, which is 52 - 5, lines k's bits from bit 5 upward with the double's exponent
  // field, so the integer add scales the table entry by a power of two.
  const __m512i t = _mm512_add_epi64(_mm512_castpd_si512(_mm512_mask_blend_pd(upper, lo, hi)),
                                     _mm512_slli_epi64(ki, 47));
  const __m512d z = _mm512_fmadd_pd(_mm512_set1_pd(kC0), r, _mm512_set1_pd(kC1));
  const __m512d r2 = _mm512_mul_pd(r, r);
  __m512d y = _mm512_fmadd_pd(r, _mm512_set1_pd(kC2), _mm512_set1_pd(1.0));
  // y = 1 + kC2*r + (kC0*r + kC1)*r^2, evaluated with fused steps.
  y = _mm512_fmadd_pd(z, r2, y);
  y = _mm512_mul_pd(y, _mm512_castsi512_pd(t));
  // This is the only rounding to float.
  return _mm512_cvtpd_ps(y);
}

__attribute__((target("avx512f,avx2,fma"))) void exp_avx512(const float* x, float* out, size_t n) {
  // The table sits in four registers, loaded once per call rather than once per block.
  __m512d tab[4];
  for (int i = 0; i < 4; ++i)
    tab[i] = _mm512_loadu_pd(reinterpret_cast<const double*>(kTable + 8 * i));
  const __m256i top_mask = _mm256_set1_epi32(0x7ff << 20);
  // The low 20 bits are set so that a masked top greater than last means exactly that the field
  // exceeds kLastCommonTop, matching common().
  const __m256i last = _mm256_set1_epi32(static_cast<int>(kLastCommonTop << 20 | 0xfffff));
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const __m256 v = _mm256_loadu_ps(x + i);
    const __m256i top = _mm256_and_si256(_mm256_castps_si256(v), top_mask);
    // testz returns true when no lane's compare came out all-ones, that is, when every lane is
    // common.
    const bool all_common =
        _mm256_testz_si256(_mm256_cmpgt_epi32(top, last), _mm256_set1_epi32(-1));
    // All eight lanes are computed even when some are out of range; those results are discarded
    // below.
    const __m256 e = exp8_512(v, tab);
    if (all_common) {
      _mm256_storeu_ps(out + i, e);
    } else {
      alignas(32) float l[8], xs[8];
      _mm256_store_ps(l, e);
      _mm256_store_ps(xs, v);
      // Only the out-of-range lanes call the library. xs is a copy, so this also holds when out
      // aliases x.
      for (int j = 0; j < 8; ++j) out[i + j] = common(xs[j]) ? l[j] : std::exp(xs[j]);
    }
  }
  // Fewer than eight elements remain here. For example, n = 13 runs one vector block and five
  // library calls.
  for (; i < n; ++i) out[i] = std::exp(x[i]);
}

// Four exponentials as doubles, the table read by a gather.
__attribute__((target("avx2,fma"), always_inline)) inline __m128 exp4_256(__m128 x) {
  const __m256d xd = _mm256_cvtps_pd(x);
  const __m256d inv = _mm256_set1_pd(kInvLn2N), shift = _mm256_set1_pd(kShift);
  __m256d kd = _mm256_fmadd_pd(inv, xd, shift);
  const __m256i ki = _mm256_castpd_si256(kd);
  kd = _mm256_sub_pd(kd, shift);
  const __m256d r = _mm256_fmsub_pd(inv, xd, kd);
  // Keeping only the low five bits is the same as ki % 32, and the gather's scale of 8 steps
  // through the 8-byte table entries.
  const __m256i idx = _mm256_and_si256(ki, _mm256_set1_epi64x(31));
  const __m256i t =
      _mm256_add_epi64(_mm256_i64gather_epi64(reinterpret_cast<const long long*>(kTable), idx, 8),
                       _mm256_slli_epi64(ki, 47));
  const __m256d z = _mm256_fmadd_pd(_mm256_set1_pd(kC0), r, _mm256_set1_pd(kC1));
  const __m256d r2 = _mm256_mul_pd(r, r);
  __m256d y = _mm256_fmadd_pd(r, _mm256_set1_pd(kC2), _mm256_set1_pd(1.0));
  y = _mm256_fmadd_pd(z, r2, y);
  y = _mm256_mul_pd(y, _mm256_castsi256_pd(t));
  return _mm256_cvtpd_ps(y);
}

__attribute__((target("avx2,fma"))) void exp_avx2(const float* x, float* out, size_t n) {
  const __m128i top_mask = _mm_set1_epi32(0x7ff << 20);
  const __m128i last = _mm_set1_epi32(static_cast<int>(kLastCommonTop << 20 | 0xfffff));
  size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    const __m128 v = _mm_loadu_ps(x + i);
    const __m128i top = _mm_and_si128(_mm_castps_si128(v), top_mask);
    const bool all_common = _mm_testz_si128(_mm_cmpgt_epi32(top, last), _mm_set1_epi32(-1));
    const __m128 e = exp4_256(v);
    if (all_common) {
      _mm_storeu_ps(out + i, e);
    } else {
      alignas(16) float l[4], xs[4];
      _mm_store_ps(l, e);
      _mm_store_ps(xs, v);
      for (int j = 0; j < 4; ++j) out[i + j] = common(xs[j]) ? l[j] : std::exp(xs[j]);
    }
  }
  for (; i < n; ++i) out[i] = std::exp(x[i]);
}

// Also the fallback, and pick never checks it.
void exp_library(const float* x, float* out, size_t n) {
  for (size_t i = 0; i < n; ++i) out[i] = std::exp(x[i]);
}

using ExpFn = void (*)(const float*, float*, size_t);

// The vector form only where it gives the library's bits on a spread of
// inputs: an older or different C library keeps its own.
bool agrees_with_library(ExpFn fn) {
  constexpr size_t kN = 4096;
  std::vector<float> xs(kN), got(kN);
  uint32_t s = 12345;
  for (size_t i = 0; i < kN; ++i) {
    s = s * 1664525u + 1013904223u;
    // Both signs, magnitudes from 2^-31 to past the overflow bound.
    xs[i] = std::bit_cast<float>((s & 0x807fffffu) | ((0x60u + (s >> 9) % 0x27u) << 23));
  }
  // 4096 is a multiple of 8 and of 4, so no input falls to the scalar tail; every input goes
  // through the vector lane test.
  fn(xs.data(), got.data(), kN);
  for (size_t i = 0; i < kN; ++i)
    if (std::bit_cast<uint32_t>(got[i]) != std::bit_cast<uint32_t>(std::exp(xs[i]))) return false;
  return true;
}

ExpFn pick(SimdLevel level) {
  ExpFn fn = level >= SimdLevel::Avx512 ? &exp_avx512
             : level >= SimdLevel::Avx2 ? &exp_avx2
                                        : &exp_library;
  return fn == &exp_library || agrees_with_library(fn) ? fn : &exp_library;
}

// Checked once per level, on first use.
template <SimdLevel L>
ExpFn level_fn() {
  static constinit KeptAnswer<ExpFn, nullptr> kept;
  // The lambda compares against the detected level rather than simd_level(), so a level this CPU
  // lacks resolves to the library without running its instructions.
  return kept.get([] { return detected_simd_level() >= L ? pick(L) : &exp_library; });
}

}  // namespace

void exp_into(const float* x, float* out, size_t n) {
  // simd_level() may report less than the CPU has, as the tests do when they force a level.
  const SimdLevel level = simd_level();
  const ExpFn fn = level >= SimdLevel::Avx512 ? level_fn<SimdLevel::Avx512>()
                   : level >= SimdLevel::Avx2 ? level_fn<SimdLevel::Avx2>()
                                              : &exp_library;
  // x and out may alias: every path reads a block or element before storing over it.
  fn(x, out, n);
}

namespace {

// The steps after the exponentials; division, sums and products are
// correctly rounded in every lane, as in the scalar loop.
__attribute__((target("avx512f,avx2,fma"))) void gate_avx512(const float* e, const float* g,
                                                             const float* u, float* out, size_t n) {
  const __m512 one = _mm512_set1_ps(1.0f);
  size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    // Add, divide and the two multiplies are separate instructions, with no fused step, so each
    // rounds as in the scalar tail.
    const __m512 s = _mm512_div_ps(one, _mm512_add_ps(_mm512_loadu_ps(e + i), one));
    _mm512_storeu_ps(
        out + i, _mm512_mul_ps(_mm512_mul_ps(s, _mm512_loadu_ps(g + i)), _mm512_loadu_ps(u + i)));
  }
  for (; i < n; ++i) out[i] = ((1.0f / (e[i] + 1.0f)) * g[i]) * u[i];
}

__attribute__((target("avx2,fma"))) void gate_avx2(const float* e, const float* g, const float* u,
                                                   float* out, size_t n) {
  const __m256 one = _mm256_set1_ps(1.0f);
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const __m256 s = _mm256_div_ps(one, _mm256_add_ps(_mm256_loadu_ps(e + i), one));
    _mm256_storeu_ps(
        out + i, _mm256_mul_ps(_mm256_mul_ps(s, _mm256_loadu_ps(g + i)), _mm256_loadu_ps(u + i)));
  }
  for (; i < n; ++i) out[i] = ((1.0f / (e[i] + 1.0f)) * g[i]) * u[i];
}

}  // namespace

void silu_mul_into(const float* gate, const float* up, float* out, size_t n) {
  const SimdLevel level = simd_level();
  constexpr size_t kBlock = 256;
  // A stack buffer of 256 floats bounds the working memory for any n. For example, n = 600 runs
  // blocks of 256, 256 and 88, and n = 0 runs none.
  float e[kBlock];
  for (size_t c = 0; c < n; c += kBlock) {
    const size_t m = std::min(kBlock, n - c);
    // The negated gate is copied first so that out may be gate or up: each gate routine reads e,
    // gate and up at an index before storing to out there.
    for (size_t i = 0; i < m; ++i) e[i] = -gate[c + i];
    exp_into(e, e, m);
    // The gate arithmetic follows simd_level() on its own; the library fallback for exp does not
    // affect it.
    if (level >= SimdLevel::Avx512) {
      gate_avx512(e, gate + c, up + c, out + c, m);
    } else if (level >= SimdLevel::Avx2) {
      gate_avx2(e, gate + c, up + c, out + c, m);
    } else {
      for (size_t i = 0; i < m; ++i)
        out[c + i] = ((1.0f / (e[i] + 1.0f)) * gate[c + i]) * up[c + i];
    }
  }
}

bool exp_in_vectors() {
  // This uses the detected level, and calling it runs any per-level check not yet made. For
  // example, on an AVX-512 machine it is true only if both the AVX2 and AVX-512 forms were kept.
  const SimdLevel level = detected_simd_level();
  return level >= SimdLevel::Avx2 && level_fn<SimdLevel::Avx2>() != &exp_library &&
         (level < SimdLevel::Avx512 || level_fn<SimdLevel::Avx512>() != &exp_library);
}

}  // namespace orvo::ops
