// Causal prefill attention and one-token decode attention at typical sizes.
#include <benchmark/benchmark.h>

#include <vector>

#include "ops/attention.h"

namespace {

std::vector<float> filled(size_t n, float step) {
  std::vector<float> x(n);
  for (size_t i = 0; i < n; ++i) x[i] = static_cast<float>((i * 7919) % 1000) * step - 0.5f;
  return x;
}

// Args: tokens, query heads, kv heads, head size.
void BM_CausalPrefill(benchmark::State& st) {
  const size_t t = st.range(0), h = st.range(1), kv = st.range(2), hd = st.range(3);
  auto q = filled(t * h * hd, 1e-3f), k = filled(t * kv * hd, 7e-4f), v = filled(t * kv * hd, 9e-4f);
  for (auto _ : st) {
    auto r = orvo::ops::attention_causal_with_scale(q, k, v, h, kv, hd, std::nullopt, 0.088f);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_CausalPrefill)->Args({512, 16, 8, 128})->Args({512, 8, 1, 256})->Unit(benchmark::kMillisecond);

void BM_DecodeStep(benchmark::State& st) {
  const size_t t = st.range(0), h = st.range(1), kv = st.range(2), hd = st.range(3);
  auto q = filled(h * hd, 1e-3f), k = filled(t * kv * hd, 7e-4f), v = filled(t * kv * hd, 9e-4f);
  for (auto _ : st) {
    auto r = orvo::ops::attention_with_scale(q, k, v, h, kv, hd, 0.088f);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_DecodeStep)->Args({1024, 16, 8, 128})->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
