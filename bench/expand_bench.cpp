// Expansion throughput of a 4-bit group-codebook tensor of 3072 x 1024, plain
// and Hadamard-rotated; bytes/s counts the dense f32 output.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>

#include "bundle/bundle.h"
#include "bundle/expand.h"
#include "bundle_writer.h"

namespace {

// Both tensors are 3072 rows by 1024 columns, encoded with 4-bit codebooks over groups of 64.
constexpr size_t kRows = 3072, kCols = 1024, kGroup = 64;

struct Fixture {
  std::filesystem::path dir;
  std::optional<orvo::Bundle> bundle;

  // Both tensors are encoded from the same random values, one plain and one with a rotation seeded
  // by 1234. Any failed step returns early and leaves bundle empty, which run() reports as a skip.
  Fixture() {
    // The process id keeps the directories of concurrent runs apart.
    dir = std::filesystem::temp_directory_path() /
          ("orvo_expand_bench_" + std::to_string(::getpid()));
    orvo::testkit::BundleWriter w;
    w.set_sizes(kCols, 0, 1, 1, 1, 1, 1);
    auto src = orvo::testkit::random_values(kRows * kCols, 7, 0.05f);
    auto enc = orvo::testkit::TensorEncoding::codebook(4, kGroup);
    if (!w.add_tensor("plain", {kRows, kCols}, src, enc)) return;
    if (!w.add_tensor("rotated", {kRows, kCols}, src, enc.rotated(1234))) return;
    if (!w.write(dir)) return;
    auto b = orvo::load_bundle(dir);
    if (b) bundle.emplace(std::move(*b));
  }
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  ~Fixture() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

// A function-local static, so the bundle is built on first use, shared by both benchmarks and
// removed at exit.
Fixture& fixture() {
  static Fixture f;
  return f;
}

void run(benchmark::State& state, const char* name) {
  auto& f = fixture();
  if (!f.bundle) {
    state.SkipWithError("bundle setup failed");
    return;
  }
  for (auto _ : state) {
    // Each iteration loads and expands the whole tensor anew, so the time covers the full decode
    // into dense values.
    auto w = f.bundle->weight_loaded(name);
    if (!w) {
      state.SkipWithError(w.error().to_string().c_str());
      return;
    }
    benchmark::DoNotOptimize(w->values().data());
  }
  // Counts only the f32 output: 3072 * 1024 * 4 = 12,582,912 bytes per iteration.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(kRows * kCols * 4));
}

void BM_ExpandCodebook4(benchmark::State& state) {
  run(state, "plain");
}
void BM_ExpandCodebook4Hadamard(benchmark::State& state) {
  run(state, "rotated");
}

BENCHMARK(BM_ExpandCodebook4)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ExpandCodebook4Hadamard)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
