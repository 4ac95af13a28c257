// The BPE vocabulary model: token texts in one arena, open-addressing tables
// for text -> id and (id, id) -> merge, and the priority-queue merge loop.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace orvo::hf {

uint64_t hash_bytes(std::string_view s);

class StrIdMap {
 public:
  void reserve(size_t n);
  // Inserts or overwrites; true when the key was new.
  bool set(std::string_view key, uint32_t id);
  std::optional<uint32_t> find(std::string_view key) const;
  size_t size() const { return size_; }

  // A key with its hash worked out, for lookups issued ahead of time.
  struct Key {
    std::string_view text;
    uint64_t hash;
    uint64_t head;
  };
  static Key key_of(std::string_view text);
  void prefetch(const Key& k) const;
  std::optional<uint32_t> find(const Key& k) const;
  bool set(const Key& k, uint32_t id);
  // Every (text, id) entry, in table order.
  template <class F>
  void for_each(F&& f) const {
    for (const auto& s : slots_)
      if (s.used) f(std::string_view(arena_.data() + s.off, s.len), s.id);
  }

 private:
  // The first eight bytes of the key sit in the slot, so short keys compare
  // without touching the arena.
  struct Slot {
    uint64_t hash;
    uint64_t head;
    uint32_t off;
    uint32_t len;
    uint32_t id;
    uint32_t used;
  };
  bool same_key(const Slot& s, const Key& k) const;
  void grow();
  std::vector<Slot> slots_;
  std::string arena_;
  size_t size_ = 0;
};

struct MergeInfo {
  uint32_t rank;
  uint32_t new_id;
};

class PairMap {
 public:
  void reserve(size_t n);
  void set(uint32_t a, uint32_t b, MergeInfo m);
  const MergeInfo* find(uint32_t a, uint32_t b) const;
  void prefetch(uint32_t a, uint32_t b) const;
  size_t size() const { return size_; }

 private:
  struct Slot {
    uint64_t key;
    MergeInfo info;
    uint32_t used;
  };
  void grow();
  std::vector<Slot> slots_;
  size_t size_ = 0;
};

// Results of recently seen words. Shared between threads; a busy lock just
// means the word is merged again.
class WordCache {
 public:
  static constexpr size_t kCapacity = 10000;
  static constexpr size_t kMaxWordBytes = 256;
  bool get(std::string_view word, std::vector<uint32_t>& out) const;
  void put(std::string_view word, std::span<const uint32_t> ids);

 private:
  mutable std::shared_mutex mu_;
  StrIdMap index_;                                      // word -> entry
  std::vector<std::pair<uint32_t, uint32_t>> entries_;  // offset, count in ids_
  std::vector<uint32_t> ids_;
};

struct Bpe {
  std::unique_ptr<WordCache> cache = std::make_unique<WordCache>();
  StrIdMap vocab;
  // id -> text; dense table when ids are compact, else a hash map.
  std::vector<std::string_view> dense_r;
  std::vector<uint8_t> dense_has;
  std::unordered_map<uint32_t, std::string_view> sparse_r;
  PairMap merges;
  std::optional<std::string> unk_token;
  std::optional<std::string> continuing_subword_prefix;
  std::optional<std::string> end_of_word_suffix;
  bool fuse_unk = false;
  bool byte_fallback = false;
  bool ignore_merges = false;
  // ids of the "<0xNN>" tokens, or -1
  int64_t byte_ids[256];

  // Builds the reverse table and the byte-token ids once the vocabulary is in.
  void finish_vocab();
  std::optional<std::string_view> id_to_token(uint32_t id) const;
  std::optional<uint32_t> token_to_id(std::string_view t) const { return vocab.find(t); }
  size_t vocab_size() const { return vocab.size(); }
  // Appends the ids of one pre-tokenized word.
  std::expected<void, std::string> tokenize(std::string_view word,
                                            std::vector<uint32_t>& out) const;
  std::expected<void, std::string> merge_word(std::string_view word,
                                              std::vector<uint32_t>& out) const;
};

}  // namespace orvo::hf
