// The CUDA runtime and cuBLAS, loaded by name at run time, and the context that
// runs dense weight products on the GPU. Nothing from NVIDIA is linked or
// included: the few entry points are declared here by hand.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "error.h"

namespace orvo::cuda_rt {

inline constexpr std::array<const char*, 4> CUDART_CANDIDATES = {"libcudart.so.12", "libcudart.so",
                                                                 "nvcudart.dll", "libcudart.dylib"};
inline constexpr std::array<const char*, 4> CUBLAS_CANDIDATES = {
    "libcublas.so.12", "libcublas.so", "cublas64_12.dll", "libcublas.dylib"};

// Entry points, as the published C interfaces declare them (statuses are int;
// 0 is success).
using CudaGetDeviceCountFn = int (*)(int* count);
using CudaMallocFn = int (*)(void** ptr, size_t bytes);
using CudaFreeFn = int (*)(void* ptr);
using CudaMemcpyFn = int (*)(void* dst, const void* src, size_t bytes, int kind);
using CudaGetErrorStringFn = const char* (*)(int status);
using CublasCreateFn = int (*)(void** handle);
using CublasDestroyFn = int (*)(void* handle);
using CublasSgemmFn = int (*)(void* handle, int transa, int transb, int m, int n, int k,
                              const float* alpha, const float* a, int lda, const float* b, int ldb,
                              const float* beta, float* c, int ldc);

inline constexpr int MEMCPY_HOST_TO_DEVICE = 1;
inline constexpr int MEMCPY_DEVICE_TO_HOST = 2;
inline constexpr int CUBLAS_OP_N = 0;
inline constexpr int CUBLAS_OP_T = 1;

// An open shared library; closing it (dlclose, failure ignored) on drop.
struct Library {
  void* handle = nullptr;

  Library() = default;
  explicit Library(void* h) : handle(h) {}
  Library(Library&& o) noexcept : handle(std::exchange(o.handle, nullptr)) {}
  Library& operator=(Library&& o) noexcept {
    if (this != &o) {
      close();
      handle = std::exchange(o.handle, nullptr);
    }
    return *this;
  }
  Library(const Library&) = delete;
  Library& operator=(const Library&) = delete;
  ~Library() { close(); }

  void close();
  // The address of a symbol; a missing one is Unsupported with the loader's text.
  Result<void*> symbol(const char* name) const;
};

// The first name in list order that the loader opens (lazy, local symbols).
Result<Library> open_first(std::span<const char* const> names);

// A successful GPU probe: the GPU name and both libraries, still open.
struct GpuProbe {
  std::string name;
  Library runtime;
  Library blas;  // declared last: closes first
};

// The GPU probe: both libraries load, a device is counted, cuBLAS has
// cublasCreate_v2. Gives the GPU name (or "<n> device(s)") with both libraries
// open; a failure closes what it opened (cuBLAS first).
Result<GpuProbe> probe_gpu();

// probe_gpu, closing both libraries again (cuBLAS first).
Result<std::string> device_info();

// probe_gpu's device count on an open runtime: Unsupported when the entry
// point is missing, the call fails or it reports no device.
Result<int> device_count(const Library& runtime);

// probe_gpu's last steps once `count` devices are known: cuBLAS (opened now
// unless p.blas already is), its cublasCreate_v2, and the GPU name.
Result<GpuProbe> finish_probe(GpuProbe p, int count);

// First line of `nvidia-smi --query-gpu=name --format=csv,noheader`, trimmed;
// nothing when the tool is missing, fails or prints only white space.
std::optional<std::string> nvidia_smi_name();

// A failed runtime call: "<step>: <error string>", or "<step> cuda status=<n>"
// when the runtime has no string for it.
EngineError cuda_err(CudaGetErrorStringFn get_error_string, std::string_view step, int status);

// CUDA does not carry over a fork: in a child of a process that started it,
// every call fails. A process forked after CUDA was started (or while a
// thread was inside a call that may start it) in it or in an ancestor calls
// nothing of CUDA: this is then Unsupported "CUDA was initialised before the
// process forked, and a forked child cannot use it". Decided at the fork,
// without calling CUDA.
Result<void> usable_here();

// A stretch of a thread's work that may start CUDA: loading its libraries
// (whose constructors run then), counting devices, making a handle. A fork
// while one runs on any thread leaves CUDA unusable in the child, whatever
// the stretch's outcome; started() records that CUDA did start, which makes
// every later fork do so too.
class MayStart {
 public:
  MayStart();
  ~MayStart();
  MayStart(const MayStart&) = delete;
  MayStart& operator=(const MayStart&) = delete;
  void started();
};

// Dense weight products y = x·Wᵀ through cuBLAS, with every weight resident on
// the device after its first upload, keyed by the host address of its first
// element. A weight buffer handed to upload or linear must stay alive, unmoved
// and unchanged while the context lives.
class CudaContext {
 public:
  // Loads both libraries, resolves the entry points and creates the cuBLAS handle.
  static Result<std::unique_ptr<CudaContext>> create();

  CudaContext(const CudaContext&) = delete;
  CudaContext& operator=(const CudaContext&) = delete;
  // Frees every resident weight, destroys the handle, then closes the runtime
  // and then cuBLAS. In a forked child (a context of the parent's) it calls
  // nothing of CUDA and leaves both libraries loaded: only host memory is
  // given back.
  ~CudaContext();

  // Copies w to the device unless that address is already resident with the
  // same length; an empty w does nothing. Fails as usable_here() does in a
  // forked child, as linear does.
  Result<void> upload(std::span<const float> w);

  // rows × out_f values, row-major: y[r·out_f + o] = Σᵢ w[o·in_f + i]·x[r·in_f + i].
  Result<std::vector<float>> linear(std::span<const float> x, std::span<const float> w,
                                    size_t out_f, size_t in_f);

  // Number of weights resident on the device.
  size_t resident_weights() const;

 private:
  CudaContext() = default;

  CudaMallocFn cuda_malloc = nullptr;
  CudaFreeFn cuda_free = nullptr;
  CudaMemcpyFn cuda_memcpy = nullptr;
  CudaGetErrorStringFn cuda_get_error_string = nullptr;
  CublasSgemmFn cublas_sgemm = nullptr;
  Library runtime;
  Library blas;
  void* handle = nullptr;
  mutable std::mutex weights_lock;
  // host address -> (device buffer, element count); owns the device buffers.
  std::unordered_map<uintptr_t, std::pair<float*, size_t>> device_weights;
};

}  // namespace orvo::cuda_rt

namespace orvo {
using cuda_rt::CudaContext;
}  // namespace orvo
