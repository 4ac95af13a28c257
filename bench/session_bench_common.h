// Shared by the prefill and decode benchmarks: the machine's measured FMA
// peak and read bandwidth, and a session over a 0.6B-shaped random bundle.
#pragma once

#include <immintrin.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "model_bundle.h"
#include "parallel.h"
#include "session/session.h"
#include "test_util.h"

namespace orvo::bench {

inline double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Twelve independent 8-lane FMA chains: enough to cover the FMA latency on
// two ports, so the loop runs at the core's AVX2 FMA throughput.
__attribute__((target("avx2,fma"))) inline float fma_chains(size_t iters, float seed) {
  __m256 acc[12];
  for (int i = 0; i < 12; ++i) acc[i] = _mm256_set1_ps(seed + 0.001f * float(i));
  const __m256 a = _mm256_set1_ps(0.999999f);
  const __m256 b = _mm256_set1_ps(1e-7f);
  for (size_t n = 0; n < iters; ++n) {
    for (int i = 0; i < 12; ++i) acc[i] = _mm256_fmadd_ps(acc[i], a, b);
  }
  __m256 s = acc[0];
  for (int i = 1; i < 12; ++i) s = _mm256_add_ps(s, acc[i]);
  float out[8];
  _mm256_storeu_ps(out, s);
  return out[0];
}

// AVX2 FMA peak of all pool threads in GFLOP/s (best of three runs). The
// engine's products are 8-lane FMA, so this is their ceiling.
inline double fma_peak_gflops() {
  static const double peak = [] {
    const size_t threads = parallel::pool_size();
    const size_t iters = size_t{1} << 24;
    double best = 0;
    for (int rep = 0; rep < 3; ++rep) {
      std::atomic<float> sink{0};
      const auto t0 = std::chrono::steady_clock::now();
      parallel::for_range(threads, 1, [&](size_t b, size_t e) {
        for (size_t i = b; i < e; ++i)
          sink.store(fma_chains(iters, float(i)), std::memory_order_relaxed);
      });
      const double secs = seconds_since(t0);
      const double flops = double(threads) * double(iters) * 12 * 8 * 2;
      best = std::max(best, flops / secs * 1e-9);
    }
    return best;
  }();
  return peak;
}

__attribute__((target("avx2"))) inline float sum_floats(const float* p, size_t n) {
  __m256 a0 = _mm256_setzero_ps(), a1 = a0, a2 = a0, a3 = a0;
  size_t i = 0;
  for (; i + 32 <= n; i += 32) {
    a0 = _mm256_add_ps(a0, _mm256_loadu_ps(p + i));
    a1 = _mm256_add_ps(a1, _mm256_loadu_ps(p + i + 8));
    a2 = _mm256_add_ps(a2, _mm256_loadu_ps(p + i + 16));
    a3 = _mm256_add_ps(a3, _mm256_loadu_ps(p + i + 24));
  }
  float out[8];
  _mm256_storeu_ps(out, _mm256_add_ps(_mm256_add_ps(a0, a1), _mm256_add_ps(a2, a3)));
  float s = 0;
  for (float v : out) s += v;
  for (; i < n; ++i) s += p[i];
  return s;
}

// Read bandwidth of all pool threads over a buffer far larger than the caches,
// in GB/s (best of three passes).
inline double read_bandwidth_gbs() {
  static const double bw = [] {
    const size_t n = size_t{256} << 20;  // 1 GiB of floats
    std::vector<float> buf(n);
    parallel::for_range(n, 1 << 16, [&](size_t b, size_t e) {
      for (size_t i = b; i < e; ++i) buf[i] = float(i & 1023) * 1e-3f;
    });
    double best = 0;
    for (int rep = 0; rep < 3; ++rep) {
      std::atomic<float> sink{0};
      const auto t0 = std::chrono::steady_clock::now();
      parallel::for_range(n, 1 << 16, [&](size_t b, size_t e) {
        sink.store(sum_floats(buf.data() + b, e - b), std::memory_order_relaxed);
      });
      best = std::max(best, double(n) * sizeof(float) / seconds_since(t0) * 1e-9);
    }
    return best;
  }();
  return bw;
}

// The 0.6B shape: hidden 1024, 28 layers, 16 heads of 128, 8 KV heads,
// intermediate 3072, vocabulary 151936.
inline testkit::ModelBundleSpec qwen_0_6b_shape() {
  testkit::ModelBundleSpec recipe = testkit::family_preset("qwen/qwen3-0.6b");
  recipe.hidden = 1024;
  recipe.layers = 28;
  recipe.heads = 16;
  recipe.kv_heads = 8;
  recipe.head_dim = 128;
  recipe.intermediate = 3072;
  recipe.vocab = 151936;
  recipe.context = 4096;
  recipe.quant = testkit::Quant::F16;  // half the bytes to write; expanded to f32 at load
  recipe.scale = 0.05f;
  return recipe;
}

// One session per process over the bundle, written once to a temp dir that is
// removed again at exit.
struct BenchModel {
  std::filesystem::path root;
  std::unique_ptr<Session> session;
  std::string error;

  BenchModel() {
    std::string templ = (std::filesystem::temp_directory_path() / "orvo_bench_XXXXXX").string();
    if (mkdtemp(templ.data()) == nullptr) {
      error = "mkdtemp failed";
      return;
    }
    root = templ;
    const testkit::ModelBundleSpec recipe = qwen_0_6b_shape();
    const auto dir = testkit::model_bundle_dir(root, recipe.model_id);
    {
      auto written = testkit::write_model_bundle(dir, recipe);
      if (!written) {
        error = written.error().to_string();
        return;
      }
    }
    auto s = testkit::open_cpu_session(dir, recipe.model_id);
    if (!s) {
      error = s.error().to_string();
      return;
    }
    session = std::make_unique<Session>(std::move(*s));
    // The session keeps its own copy of every weight; the files can go now.
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  }
  ~BenchModel() {
    std::error_code ec;
    if (!root.empty()) std::filesystem::remove_all(root, ec);
  }
};

inline BenchModel& bench_model() {
  static BenchModel m;
  return m;
}

// Values of every weight matrix one token reads (the embedding row aside).
inline double weight_values_per_token(const Session& s) {
  double n = double(s.weights.lm_head.len());
  for (const LayerWeights& l : s.weights.layers) {
    if (const auto* a = std::get_if<AttentionOp>(&l.op)) {
      n += double(a->q_proj.len()) + double(a->o_proj.len());
      if (a->k_proj) n += double(a->k_proj->len());
      if (a->v_proj) n += double(a->v_proj->len());
    }
    if (const auto* d = std::get_if<DenseFfn>(&l.ffn)) {
      n += double(d->gate.len()) + double(d->up.len()) + double(d->down.len());
    }
  }
  return n;
}

}  // namespace orvo::bench
