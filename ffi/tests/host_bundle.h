// Shared by the host-side tests of liborvo.so: the last error as text, a
// completion and an embedding as text, a per-process scratch directory and
// bundles written by the make_bundle tool (ORVO_MAKE_BUNDLE names it) in a
// separate process.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "orvo.h"

namespace orvo_host {

inline std::string last_error() {
  const char* e = orvo_last_error();
  return e ? e : "<null>";
}

// A short chat and its options, for tests that only need some answer.
inline constexpr const char* kMessages = "[{\"role\":\"user\",\"content\":\"Hello there\"}]";
inline constexpr const char* kOptions = "{\"max_tokens\":6}";

// The answer to kMessages, or "ERR " and the last error.
inline std::string complete(OrvoModel* m) {
  std::string out(1 << 16, '\0');
  if (orvo_complete(m, kMessages, kOptions, nullptr, out.data(), out.size()) != 0) {
    return "ERR " + last_error();
  }
  return out.c_str();
}

// The embedding of "hello", or "ERR " and the last error.
inline std::string embed(OrvoModel* m) {
  std::string out(1 << 20, '\0');
  if (orvo_embed(m, "hello", out.data(), out.size()) != 0) return "ERR " + last_error();
  return out.c_str();
}

// temp/<prefix><pid>, made if missing.
inline std::filesystem::path scratch_dir(const std::string& prefix) {
  std::filesystem::path p =
      std::filesystem::temp_directory_path() / (prefix + std::to_string(getpid()));
  std::filesystem::create_directories(p);
  return p;
}

#ifdef ORVO_MAKE_BUNDLE
// Writes a random-weight bundle for model_id into out.
inline std::filesystem::path run_make_bundle(const std::string& model_id,
                                             const std::filesystem::path& out,
                                             const std::string& extra) {
  std::string cmd = std::string(ORVO_MAKE_BUNDLE) + " --model " + model_id + " --out " +
                    out.string() + " " + extra + " >/dev/null";
  EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
  return out;
}

// A small Qwen3 bundle with a tokenizer, in `root`/qwen3-0.6b (the directory
// name selects the family).
inline std::filesystem::path small_bundle(const std::filesystem::path& root) {
  return run_make_bundle("qwen/qwen3-0.6b", root / "qwen3-0.6b",
                         "--hidden 64 --layers 2 --heads 2 --kv-heads 1 --head-dim 32 "
                         "--intermediate 128 --vocab 512 --tokenizer --seed 1 --scale 2");
}
#endif

}  // namespace orvo_host
