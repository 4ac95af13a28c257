// Causal prefill attention and one-token decode attention at typical sizes,
// the latter with the cache hot and cold.
// The last argument picks the kernel level (0 scalar, 1 AVX2, 2 AVX-512;
// capped to what the CPU has). Prefill reports its multiply-adds (scores and
// weighted values, causal half) against the FMA peak of that level.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <span>
#include <vector>

#include "cpu_features.h"
#include "machine_peak.h"
#include "ops/attention.h"

namespace {

std::vector<float> filled(size_t n, float step) {
  std::vector<float> x(n);
  for (size_t i = 0; i < n; ++i) x[i] = static_cast<float>((i * 7919) % 1000) * step - 0.5f;
  return x;
}

struct Level {
  explicit Level(int64_t l) : before(orvo::force_simd_level(static_cast<orvo::SimdLevel>(l))) {}
  ~Level() { orvo::force_simd_level(before); }
  orvo::SimdLevel before;
};

// Args: tokens, query heads, kv heads, head size, level.
void BM_CausalPrefill(benchmark::State& st) {
  const size_t t = st.range(0), h = st.range(1), kv = st.range(2), hd = st.range(3);
  const Level level(st.range(4));
  auto q = filled(t * h * hd, 1e-3f), k = filled(t * kv * hd, 7e-4f),
       v = filled(t * kv * hd, 9e-4f);
  std::vector<float> out(q.size());
  for (auto _ : st) {
    auto r =
        orvo::ops::attention_causal_with_scale_into(q, k, v, h, kv, hd, std::nullopt, 0.088f, out);
    benchmark::DoNotOptimize(r);
  }
  // Each position i sees i rows: a dot and a weighted row per head and row.
  const double flop = 2.0 * 2.0 * h * hd * (static_cast<double>(t) * (t + 1) / 2);
  const double gflop = static_cast<double>(st.iterations()) * flop / 1e9;
  st.counters["GFLOP/s"] = benchmark::Counter(gflop, benchmark::Counter::kIsRate);
  const double peak = orvo::bench::fma_peak_gflops(orvo::simd_level());
  if (peak > 0)
    st.counters["of_peak"] = benchmark::Counter(gflop / peak, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_CausalPrefill)
    ->Args({512, 16, 8, 128, 2})
    ->Args({512, 16, 8, 128, 1})
    ->Args({512, 8, 1, 256, 2})
    ->Args({512, 8, 1, 256, 1})
    ->Args({2048, 16, 8, 128, 2})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

void BM_DecodeStep(benchmark::State& st) {
  const size_t t = st.range(0), h = st.range(1), kv = st.range(2), hd = st.range(3);
  const Level level(st.range(4));
  auto q = filled(h * hd, 1e-3f), k = filled(t * kv * hd, 7e-4f), v = filled(t * kv * hd, 9e-4f);
  std::vector<float> out(q.size());
  for (auto _ : st) {
    auto r = orvo::ops::attention_with_scale_into(q, k, v, h, kv, hd, 0.088f, out);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_DecodeStep)
    ->Args({32, 16, 8, 128, 2})
    ->Args({64, 16, 8, 128, 2})
    ->Args({128, 16, 8, 128, 2})
    ->Args({1024, 16, 8, 128, 2})
    ->Args({1024, 16, 8, 128, 1})
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

// The same with the cache cold, as in a real decode step (a token's weight
// reads evict it): one of enough copies to pass the last-level cache.
void BM_DecodeStepCold(benchmark::State& st) {
  const size_t t = st.range(0), h = st.range(1), kv = st.range(2), hd = st.range(3);
  const Level level(st.range(4));
  const size_t n = t * kv * hd;
  const size_t copies = std::max<size_t>(2, (size_t{256} << 20) / (2 * n * sizeof(float)));
  auto q = filled(h * hd, 1e-3f);
  const auto k0 = filled(n, 7e-4f), v0 = filled(n, 9e-4f);
  std::vector<float> k(copies * n), v(copies * n);
  for (size_t c = 0; c < copies; ++c) {
    std::copy(k0.begin(), k0.end(), k.begin() + c * n);
    std::copy(v0.begin(), v0.end(), v.begin() + c * n);
  }
  std::vector<float> out(q.size());
  size_t c = 0;
  for (auto _ : st) {
    const std::span<const float> kc(k.data() + c * n, n), vc(v.data() + c * n, n);
    auto r = orvo::ops::attention_with_scale_into(q, kc, vc, h, kv, hd, 0.088f, out);
    benchmark::DoNotOptimize(r);
    c = (c + 1) % copies;
  }
  st.counters["GB/s"] =
      benchmark::Counter(static_cast<double>(st.iterations()) * 2.0 * n * sizeof(float) / 1e9,
                         benchmark::Counter::kIsRate);
}
BENCHMARK(BM_DecodeStepCold)
    ->Args({64, 16, 8, 128, 2})
    ->Args({256, 16, 8, 128, 2})
    ->Args({1024, 16, 8, 128, 2})
    ->Args({1024, 16, 8, 128, 1})
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
