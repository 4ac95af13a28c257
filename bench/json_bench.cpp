// JSON reading throughput on texts shaped like a large tokenizer.json.
// ORVO_JSON_BENCH_FILE=path adds a run over that file.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <string>

#include "json/json.h"

namespace {

// Pretty-printed like the published files: a vocab object of 262k entries and
// 500k merges as two-string arrays, with some escapes and non-ASCII tokens.
const std::string& synthetic_tokenizer() {
  // An immediately invoked lambda in a function-local static: the large text is built once, on
  // first call, and then reused by every run.
  static const std::string text = [] {
    std::mt19937 rng(7);
    // Some pieces are raw multi-byte UTF-8 and some are JSON escape sequences, so the parser meets
    // both.
    const char* pieces[] = {"a",   "b",    "th",           "e", "\xC4\xA0", "ing",
                            "\\n", "\\\"", "\xE2\x96\x81", "x", "\\u00e9"};
    // Each token joins one to six random pieces and appends n, so vocab keys differ even when
    // their pieces repeat. For example, n = 5 with pieces "th" and "x" gives "thx5".
    auto token = [&](int n) {
      std::string t;
      const int len = 1 + static_cast<int>(rng() % 6);
      for (int i = 0; i < len; ++i) t += pieces[rng() % (sizeof pieces / sizeof pieces[0])];
      return t + std::to_string(n);
    };
    std::string s = "{\n  \"version\": \"1.0\",\n  \"truncation\": null,\n  \"added_tokens\": [\n";
    // A comma follows every entry but the last, so the text stays valid JSON.
    for (int i = 0; i < 100; ++i) {
      s += "    {\n      \"id\": " + std::to_string(i) + ",\n      \"content\": \"<tok" +
           std::to_string(i) +
           ">\",\n      \"single_word\": false,\n      \"special\": true\n    }" +
           (i + 1 < 100 ? ",\n" : "\n");
    }
    s += "  ],\n  \"model\": {\n    \"type\": \"BPE\",\n    \"dropout\": null,\n    \"vocab\": {\n";
    const int vocab = 262144;
    for (int i = 0; i < vocab; ++i) {
      s += "      \"" + token(i) + "\": " + std::to_string(i) + (i + 1 < vocab ? ",\n" : "\n");
    }
    s += "    },\n    \"merges\": [\n";
    const int merges = 500000;
    // Each merge pairs token(i) with token(i + 1). Because the generator keeps advancing, the two
    // strings differ even where the numbers overlap with earlier entries.
    for (int i = 0; i < merges; ++i) {
      s += "      [\n        \"" + token(i) + "\",\n        \"" + token(i + 1) + "\"\n      ]" +
           (i + 1 < merges ? ",\n" : "\n");
    }
    s += "    ]\n  }\n}\n";
    return s;
  }();
  return text;
}

void run_parse(benchmark::State& state, const std::string& text) {
  for (auto _ : state) {
    // Each iteration parses the whole text from the start.
    auto v = orvo::json::parse(text);
    if (!v) {
      state.SkipWithError(v.error().c_str());
      return;
    }
    benchmark::DoNotOptimize(v);
    // Freeing the tree is the caller's business, not reading.
    state.PauseTiming();
    // Assigning an empty Value frees the tree while timing is paused, instead of at the end of the
    // iteration where the clock would count it.
    v = orvo::json::Value();
    state.ResumeTiming();
  }
  // Throughput is the input size in bytes, not the size of the tree built from it.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(text.size()));
}

void BM_ParseSyntheticTokenizer(benchmark::State& state) {
  run_parse(state, synthetic_tokenizer());
}
BENCHMARK(BM_ParseSyntheticTokenizer)->Unit(benchmark::kMillisecond);

void BM_ParseFile(benchmark::State& state) {
  const char* path = std::getenv("ORVO_JSON_BENCH_FILE");
  // An unset or empty variable skips this benchmark, leaving the synthetic run to stand alone.
  if (path == nullptr || *path == '\0') {
    state.SkipWithError("ORVO_JSON_BENCH_FILE not set");
    return;
  }
  // The file is read into memory once, before the loop, so only parsing is timed.
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  run_parse(state, ss.str());
}
BENCHMARK(BM_ParseFile)->Unit(benchmark::kMillisecond);

void BM_WriteEmbedding(benchmark::State& state) {
  std::mt19937 rng(1);
  std::normal_distribution<float> dist(0.0f, 0.05f);
  // 4096 values, normally distributed with standard deviation 0.05, mimic the scale of one
  // embedding vector.
  std::vector<float> values(4096);
  for (float& v : values) v = dist(rng);
  for (auto _ : state) {
    // The string is rebuilt from empty on every iteration, so its growth counts toward the time.
    std::string out;
    for (float v : values) {
      orvo::json::append_json_double(out, static_cast<double>(v));
      out.push_back(',');
    }
    benchmark::DoNotOptimize(out);
  }
  // Items are the formatted values: 4096 per iteration.
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * 4096);
}
BENCHMARK(BM_WriteEmbedding);

}  // namespace

BENCHMARK_MAIN();
