// What a host sees: a 0.6B-shaped qwen3 bundle (f32 weights, the test kit's
// tiny tokenizer, whose turn markers are single ids) opened through liborvo.so
// and driven with orvo_complete (ORVO_CAPI_BUNDLE=<dir>/qwen3-0.6b keeps the
// bundle between runs). Prefill: prompts of exactly 32/128/512/1024 ids with
// max_tokens 1 (t/s and the fraction of the widest unit's FMA peak). Decode:
// max_tokens 33 against max_tokens 1 on the same prompt. Profile: the same
// request in process with the engine's timers on (products against the rest;
// ORVO_PROFILE_ITERS sets its iterations).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "chat/chat.h"
#include "cpu_features.h"
#include "machine_peak.h"
#include "model_bundle.h"
#include "orvo.h"
#include "parallel.h"
#include "session/session.h"
#include "test_util.h"
#include "tokenizer/bundle_tokenizer.h"

namespace {

using namespace orvo;
using bench::peak_detail::seconds_since;

testkit::ModelBundleSpec shape() {
  testkit::ModelBundleSpec r = testkit::family_preset("qwen/qwen3-0.6b");
  r.hidden = 1024;
  r.layers = 28;
  r.heads = 16;
  r.kv_heads = 8;
  r.head_dim = 128;
  r.intermediate = 3072;
  r.vocab = 151936;
  r.context = 4096;
  r.quant = testkit::Quant::F32;
  r.tokenizer = true;
  r.scale = 0.05f;
  return r;
}

// The bundle on disk and one handle over it for the whole process.
struct Host {
  std::filesystem::path root, dir;
  OrvoModel* model = nullptr;
  std::string error;
  double open_s = 0;

  Host() {
    // ORVO_CAPI_BUNDLE: a directory (named after the model) kept between runs;
    // written only when it holds no config.json yet.
    if (const char* keep = std::getenv("ORVO_CAPI_BUNDLE")) {
      dir = keep;
      if (!std::filesystem::exists(dir / "config.json")) {
        std::filesystem::create_directories(dir);
        if (auto w = testkit::write_model_bundle(dir, shape()); !w) {
          error = w.error().to_string();
          return;
        }
      }
      open();
      return;
    }
    std::string templ = (std::filesystem::temp_directory_path() / "orvo_capi_XXXXXX").string();
    if (mkdtemp(templ.data()) == nullptr) {
      error = "mkdtemp failed";
      return;
    }
    root = templ;
    const testkit::ModelBundleSpec recipe = shape();
    dir = testkit::model_bundle_dir(root, recipe.model_id);
    if (auto w = testkit::write_model_bundle(dir, recipe); !w) {
      error = w.error().to_string();
      return;
    }
    open();
  }
  void open() {
    // The peak is probed before the library starts its own pool: workers
    // still spinning after a request would halve it.
    (void)bench::fma_peak_gflops();
    (void)bench::fma_peak_avx2_gflops();
    const auto t0 = std::chrono::steady_clock::now();
    model = orvo_model_init(dir.c_str());
    open_s = seconds_since(t0);
    if (model == nullptr) {
      const char* e = orvo_last_error();
      error = e ? e : "orvo_model_init failed";
    }
  }
  ~Host() {
    orvo_model_destroy(model);
    std::error_code ec;
    if (!root.empty()) std::filesystem::remove_all(root, ec);
  }
};

Host& host() {
  static Host h;
  return h;
}

// The same bundle opened in process with the engine's timers on, to profile a
// request.
Session* local() {
  static std::unique_ptr<Session> s = []() -> std::unique_ptr<Session> {
    Host& h = host();
    if (!h.model) return nullptr;
    auto o = testkit::open_cpu_session(h.dir, "qwen/qwen3-0.6b", true);
    return o ? std::make_unique<Session>(std::move(*o)) : nullptr;
  }();
  return s.get();
}

// The bundle's tokenizer, to count the ids of a chat prompt as the session does.
const BundleTokenizer* bundle_tokenizer() {
  static std::optional<BundleTokenizer> tok = []() -> std::optional<BundleTokenizer> {
    Host& h = host();
    if (!h.model) return std::nullopt;
    auto t = BundleTokenizer::try_load(h.dir);
    return t ? std::move(*t) : std::nullopt;
  }();
  return tok ? &*tok : nullptr;
}

// A user message whose chat prompt encodes to exactly `ids` ids ("" when no
// content length gets there).
std::string messages_for(size_t ids) {
  const BundleTokenizer* tok = bundle_tokenizer();
  if (tok == nullptr) return {};
  const std::string_view family = tok->chat_family_hint().value_or("qwen/qwen3-0.6b");
  std::string content;
  for (size_t len = 0; len < 8 * ids + 64; ++len) {
    const std::vector<chat::ChatTurn> turns = {{"user", content}};
    const auto enc = tok->encode(chat::apply_chat_template(family, turns));
    const size_t n = enc ? enc->size() : 0;
    if (n == ids) return "[{\"role\":\"user\",\"content\":\"" + content + "\"}]";
    if (n > ids) break;
    content.push_back(len % 4 == 3 ? ' ' : char('a' + (len * 7) % 26));
  }
  return {};
}

// Weight values read per row, without the head.
double layer_values(const testkit::ModelBundleSpec& r) {
  const double h = double(r.hidden), q = double(r.heads * r.head_dim),
               kv = double(r.kv_heads * r.head_dim);
  return double(r.layers) * (h * q * 2 + h * kv * 2 + 3 * h * double(r.intermediate));
}

// Multiply-adds of one prefill: products over every row, causal attention,
// the head on the last row.
double prefill_flops(size_t rows) {
  const testkit::ModelBundleSpec r = shape();
  const double q_dim = double(r.heads * r.head_dim);
  const double attn = double(r.layers) * 2.0 * 2.0 * q_dim * double(rows) * double(rows + 1) / 2.0;
  return 2.0 * layer_values(r) * double(rows) + attn + 2.0 * double(r.hidden) * double(r.vocab);
}

size_t total_tokens(const std::string& out) {
  const auto at = out.find("\"total_tokens\":");
  return at == std::string::npos ? 0 : std::stoul(out.substr(at + 15));
}

bool complete(OrvoModel* m, const std::string& msgs, const char* opts, std::string& out) {
  out.assign(1 << 16, '\0');
  if (orvo_complete(m, msgs.c_str(), opts, nullptr, out.data(), out.size()) != 0) return false;
  out.resize(out.find('\0'));
  return true;
}

void BM_CapiPrefill(benchmark::State& st) {
  Host& h = host();
  if (!h.model) {
    st.SkipWithError(h.error.c_str());
    return;
  }
  const size_t n = static_cast<size_t>(st.range(0));
  const std::string msgs = messages_for(n);
  if (msgs.empty()) {
    st.SkipWithError("prompt length not reachable");
    return;
  }
  std::string out;
  // Untimed: the first request after open faults in the weights and the
  // scratch buffers.
  if (!complete(h.model, msgs, "{\"max_tokens\":1}", out)) {
    st.SkipWithError(orvo_last_error());
    return;
  }
  double best = 1e30;
  for (auto _ : st) {
    const auto t0 = std::chrono::steady_clock::now();
    if (!complete(h.model, msgs, "{\"max_tokens\":1}", out)) {
      st.SkipWithError(orvo_last_error());
      return;
    }
    best = std::min(best, seconds_since(t0));
  }
  st.counters["best_s"] = best;
  st.counters["tok_per_s"] = double(n) / best;
  st.counters["peak_frac"] = prefill_flops(n) / best * 1e-9 / bench::fma_peak_gflops();
  st.counters["peak_gflops"] = bench::fma_peak_gflops();
  st.counters["open_s"] = h.open_s;
}
// The best of several requests: this host's cores change speed from moment
// to moment, short requests most visibly.
BENCHMARK(BM_CapiPrefill)->Arg(32)->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK(BM_CapiPrefill)->Arg(128)->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(BM_CapiPrefill)->Arg(512)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_CapiPrefill)->Arg(1024)->Unit(benchmark::kMillisecond)->Iterations(3);

// Decode: 33 tokens against 1 on the same 32-id prompt; the difference is 32
// decode steps (stop token 0 never comes up on these weights in practice; the
// count is read back from total_tokens).
void BM_CapiDecode(benchmark::State& st) {
  Host& h = host();
  if (!h.model) {
    st.SkipWithError(h.error.c_str());
    return;
  }
  const std::string msgs = messages_for(32);
  if (msgs.empty()) {
    st.SkipWithError("prompt length not reachable");
    return;
  }
  std::string out;
  double best_one = 1e30, best_many = 1e30;
  size_t many = 0, one = 0;
  for (auto _ : st) {
    auto t0 = std::chrono::steady_clock::now();
    if (!complete(h.model, msgs, "{\"max_tokens\":1}", out)) {
      st.SkipWithError(orvo_last_error());
      return;
    }
    best_one = std::min(best_one, seconds_since(t0));
    one = total_tokens(out);
    t0 = std::chrono::steady_clock::now();
    if (!complete(h.model, msgs, "{\"max_tokens\":33}", out)) {
      st.SkipWithError(orvo_last_error());
      return;
    }
    best_many = std::min(best_many, seconds_since(t0));
    many = total_tokens(out);
  }
  const double steps = double(many) - double(one);
  st.counters["tokens"] = double(many);
  st.counters["decode_tok_per_s"] = steps > 0 ? steps / (best_many - best_one) : 0.0;
}
BENCHMARK(BM_CapiDecode)->Unit(benchmark::kMillisecond)->Iterations(3);

// Where a max_tokens 1 request spends its time, from the engine's own timers:
// weight products, and everything else (attention, norms, rotary, copies,
// allocation). A second, in-process session over the same bundle.
void BM_Profile(benchmark::State& st) {
  Host& h = host();
  if (!h.model) {
    st.SkipWithError(h.error.c_str());
    return;
  }
  Session* s = local();
  if (s == nullptr) {
    st.SkipWithError("in-process open failed");
    return;
  }
  const size_t n = static_cast<size_t>(st.range(0));
  std::vector<uint32_t> ids(n);
  for (size_t i = 0; i < n; ++i) ids[i] = 97 + static_cast<uint32_t>(i % 26);  // letters
  GenerateOptions opts;
  opts.max_tokens = 1;
  double best = 1e30;
  GenerationStats at_best;
  for (auto _ : st) {
    const auto t0 = std::chrono::steady_clock::now();
    auto g = s->generate(ids, opts);
    const double secs = seconds_since(t0);
    if (!g) {
      st.SkipWithError(g.error().to_string().c_str());
      return;
    }
    if (secs < best && s->profile && s->profile->stats) {
      best = secs;
      at_best = *s->profile->stats;
    }
  }
  const double products =
      at_best.mixer_matmul_ms + at_best.ffn_matmul_ms + at_best.lm_head_matmul_ms;
  st.counters["total_ms"] = best * 1e3;
  st.counters["prefill_ms"] = at_best.prefill_ms;
  st.counters["decode_ms"] = at_best.decode_ms;
  st.counters["products_ms"] = products;
  st.counters["head_ms"] = at_best.lm_head_matmul_ms;
  st.counters["other_ms"] = best * 1e3 - products;
}
BENCHMARK(BM_Profile)
    ->Arg(32)
    ->Arg(128)
    ->Arg(512)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(std::getenv("ORVO_PROFILE_ITERS") ? std::atoi(std::getenv("ORVO_PROFILE_ITERS"))
                                                   : 3);

// The same prefill in process at a forced kernel level (2 AVX-512, 1 AVX2;
// capped to what the CPU has), against that level's FMA peak: what an
// AVX2-only machine gets from the same code. Set OMP_NUM_THREADS=2 for the
// two-core picture.
void BM_LocalPrefill(benchmark::State& st) {
  Session* s = local();
  if (s == nullptr) {
    st.SkipWithError(host().error.empty() ? "in-process open failed" : host().error.c_str());
    return;
  }
  const size_t n = static_cast<size_t>(st.range(0));
  const SimdLevel want = static_cast<SimdLevel>(st.range(1));
  const SimdLevel level = std::min(want, detected_simd_level());
  // Probed before the level is forced: the peak of the level itself.
  const double peak = bench::fma_peak_gflops(level);
  const SimdLevel before = force_simd_level(level);
  std::vector<uint32_t> ids(n);
  for (size_t i = 0; i < n; ++i) ids[i] = 97 + static_cast<uint32_t>(i % 26);
  GenerateOptions opts;
  opts.max_tokens = 1;
  double best = 1e30;
  for (auto _ : st) {
    const auto t0 = std::chrono::steady_clock::now();
    auto g = s->generate(ids, opts);
    best = std::min(best, seconds_since(t0));
    if (!g) {
      force_simd_level(before);
      st.SkipWithError(g.error().to_string().c_str());
      return;
    }
  }
  force_simd_level(before);
  st.counters["level"] = static_cast<double>(level);
  st.counters["best_s"] = best;
  st.counters["tok_per_s"] = double(n) / best;
  st.counters["peak_gflops"] = peak;
  st.counters["peak_frac"] = peak > 0 ? prefill_flops(n) / best * 1e-9 / peak : 0.0;
}
BENCHMARK(BM_LocalPrefill)
    ->Args({512, 2})
    ->Args({512, 1})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
