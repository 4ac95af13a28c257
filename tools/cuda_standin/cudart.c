/* Stand-in CUDA runtime: "device" buffers are host memory. Building with
   OMIT_<name> leaves that entry point out, for the missing-symbol paths. */
#include <stdlib.h>
#include <string.h>

#include "standin.h"

__attribute__((constructor)) static void on_load(void) {
  standin_event("open cudart");
  standin_load_gate();
}
__attribute__((destructor)) static void on_unload(void) {
  standin_event("close cudart");
}

#ifndef OMIT_cudaGetDeviceCount
STANDIN_API int cudaGetDeviceCount(int* count) {
  const int refused = standin_enter();
  if (refused != 0) {
    *count = 0;
    return refused;
  }
  standin_device_count_gate();
  return standin_devices(count);
}
#endif

#ifndef OMIT_cudaMalloc
STANDIN_API int cudaMalloc(void** ptr, size_t bytes) {
  const int refused = standin_enter();
  if (refused != 0) return refused;
  standin_count("malloc", 0);
  int status = standin_take_failure("cudaMalloc");
  if (status != 0) return status;
  /* A real allocation even for 0 bytes, so every success has a matching free. */
  *ptr = malloc(bytes ? bytes : 1);
  if (*ptr == NULL) return 2;
  standin_count("", 1);
  return 0;
}
#endif

STANDIN_API int cudaFree(void* ptr) {
  const int refused = standin_enter();
  if (refused != 0) return refused;
  standin_count("free", ptr ? -1 : 0);
  standin_event("cudaFree");
  free(ptr);
  return 0;
}

STANDIN_API int cudaMemcpy(void* dst, const void* src, size_t bytes, int kind) {
  const int refused = standin_enter();
  if (refused != 0) return refused;
  standin_count(kind == 1 ? "h2d" : kind == 2 ? "d2h" : "", 0);
  int status = standin_take_failure("cudaMemcpy");
  if (status != 0) return status;
  if (kind != 1 && kind != 2) return 21; /* invalid direction */
  if (bytes) memcpy(dst, src, bytes);
  return 0;
}

STANDIN_API const char* cudaGetErrorString(int status) {
  switch (status) {
    case 2: return "out of memory";
    case 998: return "bad \xff byte";
    case 999: return NULL;
    default: return "unknown error";
  }
}
