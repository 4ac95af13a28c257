/* Shared state of the stand-in CUDA runtime and cuBLAS used by the GPU-path
   tests: call counters, an event log, switchable failures and the device
   count the probe sees. Lives in its own library so that it outlives the
   stand-ins across dlclose. */
#ifndef ORVO_CUDA_STANDIN_H
#define ORVO_CUDA_STANDIN_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

#define STANDIN_API __attribute__((visibility("default")))

typedef struct {
  int malloc_calls;
  int free_calls;
  int h2d_copies;
  int d2h_copies;
  int create_calls;
  int destroy_calls;
  int sgemm_calls;
  long live_buffers;
  int foreign_calls; /* refused: made by a process other than the owner */
} StandinCounts;

typedef struct {
  void* handle;
  int transa, transb, m, n, k;
  float alpha;
  const float* a;
  int lda;
  const float* b;
  int ldb;
  float beta;
  float* c;
  int ldc;
} StandinSgemm;

/* Zero the counters, clear the log and failures, one healthy device. */
STANDIN_API void standin_reset(void);
STANDIN_API StandinCounts standin_counts(void);
STANDIN_API StandinSgemm standin_last_sgemm(void);

/* The nth coming call (1-based) of fn ("cudaMalloc", "cudaMemcpy",
   "cublasCreate_v2", "cublasSgemm_v2") returns status instead of working. */
STANDIN_API void standin_fail(const char* fn, int nth, int status);
/* cublasCreate_v2 succeeds but leaves the handle null. */
STANDIN_API void standin_null_handle(int on);
/* What cudaGetDeviceCount reports. */
STANDIN_API void standin_set_devices(int status, int count);

/* Like CUDA, the stand-ins belong to the process that first called one of
   their entry points (cudaGetErrorString aside): a call from any other
   process, such as a forked child, fails with status 3 and does nothing but
   count itself in foreign_calls. That process's pid, or 0 before any call;
   standin_reset does not forget it. */
STANDIN_API int standin_owner(void);
/* While on, cudaGetDeviceCount (of the owner) waits inside the call; off
   lets the waiting calls go on. standin_hold_load: the same for the stand-in
   runtime's constructor, which runs while the loader loads it.
   standin_held: how many wait in either now. */
STANDIN_API void standin_hold_device_count(int on);
STANDIN_API void standin_hold_load(int on);
STANDIN_API int standin_held(void);

/* Event log: "open cudart", "close cublas", "cudaFree", "cublasDestroy", ... */
STANDIN_API size_t standin_event_count(void);
STANDIN_API const char* standin_event_at(size_t i);

/* Used by the stand-ins themselves. */
/* First thing in every entry point: 0 when the call may go on, otherwise the
   status to fail with (the call counted as foreign). */
STANDIN_API int standin_enter(void);
/* Wait while the device count, or the load, is held. */
STANDIN_API void standin_device_count_gate(void);
STANDIN_API void standin_load_gate(void);
STANDIN_API void standin_event(const char* e);
STANDIN_API int standin_take_failure(const char* fn);
STANDIN_API void standin_count(const char* what, long delta_live);
STANDIN_API void standin_record_sgemm(StandinSgemm call);
STANDIN_API int standin_devices(int* count);
STANDIN_API int standin_null_handle_on(void);

#ifdef __cplusplus
}
#endif

#endif
