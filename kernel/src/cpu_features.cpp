#include "cpu_features.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstdint>

#include "kept_answer.h"

namespace orvo {

namespace {

CpuFeatures detect() {
  CpuFeatures r;
  __builtin_cpu_init();
  r.avx2 = __builtin_cpu_supports("avx2");
  r.fma = __builtin_cpu_supports("fma");
  // The runtime's answer already requires the OS to save the zmm state.
  r.avx512f = __builtin_cpu_supports("avx512f");
  r.avx512vl = r.avx512f && __builtin_cpu_supports("avx512vl");
  r.avx512bw = r.avx512f && __builtin_cpu_supports("avx512bw");
  r.avx512vbmi = r.avx512bw && __builtin_cpu_supports("avx512vbmi");
  // F16C is not among the names older compilers accept; ask cpuid directly.
  // Its conversions are VEX-encoded: usable only where the OS keeps the AVX
  // state, which the runtime's "avx" answer includes.
  unsigned a, b, c, d;
  __asm__ volatile("cpuid" : "=a"(a), "=b"(b), "=c"(c), "=d"(d) : "a"(1), "c"(0));
  r.f16c = ((c >> 29) & 1u) != 0 && __builtin_cpu_supports("avx");
  return r;
}

// The features and a mark that they are known, in one word.
struct Known {
  CpuFeatures f;
  bool known = false;
};
static_assert(sizeof(Known) == sizeof(uint64_t));

SimdLevel level_of(const CpuFeatures& f) {
  if (!(f.avx2 && f.fma)) return SimdLevel::Scalar;
  if (!(f.avx512f && f.avx512vl && f.avx512bw && f.f16c)) return SimdLevel::Avx2;
  return f.avx512vbmi ? SimdLevel::Avx512Vbmi : SimdLevel::Avx512;
}

}  // namespace

CpuFeatures cpu_features() {
  static constinit KeptAnswer<uint64_t, 0> kept;
  const uint64_t word = kept.get([] { return std::bit_cast<uint64_t>(Known{detect(), true}); });
  return std::bit_cast<Known>(word).f;
}

SimdLevel detected_simd_level() {
  // Asked at every dispatch: kept apart from the features, as one word.
  static constinit KeptAnswer<int, -1> level;
  return static_cast<SimdLevel>(
      level.get([] { return static_cast<int>(level_of(cpu_features())); }));
}

namespace {
// -1: not forced.
std::atomic<int> forced{-1};
}  // namespace

SimdLevel simd_level() {
  const int f = forced.load(std::memory_order_relaxed);
  return f < 0 ? detected_simd_level() : static_cast<SimdLevel>(f);
}

SimdLevel force_simd_level(SimdLevel level) {
  const SimdLevel before = simd_level();
  const int cap = static_cast<int>(detected_simd_level());
  forced.store(std::min(static_cast<int>(level), cap), std::memory_order_relaxed);
  return before;
}

}  // namespace orvo
