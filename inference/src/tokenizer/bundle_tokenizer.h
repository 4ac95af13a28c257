// The bundle's tokenizer with the ids that end generation, plus the byte-level
// fallbacks used when a bundle has no tokenizer.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "bundle/bundle_dir.h"
#include "error.h"
#include "tokenizer/hf/tokenizer.h"

namespace orvo::tokenizer {

// End-of-turn markers of every prompt format, plus "<eos>" and "<pad>".
inline constexpr std::array<std::string_view, 9> STOP_TOKENS = {
    "<|im_end|>", "<|endoftext|>", "<|eot_id|>", "</s>",  "<end_of_turn>",
    "<turn|>",    "<eos>",         "<|end|>",    "<pad>",
};

struct BundleTokenizer {
  std::shared_ptr<const hf::Tokenizer> inner;
  std::vector<uint32_t> stop_ids;  // no duplicates, in order of discovery

  // Loads dir/tokenizer.json. No file there (or not a regular file) is not an
  // error: the result is empty and the session uses the byte-level fallbacks.
  static Result<std::optional<BundleTokenizer>> try_load(const std::filesystem::path& dir);
  // The same, read through the handle the rest of the bundle was read with.
  static Result<std::optional<BundleTokenizer>> try_load(const BundleDir& dir);
  // Takes the tokenizer and discovers its stop ids.
  static BundleTokenizer wrap(hf::Tokenizer tokenizer);

  // No special tokens are added; prompt markers in the text become their ids.
  Result<std::vector<uint32_t>> encode(std::string_view text) const;
  // Never fails: a library failure gives the ids' placeholders instead.
  std::string decode_opts(std::span<const uint32_t> ids, bool skip_special_tokens) const;
  bool is_stop(uint32_t id) const;
  // A family text for choosing the prompt format from the vocabulary's markers
  // ("chatml", "llama" or a model id), or none.
  std::optional<std::string_view> chat_family_hint() const;
};

// One id per UTF-8 byte, modulo d; the empty text gives {1 % d}. d is at least 1
// (0 is treated as 1).
std::vector<uint32_t> encode_naive(std::string_view text, uint32_t d);
// "<5><17>" for ids 5 and 17; no ids give "".
std::string decode_placeholders(std::span<const uint32_t> ids);

}  // namespace orvo::tokenizer

namespace orvo {
using tokenizer::BundleTokenizer;
using tokenizer::STOP_TOKENS;
}  // namespace orvo
