/*
 * Loads the CUDA runtime and cuBLAS with dlopen at run time, looks up their entry points by name,
 * and runs a float matrix product on the device. probe_gpu and device_info check that a device
 * exists and name it, from nvidia-smi's output when that runs. CudaContext::create resolves the
 * functions a context needs and makes a cuBLAS handle; a context caches uploaded weights by host
 * address and size under weights_lock and frees them when destroyed. Three process-wide flags, set
 * by MayStart and a fork handler, mark the forked child of a process that started CUDA as unable
 * to use it, and every entry point checks this through usable_here.
 */
#include "cuda_rt.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>

#include "fork_handlers.h"
#include "utf8.h"

// Passed to posix_spawnp so that nvidia-smi gets this process's environment.
extern char** environ;

namespace orvo::cuda_rt {

namespace {

// dlerror gives null when no error is pending, and the fallback text is used then.
std::string dlerror_text(const char* fallback) {
  const char* e = dlerror();
  return e ? std::string(e) : std::string(fallback);
}

// The code point at s[i] and its width, or 0 when no valid sequence starts there.
size_t utf8_seq(std::string_view s, size_t i, uint32_t& cp) {
  size_t bad;
  const size_t n = utf8::seq(s, i, bad);
  // cp is written only for a valid sequence, so callers set it to 0 first.
  if (n) cp = utf8::decode(s, i, n);
  return n;
}

bool is_unicode_space(uint32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
         cp == 0x205F || cp == 0x3000;
}

// s must be valid UTF-8.
std::string_view trim_unicode(std::string_view s) {
  size_t begin = 0;
  while (begin < s.size()) {
    uint32_t cp = 0;
    const size_t n = utf8_seq(s, begin, cp);
    if (n == 0 || !is_unicode_space(cp)) break;
    begin += n;
  }
  size_t end = s.size();
  while (end > begin) {
    size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    uint32_t cp = 0;
    const size_t n = utf8_seq(s, start, cp);
    // The sequence must end exactly at end, or trimming stops. Example: "a" then U+00A0 (bytes C2
    // A0): end 3, start steps back to 1, a 2-byte sequence that is a space, so end becomes 1 and
    // "a" is left.
    if (n != end - start || !is_unicode_space(cp)) break;
    end = start;
  }
  return s.substr(begin, end - begin);
}

template <class Fn>
Result<Fn> resolve(const Library& lib, const char* name) {
  // A missing symbol returns the failure from Library::symbol; otherwise the address is cast to
  // the function type Fn.
  void* p = ORVO_TRY(lib.symbol(name));
  return reinterpret_cast<Fn>(p);
}

bool fits_int(size_t v) {
  // cuBLAS takes its dimensions as int.
  return v <= static_cast<size_t>(INT_MAX);
}

// The process's standing with CUDA across forks (see usable_here).
constinit std::atomic<int> g_starting{0};       // MayStart stretches running now
constinit std::atomic<bool> g_started{false};   // a device was counted or a handle made
constinit std::atomic<bool> g_unusable{false};  // forked after CUDA started here or above

void cuda_after_fork_in_child() {
  // In the child, CUDA is unusable when the parent had started it or any thread was inside a
  // MayStart stretch at the fork, since that stretch may have started it; the stretch count
  // restarts from zero in the child.
  if (g_started.load() || g_starting.load() > 0) g_unusable.store(true);
  g_starting.store(0);
}
constexpr fork_handlers::Handlers kForkHandlers{.child = cuda_after_fork_in_child};
const fork_handlers::Registration g_fork(fork_handlers::Stage::CudaState, kForkHandlers);

}  // namespace

MayStart::MayStart() {
  g_starting.fetch_add(1);
}
MayStart::~MayStart() {
  g_starting.fetch_sub(1);
}
void MayStart::started() {
  g_started.store(true);
}

Result<void> usable_here() {
  if (g_unusable.load(std::memory_order_relaxed)) [[unlikely]] {
    return fail(EngineError::unsupported(
        "CUDA was initialised before the process forked, and a forked child cannot use it"));
  }
  return {};
}

void Library::close() {
  if (handle) {
    dlclose(handle);
    handle = nullptr;
  }
}

Result<void*> Library::symbol(const char* name) const {
  // Clears any pending error first, so that the dlerror read on failure belongs to this dlsym.
  dlerror();
  void* p = dlsym(handle, name);
  if (!p) {
    return fail(EngineError::unsupported(
        dlerror_text("dlsym failed, but system did not report the error")));
  }
  return p;
}

Result<Library> open_first(std::span<const char* const> names) {
  static const char* const NO_TEXT = "dlopen failed, but system did not report the error";
  std::string last;
  for (const char* name : names) {
    // Candidates are tried in order and the first that loads wins; RTLD_LOCAL keeps its symbols
    // out of the global lookup.
    if (void* h = dlopen(name, RTLD_LAZY | RTLD_LOCAL)) return Library(h);
    last = std::string(name) + ": " + dlerror_text(NO_TEXT);
    // A second attempt gets past a load that fails only the first time.
    if (void* h = dlopen(name, RTLD_LAZY | RTLD_LOCAL)) return Library(h);
    // Clears the second attempt's error; last keeps the first attempt's text, so the final failure
    // names the last candidate. With no candidates at all, the message is just "dlopen: ".
    dlerror();
  }
  return fail(EngineError::unsupported("dlopen: " + last));
}

Result<int> device_count(const Library& runtime) {
  auto get_count = ORVO_TRY(resolve<CudaGetDeviceCountFn>(runtime, "cudaGetDeviceCount"));
  int count = 0;
  // The stretch spans the call, so a fork during cudaGetDeviceCount leaves the child unusable.
  MayStart may_start;
  const int status = get_count(&count);
  // A process whose probe found no device forks as one that never probed.
  if (status == 0 && count > 0) may_start.started();
  if (status != 0 || count <= 0) {
    return fail(EngineError::unsupported("cudaGetDeviceCount status=" + std::to_string(status) +
                                         " count=" + std::to_string(count)));
  }
  return count;
}

Result<GpuProbe> finish_probe(GpuProbe p, int count) {
  // Reuses a cuBLAS library already open in p and opens one only when there is none; the next line
  // only checks that cublasCreate_v2 resolves.
  if (p.blas.handle == nullptr) p.blas = ORVO_TRY(open_first(CUBLAS_CANDIDATES));
  ORVO_CHECK(p.blas.symbol("cublasCreate_v2"));
  if (auto n = nvidia_smi_name()) {
    p.name = std::move(*n);
  } else {
    p.name = std::to_string(count) + " device(s)";
  }
  return p;
}

Result<GpuProbe> probe_gpu() {
  ORVO_CHECK(usable_here());
  // Covers the whole probe; only device_count marks CUDA as started, and only when it finds a
  // device.
  const MayStart may_start;
  GpuProbe p;
  p.runtime = ORVO_TRY(open_first(CUDART_CANDIDATES));
  p.blas = ORVO_TRY(open_first(CUBLAS_CANDIDATES));
  const int count = ORVO_TRY(device_count(p.runtime));
  return finish_probe(std::move(p), count);
}

Result<std::string> device_info() {
  GpuProbe p = ORVO_TRY(probe_gpu());
  p.blas.close();
  p.runtime.close();
  return std::move(p.name);
}

std::optional<std::string> nvidia_smi_name() {
  int fds[2];
  // O_CLOEXEC keeps both pipe ends out of other programs; the child gets the write end as its
  // stdout through dup2, with stdin and stderr on /dev/null.
  if (pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
  posix_spawn_file_actions_t actions;
  if (posix_spawn_file_actions_init(&actions) != 0) {
    ::close(fds[0]);
    ::close(fds[1]);
    return std::nullopt;
  }
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  // Kept in writable arrays because posix_spawnp takes its arguments as char*; the spawn searches
  // PATH for the program.
  char prog[] = "nvidia-smi";
  char arg1[] = "--query-gpu=name";
  char arg2[] = "--format=csv,noheader";
  char* argv[] = {prog, arg1, arg2, nullptr};
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, prog, &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  if (rc != 0) {
    ::close(fds[0]);
    return std::nullopt;
  }
  std::string out;
  char buf[4096];
  for (;;) {
    const ssize_t n = read(fds[0], buf, sizeof buf);
    if (n > 0) {
      out.append(buf, static_cast<size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      break;
    }
  }
  ::close(fds[0]);
  int wstatus = 0;
  pid_t w;
  do {
    w = waitpid(pid, &wstatus, 0);
  } while (w < 0 && errno == EINTR);
  // A failed wait, an abnormal end or a nonzero exit status gives no name.
  if (w != pid || !WIFEXITED(wstatus) || WEXITSTATUS(wstatus) != 0) return std::nullopt;

  // The lossy conversion yields valid UTF-8, which trim_unicode requires.
  const std::string text = utf8::lossy(out);
  std::string_view line = text;
  // Keeps only the first line, one device's name, and drops a CR before its newline; text with no
  // newline is kept whole.
  if (const size_t nl = line.find('\n'); nl != std::string_view::npos) {
    line = line.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  }
  line = trim_unicode(line);
  if (line.empty()) return std::nullopt;
  return std::string(line);
}

EngineError cuda_err(CudaGetErrorStringFn get_error_string, std::string_view step, int status) {
  // Uses cudaGetErrorString's text when there is one, and the bare status number otherwise.
  const char* text = get_error_string ? get_error_string(status) : nullptr;
  if (!text) {
    return EngineError::unsupported(std::string(step) + " cuda status=" + std::to_string(status));
  }
  return EngineError::unsupported(std::string(step) + ": " + utf8::lossy(text));
}

Result<std::unique_ptr<CudaContext>> CudaContext::create() {
  ORVO_CHECK(usable_here());
  MayStart may_start;
  Library runtime = ORVO_TRY(open_first(CUDART_CANDIDATES));
  Library blas = ORVO_TRY(open_first(CUBLAS_CANDIDATES));
  // On any failure below, blas closes before runtime (reverse declaration order).
  auto cuda_malloc = ORVO_TRY(resolve<CudaMallocFn>(runtime, "cudaMalloc"));
  auto cuda_free = ORVO_TRY(resolve<CudaFreeFn>(runtime, "cudaFree"));
  auto cuda_memcpy = ORVO_TRY(resolve<CudaMemcpyFn>(runtime, "cudaMemcpy"));
  auto get_error_string = ORVO_TRY(resolve<CudaGetErrorStringFn>(runtime, "cudaGetErrorString"));
  auto create_handle = ORVO_TRY(resolve<CublasCreateFn>(blas, "cublasCreate_v2"));
  auto sgemm = ORVO_TRY(resolve<CublasSgemmFn>(blas, "cublasSgemm_v2"));
  void* handle = nullptr;
  const int status = create_handle(&handle);
  if (status != 0 || handle == nullptr) {
    return fail(EngineError::unsupported("cublasCreate_v2 status=" + std::to_string(status)));
  }
  // Marked started only once a handle exists; failures before it stay inside the MayStart stretch.
  may_start.started();
  std::unique_ptr<CudaContext> ctx(new CudaContext());
  ctx->cuda_malloc = cuda_malloc;
  ctx->cuda_free = cuda_free;
  ctx->cuda_memcpy = cuda_memcpy;
  ctx->cuda_get_error_string = get_error_string;
  ctx->cublas_sgemm = sgemm;
  ctx->runtime = std::move(runtime);
  ctx->blas = std::move(blas);
  ctx->handle = handle;
  return ctx;
}

CudaContext::~CudaContext() {
  if (!usable_here()) {
    // The parent's device buffers and handle: nothing here may touch them,
    // nor unload the libraries whose state they are.
    device_weights.clear();
    runtime.handle = nullptr;
    blas.handle = nullptr;
    return;
  }
  {
    std::lock_guard<std::mutex> lock(weights_lock);
    // Each entry holds a device pointer and its float count; only the pointer is freed.
    for (auto& [key, buf] : device_weights) cuda_free(buf.first);
    device_weights.clear();
  }
  // cublasDestroy_v2 is resolved only here; when it is missing, the handle is not destroyed.
  if (auto destroy = resolve<CublasDestroyFn>(blas, "cublasDestroy_v2"); destroy && handle) {
    (*destroy)(handle);
  }
  handle = nullptr;
  runtime.close();
  blas.close();
}

Result<void> CudaContext::upload(std::span<const float> w) {
  const size_t n = w.size();
  // Empty weights need no device, so they return before the usability check.
  if (n == 0) return {};
  ORVO_CHECK(usable_here());
  // Keyed by host address: a cached buffer is reused only when the float count matches, so a
  // different-sized array at the same address is uploaded again.
  const auto key = reinterpret_cast<uintptr_t>(w.data());
  {
    std::lock_guard<std::mutex> lock(weights_lock);
    auto it = device_weights.find(key);
    if (it != device_weights.end() && it->second.second == n) return {};
  }
  void* d = nullptr;
  int status = cuda_malloc(&d, n * sizeof(float));
  if (status != 0) return fail(cuda_err(cuda_get_error_string, "cudaMalloc", status));
  status = cuda_memcpy(d, w.data(), n * sizeof(float), MEMCPY_HOST_TO_DEVICE);
  if (status != 0) {
    cuda_free(d);
    return fail(cuda_err(cuda_get_error_string, "cudaMemcpy H2D", status));
  }
  // The lock was released during the allocation and the copy, so another thread may have uploaded
  // the same address meanwhile; the later buffer then replaces the earlier one, which is freed.
  std::lock_guard<std::mutex> lock(weights_lock);
  auto [it, inserted] = device_weights.try_emplace(key, static_cast<float*>(d), n);
  if (!inserted) {
    cuda_free(it->second.first);
    it->second = {static_cast<float*>(d), n};
  }
  return {};
}

Result<std::vector<float>> CudaContext::linear(std::span<const float> x, std::span<const float> w,
                                               size_t out_f, size_t in_f) {
  if (in_f == 0 || x.size() % in_f != 0) return fail(EngineError::shape("cuda linear x"));
  // w must hold exactly out_f × in_f floats: with in_f 4 and 12 floats, out_f must be 3.
  if (w.size() / in_f != out_f || w.size() % in_f != 0) {
    return fail(EngineError::shape("cuda linear w"));
  }
  const size_t rows = x.size() / in_f;
  // cuBLAS takes 32-bit dimensions.
  if (!fits_int(out_f) || !fits_int(in_f) || !fits_int(rows)) {
    return fail(EngineError::shape("cuda linear dims exceed 32-bit"));
  }
  ORVO_CHECK(usable_here());
  ORVO_CHECK(upload(w));
  const float* dw = nullptr;
  {
    std::lock_guard<std::mutex> lock(weights_lock);
    // Looked up again under the lock, because upload released it; a replacement of a different
    // size is caught by the size check.
    auto it = device_weights.find(reinterpret_cast<uintptr_t>(w.data()));
    if (it == device_weights.end())
      return fail(EngineError::unsupported("cuda weight not uploaded"));
    if (it->second.second != w.size()) {
      return fail(EngineError::unsupported("cuda weight size drift"));
    }
    dw = it->second.first;
  }
  const size_t x_bytes = x.size() * sizeof(float);
  const size_t y_len = out_f * rows;
  const size_t y_bytes = y_len * sizeof(float);
  void* dx = nullptr;
  int status = cuda_malloc(&dx, x_bytes);
  if (status != 0) return fail(cuda_err(cuda_get_error_string, "cudaMalloc x", status));
  void* dy = nullptr;
  status = cuda_malloc(&dy, y_bytes);
  if (status != 0) {
    cuda_free(dx);
    return fail(cuda_err(cuda_get_error_string, "cudaMalloc y", status));
  }
  status = cuda_memcpy(dx, x.data(), x_bytes, MEMCPY_HOST_TO_DEVICE);
  if (status != 0) {
    cuda_free(dx);
    cuda_free(dy);
    return fail(cuda_err(cuda_get_error_string, "cudaMemcpy x", status));
  }
  // Column-major view: W (row-major out_f × in_f) is an in_f × out_f matrix
  // used transposed, x is in_f × rows, and y comes out as out_f × rows, which
  // is the row-major [rows][out_f] result.
  const float alpha = 1.0f;
  const float beta = 0.0f;
  const int m = static_cast<int>(out_f);
  const int n = static_cast<int>(rows);
  const int k = static_cast<int>(in_f);
  // Example: out_f 3, in_f 4, rows 2 give m 3, n 2, k 4: W is read as a 4 × 3 column-major matrix
  // with leading dimension 4 and transposed, x as 4 × 2, and y comes out 3 × 2 with leading
  // dimension 3, which is two rows of three outputs.
  status = cublas_sgemm(handle, CUBLAS_OP_T, CUBLAS_OP_N, m, n, k, &alpha, dw, k,
                        static_cast<const float*>(dx), k, &beta, static_cast<float*>(dy), m);
  if (status != 0) {
    cuda_free(dx);
    cuda_free(dy);
    return fail(EngineError::unsupported("cublasSgemm_v2 status=" + std::to_string(status)));
  }
  std::vector<float> y(y_len, 0.0f);
  status = cuda_memcpy(y.data(), dy, y_bytes, MEMCPY_DEVICE_TO_HOST);
  // Device buffers are freed whether or not the copy back succeeded.
  cuda_free(dx);
  cuda_free(dy);
  if (status != 0) return fail(cuda_err(cuda_get_error_string, "cudaMemcpy y", status));
  return y;
}

size_t CudaContext::resident_weights() const {
  std::lock_guard<std::mutex> lock(weights_lock);
  // Counts the cached weight arrays, not their bytes.
  return device_weights.size();
}

}  // namespace orvo::cuda_rt
