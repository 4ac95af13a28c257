// Writes model bundles (config.json, weight.bin, tokenizer.json) for tests,
// demos and benchmarks. Every tensor added also yields the dense f32 values the
// engine will expand it to, so tests can build independent references.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "error.h"

namespace orvo::testkit {

// A JSON value held as its text. Converts from the usual scalar types, texts
// (quoted and escaped) and lists of texts; `raw` takes JSON text verbatim.
struct JsonText {
  std::string text;

  JsonText(std::nullptr_t);
  JsonText(bool v);
  JsonText(int v);
  JsonText(long v);
  JsonText(long long v);
  JsonText(unsigned v);
  JsonText(unsigned long v);
  JsonText(unsigned long long v);
  JsonText(double v);
  JsonText(const char* v);
  JsonText(const std::string& v);
  JsonText(const std::vector<std::string>& v);

  static JsonText raw(std::string json);
  static JsonText sizes(std::span<const size_t> v);
};

// The JSON string literal of a text.
std::string json_quote(const std::string& s);

// Rotation of a codebook tensor along its rows (the forward blocked Hadamard
// transform); the loader undoes it.
struct Rotation {
  std::optional<int64_t> seed;
  // Row tiles; empty means the power-of-two split of the row count.
  std::vector<size_t> blocks;
  // What the tensor's `hadamard` metadata records.
  bool record_seed = true;
  bool record_blocks = true;
};

enum class Encoding : uint8_t { F16, F32, Codebook };

struct TensorEncoding {
  Encoding kind = Encoding::F32;
  // Codebook only.
  uint8_t bits = 4;
  size_t group_size = 0;         // rows per codebook group; 0 = all rows in one group
  bool per_channel = false;      // one codebook per column within each row group
  bool write_group_size = true;  // false: the entry leaves it to `group_size_default`
  std::optional<Rotation> rotation;
  // Written verbatim as the entry's `hadamard` value; no transform is applied
  // and the expected values are the plain dequantised ones.
  std::optional<std::string> hadamard_meta;

  static TensorEncoding f16();
  static TensorEncoding f32();
  static TensorEncoding codebook(uint8_t bits, size_t group_size = 0, bool per_channel = false);
  TensorEncoding rotated(std::optional<int64_t> seed, std::vector<size_t> blocks = {}) const;
};

// Deterministic uniform values in [-scale, scale] from a seed.
std::vector<float> random_values(size_t n, uint64_t seed, float scale);

// IEEE binary16 conversions (round to nearest even on the way down).
uint16_t f32_to_f16_bits(float v);
float f16_bits_to_f32(uint16_t h);
float round_f16(float v);

// The low-level writer: tensors by name, config fields, then `write`.
class BundleWriter {
 public:
  BundleWriter();

  // Top-level keys of config.json. Preset: format "orvo-quant-bundle",
  // format_version 2, quantization "test". A null value writes null;
  // `remove_top` leaves the key out.
  void set_top(const std::string& key, JsonText value);
  void remove_top(const std::string& key);
  // Keys of the `model` object, written in the order first set.
  void set_model(const std::string& key, JsonText value);
  void remove_model(const std::string& key);
  // The model's required sizes in one call.
  void set_sizes(size_t hidden, size_t layers, size_t heads, size_t kv_heads, size_t intermediate,
                 size_t vocab, size_t context);

  // Adds (or replaces) a tensor of the given shape; values.size() must equal the
  // product of the shape, and codebook tensors need a 2-D shape [K, N].
  // Returns the dense values the bundle expands to (f16-rounded, dequantised,
  // rotated and un-rotated as the loader does).
  Result<std::vector<float>> add_tensor(const std::string& name, std::vector<size_t> shape,
                                        std::span<const float> values, const TensorEncoding& enc);
  // Shorthand: random values in [-scale, scale].
  Result<std::vector<float>> add_random(const std::string& name, std::vector<size_t> shape,
                                        uint64_t seed, float scale, const TensorEncoding& enc);

  // Escape hatches for damaged bundles: append bytes to weight.bin (returns
  // their offset) and put a tensor-table entry given as JSON text.
  uint64_t append_blob(std::span<const uint8_t> bytes);
  void put_entry(const std::string& name, std::string entry_json);
  void remove_tensor(const std::string& name);

  // Expected dense values of a tensor added with add_tensor (null when unknown).
  const std::vector<float>* expected(const std::string& name) const;
  const std::map<std::string, std::vector<float>>& expected_all() const { return expected_; }

  void set_tokenizer_json(std::string text) { tokenizer_ = std::move(text); }

  std::string config_json() const;
  const std::vector<uint8_t>& weight_bin() const { return bin_; }

  // Creates dir (and parents) and writes config.json, weight.bin and, when set,
  // tokenizer.json. Io error on failure.
  Result<void> write(const std::filesystem::path& dir) const;

 private:
  std::vector<std::pair<std::string, std::string>> top_;
  std::vector<std::pair<std::string, std::string>> model_;
  std::vector<std::pair<std::string, std::string>> entries_;
  std::map<std::string, std::vector<float>> expected_;
  std::vector<uint8_t> bin_;
  std::optional<std::string> tokenizer_;
};

// A tiny byte-level BPE tokenizer.json: 256 byte tokens, a few merges and the
// given special tokens (added after the byte tokens, in order).
std::string tiny_tokenizer_json(std::span<const std::string> special_tokens);
// The special tokens a model family's prompt format uses.
std::vector<std::string> family_special_tokens(const std::string& model_id);

}  // namespace orvo::testkit
