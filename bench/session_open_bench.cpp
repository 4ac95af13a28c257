// Opening a 0.6B-shaped codebook bundle (peak resident memory against the
// dense f32 weights) and decoding from it (tokens/s and weight bytes read per
// second). The bundle is streamed to disk tensor by tensor so writing it costs
// little memory. ORVO_BENCH_LAYERS scales the layer count (default 28);
// ORVO_BENCH_RAW stores the matrices as raw f16 instead.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "session/session.h"
#include "test_util.h"

namespace orvo {
namespace {

struct Shape {
  size_t hidden = 1024, layers = 28, heads = 16, kv_heads = 8, head_dim = 128,
         intermediate = 3072, vocab = 151936;
};

Shape bench_shape() {
  Shape s;
  if (const char* l = std::getenv("ORVO_BENCH_LAYERS")) s.layers = std::max(1, std::atoi(l));
  return s;
}

// Streams tensors into weight.bin and collects their table entries.
class StreamWriter {
 public:
  explicit StreamWriter(const std::filesystem::path& dir) : dir_(dir), bin_(dir / "weight.bin", std::ios::binary) {}

  // A matrix: 4-bit codebook, or raw f16 when ORVO_BENCH_RAW is set.
  void codebook4(const std::string& name, size_t rows, size_t cols) {
    if (std::getenv("ORVO_BENCH_RAW")) {
      std::vector<uint8_t> bytes(rows * cols * 2);
      for (size_t i = 0; i < rows * cols; ++i) put_f16(bytes, i, (static_cast<float>(rng_() % 16) - 7.5f) * 0.01f);
      const uint64_t at = append(bytes);
      entry(name, "{\"kind\":\"raw\",\"dtype\":\"f16\",\"shape\":[" + std::to_string(rows) + "," +
                      std::to_string(cols) + "],\"offsets\":{\"data\":[" + std::to_string(at) + "," +
                      std::to_string(bytes.size()) + "]}}");
      return;
    }
    const size_t gs = 64;
    const size_t groups = (rows + gs - 1) / gs;
    std::vector<uint8_t> packed((rows * cols + 1) / 2);
    for (auto& b : packed) b = static_cast<uint8_t>(rng_());
    const uint64_t p_at = append(packed);
    std::vector<uint8_t> cb(groups * 16 * 2);
    for (size_t i = 0; i < groups * 16; ++i) put_f16(cb, i, (static_cast<float>(i % 16) - 7.5f) * 0.01f);
    const uint64_t c_at = append(cb);
    entry(name, "{\"kind\":\"codebook\",\"bits\":4,\"shape\":[" + std::to_string(rows) + "," +
                    std::to_string(cols) + "],\"group_size\":" + std::to_string(gs) +
                    ",\"codebook_share\":\"group\",\"offsets\":{\"packed_indices\":[" +
                    std::to_string(p_at) + "," + std::to_string(packed.size()) +
                    "],\"codebook\":[" + std::to_string(c_at) + "," + std::to_string(cb.size()) + "]}}");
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
    cfg << "{\"format\":\"orvo-quant-bundle\",\"format_version\":2,\"quantization\":\"cb4\","
        << "\"model\":" << model_json << ",\"tensors\":{" << entries_ << "}}";
  }

 private:
  static void put_f16(std::vector<uint8_t>& out, size_t i, float v) {
    // Values here are small multiples of 0.01 or 1.0: a plain conversion suffices.
    const uint32_t b = std::bit_cast<uint32_t>(v);
    const uint32_t sign = (b >> 16) & 0x8000u;
    const int exp = static_cast<int>((b >> 23) & 0xff) - 127 + 15;
    uint16_t h = static_cast<uint16_t>(sign);
    if (exp > 0 && exp < 31) h = static_cast<uint16_t>(sign | (exp << 10) | ((b >> 13) & 0x3ff));
    out[2 * i] = static_cast<uint8_t>(h);
    out[2 * i + 1] = static_cast<uint8_t>(h >> 8);
  }
  uint64_t append(const std::vector<uint8_t>& bytes) {
    const uint64_t at = offset_;
    bin_.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    offset_ += bytes.size();
    return at;
  }
  void entry(const std::string& name, const std::string& json) {
    if (!entries_.empty()) entries_ += ",";
    entries_ += "\"" + name + "\":" + json;
  }

  std::filesystem::path dir_;
  std::ofstream bin_;
  uint64_t offset_ = 0;
  std::string entries_;
  std::mt19937 rng_{7};
};

// Dense f32 values of every matrix and vector the session keeps.
size_t dense_floats(const Shape& s) {
  const size_t H = s.hidden, q = s.heads * s.head_dim, kv = s.kv_heads * s.head_dim;
  const size_t layer = q * H + 2 * kv * H + H * q + 3 * s.intermediate * H + 2 * H + 2 * s.head_dim;
  return s.vocab * H + s.layers * layer + H;
}

std::filesystem::path write_bundle(const Shape& s) {
  const auto dir = std::filesystem::temp_directory_path() /
                   ("orvo_open_bench_" + std::to_string(::getpid())) / "qwen3-0.6b";
  std::filesystem::create_directories(dir);
  StreamWriter w(dir);
  const size_t H = s.hidden, q = s.heads * s.head_dim, kv = s.kv_heads * s.head_dim;
  for (size_t i = 0; i < s.layers; ++i) {
    const std::string p = "model.layers." + std::to_string(i) + ".";
    w.norm(p + "input_layernorm.weight", H);
    w.norm(p + "post_attention_layernorm.weight", H);
    w.codebook4(p + "self_attn.q_proj.weight", q, H);
    w.codebook4(p + "self_attn.k_proj.weight", kv, H);
    w.codebook4(p + "self_attn.v_proj.weight", kv, H);
    w.codebook4(p + "self_attn.o_proj.weight", H, q);
    w.norm(p + "self_attn.q_norm.weight", s.head_dim);
    w.norm(p + "self_attn.k_norm.weight", s.head_dim);
    w.codebook4(p + "mlp.gate_proj.weight", s.intermediate, H);
    w.codebook4(p + "mlp.up_proj.weight", s.intermediate, H);
    w.codebook4(p + "mlp.down_proj.weight", H, s.intermediate);
  }
  w.codebook4("model.embed_tokens.weight", s.vocab, H);
  w.norm("model.norm.weight", H);
  w.finish("{\"hidden_size\":" + std::to_string(H) + ",\"num_layers\":" + std::to_string(s.layers) +
           ",\"num_attention_heads\":" + std::to_string(s.heads) +
           ",\"num_kv_heads\":" + std::to_string(s.kv_heads) +
           ",\"intermediate_size\":" + std::to_string(s.intermediate) +
           ",\"vocab_size\":" + std::to_string(s.vocab) +
           ",\"context_length\":4096,\"head_dim\":" + std::to_string(s.head_dim) + "}");
  return dir;
}

// Peak resident set since the last reset, in bytes (VmHWM).
size_t peak_rss() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stoull(line.substr(6)) * 1024;
  }
  return 0;
}

void reset_peak_rss() { std::ofstream("/proc/self/clear_refs") << "5"; }

struct Fixture {
  Shape shape = bench_shape();
  std::filesystem::path dir = write_bundle(shape);
  ~Fixture() { std::filesystem::remove_all(dir.parent_path()); }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

Result<Session> open(const std::filesystem::path& dir) { return testkit::open_cpu_session(dir); }

void BM_SessionOpen(benchmark::State& state) {
  Fixture& f = fixture();
  const double dense = static_cast<double>(dense_floats(f.shape)) * 4.0;
  double ratio = 0.0;
  for (auto _ : state) {
    reset_peak_rss();
    const size_t before = peak_rss();
    auto s = open(f.dir);
    if (!s) {
      state.SkipWithError(s.error().to_string().c_str());
      return;
    }
    ratio = static_cast<double>(peak_rss() - std::min(before, peak_rss())) / dense;
    benchmark::DoNotOptimize(s->weights.layers.size());
  }
  state.counters["dense_f32_MB"] = dense / 1e6;
  state.counters["peak_over_dense"] = ratio;
}
BENCHMARK(BM_SessionOpen)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_Decode(benchmark::State& state) {
  Fixture& f = fixture();
  auto s = open(f.dir);
  if (!s) {
    state.SkipWithError(s.error().to_string().c_str());
    return;
  }
  s->decode_state = s->fresh_decode_state();
  uint32_t tok = 1;
  for (auto _ : state) {
    auto logits = s->forward_step(tok);
    if (!logits) {
      state.SkipWithError(logits.error().to_string().c_str());
      return;
    }
    tok = static_cast<uint32_t>(std::max_element(logits->begin(), logits->end()) - logits->begin());
  }
  // Per token every matrix is read once (the embedding as the tied head).
  const double bytes = static_cast<double>(dense_floats(f.shape)) * 4.0;
  state.counters["tokens_per_s"] = benchmark::Counter(static_cast<double>(state.iterations()),
                                                      benchmark::Counter::kIsRate);
  state.counters["weight_GB_per_s"] = benchmark::Counter(
      bytes * static_cast<double>(state.iterations()) / 1e9, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Decode)->Unit(benchmark::kMillisecond)->Iterations(32)->UseRealTime();

}  // namespace
}  // namespace orvo

BENCHMARK_MAIN();
