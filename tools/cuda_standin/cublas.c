/* Stand-in cuBLAS: a plain column-major sgemm on host memory. */
#include <stddef.h>

#include "standin.h"

/* Each load and unload of the library logs an event. The tests compare these events to see which
   libraries a probe opened and in what order they were closed. */
__attribute__((constructor)) static void on_load(void) {
  standin_event("open cublas");
}
__attribute__((destructor)) static void on_unload(void) {
  standin_event("close cublas");
}

/* Only its address matters: it is the one handle create gives out, and destroy and sgemm compare
   against it. */
static int handle_marker;

#ifndef OMIT_cublasCreate_v2
STANDIN_API int cublasCreate_v2(void** handle) {
  const int refused = standin_enter();
  if (refused != 0) return refused;
  standin_count("create", 0);
  standin_event("cublasCreate");
  /* A failure queued for this entry point returns before the handle is written, so *handle keeps
     the caller's value. */
  int status = standin_take_failure("cublasCreate_v2");
  if (status != 0) return status;
  *handle = standin_null_handle_on() ? NULL : &handle_marker;
  return 0;
}
#endif

STANDIN_API int cublasDestroy_v2(void* handle) {
  const int refused = standin_enter();
  if (refused != 0) return refused;
  standin_count("destroy", 0);
  standin_event("cublasDestroy");
  /* Any other pointer, null included, returns 1, after the call has still been counted and logged. */
  return handle == &handle_marker ? 0 : 1;
}

#ifndef OMIT_cublasSgemm_v2
/* C = alpha·op(A)·op(B) + beta·C, everything column-major; op 0 = as is,
   1 or 2 = transposed. beta = 0 never reads C. */
STANDIN_API int cublasSgemm_v2(void* handle, int transa, int transb, int m, int n, int k,
                               const float* alpha, const float* a, int lda, const float* b, int ldb,
                               const float* beta, float* c, int ldc) {
  const int refused = standin_enter();
  if (refused != 0) return refused;
  standin_count("sgemm", 0);
  StandinSgemm call = {handle, transa, transb, m, n, k, *alpha, a, lda, b, ldb, *beta, c, ldc};
  /* The call is recorded before any check, so a test sees the arguments even of a call that then
     fails. */
  standin_record_sgemm(call);
  int status = standin_take_failure("cublasSgemm_v2");
  if (status != 0) return status;
  if (handle != &handle_marker) return 1;
  if (m < 0 || n < 0 || k < 0) return 7;
  /* A transposed A is stored k by m, so lda must be at least k. Otherwise A is stored m by k and
     lda must be at least m. */
  if (lda < (transa ? k : m) || ldb < (transb ? n : k) || ldc < m || lda < 1 || ldb < 1 || ldc < 1)
    return 7;
  for (int j = 0; j < n; ++j) {
    for (int i = 0; i < m; ++i) {
      float acc = 0.0f;
      for (int l = 0; l < k; ++l) {
        /* With transa set, element (i, l) of op(A) is read from A(l, i), at l + i·lda. */
        float av = transa ? a[l + (size_t)i * lda] : a[i + (size_t)l * lda];
        float bv = transb ? b[j + (size_t)l * ldb] : b[l + (size_t)j * ldb];
        acc += av * bv;
      }
      float* out = &c[i + (size_t)j * ldc];
      *out = *beta == 0.0f ? *alpha * acc : *alpha * acc + *beta * *out;
    }
  }
  return 0;
}
#endif
