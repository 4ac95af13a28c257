// The loaded tokenizer: model, pipeline stages and added-token tables.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "tokenizer/hf/bpe.h"
#include "tokenizer/hf/pipeline.h"
#include "tokenizer/hf/tokenizer.h"

namespace orvo::hf {

// Byte trie for leftmost-longest matching of added-token texts.
class TokenTrie {
 public:
  void add(std::string_view pattern, uint32_t id);
  // Longest pattern starting at text[pos]: its length and id.
  std::optional<std::pair<size_t, uint32_t>> longest_at(std::string_view text, size_t pos) const;
  bool empty() const { return nodes_.size() <= 1; }

 private:
  struct Node {
    int64_t id = -1;
  };
  std::vector<Node> nodes_{Node{}};
  std::unordered_map<uint64_t, uint32_t> edges_;
  bool first_[256] = {};
};

struct TokenizerImpl {
  Bpe model;
  std::vector<norm::Step> normalizer;
  bool has_normalizer = false;
  std::vector<pretok::Step> pre_tokenizer;
  std::optional<std::vector<dec::Step>> decoder;

  std::vector<AddedToken> added;                     // accepted tokens, in the file's order
  StrIdMap added_index;                              // content -> index in `added`
  std::unordered_map<uint32_t, size_t> added_by_id;  // id -> index in `added`
  StrIdMap special;                                  // contents of special tokens
  TokenTrie raw_trie;                                // tokens matched before normalisation
  TokenTrie normalized_trie;                         // tokens matched in normalized text

  std::optional<uint32_t> token_to_id(std::string_view t) const;
  // Registers the file's added tokens the way the reference library does:
  // duplicates by content are dropped, ids come from the vocabulary or follow it.
  std::expected<void, std::string> add_tokens(std::vector<AddedToken> tokens);
  std::expected<std::vector<uint32_t>, std::string> encode(std::string_view text) const;
  std::expected<std::string, std::string> decode(std::span<const uint32_t> ids,
                                                 bool skip_special) const;
};

std::expected<std::unique_ptr<TokenizerImpl>, std::string> load_tokenizer(
    std::string_view json_text);

}  // namespace orvo::hf
