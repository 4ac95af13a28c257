// Loader and runner of Hugging Face `tokenizer.json` files: BPE models with their
// normalizers, pre-tokenizers, decoders and added tokens. Encoding never adds
// special tokens; the post-processor, truncation and padding are read and ignored.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace orvo::hf {

struct AddedToken {
  uint32_t id = 0;
  std::string content;
  bool special = false;
  bool single_word = false;
  bool lstrip = false;
  bool rstrip = false;
  bool normalized = true;
};

struct TokenizerImpl;

class Tokenizer {
 public:
  // Errors are plain texts; the caller wraps them in its own error type.
  static std::expected<Tokenizer, std::string> from_file(const std::string& path);
  // The file `name` of the directory open as dir_fd (AT_FDCWD: the working
  // directory); `path` names it in the error texts.
  static std::expected<Tokenizer, std::string> from_file_at(int dir_fd, const std::string& name,
                                                            const std::string& path);
  static std::expected<Tokenizer, std::string> from_json(std::string_view json_text);

  // Added tokens first, then the model vocabulary.
  std::optional<uint32_t> token_to_id(std::string_view token) const;
  // The text's ids; no special tokens are added around it, but special-token
  // texts inside it come out as their single ids.
  std::expected<std::vector<uint32_t>, std::string> encode(std::string_view text) const;
  // Unknown ids are skipped.
  std::expected<std::string, std::string> decode(std::span<const uint32_t> ids,
                                                 bool skip_special_tokens) const;
  // In the file's order, with the ids the tokenizer actually uses.
  const std::vector<AddedToken>& added_tokens() const;
  // Size of the model vocabulary (without added tokens that are not in it).
  size_t vocab_size() const;

  Tokenizer(Tokenizer&&) noexcept;
  Tokenizer& operator=(Tokenizer&&) noexcept;
  Tokenizer(const Tokenizer&) = delete;
  Tokenizer& operator=(const Tokenizer&) = delete;
  ~Tokenizer();

 private:
  explicit Tokenizer(std::unique_ptr<TokenizerImpl> impl);
  std::unique_ptr<TokenizerImpl> impl_;
};

}  // namespace orvo::hf
