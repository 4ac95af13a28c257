/*
 * Provides the BPE model's lookup tables and word merging. StrIdMap and PairMap are
 * open-addressing hash tables with linear probing, power-of-two sizes and a load of at most three
 * quarters. StrIdMap keeps all key bytes in one arena and maps text to ids; PairMap maps an
 * ordered id pair to its merge rank and result. finish_vocab must run after the vocabulary is
 * filled, building the id-to-text table and the byte-fallback ids. tokenize tries the
 * ignore_merges shortcut and the shared WordCache, then merge_word splits a word into
 * per-character symbols and applies the lowest-rank merges first.
 */
#include "tokenizer/hf/bpe.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <queue>

#include "tokenizer/hf/unicode.h"

namespace orvo::hf {

// Reads full 8-byte blocks, then packs the remaining 0..7 bytes into tail. The length is folded
// into the seed, so "a" and "a\0" hash differently. memcpy uses native byte order, so values
// depend on the platform's endianness.
uint64_t hash_bytes(std::string_view s) {
  uint64_t h = 0x9E3779B97F4A7C15ull ^ (s.size() * 0xFF51AFD7ED558CCDull);
  size_t i = 0;
  while (i + 8 <= s.size()) {
    uint64_t v;
    std::memcpy(&v, s.data() + i, 8);
    h = (h ^ v) * 0xC2B2AE3D27D4EB4Full;
    h ^= h >> 31;
    i += 8;
  }
  uint64_t tail = 0;
  for (size_t k = 0; i + k < s.size(); ++k)
    tail |= static_cast<uint64_t>(static_cast<unsigned char>(s[i + k])) << (8 * k);
  h = (h ^ tail) * 0x9E3779B97F4A7C15ull;
  h ^= h >> 29;
  h *= 0xBF58476D1CE4E5B9ull;
  h ^= h >> 32;
  return h;
}

namespace {
size_t pow2_at_least(size_t n) {
  // Returns the smallest power of two that is at least n, and never below 16; a power of two lets
  // "& mask" replace a modulo.
  size_t c = 16;
  while (c < n) c <<= 1;
  return c;
}
// Spreads all bits of the packed pair into the low bits that the mask keeps.
uint64_t mix64(uint64_t x) {
  x ^= x >> 33;
  x *= 0xFF51AFD7ED558CCDull;
  x ^= x >> 33;
  x *= 0xC4CEB9FE1A85EC53ull;
  x ^= x >> 33;
  return x;
}
}  // namespace

namespace {
uint64_t head_of(std::string_view key) {
  uint64_t v = 0;
  // Takes up to the first 8 bytes, zero-padded, as a cheap first comparison.
  std::memcpy(&v, key.data(), std::min<size_t>(8, key.size()));
  return v;
}
}  // namespace

StrIdMap::Key StrIdMap::key_of(std::string_view text) {
  return Key{text, hash_bytes(text), head_of(text)};
}

// The hash, the head and the length are compared before any bytes. The head already covers the
// first 8 bytes, so memcmp only checks from offset 8 on, and a key of at most 8 bytes is settled
// without touching the arena.
bool StrIdMap::same_key(const Slot& s, const Key& k) const {
  if (s.hash != k.hash || s.head != k.head || s.len != k.text.size()) return false;
  return k.text.size() <= 8 ||
         std::memcmp(arena_.data() + s.off + 8, k.text.data() + 8, k.text.size() - 8) == 0;
}

// Load factor at most 3/4 keeps the tables small; probes stay short.
void StrIdMap::reserve(size_t n) {
  // Returns early if there is already room for n at 3/4 load. For example, n = 12 needs 12*4/3+1 =
  // 17 slots, rounded up to 32.
  if (slots_.size() * 3 >= n * 4) return;
  auto old = std::move(slots_);
  slots_.assign(pow2_at_least(n * 4 / 3 + 1), Slot{0, 0, 0, 0, 0, 0});
  const size_t mask = slots_.size() - 1;
  for (const auto& s : old) {
    if (!s.used) continue;
    size_t p = s.hash & mask;
    while (slots_[p].used) p = (p + 1) & mask;
    // Reinserts each entry by its stored hash; arena offsets are unchanged, so no text is copied.
    slots_[p] = s;
  }
}

void StrIdMap::grow() {
  // Doubles the table: 16 slots leads to reserve(16), which needs 22 slots, so 32. An empty table
  // goes to reserve(8), which needs 11, so 16.
  reserve(slots_.empty() ? 8 : slots_.size());
}

bool StrIdMap::set(std::string_view key, uint32_t id) {
  return set(key_of(key), id);
}

bool StrIdMap::set(const Key& k, uint32_t id) {
  // Growing before the probe guarantees a free slot, so the probe loop ends.
  if ((size_ + 1) * 4 > slots_.size() * 3) grow();
  const std::string_view key = k.text;
  const size_t mask = slots_.size() - 1;
  size_t p = k.hash & mask;
  while (slots_[p].used) {
    auto& s = slots_[p];
    if (same_key(s, k)) {
      s.id = id;
      // For an existing key, the id is overwritten, the arena is untouched and false is returned;
      // true means a new key.
      return false;
    }
    p = (p + 1) & mask;
  }
  slots_[p] =
      Slot{k.hash, k.head, static_cast<uint32_t>(arena_.size()), static_cast<uint32_t>(key.size()),
           id,     1};
  arena_.append(key);
  ++size_;
  return true;
}

void StrIdMap::prefetch(const Key& k) const {
  // Only the first probe slot is prefetched; this is purely a cache hint.
  if (!slots_.empty()) __builtin_prefetch(&slots_[k.hash & (slots_.size() - 1)]);
}

std::optional<uint32_t> StrIdMap::find(const Key& k) const {
  if (slots_.empty()) return std::nullopt;
  const size_t mask = slots_.size() - 1;
  size_t p = k.hash & mask;
  // Nothing is ever removed, so an unused slot ends the probe chain.
  while (slots_[p].used) {
    const auto& s = slots_[p];
    if (same_key(s, k)) return s.id;
    p = (p + 1) & mask;
  }
  return std::nullopt;
}

std::optional<uint32_t> StrIdMap::find(std::string_view key) const {
  return find(key_of(key));
}

void PairMap::reserve(size_t n) {
  if (slots_.size() * 3 >= n * 4) return;
  auto old = std::move(slots_);
  slots_.assign(pow2_at_least(n * 4 / 3 + 1), Slot{0, {0, 0}, 0});
  const size_t mask = slots_.size() - 1;
  for (const auto& s : old) {
    if (!s.used) continue;
    size_t p = mix64(s.key) & mask;
    while (slots_[p].used) p = (p + 1) & mask;
    slots_[p] = s;
  }
}

void PairMap::grow() {
  reserve(slots_.empty() ? 8 : slots_.size());
}

void PairMap::set(uint32_t a, uint32_t b, MergeInfo m) {
  if ((size_ + 1) * 4 > slots_.size() * 3) grow();
  // a goes in the high 32 bits and b in the low, so (a,b) and (b,a) are different keys.
  const uint64_t key = (static_cast<uint64_t>(a) << 32) | b;
  const size_t mask = slots_.size() - 1;
  size_t p = mix64(key) & mask;
  while (slots_[p].used) {
    if (slots_[p].key == key) {
      // A repeated pair keeps one entry, and the later set wins.
      slots_[p].info = m;
      return;
    }
    p = (p + 1) & mask;
  }
  slots_[p] = Slot{key, m, 1};
  ++size_;
}

void PairMap::prefetch(uint32_t a, uint32_t b) const {
  if (slots_.empty()) return;
  const uint64_t key = (static_cast<uint64_t>(a) << 32) | b;
  __builtin_prefetch(&slots_[mix64(key) & (slots_.size() - 1)], 1);
}

const MergeInfo* PairMap::find(uint32_t a, uint32_t b) const {
  if (slots_.empty()) return nullptr;
  const uint64_t key = (static_cast<uint64_t>(a) << 32) | b;
  const size_t mask = slots_.size() - 1;
  size_t p = mix64(key) & mask;
  while (slots_[p].used) {
    if (slots_[p].key == key) return &slots_[p].info;
    p = (p + 1) & mask;
  }
  return nullptr;
}

void Bpe::finish_vocab() {
  uint64_t max_id = 0;
  vocab.for_each([&](std::string_view, uint32_t id) { max_id = std::max<uint64_t>(max_id, id); });
  dense_r.clear();
  dense_has.clear();
  sparse_r.clear();
  // Text views point into the vocabulary's own arena, which no longer changes.
  if (vocab.size() > 0 && max_id < vocab.size() * 2 + 1024) {
    dense_r.assign(max_id + 1, std::string_view());
    // dense_has separates real ids from gaps in the id range.
    dense_has.assign(max_id + 1, 0);
    vocab.for_each([&](std::string_view t, uint32_t id) {
      dense_r[id] = t;
      dense_has[id] = 1;
    });
  } else {
    vocab.for_each([&](std::string_view t, uint32_t id) { sparse_r[id] = t; });
  }
  for (int b = 0; b < 256; ++b) {
    static const char* hex = "0123456789ABCDEF";
    const char name[7] = {'<', '0', 'x', hex[b >> 4], hex[b & 15], '>', 0};
    auto id = vocab.find(std::string_view(name, 6));
    // A byte with no <0xHH> token is marked -1, which blocks byte fallback for any text containing
    // it.
    byte_ids[b] = id ? static_cast<int64_t>(*id) : -1;
  }
}

std::optional<std::string_view> Bpe::id_to_token(uint32_t id) const {
  if (!dense_r.empty()) {
    if (id < dense_r.size() && dense_has[id]) return dense_r[id];
    return std::nullopt;
  }
  auto it = sparse_r.find(id);
  if (it == sparse_r.end()) return std::nullopt;
  return it->second;
}

namespace {

// A node in a linked list over the word; prev and next are indices, with -1 meaning none. len
// counts input bytes, and 0 marks a symbol absorbed into its left neighbour.
struct Symbol {
  uint32_t c;
  int32_t prev;
  int32_t next;
  uint32_t len;
};

struct Merge {
  uint32_t pos;
  uint32_t rank;
  uint32_t new_id;
};

// Lowest rank first, then leftmost position.
struct MergeLater {
  // priority_queue pops the greatest element, so returning true means a pops after b.
  bool operator()(const Merge& a, const Merge& b) const {
    if (a.rank != b.rank) return a.rank > b.rank;
    return a.pos > b.pos;
  }
};

}  // namespace

bool WordCache::get(std::string_view word, std::vector<uint32_t>& out) const {
  // If a writer holds the lock, get reports a miss instead of waiting, and the word is merged
  // without the cache.
  std::shared_lock lock(mu_, std::try_to_lock);
  if (!lock.owns_lock()) return false;
  auto e = index_.find(word);
  if (!e) return false;
  const auto [off, n] = entries_[*e];
  // Appends to out without clearing it.
  out.insert(out.end(), ids_.begin() + off, ids_.begin() + off + n);
  return true;
}

void WordCache::put(std::string_view word, std::span<const uint32_t> ids) {
  std::unique_lock lock(mu_, std::try_to_lock);
  // Silently skips when the lock is busy, the cache is full or the word is already cached; entries
  // are never evicted.
  if (!lock.owns_lock() || entries_.size() >= kCapacity || index_.find(word)) return;
  index_.set(word, static_cast<uint32_t>(entries_.size()));
  // Each entry holds an offset and a count into the flat ids_ vector.
  entries_.emplace_back(static_cast<uint32_t>(ids_.size()), static_cast<uint32_t>(ids.size()));
  ids_.insert(ids_.end(), ids.begin(), ids.end());
}

std::expected<void, std::string> Bpe::tokenize(std::string_view w,
                                               std::vector<uint32_t>& out) const {
  if (w.empty()) return {};
  if (ignore_merges) {
    // With ignore_merges, a word found whole in the vocabulary is emitted directly, bypassing the
    // cache and merging.
    if (auto id = vocab.find(w)) {
      out.push_back(*id);
      return {};
    }
  }
  const bool cacheable = cache && w.size() < WordCache::kMaxWordBytes;
  if (cacheable && cache->get(w, out)) return {};
  // out may already hold earlier ids, so only the tail from first onward is cached, and only after
  // a successful merge.
  const size_t first = out.size();
  auto r = merge_word(w, out);
  if (r && cacheable) cache->put(w, std::span<const uint32_t>(out).subspan(first));
  return r;
}

std::expected<void, std::string> Bpe::merge_word(std::string_view w,
                                                 std::vector<uint32_t>& out) const {
  std::vector<Symbol> symbols;
  symbols.reserve(w.size());
  auto add = [&](uint32_t c, size_t len) {
    const auto n = static_cast<int32_t>(symbols.size());
    symbols.push_back(Symbol{c, n - 1, -1, static_cast<uint32_t>(len)});
    if (n > 0) symbols[n - 1].next = n;
  };
  bool have_unk = false;
  uint32_t unk_id = 0;
  size_t unk_len = 0;
  std::string buf;
  size_t i = 0;
  while (i < w.size()) {
    const size_t start = i;
    // char_len advances by one UTF-8 character, so initial symbols are characters, not bytes.
    i += uni::char_len(w, i);
    const bool is_first = start == 0;
    const bool is_last = i >= w.size();
    const size_t byte_len = i - start;
    std::string_view s = w.substr(start, byte_len);
    // The prefix applies to every character but the first, and the suffix only to the last. With
    // prefix "##", "ab" looks up "a" and then "##b".
    const bool need_prefix =
        !is_first && continuing_subword_prefix && !continuing_subword_prefix->empty();
    const bool need_suffix = is_last && end_of_word_suffix && !end_of_word_suffix->empty();
    if (need_prefix || need_suffix) {
      buf.clear();
      if (need_prefix) buf += *continuing_subword_prefix;
      buf += s;
      if (need_suffix) buf += *end_of_word_suffix;
      s = buf;
    }
    if (auto id = vocab.find(s)) {
      if (have_unk) {
        add(unk_id, unk_len);
        have_unk = false;
      }
      // The symbol's length counts the word's bytes, not the added prefix or suffix.
      add(*id, byte_len);
      continue;
    }
    // Byte fallback is used only if every byte of s, including any prefix or suffix bytes, has a
    // <0xHH> token.
    if (byte_fallback) {
      bool all = true;
      for (const char ch : s) all = all && byte_ids[static_cast<unsigned char>(ch)] >= 0;
      if (all) {
        for (const char ch : s)
          add(static_cast<uint32_t>(byte_ids[static_cast<unsigned char>(ch)]), 1);
        continue;
      }
    }
    // Without unk_token, an unknown character adds no symbol at all.
    if (unk_token) {
      // With fuse_unk, consecutive unknown characters form one unk symbol that spans all their
      // bytes.
      if (have_unk && fuse_unk) {
        unk_len += byte_len;
      } else {
        if (have_unk) add(unk_id, unk_len);
        auto id = vocab.find(*unk_token);
        if (!id) return std::unexpected("unk token '" + *unk_token + "' is not in the vocabulary");
        have_unk = true;
        unk_id = *id;
        unk_len = byte_len;
      }
    }
  }
  // Emits an unk symbol still pending at the end of the word.
  if (have_unk) add(unk_id, unk_len);

  std::priority_queue<Merge, std::vector<Merge>, MergeLater> queue;
  for (size_t k = 0; k + 1 < symbols.size(); ++k) {
    if (const MergeInfo* m = merges.find(symbols[k].c, symbols[k + 1].c))
      queue.push(Merge{static_cast<uint32_t>(k), m->rank, m->new_id});
  }
  // Example: symbols a,b,c with merges (a,b)→x at rank 0 and (b,c) at rank 1. (a,b) pops first;
  // the (b,c) entry is then skipped because b has len 0, and (x,c) is looked up instead.
  while (!queue.empty()) {
    const Merge top = queue.top();
    queue.pop();
    Symbol& cur = symbols[top.pos];
    if (cur.len == 0 || cur.next == -1) continue;
    const auto next_pos = static_cast<size_t>(cur.next);
    const Symbol right = symbols[next_pos];
    // Stale entry: the pair at this position changed since it was queued.
    const MergeInfo* now = merges.find(cur.c, right.c);
    if (!now || now->new_id != top.new_id) continue;
    // The right symbol is merged into the left one, which keeps its position, takes the new id and
    // adds up both lengths.
    cur.c = top.new_id;
    cur.len += right.len;
    cur.next = right.next;
    symbols[next_pos].len = 0;
    // Relinks the symbol after the absorbed one back to the merged symbol.
    if (right.next > -1 && static_cast<size_t>(right.next) < symbols.size())
      symbols[static_cast<size_t>(right.next)].prev = static_cast<int32_t>(top.pos);
    // Queues the new pairs on both sides; older queue entries for those positions become stale and
    // are skipped when popped.
    if (cur.prev >= 0) {
      const Symbol& p = symbols[static_cast<size_t>(cur.prev)];
      if (const MergeInfo* m = merges.find(p.c, cur.c))
        queue.push(Merge{static_cast<uint32_t>(cur.prev), m->rank, m->new_id});
    }
    if (cur.next >= 0 && static_cast<size_t>(cur.next) < symbols.size()) {
      const Symbol& n = symbols[static_cast<size_t>(cur.next)];
      if (const MergeInfo* m = merges.find(cur.c, n.c))
        queue.push(Merge{top.pos, m->rank, m->new_id});
    }
  }
  // Surviving symbols in array order are the word's ids.
  for (const auto& s : symbols)
    if (s.len != 0) out.push_back(s.c);
  return {};
}

}  // namespace orvo::hf
