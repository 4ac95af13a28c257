#include "cpu_features.h"

#include <algorithm>
#include <atomic>
#include <cstdint>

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

// The answers, one bit each, and kKnown once they are in. Found by whichever
// thread asks first (each finds the same): no thread ever waits for another
// here, so neither can a forked child.
constexpr uint32_t kKnown = 1u << 31;
constinit std::atomic<uint32_t> g_features{0};

uint32_t pack(const CpuFeatures& f) {
  return kKnown | uint32_t{f.avx2} | uint32_t{f.fma} << 1 | uint32_t{f.f16c} << 2 |
         uint32_t{f.avx512f} << 3 | uint32_t{f.avx512vl} << 4 | uint32_t{f.avx512bw} << 5 |
         uint32_t{f.avx512vbmi} << 6;
}

CpuFeatures unpack(uint32_t w) {
  CpuFeatures f;
  f.avx2 = (w & 1u) != 0;
  f.fma = (w >> 1 & 1u) != 0;
  f.f16c = (w >> 2 & 1u) != 0;
  f.avx512f = (w >> 3 & 1u) != 0;
  f.avx512vl = (w >> 4 & 1u) != 0;
  f.avx512bw = (w >> 5 & 1u) != 0;
  f.avx512vbmi = (w >> 6 & 1u) != 0;
  return f;
}

SimdLevel level_of(const CpuFeatures& f) {
  if (!(f.avx2 && f.fma)) return SimdLevel::Scalar;
  if (!(f.avx512f && f.avx512vl && f.avx512bw && f.f16c)) return SimdLevel::Avx2;
  return f.avx512vbmi ? SimdLevel::Avx512Vbmi : SimdLevel::Avx512;
}

}  // namespace

CpuFeatures cpu_features() {
  uint32_t w = g_features.load(std::memory_order_relaxed);
  if (!(w & kKnown)) [[unlikely]] {
    w = pack(detect());
    g_features.store(w, std::memory_order_relaxed);
  }
  return unpack(w);
}

SimdLevel detected_simd_level() {
  // Asked at every dispatch: kept apart from the features, as one word.
  static constinit std::atomic<int> level{-1};
  int l = level.load(std::memory_order_relaxed);
  if (l < 0) [[unlikely]] {
    l = static_cast<int>(level_of(cpu_features()));
    level.store(l, std::memory_order_relaxed);
  }
  return static_cast<SimdLevel>(l);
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
