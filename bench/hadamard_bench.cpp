// Load-time kernels of quantized weights: the inverse blocked Hadamard
// transform over whole matrices and the codebook lookup.
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "ops/hadamard.h"

namespace {

void BM_HadamardInverse(benchmark::State& state) {
  const size_t rows = state.range(0), cols = state.range(1);
  std::vector<float> data(rows * cols);
  std::mt19937 rng(1);
  std::uniform_real_distribution<float> d(-1.0f, 1.0f);
  for (auto& v : data) v = d(rng);
  // The tile sizes depend only on the row count, so they are computed once outside the timed loop.
  const auto tiles = *orvo::ops::pow2_tile_sizes(rows);
  for (auto _ : state) {
    auto r = orvo::ops::hadamard_blocked_rows_tiles(data, rows, cols, 42, true, tiles);
    benchmark::DoNotOptimize(r);
  }
  // kIsRate divides by elapsed time; each iteration counts rows * cols * 4 bytes, e.g. 12.6 MB for
  // 3072 x 1024.
  state.counters["GB/s"] = benchmark::Counter(
      static_cast<double>(state.iterations()) * data.size() * 4 / 1e9, benchmark::Counter::kIsRate);
}

void BM_DequantLookup(benchmark::State& state) {
  const size_t rows = state.range(0), cols = state.range(1), group_rows = 64, kc = 16;
  // Rounds up to whole groups: 3072 rows give 48 groups, while 100 rows would give 2.
  const size_t groups = (rows + group_rows - 1) / group_rows;
  // The index buffer covers every whole group, so it may hold more rows than the rows argument
  // passed to the lookup.
  std::vector<uint8_t> idx(groups * group_rows * cols);
  std::mt19937 rng(2);
  // Indices fall in 0 to 15, one for each of the kc codebook entries.
  for (auto& v : idx) v = static_cast<uint8_t>(rng() % kc);
  // One codebook of kc entries per group; all entries are 0.5, since only the lookup cost is
  // measured.
  std::vector<float> book(groups * kc, 0.5f);
  for (auto _ : state) {
    auto r = orvo::ops::dequant_lookup_group(idx, book, groups, group_rows, cols, kc, rows);
    benchmark::DoNotOptimize(r);
  }
  // The rate counts every stored index, padding rows included.
  state.counters["Gvalues/s"] = benchmark::Counter(
      static_cast<double>(state.iterations()) * idx.size() / 1e9, benchmark::Counter::kIsRate);
}

}  // namespace

// The first two shapes are a layer product and its transpose, and the third is vocabulary-sized.
BENCHMARK(BM_HadamardInverse)
    ->Args({3072, 1024})
    ->Args({1024, 3072})
    ->Args({151936, 1024})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DequantLookup)->Args({3072, 1024})->UseRealTime()->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
