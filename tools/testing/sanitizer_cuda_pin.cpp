// Linked into sanitizer builds of tests that open models with the automatic
// backend, which probes the real CUDA libraries and unloads them again. Their
// private allocations are then reachable from nowhere; pinned, they stay
// reachable through the libraries' own globals and the leak checker is quiet.
#include <dlfcn.h>

#include "cuda_rt.h"

extern "C" const char* __lsan_default_suppressions() {
  return "leak:libcudart\nleak:libcublas\nleak:libcuda.so\n";
}

namespace {
const bool pinned = [] {
  for (auto list : {orvo::cuda_rt::CUDART_CANDIDATES, orvo::cuda_rt::CUBLAS_CANDIDATES}) {
    for (const char* name : list) {
      if (dlopen(name, RTLD_LAZY | RTLD_LOCAL | RTLD_NODELETE)) break;
    }
  }
  return true;
}();
}  // namespace
