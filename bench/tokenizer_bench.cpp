// Load time of real tokenizer files and encode throughput on the conformance
// corpus; the data directory comes from ORVO_TOKENIZER_DATA.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "json/json.h"
#include "tokenizer/hf/tokenizer.h"

namespace {

std::string data_dir() {
  const char* d = std::getenv("ORVO_TOKENIZER_DATA");
  return d ? d : "";
}

std::string file_of(const std::string& name) {
  return data_dir() + "/" + name + "/tokenizer.json";
}

// Each iteration parses the whole tokenizer.json again, so the time covers file reading and table
// building; the first failure skips the benchmark and leaves the loop.
void BM_Load(benchmark::State& state, const char* name) {
  if (data_dir().empty()) {
    state.SkipWithError("ORVO_TOKENIZER_DATA is not set");
    return;
  }
  for (auto _ : state) {
    auto tk = orvo::hf::Tokenizer::from_file(file_of(name));
    if (!tk) {
      state.SkipWithError(tk.error().c_str());
      return;
    }
    benchmark::DoNotOptimize(tk);
  }
}

// The corpus lines joined and repeated to about 4 MB.
const std::string& corpus_text() {
  // Built once on the first call and shared by every BM_Encode capture; lines that do not parse as
  // a JSON string are dropped.
  static const std::string text = [] {
    std::ifstream f(data_dir() + "/corpus.jsonl");
    std::string line, once;
    while (std::getline(f, line)) {
      auto v = orvo::json::parse(line);
      if (v && v->is_string()) once += v->as_string() + "\n";
    }
    // Whole copies are appended until the total reaches 4 MiB, so the text can pass it by up to
    // one copy. An empty corpus, for example a missing file, leaves the result empty instead of
    // looping forever.
    std::string all;
    while (!once.empty() && all.size() < (4u << 20)) all += once;
    return all;
  }();
  return text;
}

void BM_Encode(benchmark::State& state, const char* name) {
  if (data_dir().empty()) {
    state.SkipWithError("ORVO_TOKENIZER_DATA is not set");
    return;
  }
  auto tk = orvo::hf::Tokenizer::from_file(file_of(name));
  if (!tk) {
    state.SkipWithError(tk.error().c_str());
    return;
  }
  const std::string& text = corpus_text();
  // Encode line by line, as prompts arrive.
  std::vector<std::string_view> lines;
  // Each view keeps its trailing newline, and every copied line ends in '\n', so no tail is left
  // over after the loop.
  size_t start = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\n') {
      lines.push_back(std::string_view(text).substr(start, i + 1 - start));
      start = i + 1;
    }
  }
  for (auto _ : state) {
    size_t n = 0;
    for (auto l : lines) {
      auto ids = tk->encode(l);
      // A failed encode adds zero tokens instead of stopping the run.
      n += ids ? ids->size() : 0;
    }
    benchmark::DoNotOptimize(n);
  }
  // The byte count is the whole repeated text, newlines included, once per iteration.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(text.size()));
}

BENCHMARK_CAPTURE(BM_Load, gemma3, "gemma3")->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK_CAPTURE(BM_Load, qwen3, "qwen3")->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK_CAPTURE(BM_Load, llama3, "llama3")->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK_CAPTURE(BM_Encode, qwen3, "qwen3")->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK_CAPTURE(BM_Encode, gemma3, "gemma3")->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK_CAPTURE(BM_Encode, llama3, "llama3")->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace

BENCHMARK_MAIN();
