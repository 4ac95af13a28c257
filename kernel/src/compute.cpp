#include "compute.h"

#include <mutex>
#include <optional>

#include "cpu_features.h"
#include "cuda_rt.h"
#include "testing/gpu_probe_hook.h"

namespace orvo::compute {

std::string cpu_simd_label() {
  return has_avx2_fma() ? "avx2" : "scalar";
}

namespace {

ComputeChoice cpu_choice() {
  return ComputeChoice{false, "cpu simd=" + cpu_simd_label()};
}

// The GPU is probed once per process. Loading the CUDA libraries costs far
// more than opening a small model, and they do not give back all their memory
// when unloaded; so the answer is kept, and after a successful probe both
// libraries stay loaded for the contexts that open them again.
// Never destroyed: the libraries stay loaded until the process ends.
struct ProbeCache {
  std::mutex mu;
  std::optional<Result<cuda_rt::GpuProbe>> answer;
  // The runtime alone reported no device. Auto then takes the CPU without
  // loading cuBLAS (hundreds of megabytes, a third of a second); only a
  // required GPU still runs the whole probe, for the error it reports.
  bool no_device = false;
};
ProbeCache& probe_cache() {
  static ProbeCache* c = new ProbeCache;
  return *c;
}

// The GPU name, or why there is none. Unless `required`, the runtime's device
// count comes first: a probe that gets past it, or fails to load the runtime,
// ends exactly as the whole probe does, so that is the answer kept.
Result<std::string> probed_gpu_name(bool required) {
  ProbeCache& c = probe_cache();
  std::lock_guard<std::mutex> lock(c.mu);
  if (!c.answer && !required && !c.no_device) {
    if (auto runtime = cuda_rt::open_first(cuda_rt::CUDART_CANDIDATES); !runtime) {
      c.answer.emplace(fail(EngineError(runtime.error().kind(), runtime.error().message())));
    } else if (auto count = cuda_rt::device_count(*runtime); !count) {
      c.no_device = true;
    } else {
      cuda_rt::GpuProbe p;
      p.runtime = std::move(*runtime);
      c.answer.emplace(cuda_rt::finish_probe(std::move(p), *count));
    }
  }
  if (!c.answer && !required) return fail(EngineError::unsupported("no CUDA device"));
  if (!c.answer) c.answer.emplace(cuda_rt::probe_gpu());
  if (!*c.answer) return fail(EngineError(c.answer->error().kind(), c.answer->error().message()));
  return (*c.answer)->name;
}

}  // namespace

void testing::forget_gpu_probe() {
  std::optional<Result<cuda_rt::GpuProbe>> old;
  {
    ProbeCache& c = probe_cache();
    std::lock_guard<std::mutex> lock(c.mu);
    old.swap(c.answer);
    c.no_device = false;
  }
}

Result<ComputeChoice> resolve_compute(ComputePreference pref) {
  if (pref == ComputePreference::Cpu) return cpu_choice();
  auto name = probed_gpu_name(pref != ComputePreference::Auto);
  if (name) return ComputeChoice{true, "cuda " + *name};
  // Auto: a machine without a usable GPU is the normal case, not an error.
  if (pref == ComputePreference::Auto) return cpu_choice();
  return fail(EngineError::unsupported("compute=cuda requested but CUDA/cuBLAS is unavailable: " +
                                       name.error().to_string()));
}

}  // namespace orvo::compute
