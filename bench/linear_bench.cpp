// CPU weight products at the shapes of a 0.6B model (hidden 1024,
// intermediate 3072, vocabulary 151936): one-row decode against the memory
// bandwidth, 512-row prefill against the FMA peak of the unit in use. The
// last argument picks the kernel level (0 scalar, 1 AVX2, 2 AVX-512; capped
// to what the CPU has).
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "cpu_features.h"
#include "machine_peak.h"
#include "ops/linear.h"
#include "testing/test_data.h"

namespace {

using orvo::bench::fma_peak_gflops;
using orvo::bench::read_bandwidth_gbs;

using orvo::test_data::random_values;

// Holds a kernel level for one benchmark run.
struct Level {
  explicit Level(int64_t l) : before(orvo::force_simd_level(static_cast<orvo::SimdLevel>(l))) {}
  ~Level() { orvo::force_simd_level(before); }
  orvo::SimdLevel before;
};

// One weight product per iteration: out_f x in_f, `rows` input rows. Several
// copies of the weight rotate so small matrices do not sit in the cache.
void BM_Linear(benchmark::State& state) {
  const size_t out_f = state.range(0), in_f = state.range(1), rows = state.range(2);
  const Level level(state.range(3));
  const size_t w_bytes = out_f * in_f * sizeof(float);
  const size_t copies = rows == 1 ? std::max<size_t>(1, (size_t{1} << 30) / w_bytes) : 1;
  std::vector<std::vector<float>> ws;
  for (size_t c = 0; c < copies; ++c) ws.push_back(random_values(out_f * in_f, 1 + c));
  const auto x = random_values(rows * in_f, 99);
  size_t next = 0;
  for (auto _ : state) {
    auto y = orvo::ops::linear_cpu(x, ws[next], out_f, in_f);
    benchmark::DoNotOptimize(y);
    next = (next + 1) % copies;
  }
  const double iters = static_cast<double>(state.iterations());
  state.counters["GB/s"] = benchmark::Counter(iters * w_bytes / 1e9, benchmark::Counter::kIsRate);
  state.counters["GFLOP/s"] =
      benchmark::Counter(iters * 2.0 * out_f * in_f * rows / 1e9, benchmark::Counter::kIsRate);
}

// A decode step's worth of products over distinct weights (more than fits in
// any cache): the fraction of read bandwidth reached.
struct Mat {
  size_t out_f, in_f;
  std::vector<float> w;
};

// Eight layers' products of the 0.6B shape: more weights than any cache holds.
std::vector<Mat> layer_mats() {
  std::vector<Mat> mats;
  const size_t layers = 8;
  for (size_t l = 0; l < layers; ++l) {
    for (auto [o, i] : {std::pair<size_t, size_t>{2048, 1024},
                        {1024, 1024},
                        {1024, 1024},
                        {1024, 2048},
                        {3072, 1024},
                        {3072, 1024},
                        {1024, 3072}})
      mats.push_back({o, i, random_values(o * i, static_cast<uint32_t>(mats.size()))});
  }
  return mats;
}

void BM_DecodeModel(benchmark::State& state) {
  std::vector<Mat> mats = layer_mats();
  mats.push_back({151936, 1024, random_values(size_t{151936} * 1024, 7)});
  size_t bytes = 0;
  for (auto& m : mats) bytes += m.w.size() * sizeof(float);
  const auto x1 = random_values(1024, 1), x2 = random_values(2048, 2), x3 = random_values(3072, 3);
  for (auto _ : state) {
    for (auto& m : mats) {
      const auto& x = m.in_f == 1024 ? x1 : m.in_f == 2048 ? x2 : x3;
      auto y = orvo::ops::linear_cpu(x, m.w, m.out_f, m.in_f);
      benchmark::DoNotOptimize(y);
    }
  }
  const double gb = static_cast<double>(state.iterations()) * bytes / 1e9;
  state.counters["GB/s"] = benchmark::Counter(gb, benchmark::Counter::kIsRate);
  const double peak = read_bandwidth_gbs();
  state.counters["peak_GB/s"] = peak;
  if (peak > 0)
    state.counters["of_peak"] = benchmark::Counter(gb / peak, benchmark::Counter::kIsRate);
}

// A short prompt through the layers' products: every weight comes from
// memory once and serves all rows. Arg: rows.
void BM_ShortPrompt(benchmark::State& state) {
  const size_t rows = state.range(0);
  const std::vector<Mat> mats = layer_mats();
  const auto x = random_values(rows * 3072, 9);
  double flop = 0;
  for (auto _ : state) {
    for (const auto& m : mats) {
      auto y = orvo::ops::linear_cpu(std::span<const float>(x).first(rows * m.in_f), m.w, m.out_f,
                                     m.in_f);
      benchmark::DoNotOptimize(y);
      flop += 2.0 * m.out_f * m.in_f * rows;
    }
  }
  state.counters["GFLOP/s"] = benchmark::Counter(flop / 1e9, benchmark::Counter::kIsRate);
  const double peak = fma_peak_gflops(orvo::simd_level());
  state.counters["peak_GFLOP/s"] = peak;
  if (peak > 0)
    state.counters["of_peak"] = benchmark::Counter(flop / 1e9 / peak, benchmark::Counter::kIsRate);
}

void BM_Prefill(benchmark::State& state) {
  const size_t out_f = state.range(0), in_f = state.range(1), rows = state.range(2);
  const Level level(state.range(3));
  const auto w = random_values(out_f * in_f, 5), x = random_values(rows * in_f, 6);
  for (auto _ : state) {
    auto y = orvo::ops::linear_cpu(x, w, out_f, in_f);
    benchmark::DoNotOptimize(y);
  }
  const double gflop = static_cast<double>(state.iterations()) * 2.0 * out_f * in_f * rows / 1e9;
  state.counters["GFLOP/s"] = benchmark::Counter(gflop, benchmark::Counter::kIsRate);
  const double peak = fma_peak_gflops(orvo::simd_level());
  state.counters["peak_GFLOP/s"] = peak;
  if (peak > 0)
    state.counters["of_peak"] = benchmark::Counter(gflop / peak, benchmark::Counter::kIsRate);
}

void BM_MachinePeak(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(fma_peak_gflops());
  state.counters["fma_GFLOP/s"] = fma_peak_gflops();
  state.counters["avx2_GFLOP/s"] = orvo::bench::fma_peak_avx2_gflops();
  state.counters["avx512_GFLOP/s"] = orvo::bench::fma_peak_avx512_gflops();
  state.counters["read_GB/s"] = read_bandwidth_gbs();
}

}  // namespace

BENCHMARK(BM_MachinePeak)->Iterations(1);
// The products of one layer and the output head: q, k/v, gate/up, down, head.
void ShapeArgs(benchmark::internal::Benchmark* b, std::initializer_list<int64_t> rows) {
  const std::pair<int64_t, int64_t> shapes[] = {
      {2048, 1024}, {1024, 1024}, {3072, 1024}, {1024, 3072}, {151936, 1024}};
  for (int64_t level : {2, 1})
    for (int64_t r : rows)
      for (auto [o, i] : shapes) b->Args({o, i, r, level});
}

BENCHMARK(BM_Linear)->Apply([](auto* b) { ShapeArgs(b, {1}); }) -> UseRealTime()
    -> Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DecodeModel)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ShortPrompt)->Arg(16)->Arg(32)->Arg(64)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Prefill)
    ->Apply([](auto* b) { ShapeArgs(b, {512}); }) -> Args({3072, 1024, 64, 2})
        -> Args({3072, 1024, 64, 1}) -> UseRealTime() -> Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
