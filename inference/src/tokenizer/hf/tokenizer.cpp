/*
 * Turns text into token ids and back, and holds the byte trie that finds added tokens. encode cuts
 * the raw text at added tokens that skip normalization, normalizes the remaining pieces and cuts
 * them again at normalized added tokens. It then pre-tokenizes and gives each piece without an id
 * to the model, while pieces tagged with an id pass that id straight through. add_tokens fills
 * added, added_index, added_by_id, special and both tries, which encode, decode and token_to_id
 * all read. Tokenizer only forwards to TokenizerImpl, and both file loaders read the bytes and go
 * through from_json.
 */
#include "tokenizer/hf/tokenizer.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "tokenizer/hf/impl.h"

namespace orvo::hf {

// Each edge is one edges_ entry keyed by the parent node index shifted left 8 bits and or'ed with
// the byte, so nodes need no child tables; node 3 with byte 0x61 gives key 0x361. first_ marks the
// possible leading bytes so longest_at can turn most positions away with one array read. An empty
// pattern is ignored.
void TokenTrie::add(std::string_view pattern, uint32_t id) {
  if (pattern.empty()) return;
  first_[static_cast<unsigned char>(pattern[0])] = true;
  uint32_t node = 0;
  for (const char c : pattern) {
    const uint64_t key = (static_cast<uint64_t>(node) << 8) | static_cast<unsigned char>(c);
    auto it = edges_.find(key);
    if (it == edges_.end()) {
      nodes_.push_back(Node{});
      it = edges_.emplace(key, static_cast<uint32_t>(nodes_.size() - 1)).first;
    }
    node = it->second;
  }
  // Of two tokens with the same text the first one added is the one found.
  if (nodes_[node].id < 0) nodes_[node].id = id;
}

// pos must be below text.size(), since text[pos] is read before any bounds check. The walk follows
// edges as far as the text allows and keeps the last node that ends a token, so with tokens "<s"
// and "<s>" the text "<s>x" at 0 gives length 3 and the id of "<s>".
std::optional<std::pair<size_t, uint32_t>> TokenTrie::longest_at(std::string_view text,
                                                                 size_t pos) const {
  if (!first_[static_cast<unsigned char>(text[pos])]) return std::nullopt;
  std::optional<std::pair<size_t, uint32_t>> best;
  uint32_t node = 0;
  for (size_t j = pos; j < text.size(); ++j) {
    const uint64_t key = (static_cast<uint64_t>(node) << 8) | static_cast<unsigned char>(text[j]);
    auto it = edges_.find(key);
    if (it == edges_.end()) break;
    node = it->second;
    if (nodes_[node].id >= 0)
      best = std::make_pair(j + 1 - pos, static_cast<uint32_t>(nodes_[node].id));
  }
  return best;
}

// Looking in added first means an added token shadows a model entry with the same text.
std::optional<uint32_t> TokenizerImpl::token_to_id(std::string_view t) const {
  if (auto idx = added_index.find(t)) return added[*idx].id;
  return model.token_to_id(t);
}

std::expected<void, std::string> TokenizerImpl::add_tokens(std::vector<AddedToken> tokens) {
  std::vector<size_t> special_order;  // indices into `tokens`
  for (size_t k = 0; k < tokens.size(); ++k) {
    const auto& t = tokens[k];
    // special is used as a set whose stored value means nothing; a special text listed twice
    // enters special_order once.
    if (t.special && !t.content.empty() && !special.find(t.content)) {
      special.set(t.content, 0);
      special_order.push_back(k);
    }
  }
  const uint64_t vocab_size = model.vocab_size();
  std::optional<uint64_t> max_added;
  std::vector<size_t> plain_order;
  for (size_t k = 0; k < tokens.size(); ++k) {
    auto& t = tokens[k];
    if (t.content.empty()) continue;
    if (auto seen = added_index.find(t.content)) {
      // The same text again: a copy with other options replaces the first one's
      // options but keeps its id.
      AddedToken& prev = added[*seen];
      // An exact repeat changes nothing and is not queued for the tries again.
      if (prev.special == t.special && prev.single_word == t.single_word &&
          prev.lstrip == t.lstrip && prev.rstrip == t.rstrip && prev.normalized == t.normalized)
        continue;
      t.id = prev.id;
      prev = t;
      if (!special.find(t.content)) plain_order.push_back(k);
      continue;
    }
    uint64_t id;
    // Text already known keeps its id; otherwise the first new token gets vocab_size, and later
    // ones get max_added+1 once max_added reaches vocab_size. With vocab 100: a known "b" at 5
    // sets max_added to 5, a new "a" then gets 100 (5 < 100), and a new "c" gets 101.
    if (auto known = token_to_id(t.content)) {
      id = *known;
    } else if (!max_added) {
      id = vocab_size;
    } else {
      id = (*max_added >= vocab_size || vocab_size == 0) ? *max_added + 1 : vocab_size;
    }
    if (id > UINT32_MAX) return std::unexpected(std::string("added token ids exceed 32 bits"));
    max_added = max_added ? std::max(*max_added, id) : id;
    t.id = static_cast<uint32_t>(id);
    added_index.set(t.content, static_cast<uint32_t>(added.size()));
    added.push_back(t);
    added_by_id[t.id] = added.size() - 1;
    if (!special.find(t.content)) plain_order.push_back(k);
  }
  // Specials first, then the others, as the matcher is built.
  std::vector<size_t> order = special_order;
  order.insert(order.end(), plain_order.begin(), plain_order.end());
  // The tries keep the first id added for a text, so queuing specials first lets a special win
  // when a plain token has the same trie text.
  for (const size_t k : order) {
    const auto& t = tokens[k];
    auto id = token_to_id(t.content);
    if (!id) continue;
    // Tokens marked not normalized are matched against the original text. The others are stored as
    // the normalizer rewrites them, so they can match the text after normalization.
    if (!t.normalized) {
      raw_trie.add(t.content, *id);
    } else {
      std::string n = t.content;
      if (has_normalizer) {
        auto r = normalize(normalizer, n);
        if (!r) return std::unexpected("added token '" + t.content + "': " + r.error());
      }
      normalized_trie.add(n, *id);
    }
  }
  return {};
}

namespace {

// Cuts the text at the added tokens found by `trie`, honouring each token's
// single_word, lstrip and rstrip options.
void split_added(const TokenizerImpl& tk, const Piece& piece, const TokenTrie& trie,
                 std::vector<Piece>& out) {
  const std::string_view s = piece.text;
  // Empty ranges are dropped; a piece keeps at_origin only if it starts at byte 0 of a piece that
  // had it.
  auto push = [&](size_t b, size_t e, std::optional<uint32_t> id) {
    if (e <= b) return;
    Piece p;
    p.text = std::string(s.substr(b, e - b));
    p.at_origin = piece.at_origin && b == 0;
    p.id = id;
    out.push_back(std::move(p));
  };
  if (trie.empty()) {
    push(0, s.size(), std::nullopt);
    return;
  }
  // The search goes on from the end of the matched text, not from the end of
  // the whitespace an rstrip token swallowed: a token found inside that
  // whitespace still comes out, and the text after it is cut from there.
  size_t start_offset = 0;
  size_t i = 0;
  while (i < s.size()) {
    auto m = trie.longest_at(s, i);
    if (!m) {
      ++i;
      continue;
    }
    size_t start = i;
    size_t stop = i + m->first;
    const uint32_t id = m->second;
    // Moving i past the match before checking options means a single_word rejection skips the
    // whole matched text; no shorter token inside it is tried.
    i = stop;
    // A trie id with no entry in added_by_id is cut out with no options applied.
    auto it = tk.added_by_id.find(id);
    if (it != tk.added_by_id.end()) {
      const AddedToken& t = tk.added[it->second];
      if (t.single_word) {
        bool start_space = true, stop_space = true;
        if (start > 0) {
          size_t k = start - 1;
          while (k > 0 && (static_cast<unsigned char>(s[k]) & 0xC0) == 0x80) --k;
          size_t j = k;
          start_space = !uni::is_word_char(uni::next_cp(s, j));
        }
        if (stop < s.size()) {
          size_t j = stop;
          stop_space = !uni::is_word_char(uni::next_cp(s, j));
        }
        // A word character on either side rejects the match: token "ab" in "xab y" is skipped
        // because 'x' is a word character.
        if (!start_space || !stop_space) continue;
      }
      if (t.lstrip) {
        size_t b = start;
        while (b > 0) {
          size_t k = b - 1;
          while (k > 0 && (static_cast<unsigned char>(s[k]) & 0xC0) == 0x80) --k;
          size_t j = k;
          if (!uni::is_whitespace(uni::next_cp(s, j))) break;
          b = k;
        }
        // Leading whitespace is taken into the token, but never before start_offset, so text
        // already pushed is not taken twice.
        start = std::max(b, start_offset);
      }
      if (t.rstrip) {
        size_t j = stop;
        while (j < s.size()) {
          size_t k = j;
          if (!uni::is_whitespace(uni::next_cp(s, k))) break;
          j = k;
        }
        stop = j;
      }
    }
    // The text between the last cut and this token becomes a plain piece.
    push(start_offset, start, std::nullopt);
    Piece p;
    // The token piece carries the swallowed whitespace in its text but also its id, so the model
    // never tokenizes that text.
    if (start < stop) p.text = std::string(s.substr(start, stop - start));
    p.at_origin = piece.at_origin && start == 0;
    p.id = id;
    out.push_back(std::move(p));
    start_offset = stop;
  }
  push(start_offset, s.size(), std::nullopt);
}

}  // namespace

std::expected<std::vector<uint32_t>, std::string> TokenizerImpl::encode(
    std::string_view text) const {
  // Invalid input is refused here, so later decoding never meets malformed bytes from the caller.
  if (!uni::is_valid_utf8(text))
    return std::unexpected(std::string("input text is not valid UTF-8"));
  std::vector<Piece> pieces;
  {
    Piece whole;
    whole.text = std::string(text);
    whole.at_origin = true;
    split_added(*this, whole, raw_trie, pieces);
  }
  std::vector<Piece> normalized;
  normalized.reserve(pieces.size());
  for (auto& p : pieces) {
    // Pieces already tagged by the raw trie skip normalization and the second split.
    if (p.id) {
      normalized.push_back(std::move(p));
      continue;
    }
    if (has_normalizer) {
      // A piece whose leading characters were deleted starts further into the
      // text, which is what "first" prepend schemes look at.
      bool lead_kept = true;
      auto r = normalize(normalizer, p.text, &lead_kept);
      if (!r) return std::unexpected(std::move(r.error()));
      p.at_origin = p.at_origin && lead_kept;
    }
    split_added(*this, p, normalized_trie, normalized);
  }
  auto r = pre_tokenize(pre_tokenizer, normalized);
  if (!r) return std::unexpected(std::move(r.error()));
  std::vector<uint32_t> ids;
  // Only a capacity guess of about one id per three bytes, plus a little slack.
  ids.reserve(text.size() / 3 + 4);
  for (const auto& p : normalized) {
    if (p.id) {
      ids.push_back(*p.id);
      continue;
    }
    // The model appends this piece's ids to ids.
    auto t = model.tokenize(p.text, ids);
    if (!t) return std::unexpected(std::move(t.error()));
  }
  return ids;
}

std::expected<std::string, std::string> TokenizerImpl::decode(std::span<const uint32_t> ids,
                                                              bool skip_special) const {
  std::vector<std::string> tokens;
  tokens.reserve(ids.size());
  for (const uint32_t id : ids) {
    std::string_view t;
    // An id found in added wins over the model's text for it; an id in neither is dropped.
    if (auto it = added_by_id.find(id); it != added_by_id.end()) {
      t = added[it->second].content;
    } else if (auto m = model.id_to_token(id)) {
      t = *m;
    } else {
      continue;
    }
    // The test is on the text, so a model token whose text equals a special token's text is
    // dropped as well.
    if (skip_special && special.find(t)) continue;
    tokens.emplace_back(t);
  }
  std::string out;
  // Without a decoder the token texts are joined with single spaces: ["a", "b"] gives "a b".
  if (!decoder) {
    for (size_t k = 0; k < tokens.size(); ++k) {
      if (k) out.push_back(' ');
      out += tokens[k];
    }
    return out;
  }
  // Each decoder step rewrites the token list in turn; the final texts are joined with no
  // separator.
  for (const auto& step : *decoder) {
    auto r = decode_chain(step, tokens);
    if (!r) return std::unexpected(std::move(r.error()));
  }
  for (const auto& t : tokens) out += t;
  return out;
}

Tokenizer::Tokenizer(std::unique_ptr<TokenizerImpl> impl) : impl_(std::move(impl)) {}
Tokenizer::Tokenizer(Tokenizer&&) noexcept = default;
Tokenizer& Tokenizer::operator=(Tokenizer&&) noexcept = default;
Tokenizer::~Tokenizer() = default;

std::expected<Tokenizer, std::string> Tokenizer::from_file(const std::string& path) {
  return from_file_at(AT_FDCWD, path, path);
}

std::expected<Tokenizer, std::string> Tokenizer::from_file_at(int dir_fd, const std::string& name,
                                                              const std::string& path) {
  // O_CLOEXEC keeps the descriptor out of programs started by exec.
  const int fd = ::openat(dir_fd, name.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected("cannot open " + path + ": " + std::strerror(errno));
  std::FILE* f = ::fdopen(fd, "rb");
  // fdopen failed, so fd is not yet owned by a FILE and must be closed here; after success, fclose
  // closes it.
  if (!f) {
    const int e = errno;
    ::close(fd);
    return std::unexpected("cannot open " + path + ": " + std::strerror(e));
  }
  std::string text;
  // One read of the whole file when its size is known; the loop covers the rest.
  if (std::fseek(f, 0, SEEK_END) == 0) {
    const long size = std::ftell(f);
    if (size > 0) text.reserve(static_cast<size_t>(size));
    std::rewind(f);
  }
  std::string buf(1 << 16, '\0');  // not on the stack: hosts may run on small-stack threads
  size_t n;
  if (text.capacity() > 0) {
    // Reads straight into the string until it is full or the file ends, then trims to the bytes
    // read; the loop below picks up anything beyond the measured size.
    text.resize(text.capacity());
    size_t got = 0;
    while (got < text.size() && (n = std::fread(text.data() + got, 1, text.size() - got, f)) > 0)
      got += n;
    text.resize(got);
  }
  while ((n = std::fread(buf.data(), 1, buf.size(), f)) > 0) text.append(buf.data(), n);
  const bool failed = std::ferror(f) != 0;
  // errno is copied before fclose, which may change it.
  const int e = errno;
  std::fclose(f);
  if (failed) return std::unexpected("cannot read " + path + ": " + std::strerror(e));
  return from_json(text);
}

std::expected<Tokenizer, std::string> Tokenizer::from_json(std::string_view json_text) {
  auto impl = load_tokenizer(json_text);
  if (!impl) return std::unexpected(std::move(impl.error()));
  return Tokenizer(std::move(*impl));
}

std::optional<uint32_t> Tokenizer::token_to_id(std::string_view token) const {
  return impl_->token_to_id(token);
}

std::expected<std::vector<uint32_t>, std::string> Tokenizer::encode(std::string_view text) const {
  return impl_->encode(text);
}

std::expected<std::string, std::string> Tokenizer::decode(std::span<const uint32_t> ids,
                                                          bool skip_special_tokens) const {
  return impl_->decode(ids, skip_special_tokens);
}

// The reference points into the implementation and lasts only while this Tokenizer is alive and
// not moved from.
const std::vector<AddedToken>& Tokenizer::added_tokens() const {
  return impl_->added;
}
size_t Tokenizer::vocab_size() const {
  return impl_->model.vocab_size();
}

}  // namespace orvo::hf
