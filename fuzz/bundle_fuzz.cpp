// Fuzz entry: whole model bundles. The first input byte picks one of a few
// tiny bundles of different families; the rest of the input replaces its
// config.json. When the model opens, it serves a completion, an embedding and
// a transcription; every failure must be a clean error.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "model_bundle.h"
#include "session/session.h"

namespace {

namespace fs = std::filesystem;

constexpr const char* kFamilies[] = {
    "qwen/qwen3-0.6b", "gemma/gemma-3-270m-it", "gemma/gemma-3n-e2b-it", "gemma/gemma-4-e2b-it",
    "lfm/lfm2-350m",   "qwen/qwen3.5-0.8b",     "lfm/lfm2-8b-a1b",       "openvla/openvla-7b",
};
constexpr size_t kCount = sizeof kFamilies / sizeof kFamilies[0];

fs::path root() {
  static const fs::path r =
      fs::temp_directory_path() / ("orvo_bundle_fuzz_" + std::to_string(::getpid()));
  return r;
}

void remove_root() {
  std::error_code ec;
  fs::remove_all(root(), ec);
}

// One directory per family, written once with the testkit's default sizes
// (what `make_bundle --model ID --tokenizer` writes, so its config.json texts
// make seeds).
const std::vector<fs::path>& bundles() {
  static const std::vector<fs::path> dirs = [] {
    std::vector<fs::path> out;
    for (size_t i = 0; i < kCount; ++i) {
      orvo::testkit::ModelBundleSpec recipe = orvo::testkit::family_preset(kFamilies[i]);
      recipe.tokenizer = true;
      const fs::path dir =
          orvo::testkit::model_bundle_dir(root() / std::to_string(i), recipe.model_id);
      if (!orvo::testkit::write_model_bundle(dir, recipe)) __builtin_trap();
      out.push_back(dir);
    }
    std::atexit(remove_root);
    return out;
  }();
  return dirs;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const fs::path& dir = bundles()[data[0] % kCount];
  {
    std::ofstream f(dir / "config.json", std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(data + 1), static_cast<std::streamsize>(size - 1));
  }
  orvo::SessionBuilder b = orvo::SessionBuilder::make();
  b.bundle_dir = dir;
  b.compute = orvo::ComputePreference::Cpu;
  auto session = orvo::SessionBuilder::build(std::move(b));
  if (!session) {
    if (session.error().to_string().empty()) __builtin_trap();
    return 0;
  }
  const orvo::chat::ChatTurn turn{"user", "hello there"};
  auto g = session->generate(session->encode_chat(std::span(&turn, 1)), orvo::GenerateOptions{2});
  if (!g && g.error().to_string().empty()) __builtin_trap();
  auto e = session->embed_text("the world");
  if (!e && e.error().to_string().empty()) __builtin_trap();
  const uint8_t pcm[4] = {1, 0, 0xFF, 0xFF};
  (void)session->transcribe_pcm16le(pcm);
  return 0;
}
