// Opening a model through the C interface (orvo_model_init / orvo_model_destroy
// of liborvo.so): open time and peak resident memory of 0.6B-shaped qwen3
// bundles stored as 4-bit codebooks, raw f16 and raw f32, and of a tiny bundle;
// resident-memory growth over 200 open/destroy cycles; decode speed through
// orvo_complete for the 4-bit and the f32 bundle.
//
// The large bundles are streamed to disk tensor by tensor. ORVO_BENCH_CACHE
// names a directory where they are kept between runs (written once); without
// it they go to a per-process temporary directory removed at exit.
// ORVO_BENCH_LAYERS scales the layer count (default 28).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "bundle_writer.h"
#include "machine_peak.h"
#include "model_bundle.h"
#include "orvo.h"
#include "session/session.h"
#include "test_util.h"

namespace {

namespace fs = std::filesystem;

enum class Enc { Cb4, F16, F32 };

const char* enc_name(Enc e) {
  switch (e) {
    case Enc::Cb4: return "cb4";
    case Enc::F16: return "f16";
    case Enc::F32: return "f32";
  }
  return "?";
}

struct Shape {
  size_t hidden = 1024, layers = 28, heads = 16, kv_heads = 8, head_dim = 128, intermediate = 3072,
         vocab = 151936;
};

Shape bench_shape() {
  Shape s;
  if (const char* l = std::getenv("ORVO_BENCH_LAYERS")) s.layers = std::max(1, std::atoi(l));
  return s;
}

void put_f16(std::vector<uint8_t>& out, size_t i, float v) {
  const uint16_t h = orvo::testkit::f32_to_f16_bits(v);
  out[2 * i] = static_cast<uint8_t>(h);
  out[2 * i + 1] = static_cast<uint8_t>(h >> 8);
}

// Streams tensors into weight.bin and collects their table entries.
class StreamWriter {
 public:
  StreamWriter(const fs::path& dir, Enc enc)
      : dir_(dir), enc_(enc), bin_(dir / "weight.bin", std::ios::binary) {}

  void matrix(const std::string& name, size_t rows, size_t cols) {
    std::string shape = "[";
    shape += std::to_string(rows);
    shape += ',';
    shape += std::to_string(cols);
    shape += ']';
    if (enc_ == Enc::Cb4) {
      const size_t gs = 64, groups = (rows + gs - 1) / gs;
      std::vector<uint8_t> packed((rows * cols + 1) / 2);
      for (auto& b : packed) b = static_cast<uint8_t>(rng_());
      const uint64_t p_at = append(packed);
      std::vector<uint8_t> cb(groups * 16 * 2);
      for (size_t i = 0; i < groups * 16; ++i)
        put_f16(cb, i, (static_cast<float>(i % 16) - 7.5f) * 0.01f);
      const uint64_t c_at = append(cb);
      entry(name, "{\"kind\":\"codebook\",\"bits\":4,\"shape\":" + shape +
                      ",\"group_size\":" + std::to_string(gs) +
                      ",\"codebook_share\":\"group\",\"offsets\":{\"packed_indices\":[" +
                      std::to_string(p_at) + "," + std::to_string(packed.size()) +
                      "],\"codebook\":[" + std::to_string(c_at) + "," + std::to_string(cb.size()) +
                      "]}}");
      return;
    }
    const size_t n = rows * cols, width = enc_ == Enc::F32 ? 4 : 2;
    std::vector<uint8_t> bytes(n * width);
    for (size_t i = 0; i < n; ++i) {
      const float v = (static_cast<float>(rng_() % 16) - 7.5f) * 0.01f;
      if (width == 4) {
        std::memcpy(bytes.data() + 4 * i, &v, 4);
      } else {
        put_f16(bytes, i, v);
      }
    }
    const uint64_t at = append(bytes);
    entry(name, std::string("{\"kind\":\"raw\",\"dtype\":\"") + (width == 4 ? "f32" : "f16") +
                    "\",\"shape\":" + shape + ",\"offsets\":{\"data\":[" + std::to_string(at) +
                    "," + std::to_string(bytes.size()) + "]}}");
  }

  void norm(const std::string& name, size_t n) {
    std::vector<uint8_t> bytes(n * 2);
    for (size_t i = 0; i < n; ++i) put_f16(bytes, i, 1.0f);
    const uint64_t at = append(bytes);
    entry(name, "{\"kind\":\"raw\",\"dtype\":\"f16\",\"shape\":[" + std::to_string(n) +
                    "],\"offsets\":{\"data\":[" + std::to_string(at) + "," +
                    std::to_string(bytes.size()) + "]}}");
  }

  void finish(const std::string& model_json) {
    bin_.close();
    std::ofstream cfg(dir_ / "config.json");
    cfg << "{\"format\":\"orvo-quant-bundle\",\"format_version\":2,\"quantization\":\""
        << enc_name(enc_) << "\",\"model\":" << model_json << ",\"tensors\":{" << entries_ << "}}";
    const auto specials = orvo::testkit::family_special_tokens("qwen/qwen3-0.6b");
    std::ofstream(dir_ / "tokenizer.json") << orvo::testkit::tiny_tokenizer_json(specials);
  }

 private:
  uint64_t append(const std::vector<uint8_t>& bytes) {
    const uint64_t at = offset_;
    bin_.write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
    offset_ += bytes.size();
    return at;
  }
  void entry(const std::string& name, const std::string& json) {
    if (!entries_.empty()) entries_ += ",";
    entries_ += "\"" + name + "\":" + json;
  }

  fs::path dir_;
  Enc enc_;
  std::ofstream bin_;
  uint64_t offset_ = 0;
  std::string entries_;
  std::mt19937 rng_{7};
};

void write_qwen3(const fs::path& dir, const Shape& s, Enc enc) {
  fs::create_directories(dir);
  StreamWriter w(dir, enc);
  const size_t H = s.hidden, q = s.heads * s.head_dim, kv = s.kv_heads * s.head_dim;
  for (size_t i = 0; i < s.layers; ++i) {
    const std::string p = "model.layers." + std::to_string(i) + ".";
    w.norm(p + "input_layernorm.weight", H);
    w.norm(p + "post_attention_layernorm.weight", H);
    w.matrix(p + "self_attn.q_proj.weight", q, H);
    w.matrix(p + "self_attn.k_proj.weight", kv, H);
    w.matrix(p + "self_attn.v_proj.weight", kv, H);
    w.matrix(p + "self_attn.o_proj.weight", H, q);
    w.norm(p + "self_attn.q_norm.weight", s.head_dim);
    w.norm(p + "self_attn.k_norm.weight", s.head_dim);
    w.matrix(p + "mlp.gate_proj.weight", s.intermediate, H);
    w.matrix(p + "mlp.up_proj.weight", s.intermediate, H);
    w.matrix(p + "mlp.down_proj.weight", H, s.intermediate);
  }
  w.matrix("model.embed_tokens.weight", s.vocab, H);
  w.norm("model.norm.weight", H);
  w.finish("{\"hidden_size\":" + std::to_string(H) + ",\"num_layers\":" + std::to_string(s.layers) +
           ",\"num_attention_heads\":" + std::to_string(s.heads) + ",\"num_kv_heads\":" +
           std::to_string(s.kv_heads) + ",\"intermediate_size\":" + std::to_string(s.intermediate) +
           ",\"vocab_size\":" + std::to_string(s.vocab) +
           ",\"context_length\":4096,\"head_dim\":" + std::to_string(s.head_dim) + "}");
  std::ofstream(dir / "complete") << "1";
}

// Where the bundles live; removed at exit unless ORVO_BENCH_CACHE keeps them.
struct Bundles {
  fs::path root;
  bool keep = false;
  Shape shape = bench_shape();

  Bundles() {
    if (const char* c = std::getenv("ORVO_BENCH_CACHE")) {
      root = c;
      keep = true;
    } else {
      root = fs::temp_directory_path() / ("orvo_open_bench_" + std::to_string(::getpid()));
    }
  }
  ~Bundles() {
    if (!keep) fs::remove_all(root);
  }

  // The directory name ends in the short id the session infers the model from.
  fs::path qwen3(Enc enc) {
    const fs::path dir =
        root / (std::string(enc_name(enc)) + "_L" + std::to_string(shape.layers)) / "qwen3-0.6b";
    if (!fs::exists(dir / "complete")) write_qwen3(dir, shape, enc);
    return dir;
  }

  fs::path tiny() {
    const fs::path dir = orvo::testkit::model_bundle_dir(root / "tiny", "qwen/qwen3-0.6b");
    if (!fs::exists(dir / "config.json")) {
      orvo::testkit::ModelBundleSpec recipe = orvo::testkit::family_preset("qwen/qwen3-0.6b");
      recipe.tokenizer = true;
      if (!orvo::testkit::write_model_bundle(dir, recipe)) std::abort();
    }
    return dir;
  }
};

Bundles& bundles() {
  static Bundles b;
  return b;
}

size_t status_kb(const char* key) {
  std::ifstream f("/proc/self/status");
  std::string line;
  const size_t n = std::strlen(key);
  while (std::getline(f, line)) {
    if (line.compare(0, n, key) == 0) return std::stoull(line.substr(n));
  }
  return 0;
}

// Resets the peak resident set to the current one.
void reset_peak_rss() {
  std::ofstream("/proc/self/clear_refs") << "5";
}
double peak_mb() {
  return static_cast<double>(status_kb("VmHWM:")) / 1024.0;
}
double rss_mb() {
  return static_cast<double>(status_kb("VmRSS:")) / 1024.0;
}

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

std::string last_error() {
  const char* e = orvo_last_error();
  return e ? e : "?";
}

// Open time (manual time per iteration) and the peak resident memory of the
// process while opening; the first open warms the page cache and is not timed.
void open_bench(benchmark::State& state, const fs::path& dir) {
  if (OrvoModel* warm = orvo_model_init(dir.c_str())) {
    orvo_model_destroy(warm);
  } else {
    state.SkipWithError(last_error().c_str());
    return;
  }
  double best = 1e30, peak = 0, base = 0;
  for (auto _ : state) {
    base = rss_mb();
    reset_peak_rss();
    const auto t0 = std::chrono::steady_clock::now();
    OrvoModel* m = orvo_model_init(dir.c_str());
    const double secs = seconds_since(t0);
    peak = std::max(peak, peak_mb());
    if (!m) {
      state.SkipWithError(last_error().c_str());
      return;
    }
    orvo_model_destroy(m);
    best = std::min(best, secs);
    state.SetIterationTime(secs);
  }
  state.counters["best_s"] = best;
  state.counters["peak_MB"] = peak;
  state.counters["before_MB"] = base;
}

void BM_Open(benchmark::State& state) {
  const auto enc = static_cast<Enc>(state.range(0));
  state.SetLabel(enc_name(enc));
  open_bench(state, bundles().qwen3(enc));
}
BENCHMARK(BM_Open)
    ->Arg(0)
    ->Arg(1)
    ->Arg(2)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->UseManualTime();

void BM_OpenTiny(benchmark::State& state) {
  open_bench(state, bundles().tiny());
}
BENCHMARK(BM_OpenTiny)->Unit(benchmark::kMillisecond)->Iterations(20)->UseManualTime();

// Resident memory after 200 open/destroy cycles against after the first.
void BM_OpenDestroyCycles(benchmark::State& state) {
  const fs::path dir = bundles().tiny();
  double growth = 0;
  for (auto _ : state) {
    double first = 0;
    for (int i = 0; i < 200; ++i) {
      OrvoModel* m = orvo_model_init(dir.c_str());
      if (!m) {
        state.SkipWithError(last_error().c_str());
        return;
      }
      orvo_model_destroy(m);
      if (i == 0) first = rss_mb();
    }
    growth = rss_mb() - first;
  }
  state.counters["rss_growth_MB"] = growth;
}
BENCHMARK(BM_OpenDestroyCycles)->Unit(benchmark::kMillisecond)->Iterations(1);

struct Completion {
  double secs = 0;
  size_t tokens = 0;
  bool ok = false;
};

Completion complete(OrvoModel* m, size_t max_tokens,
                    const std::string& content = "Tell me a story about the sea.") {
  const std::string messages = R"([{"role":"user","content":")" + content + R"("}])";
  const std::string opts = "{\"max_tokens\":" + std::to_string(max_tokens) + "}";
  std::vector<char> out(1 << 16);
  const auto t0 = std::chrono::steady_clock::now();
  const int rc = orvo_complete(m, messages.c_str(), opts.c_str(), nullptr, out.data(), out.size());
  Completion c;
  c.secs = seconds_since(t0);
  if (rc != 0) return c;
  const char* at = std::strstr(out.data(), "\"total_tokens\":");
  c.tokens = at ? std::strtoull(at + 15, nullptr, 10) : 0;
  c.ok = true;
  return c;
}

// Decode tokens/s through orvo_complete: the time of a long answer minus that
// of a one-token answer, per extra token (best of the iterations). Also the
// peak resident memory of open + one completion, and the rate the weights
// stream at: the head shares the embedding table, so a token reads about
// the whole weight file (the norms are a few KB), against both read
// bandwidth figures of the machine.
void BM_Decode(benchmark::State& state) {
  const auto enc = static_cast<Enc>(state.range(0));
  state.SetLabel(enc_name(enc));
  const fs::path dir = bundles().qwen3(enc);
  // Before the model's pool starts: its spinning workers would take cores.
  const double read_bw = orvo::bench::read_bandwidth_gbs();
  const double even_bw = orvo::bench::read_bandwidth_even_gbs();
  std::error_code ec;
  const auto file_bytes = static_cast<double>(fs::file_size(dir / "weight.bin", ec));
  const double base = rss_mb();
  reset_peak_rss();
  OrvoModel* m = orvo_model_init(dir.c_str());
  if (!m) {
    state.SkipWithError(last_error().c_str());
    return;
  }
  const size_t n = 33;
  Completion warm = complete(m, 1);
  const double peak = peak_mb();
  double best = 0;
  for (auto _ : state) {
    const Completion one = complete(m, 1);
    const Completion many = complete(m, n);
    if (!one.ok || !many.ok || many.tokens <= one.tokens || many.secs <= one.secs) {
      state.SkipWithError("completion failed or stopped early");
      break;
    }
    best = std::max(best, static_cast<double>(many.tokens - one.tokens) / (many.secs - one.secs));
  }
  orvo_model_destroy(m);
  state.counters["decode_tok_s"] = best;
  if (!ec) {
    const double gbs = best * file_bytes / 1e9;
    state.counters["weights_GB/s"] = gbs;
    if (read_bw > 0) state.counters["of_read_bw"] = gbs / read_bw;
    if (even_bw > 0) state.counters["of_even_bw"] = gbs / even_bw;
  }
  state.counters["open_complete_peak_MB"] = peak;
  state.counters["before_MB"] = base;
  benchmark::DoNotOptimize(warm.tokens);
}
BENCHMARK(BM_Decode)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->Iterations(3);

// A one-token answer to a long prompt: the time is nearly all prefill.
void BM_Prefill(benchmark::State& state) {
  const auto enc = static_cast<Enc>(state.range(0));
  state.SetLabel(enc_name(enc));
  OrvoModel* m = orvo_model_init(bundles().qwen3(enc).c_str());
  if (!m) {
    state.SkipWithError(last_error().c_str());
    return;
  }
  std::string prompt;
  for (int i = 0; i < 25; ++i)
    prompt += "the sea is " + std::to_string(i * 37 % 1000) + " miles wide; ";
  complete(m, 1, prompt);
  double best = 1e30;
  for (auto _ : state) {
    const Completion c = complete(m, 1, prompt);
    if (!c.ok) {
      state.SkipWithError(last_error().c_str());
      break;
    }
    best = std::min(best, c.secs);
    state.SetIterationTime(c.secs);
  }
  orvo_model_destroy(m);
  state.counters["best_s"] = best;
}
BENCHMARK(BM_Prefill)
    ->Arg(0)
    ->Arg(1)
    ->Arg(2)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->UseManualTime();

// Where a decoded token's time goes, in process with the engine's timers on:
// weight products (layers and head) against everything else (attention,
// norms, rotary, sampling, pool hand-offs), per token, after a short and a
// long prompt.
void BM_DecodeProfile(benchmark::State& state) {
  const auto enc = static_cast<Enc>(state.range(0));
  state.SetLabel(enc_name(enc));
  auto o = orvo::testkit::open_cpu_session(bundles().qwen3(enc), "qwen/qwen3-0.6b", true);
  if (!o) {
    state.SkipWithError(o.error().to_string().c_str());
    return;
  }
  orvo::Session s = std::move(*o);
  std::vector<uint32_t> ids(static_cast<size_t>(state.range(1)));
  for (size_t i = 0; i < ids.size(); ++i) ids[i] = 97 + static_cast<uint32_t>(i % 26);
  auto run = [&](size_t n) -> std::optional<orvo::GenerationStats> {
    orvo::GenerateOptions opts;
    opts.max_tokens = n;
    auto g = s.generate(ids, opts);
    if (!g || !s.profile || !s.profile->stats) return std::nullopt;
    return *s.profile->stats;
  };
  const size_t n = 65;
  double best = 1e30, prod = 0, head = 0;
  for (auto _ : state) {
    const auto one = run(1), many = run(n);
    if (!one || !many) {
      state.SkipWithError("generation failed");
      return;
    }
    const double per = (many->decode_ms - one->decode_ms) / (n - 1);
    if (per < best) {
      best = per;
      prod = (many->mixer_matmul_ms + many->ffn_matmul_ms -
              (one->mixer_matmul_ms + one->ffn_matmul_ms)) /
             (n - 1);
      head = (many->lm_head_matmul_ms - one->lm_head_matmul_ms) / (n - 1);
    }
  }
  state.counters["token_ms"] = best;
  state.counters["layer_products_ms"] = prod;
  state.counters["head_ms"] = head;
  state.counters["other_ms"] = best - prod - head;
}
BENCHMARK(BM_DecodeProfile)
    ->ArgNames({"enc", "prompt"})
    ->Args({0, 24})
    ->Args({0, 1000})
    ->Args({2, 24})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
