#include "cpu_features.h"

namespace orvo {

const CpuFeatures& cpu_features() {
  static const CpuFeatures f = [] {
    CpuFeatures r;
    __builtin_cpu_init();
    r.avx2 = __builtin_cpu_supports("avx2");
    r.fma = __builtin_cpu_supports("fma");
    // F16C is not among the names older compilers accept; ask cpuid directly.
    unsigned a, b, c, d;
    __asm__ volatile("cpuid" : "=a"(a), "=b"(b), "=c"(c), "=d"(d) : "a"(1), "c"(0));
    r.f16c = (c >> 29) & 1u;
    return r;
  }();
  return f;
}

}  // namespace orvo
