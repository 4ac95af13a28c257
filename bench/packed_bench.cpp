// Products with codebook weights kept packed against the dense f32 product of
// the same shape (0.6B model: hidden 1024 -> 3072, head 151936 x 1024):
// one-row decode in GB/s of weight bytes read, 512-row prefill in GFLOP/s.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <vector>

#include "cpu_features.h"
#include "machine_peak.h"
#include "ops/linear.h"
#include "ops/packed.h"
#include "parallel.h"
#include "testing/simd_levels.h"
#include "testing/test_data.h"

namespace {

using orvo::bench::read_bandwidth_gbs;
using orvo::ops::PackedWeight;
using orvo::test_data::random_values;

struct Packed {
  std::vector<uint8_t> bytes;
  std::vector<float> book;
  PackedWeight w;
};

// out_f x in_f, group codebooks of 64 rows (or per-channel tables), its rows
// paired where this CPU's products read them so (as a bundle's copy is) unless
// `pair` is false.
Packed make_packed(size_t out_f, size_t in_f, uint8_t bits, bool per_channel, uint32_t seed,
                   bool pair = true) {
  constexpr size_t kGroupRows = 64;
  Packed p;
  const size_t groups = (out_f + kGroupRows - 1) / kGroupRows;
  p.bytes.resize((groups * kGroupRows * in_f * bits + 7) / 8);
  // Eight random bytes per draw: hundreds of MB of copies are made.
  std::mt19937_64 rng(seed);
  for (size_t i = 0; i < p.bytes.size(); i += 8) {
    const uint64_t v = rng();
    std::memcpy(p.bytes.data() + i, &v, std::min<size_t>(8, p.bytes.size() - i));
  }
  // Half-float values, as a bundle's codebooks are.
  p.book =
      orvo::test_data::half_exact_values((per_channel ? groups * in_f : groups) << bits, seed + 1);
  p.w = PackedWeight{p.bytes, p.book, bits, out_f, in_f, kGroupRows, per_channel};
  if (pair) p.w.paired = orvo::ops::pair_rows(p.w, p.bytes);
  return p;
}

// Whether products at the level in force read rows paired, as at open on
// this CPU: only the AVX-512 kernels do.
bool pairs_now() {
  return orvo::simd_level() >= orvo::SimdLevel::Avx512;
}

// Enough copies that the weights come from memory, not a cache.
size_t copies_for(size_t bytes) {
  return std::max<size_t>(1, (size_t{512} << 20) / bytes);
}

void report_bytes(benchmark::State& state, size_t bytes) {
  const double gb = static_cast<double>(state.iterations()) * bytes / 1e9;
  state.counters["GB/s"] = benchmark::Counter(gb, benchmark::Counter::kIsRate);
  const double peak = read_bandwidth_gbs(), even = orvo::bench::read_bandwidth_even_gbs();
  if (peak > 0)
    state.counters["of_read_bw"] = benchmark::Counter(gb / peak, benchmark::Counter::kIsRate);
  if (even > 0)
    state.counters["of_even_bw"] = benchmark::Counter(gb / even, benchmark::Counter::kIsRate);
}

// Args: out_f, in_f, bits, per_channel, level (0 scalar, 1 AVX2, 2 AVX-512,
// 3 AVX-512 with byte permutes).
void BM_PackedDecode(benchmark::State& state) {
  const size_t out_f = state.range(0), in_f = state.range(1);
  const auto bits = static_cast<uint8_t>(state.range(2));
  const bool pc = state.range(3) != 0;
  const orvo::testing::ForcedLevel level(static_cast<orvo::SimdLevel>(state.range(4)));
  const bool pair = pairs_now();
  const size_t one = make_packed(out_f, in_f, bits, pc, 1).bytes.size();
  const size_t copies = copies_for(one);
  std::vector<Packed> ws;
  for (size_t c = 0; c < copies; ++c)
    ws.push_back(make_packed(out_f, in_f, bits, pc, static_cast<uint32_t>(c), pair));
  const auto x = random_values(in_f, 99);
  std::vector<float> y(out_f);
  size_t next = 0;
  for (auto _ : state) {
    auto r = orvo::ops::linear_packed_into(x, ws[next].w, y);
    benchmark::DoNotOptimize(r);
    benchmark::DoNotOptimize(y.data());
    next = (next + 1) % copies;
  }
  report_bytes(state, one);
}

// The same weight every time: cache-resident, so this measures the kernel's
// own rate without main memory. Args: out_f, in_f, bits, rows paired.
void BM_PackedDecodeHot(benchmark::State& state) {
  const size_t out_f = state.range(0), in_f = state.range(1);
  const auto bits = static_cast<uint8_t>(state.range(2));
  const auto p = make_packed(out_f, in_f, bits, false, 1, state.range(3) != 0);
  state.counters["paired"] = p.w.paired;
  const auto x = random_values(in_f, 99);
  std::vector<float> y(out_f);
  for (auto _ : state) {
    auto r = orvo::ops::linear_packed_into(x, p.w, y);
    benchmark::DoNotOptimize(r);
    benchmark::DoNotOptimize(y.data());
  }
  const double gb = static_cast<double>(state.iterations()) * p.bytes.size() / 1e9;
  state.counters["GB/s"] = benchmark::Counter(gb, benchmark::Counter::kIsRate);
}

void BM_DenseDecode(benchmark::State& state) {
  const size_t out_f = state.range(0), in_f = state.range(1);
  const size_t one = out_f * in_f * sizeof(float);
  const size_t copies = copies_for(one);
  std::vector<std::vector<float>> ws;
  for (size_t c = 0; c < copies; ++c)
    ws.push_back(random_values(out_f * in_f, static_cast<uint32_t>(c)));
  const auto x = random_values(in_f, 99);
  size_t next = 0;
  for (auto _ : state) {
    auto y = orvo::ops::linear_cpu(x, ws[next], out_f, in_f);
    benchmark::DoNotOptimize(y);
    next = (next + 1) % copies;
  }
  report_bytes(state, one);
}

// Args: out_f, in_f, rows, bits, level.
void BM_PackedPrefill(benchmark::State& state) {
  const size_t out_f = state.range(0), in_f = state.range(1), rows = state.range(2);
  const auto bits = static_cast<uint8_t>(state.range(3));
  const orvo::testing::ForcedLevel level(static_cast<orvo::SimdLevel>(state.range(4)));
  const auto p = make_packed(out_f, in_f, bits, false, 5, pairs_now());
  const auto x = random_values(rows * in_f, 6);
  std::vector<float> y(rows * out_f);
  for (auto _ : state) {
    auto r = orvo::ops::linear_packed_into(x, p.w, y);
    benchmark::DoNotOptimize(r);
    benchmark::DoNotOptimize(y.data());
  }
  const double gflop = static_cast<double>(state.iterations()) * 2.0 * out_f * in_f * rows / 1e9;
  state.counters["GFLOP/s"] = benchmark::Counter(gflop, benchmark::Counter::kIsRate);
}

void BM_DensePrefill(benchmark::State& state) {
  const size_t out_f = state.range(0), in_f = state.range(1), rows = state.range(2);
  const auto w = random_values(out_f * in_f, 5), x = random_values(rows * in_f, 6);
  for (auto _ : state) {
    auto y = orvo::ops::linear_cpu(x, w, out_f, in_f);
    benchmark::DoNotOptimize(y);
  }
  const double gflop = static_cast<double>(state.iterations()) * 2.0 * out_f * in_f * rows / 1e9;
  state.counters["GFLOP/s"] = benchmark::Counter(gflop, benchmark::Counter::kIsRate);
}

// One decode token's products over every layer of the 0.6B shape, 4-bit
// (q/k/v and gate/up as shared batches, o and down alone): every batch pays
// the pool's hand-off, as in a step. Args: layers (28: the weight bytes come
// from memory; 1: they stay in cache, leaving the kernels and the pool), rows
// paired.
void BM_PackedLayerChain(benchmark::State& state) {
  const size_t layers = state.range(0);
  const bool pair = state.range(1) != 0;
  constexpr size_t H = 1024, Q = 2048, KV = 1024, F = 3072;
  struct Layer {
    Packed q, k, v, o, gate, up, down;
  };
  std::vector<Layer> ls;
  size_t bytes = 0;
  for (size_t l = 0; l < layers; ++l) {
    const auto s = static_cast<uint32_t>(10 * l);
    ls.push_back(Layer{make_packed(Q, H, 4, false, s, pair),
                       make_packed(KV, H, 4, false, s + 1, pair),
                       make_packed(KV, H, 4, false, s + 2, pair),
                       make_packed(H, Q, 4, false, s + 3, pair),
                       make_packed(F, H, 4, false, s + 4, pair),
                       make_packed(F, H, 4, false, s + 5, pair),
                       make_packed(H, F, 4, false, s + 6, pair)});
    for (const Packed* p : {&ls.back().q, &ls.back().k, &ls.back().v, &ls.back().o, &ls.back().gate,
                            &ls.back().up, &ls.back().down})
      bytes += p->bytes.size();
  }
  const auto x = random_values(H, 99);
  std::vector<float> q(Q), k(KV), v(KV), o(H), g(F), u(F), a(Q, 0.5f), d(H);
  for (auto _ : state) {
    for (const Layer& l : ls) {
      const PackedWeight* qkv[3] = {&l.q.w, &l.k.w, &l.v.w};
      const std::span<float> qkv_y[3] = {q, k, v};
      benchmark::DoNotOptimize(orvo::ops::linear_packed_shared_into(x, qkv, qkv_y));
      benchmark::DoNotOptimize(orvo::ops::linear_packed_into(a, l.o.w, o));
      const PackedWeight* gu[2] = {&l.gate.w, &l.up.w};
      const std::span<float> gu_y[2] = {g, u};
      benchmark::DoNotOptimize(orvo::ops::linear_packed_shared_into(x, gu, gu_y));
      benchmark::DoNotOptimize(orvo::ops::linear_packed_into(g, l.down.w, d));
    }
    benchmark::ClobberMemory();
  }
  report_bytes(state, bytes);
  state.counters["us_per_layer"] =
      benchmark::Counter(static_cast<double>(state.iterations() * layers) * 1e-6,
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// The pool's own cost per batch: one near-empty task per thread, as the
// small batches of a decode step (norm-sized work) pay it. Args: tasks per
// thread.
void BM_PoolBatch(benchmark::State& state) {
  const size_t n = orvo::parallel::pool_size() * static_cast<size_t>(state.range(0));
  std::vector<float> sink(n * 16);
  for (auto _ : state) {
    orvo::parallel::for_range(n, 1, [&](size_t b, size_t e) {
      for (size_t i = b; i < e; ++i) sink[16 * i] += 1.0f;
    });
    benchmark::ClobberMemory();
  }
  state.counters["threads"] = static_cast<double>(orvo::parallel::pool_size());
}

void BM_ReadBandwidth(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(read_bandwidth_gbs());
  state.counters["read_GB/s"] = read_bandwidth_gbs();
  state.counters["even_read_GB/s"] = orvo::bench::read_bandwidth_even_gbs();
}

}  // namespace

BENCHMARK(BM_ReadBandwidth)->Iterations(1);
BENCHMARK(BM_PoolBatch)->ArgName("per_thread")->Arg(1)->Arg(3)->UseRealTime();
BENCHMARK(BM_DenseDecode)
    ->Args({3072, 1024})
    ->Args({151936, 1024})
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PackedDecode)
    ->ArgNames({"out", "in", "bits", "pc", "level"})
    ->Args({3072, 1024, 4, 0, 3})
    ->Args({151936, 1024, 4, 0, 3})
    ->Args({3072, 1024, 4, 0, 1})
    ->Args({151936, 1024, 4, 0, 1})
    ->Args({3072, 1024, 4, 0, 0})
    ->Args({3072, 1024, 2, 0, 3})
    ->Args({3072, 1024, 3, 0, 3})
    ->Args({3072, 1024, 8, 0, 3})
    ->Args({3072, 1024, 8, 0, 2})
    ->Args({3072, 1024, 8, 0, 1})
    ->Args({3072, 1024, 4, 1, 1})
    ->Args({3072, 1024, 4, 1, 3})
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PackedLayerChain)
    ->ArgNames({"layers", "pair"})
    ->Args({1, 1})
    ->Args({28, 1})
    ->Args({28, 0})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PackedDecodeHot)
    ->ArgNames({"out", "in", "bits", "pair"})
    ->Args({256, 1024, 4, 1})
    ->Args({3072, 1024, 4, 1})
    ->Args({256, 1024, 4, 0})
    ->Args({3072, 1024, 4, 0})
    ->Args({3072, 1024, 8, 0})
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DensePrefill)
    ->Args({3072, 1024, 512})
    ->Args({1024, 3072, 512})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PackedPrefill)
    ->ArgNames({"out", "in", "rows", "bits", "level"})
    ->Args({3072, 1024, 512, 4, 3})
    ->Args({1024, 3072, 512, 4, 3})
    ->Args({3072, 1024, 512, 4, 1})
    ->Args({3072, 1024, 512, 8, 3})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
