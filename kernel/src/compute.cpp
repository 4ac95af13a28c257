#include "compute.h"

#include <atomic>
#include <mutex>
#include <new>
#include <type_traits>

#include "cpu_features.h"
#include "cuda_rt.h"
#include "fork_handlers.h"
#include "testing/gpu_probe_hook.h"

namespace orvo::compute {

std::string cpu_simd_label() {
  return has_avx2_fma() ? "avx2" : "scalar";
}

namespace {

ComputeChoice cpu_choice() {
  return ComputeChoice{false, "cpu simd=" + cpu_simd_label()};
}

using ProbeAnswer = Result<cuda_rt::GpuProbe>;

// The GPU is probed once per process. Loading the CUDA libraries costs far
// more than opening a small model, and they do not give back all their memory
// when unloaded; so the answer is kept, and after a successful probe both
// libraries stay loaded for the contexts that open them again.
//
// Plain words, constant-initialised and never destroyed: the libraries stay
// loaded until the process ends. The answer is published whole, so a child
// (see fork_handlers.h) finds it either kept or not begun.
struct ProbeCache {
  std::mutex mu;
  std::atomic<const ProbeAnswer*> answer{nullptr};
  // The runtime alone reported no device. Auto then takes the CPU without
  // loading cuBLAS (hundreds of megabytes, a third of a second); only a
  // required GPU still runs the whole probe, for the error it reports.
  std::atomic<bool> no_device{false};
};
static_assert(std::is_trivially_destructible_v<ProbeCache>);
constinit ProbeCache g_probe;

void probe_after_fork_in_child() {
  new (&g_probe.mu) std::mutex();
}
constexpr fork_handlers::Handlers kForkHandlers{.child = probe_after_fork_in_child};
const fork_handlers::Registration g_fork(fork_handlers::Stage::GpuProbe, kForkHandlers);

const ProbeAnswer* publish(ProbeAnswer answer) {
  const ProbeAnswer* kept = new ProbeAnswer(std::move(answer));
  g_probe.answer.store(kept, std::memory_order_release);
  return kept;
}

// The GPU name, or why there is none. Unless `required`, the runtime's device
// count comes first: a probe that gets past it, or fails to load the runtime,
// ends exactly as the whole probe does, so that is the answer kept.
Result<std::string> probed_gpu_name(bool required) {
  // A child of a process that started CUDA calls nothing of it: every call
  // would fail, and the parent's kept answer is not this process's.
  ORVO_CHECK(cuda_rt::usable_here());
  ProbeCache& c = g_probe;
  std::lock_guard<std::mutex> lock(c.mu);
  const ProbeAnswer* answer = c.answer.load(std::memory_order_acquire);
  if (!answer && (required || !c.no_device.load(std::memory_order_relaxed))) {
    // All of a probe may start CUDA, the loading of the libraries included: a
    // child forked meanwhile leaves CUDA alone, and so never takes this lock.
    const cuda_rt::MayStart may_start;
    if (required) {
      answer = publish(cuda_rt::probe_gpu());
    } else if (auto runtime = cuda_rt::open_first(cuda_rt::CUDART_CANDIDATES); !runtime) {
      answer = publish(fail(EngineError(runtime.error().kind(), runtime.error().message())));
    } else if (auto count = cuda_rt::device_count(*runtime); !count) {
      c.no_device.store(true, std::memory_order_relaxed);
    } else {
      cuda_rt::GpuProbe p;
      p.runtime = std::move(*runtime);
      answer = publish(cuda_rt::finish_probe(std::move(p), *count));
    }
  }
  // Only Auto finds no answer: its runtime counted no device.
  if (!answer) return fail(EngineError::unsupported("no CUDA device"));
  if (!*answer) return fail(EngineError(answer->error().kind(), answer->error().message()));
  return (*answer)->name;
}

}  // namespace

void testing::forget_gpu_probe() {
  const ProbeAnswer* old = nullptr;
  {
    std::lock_guard<std::mutex> lock(g_probe.mu);
    old = g_probe.answer.exchange(nullptr, std::memory_order_acq_rel);
    g_probe.no_device.store(false, std::memory_order_relaxed);
  }
  delete old;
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
