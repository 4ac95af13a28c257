// One-token decode throughput on a 0.6B-shaped random model: tokens/s, the
// weight bytes each token streams, and the achieved rate against the
// machine's measured read bandwidth.
#include <benchmark/benchmark.h>

#include "session_bench_common.h"

namespace {

using namespace orvo;

void BM_Decode(benchmark::State& st) {
  auto& m = bench::bench_model();
  if (!m.session) {
    st.SkipWithError(m.error.c_str());
    return;
  }
  Session& s = *m.session;
  // The prompt length comes from the benchmark argument (128 below), and its tokens follow a fixed
  // formula so every run prefills the same text, e.g. i = 0 gives 13 and i = 1 gives 7932, each
  // taken modulo the vocabulary size.
  const size_t context = static_cast<size_t>(st.range(0));
  std::vector<uint32_t> prompt(context);
  for (size_t i = 0; i < context; ++i)
    prompt[i] = static_cast<uint32_t>((i * 7919 + 13) % s.config.vocab_size);
  // Replaces any earlier decode state before the prefill, so the timed steps run after exactly
  // this prompt.
  s.decode_state = s.fresh_decode_state();
  if (auto r = s.prefill_batched(prompt); !r) {
    st.SkipWithError(r.error().to_string().c_str());
    return;
  }
  // Measured before the loop, so it never adds to the timed seconds.
  const double bw = bench::read_bandwidth_gbs();
  uint32_t tok = 42;
  double secs = 0;
  // Each step is timed by hand around forward_step alone, and secs sums those spans.
  for (auto _ : st) {
    const auto t0 = std::chrono::steady_clock::now();
    auto logits = s.forward_step(tok);
    secs += bench::seconds_since(t0);
    if (!logits) {
      st.SkipWithError(logits.error().to_string().c_str());
      break;
    }
    // The next token is a cheap pseudo-random step, e.g. 42 becomes 42 * 31 + 7 = 1309 modulo the
    // vocabulary size.
    tok = static_cast<uint32_t>((tok * 31 + 7) % s.config.vocab_size);
    benchmark::DoNotOptimize(logits);
  }
  s.decode_state.reset();
  // Guards the divisions below when no step added any time.
  if (secs <= 0) return;
  // For example, 32 steps in 0.64 s give 0.02 s per token and 50 tokens/s.
  const double per_token = secs / double(st.iterations());
  const double bytes = bench::weight_values_per_token(s) * sizeof(float);
  const double gbs = bytes / per_token * 1e-9;
  st.counters["tokens_per_s"] = 1.0 / per_token;
  st.counters["weight_MB_per_token"] = bytes * 1e-6;
  st.counters["weight_GB_per_s"] = gbs;
  st.counters["read_bw_GB_per_s"] = bw;
  st.counters["of_bandwidth"] = gbs / bw;
}
BENCHMARK(BM_Decode)->Arg(128)->Iterations(32)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
