// Fuzz entry: the requests of the C interface against one tiny model with a
// tokenizer. The input splits at NULs into the completion messages, the
// tools value and the embedding input; its bytes are also the PCM of a
// transcription. Every call must end in a result or in -1 with a message,
// and nothing may land past out_len.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "model_bundle.h"
#include "orvo.h"

namespace {

namespace fs = std::filesystem;

fs::path bundle_root() {
  static const fs::path root =
      fs::temp_directory_path() / ("orvo_request_fuzz_" + std::to_string(::getpid()));
  return root;
}

void remove_bundle() {
  std::error_code ec;
  fs::remove_all(bundle_root(), ec);
}

OrvoModel* model() {
  static OrvoModel* m = [] {
    orvo::testkit::ModelBundleSpec recipe = orvo::testkit::family_preset("qwen/qwen3-0.6b");
    recipe.hidden = 16;
    recipe.head_dim = 4;
    recipe.intermediate = 16;
    recipe.layers = 1;
    recipe.tokenizer = true;
    const fs::path dir = orvo::testkit::model_bundle_dir(bundle_root(), recipe.model_id);
    if (!orvo::testkit::write_model_bundle(dir, recipe)) __builtin_trap();
    std::atexit(remove_bundle);
    OrvoModel* opened = orvo_model_init(dir.c_str());
    if (opened == nullptr) __builtin_trap();
    return opened;
  }();
  return m;
}

constexpr size_t kOut = 4096;
constexpr size_t kGuard = 64;

// -1 comes with a message, 0 without one; nothing lands past out_len.
void check(int rc, const std::vector<char>& out, size_t out_len) {
  if (rc != 0 && rc != -1) __builtin_trap();
  if ((rc == -1) != (orvo_last_error() != nullptr)) __builtin_trap();
  for (size_t i = out_len; i < out.size(); ++i) {
    if (out[i] != '#') __builtin_trap();
  }
  if (rc == 0 && std::memchr(out.data(), '\0', out_len) == nullptr) __builtin_trap();
}

void on_text(const char* text, void* calls) {
  if (text == nullptr) __builtin_trap();
  ++*static_cast<int*>(calls);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  OrvoModel* m = model();
  std::vector<std::string> parts(1);
  for (size_t i = 0; i < size; ++i) {
    if (data[i] == 0 && parts.size() < 3) {
      parts.emplace_back();
    } else {
      parts.back().push_back(static_cast<char>(data[i]));
    }
  }
  const char* tools = parts.size() > 1 ? parts[1].c_str() : nullptr;
  const std::string& embed_input = parts.size() > 2 ? parts[2] : parts[0];

  std::vector<char> out(kOut + kGuard, '#');
  // The token limit stays small: a generation is bounded only by it.
  check(orvo_complete(m, parts[0].c_str(), "{\"max_tokens\":2}", tools, out.data(), kOut), out,
        kOut);
  // A buffer too small for most results; the callback runs at most once.
  std::vector<char> small(64 + kGuard, '#');
  int calls = 0;
  check(orvo_complete_stream(m, parts[0].c_str(), "{\"max_tokens\":1}", tools, small.data(), 64,
                             on_text, &calls),
        small, 64);
  if (calls > 1) __builtin_trap();
  check(orvo_embed(m, embed_input.c_str(), out.data(), kOut), out, kOut);
  check(orvo_transcribe(m, data, size, 0, out.data(), kOut), out, kOut);
  return 0;
}
