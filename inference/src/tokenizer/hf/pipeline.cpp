/*
 * Runs the text stages of a tokenizer. normalize rewrites one string through a list of steps,
 * pre_tokenize cuts a vector of Pieces through a list of pre-tokenizer steps, and decode_chain
 * applies one decoder step to a vector of token strings. Each of them dispatches on the step
 * variant with an Overload of lambdas and stops at the first step that reports an error string.
 * Pre-tokenizer steps go through split_each, which passes pieces that already carry an id through
 * untouched; most of them cut pieces with split_piece, using the Span lists from
 * Regex::find_matches or find_char_matches. The byte-to-character tables used by the byte-level
 * steps are built on first use and shared by all threads.
 */
#include "tokenizer/hf/pipeline.h"

#include <array>
#include <atomic>

namespace orvo::hf {

const char* const kGpt2Pattern =
    R"('s|'t|'re|'ve|'m|'ll|'d| ?\p{L}+| ?\p{N}+| ?[^\s\p{L}\p{N}]+|\s+(?!\S)|\s+)";

namespace {

// Lets one std::visit call take a set of lambdas, one per variant alternative; the deduction guide
// below builds the type from the lambdas passed in.
template <class... F>
struct Overload : F... {
  using F::operator()...;
};
template <class... F>
Overload(F...) -> Overload<F...>;

// Printable bytes keep their own code point, and every other byte takes the next code point from
// 256 up, in byte order. 68 bytes are not printable, so the assigned codes reach at most 323,
// which is why to_byte has 324 entries.
struct ByteTables {
  std::array<std::string, 256> to_char;
  std::array<int, 324> to_byte;  // code points below 324 only
  ByteTables() {
    // -1 marks a code point that stands for no byte, which char_to_byte reports as nullopt.
    to_byte.fill(-1);
    int n = 0;
    for (int b = 0; b < 256; ++b) {
      const bool printable =
          (b >= '!' && b <= '~') || (b >= 0xA1 && b <= 0xAC) || (b >= 0xAE && b <= 0xFF);
      const char32_t c = printable ? static_cast<char32_t>(b) : static_cast<char32_t>(256 + n++);
      uni::append_utf8(to_char[b], c);
      to_byte[c] = b;
    }
  }
};

// Made by whichever thread asks first and published whole (a thread that
// loses the race drops its copy): no thread waits for another here. Never
// freed, so usable from exit handlers.
const ByteTables& byte_tables() {
  static constinit std::atomic<const ByteTables*> kept{nullptr};
  const ByteTables* t = kept.load(std::memory_order_acquire);
  if (t == nullptr) [[unlikely]] {
    auto* made = new ByteTables();
    // On failure, compare_exchange loads the winner's pointer into t, so the loser returns that
    // table and deletes its own. acq_rel makes the winner's fully built table visible to readers
    // that load it with acquire.
    if (kept.compare_exchange_strong(t, made, std::memory_order_acq_rel)) {
      t = made;
    } else {
      delete made;
    }
  }
  return *t;
}

// Rebuilds text from spans that tile it: each match span becomes content and each gap is copied,
// so an empty content deletes the matches.
std::string replace_spans(std::string_view text, const std::vector<Span>& spans,
                          std::string_view content) {
  std::string out;
  out.reserve(text.size());
  for (const auto& s : spans) {
    if (s.is_match)
      out += content;
    else
      out.append(text.substr(s.start, s.end - s.start));
  }
  return out;
}

// These are the control code points the Nmt step deletes. Tab, newline, form feed and carriage
// return are not among them; that step turns them into spaces.
bool nmt_drops(char32_t c) {
  return (c >= 0x01 && c <= 0x08) || c == 0x0B || (c >= 0x0E && c <= 0x1F) || c == 0x7F ||
         c == 0x8F || c == 0x9F;
}

}  // namespace

// The reference points into the shared table, which is never freed, so it stays valid for the rest
// of the program.
const std::string& byte_to_char(unsigned char b) {
  return byte_tables().to_char[b];
}

// Code points at or past the table's end, and those the table marks -1, map to no byte.
std::optional<unsigned char> char_to_byte(char32_t c) {
  if (c >= 324) return std::nullopt;
  const int b = byte_tables().to_byte[c];
  if (b < 0) return std::nullopt;
  return static_cast<unsigned char>(b);
}

// Applies the steps in order to text in place. A failing step returns its error at once, leaving
// text as the earlier steps made it. lead_kept is only ever cleared, never set, so the caller must
// set it to true first.
std::expected<void, std::string> normalize(const std::vector<norm::Step>& steps, std::string& text,
                                           bool* lead_kept) {
  // Tests the first code point of text. Empty text gives false, so a step on an empty string never
  // counts as dropping its lead.
  auto first_is = [&](auto pred) {
    size_t i = 0;
    return !text.empty() && pred(uni::next_cp(text, i));
  };
  for (const auto& step : steps) {
    std::string err;
    // Reset for each step, so each step reports only whether it removed the first character
    // itself.
    bool lead_dropped = false;
    std::visit(
        Overload{
            [&](const norm::Unicode& u) {
              auto r = uni::normalize(text, u.form);
              if (r)
                text = std::move(*r);
              else
                err = "unicode normalization failed";
            },
            [&](const norm::Replace& r) {
              auto spans = r.pattern.find_matches(text);
              if (!spans) {
                err = spans.error();
                return;
              }
              // find_matches returns at least one span even for empty text, so [0] is in range.
              // The lead counts as dropped only when the text starts with a non-empty match and
              // the content is empty.
              lead_dropped = r.content.empty() && (*spans)[0].is_match && (*spans)[0].end > 0;
              text = replace_spans(text, *spans, r.content);
            },
            [&](const norm::Prepend& p) {
              // Empty text stays empty; nothing is prepended to it.
              if (!text.empty()) text = p.prepend + text;
            },
            [&](const norm::Strip& s) {
              // b and e are byte offsets that move over whole code points, so the substring never
              // cuts a UTF-8 sequence.
              size_t b = 0, e = text.size();
              if (s.left) {
                while (b < e) {
                  size_t i = b;
                  if (!uni::is_whitespace(uni::next_cp(text, i))) break;
                  b = i;
                }
              }
              if (s.right) {
                while (e > b) {
                  size_t start = e - 1;
                  // Steps back over continuation bytes (top bits 10) to the first byte of the last
                  // code point before e, then tests that code point.
                  while (start > b && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80)
                    --start;
                  size_t i = start;
                  if (!uni::is_whitespace(uni::next_cp(text, i))) break;
                  e = start;
                }
              }
              // A right strip never removes the first character, so only a left cut counts.
              lead_dropped = b > 0;
              text = text.substr(b, e - b);
            },
            [&](const norm::Lowercase&) { text = uni::to_lowercase(text); },
            [&](const norm::StripAccents&) {
              // Marks are deleted wherever they appear; the lead counts as dropped only when the
              // text starts with one.
              lead_dropped = first_is(uni::is_mark);
              std::string out;
              out.reserve(text.size());
              size_t i = 0;
              while (i < text.size()) {
                const size_t b = i;
                if (!uni::is_mark(uni::next_cp(text, i))) out.append(text, b, i - b);
              }
              text = std::move(out);
            },
            [&](const norm::Nmt&) {
              lead_dropped = first_is(nmt_drops);
              std::string out;
              out.reserve(text.size());
              size_t i = 0;
              while (i < text.size()) {
                const size_t b = i;
                const char32_t c = uni::next_cp(text, i);
                if (nmt_drops(c)) continue;
                // Each of these code points becomes one ASCII space instead of being kept or
                // deleted.
                if (c == 0x09 || c == 0x0A || c == 0x0C || c == 0x0D || c == 0x1680 ||
                    (c >= 0x200B && c <= 0x200F) || c == 0x2028 || c == 0x2029 || c == 0x2581 ||
                    c == 0xFEFF || c == 0xFFFD)
                  out.push_back(' ');
                else
                  out.append(text, b, i - b);
              }
              text = std::move(out);
            },
            [&](const norm::ByteLevel&) {
              std::string out;
              // Each byte becomes a code point below 324, which UTF-8 writes in one or two bytes,
              // so twice the input size is enough.
              out.reserve(text.size() * 2);
              for (const char c : text) out += byte_to_char(static_cast<unsigned char>(c));
              text = std::move(out);
            },
        },
        step);
    if (!err.empty()) return std::unexpected(std::move(err));
    if (lead_dropped && lead_kept) *lead_kept = false;
  }
  return {};
}

// spans must tile piece.text in order, as find_matches and find_char_matches return them. parts
// receives the spans regrouped by behaviour, with is_match set on the ones to drop.
void split_piece(const Piece& piece, std::vector<Span> spans, SplitBehavior behavior,
                 std::vector<Piece>& out) {
  std::vector<Span> parts;  // is_match here means "drop"
  switch (behavior) {
    case SplitBehavior::Isolated:
      // Every span, match or gap, becomes its own kept part: "a,b" split at ',' gives "a", "," and
      // "b".
      for (auto s : spans) parts.push_back({s.start, s.end, false});
      break;
    // Gaps are kept and matches dropped, since a match's flag already means drop here.
    case SplitBehavior::Removed: parts = std::move(spans); break;
    // Adjacent spans with the same flag merge into one part: digits in "a12b", found one character
    // at a time, give "a", "12" and "b".
    case SplitBehavior::Contiguous: {
      bool prev = false;
      for (const auto& s : spans) {
        if (s.is_match == prev && !parts.empty())
          parts.back().end = s.end;
        else
          parts.push_back({s.start, s.end, false});
        prev = s.is_match;
      }
      break;
    }
    // A match joins the part before it unless the previous span was also a match: "a,b" split at
    // ',' gives "a," and "b".
    case SplitBehavior::MergedWithPrevious: {
      bool prev = false;
      for (const auto& s : spans) {
        if (s.is_match && !prev && !parts.empty())
          parts.back().end = s.end;
        else
          parts.push_back({s.start, s.end, false});
        prev = s.is_match;
      }
      break;
    }
    // Walks from the end, so a match joins the part after it. With replacement character R, "RaRb"
    // gives "Rb", then "Ra", and the reverse below restores text order.
    case SplitBehavior::MergedWithNext: {
      bool prev = false;
      for (auto it = spans.rbegin(); it != spans.rend(); ++it) {
        if (it->is_match && !prev && !parts.empty())
          parts.back().start = it->start;
        else
          parts.push_back({it->start, it->end, false});
        prev = it->is_match;
      }
      std::reverse(parts.begin(), parts.end());
      break;
    }
  }
  for (const auto& p : parts) {
    // Skips parts marked for dropping and zero-length parts, such as the single empty span of
    // empty text.
    if (p.is_match || p.end <= p.start) continue;
    Piece np;
    np.text = piece.text.substr(p.start, p.end - p.start);
    // Only a part starting at byte 0 of a piece that itself starts the input keeps at_origin.
    np.at_origin = piece.at_origin && p.start == 0;
    out.push_back(std::move(np));
  }
}

namespace {

// Runs f on each piece without an id, and f may append any number of pieces to out, in order.
// Id-carrying pieces are moved across unchanged. pieces is replaced only when every call succeeds.
std::expected<void, std::string> split_each(
    std::vector<Piece>& pieces,
    const std::function<std::expected<void, std::string>(const Piece&, std::vector<Piece>&)>& f) {
  std::vector<Piece> out;
  out.reserve(pieces.size());
  for (auto& p : pieces) {
    if (p.id) {
      out.push_back(std::move(p));
      continue;
    }
    auto r = f(p, out);
    if (!r) return r;
  }
  pieces = std::move(out);
  return {};
}

std::expected<void, std::string> split_regex(std::vector<Piece>& pieces, const Regex& re,
                                             SplitBehavior b, bool invert) {
  return split_each(
      pieces, [&](const Piece& p, std::vector<Piece>& out) -> std::expected<void, std::string> {
        auto spans = re.find_matches(p.text);
        if (!spans) return std::unexpected(std::move(spans.error()));
        // Inverting the flags makes the pattern select the text to keep instead of the separators.
        if (invert)
          for (auto& s : *spans) s.is_match = !s.is_match;
        split_piece(p, std::move(*spans), b, out);
        return {};
      });
}

std::expected<void, std::string> split_chars(std::vector<Piece>& pieces,
                                             const std::function<bool(char32_t)>& pred,
                                             SplitBehavior b) {
  return split_each(
      pieces, [&](const Piece& p, std::vector<Piece>& out) -> std::expected<void, std::string> {
        split_piece(p, find_char_matches(p.text, pred), b, out);
        return {};
      });
}

// Works in two passes. First it adds an optional leading space and applies the GPT-2 word split to
// the raw bytes. Then it replaces each byte of every piece without an id by its printable
// character.
std::expected<void, std::string> byte_level(const pretok::ByteLevel& bl,
                                            std::vector<Piece>& pieces) {
  auto r = split_each(
      pieces, [&](const Piece& p, std::vector<Piece>& out) -> std::expected<void, std::string> {
        Piece np = p;
        // Applies to every piece, not only the first; a piece that already starts with a space is
        // left as is.
        if (bl.add_prefix_space && (np.text.empty() || np.text[0] != ' ')) np.text = " " + np.text;
        if (!bl.use_regex) {
          // Without the regex, the piece stays whole, and an empty piece is dropped.
          if (!np.text.empty()) out.push_back(std::move(np));
          return {};
        }
        auto spans = bl.gpt2.find_matches(np.text);
        if (!spans) return std::unexpected(std::move(spans.error()));
        split_piece(np, std::move(*spans), SplitBehavior::Isolated, out);
        return {};
      });
  if (!r) return r;
  for (auto& p : pieces) {
    if (p.id) continue;
    std::string mapped;
    mapped.reserve(p.text.size() * 2);
    for (const char c : p.text) mapped += byte_to_char(static_cast<unsigned char>(c));
    p.text = std::move(mapped);
  }
  return {};
}

// Turns each ASCII space byte into the replacement character and adds a leading replacement as the
// prepend scheme says. It then optionally splits the piece so that each replacement starts a new
// piece.
std::expected<void, std::string> metaspace(const pretok::Metaspace& m, std::vector<Piece>& pieces) {
  std::string rep;
  uni::append_utf8(rep, m.replacement);
  return split_each(
      pieces, [&](const Piece& p, std::vector<Piece>& out) -> std::expected<void, std::string> {
        Piece np;
        np.at_origin = p.at_origin;
        np.text.reserve(p.text.size() + rep.size());
        for (const char c : p.text) {
          if (c == ' ')
            np.text += rep;
          else
            np.text.push_back(c);
        }
        // A text shorter than rep compares unequal, so it counts as not starting with the
        // replacement.
        const bool starts = np.text.compare(0, rep.size(), rep) == 0;
        // Always prepends to every piece that lacks a leading replacement; First does so only for
        // the piece at the input's start; Never prepends nothing.
        if ((m.scheme == PrependScheme::Always && !starts) ||
            (m.scheme == PrependScheme::First && !starts && np.at_origin))
          np.text = rep + np.text;
        if (!m.split) {
          if (!np.text.empty()) out.push_back(std::move(np));
          return {};
        }
        const char32_t r = m.replacement;
        // MergedWithNext keeps each replacement attached to the word after it.
        split_piece(np, find_char_matches(np.text, [r](char32_t c) { return c == r; }),
                    SplitBehavior::MergedWithNext, out);
        return {};
      });
}

}  // namespace

// Applies the steps in order to the whole piece list. The first failing step's error is returned,
// and later steps do not run.
std::expected<void, std::string> pre_tokenize(const std::vector<pretok::Step>& steps,
                                              std::vector<Piece>& pieces) {
  for (const auto& step : steps) {
    auto r = std::visit(
        Overload{
            [&](const pretok::Split& s) {
              return split_regex(pieces, s.pattern, s.behavior, s.invert);
            },
            [&](const pretok::ByteLevel& b) { return byte_level(b, pieces); },
            [&](const pretok::Metaspace& m) { return metaspace(m, pieces); },
            [&](const pretok::Digits& d) {
              // With individual set, each numeric code point becomes its own piece; otherwise
              // adjacent ones stay together.
              return split_chars(
                  pieces, uni::is_numeric,
                  d.individual ? SplitBehavior::Isolated : SplitBehavior::Contiguous);
            },
            [&](const pretok::Punctuation& p) {
              return split_chars(pieces, uni::is_punctuation, p.behavior);
            },
            [&](const pretok::Whitespace&) {
              return split_each(
                  pieces,
                  [&](const Piece& p, std::vector<Piece>& out) -> std::expected<void, std::string> {
                    // Classifies each code point as word, whitespace or other, and emits each run
                    // of one class: "hi, you" gives "hi", "," and "you".
                    enum { kNone, kWord, kOther, kSpace } cur = kNone;
                    size_t run = 0;
                    auto emit = [&](size_t end) {
                      // Whitespace runs and the initial none state produce no piece.
                      if (cur != kWord && cur != kOther) return;
                      Piece np;
                      np.text = p.text.substr(run, end - run);
                      np.at_origin = p.at_origin && run == 0;
                      out.push_back(std::move(np));
                    };
                    size_t i = 0;
                    while (i < p.text.size()) {
                      const size_t b = i;
                      const char32_t c = uni::next_cp(p.text, i);
                      const auto cls = uni::is_word_char(c)    ? kWord
                                       : uni::is_whitespace(c) ? kSpace
                                                               : kOther;
                      // The same class continues the run; a change closes the previous run at b.
                      if (cls == cur) continue;
                      emit(b);
                      cur = cls;
                      run = b;
                    }
                    // Closes the last run at the end of the text.
                    emit(p.text.size());
                    return {};
                  });
            },
            [&](const pretok::WhitespaceSplit&) {
              // Whitespace is dropped and the text between it stays. Runs of whitespace leave only
              // empty parts, which split_piece skips.
              return split_chars(pieces, uni::is_whitespace, SplitBehavior::Removed);
            },
            [&](const pretok::FixedLength& f) {
              return split_each(
                  pieces,
                  [&](const Piece& p, std::vector<Piece>& out) -> std::expected<void, std::string> {
                    // Takes length code points at a time: with length 2, "abcde" gives "ab", "cd"
                    // and "e".
                    size_t i = 0;
                    while (i < p.text.size()) {
                      const size_t b = i;
                      // i advances by char_len, so each piece ends on a code point boundary.
                      for (size_t n = 0; n < f.length && i < p.text.size(); ++n)
                        i += uni::char_len(p.text, i);
                      Piece np;
                      np.text = p.text.substr(b, i - b);
                      np.at_origin = p.at_origin && b == 0;
                      out.push_back(std::move(np));
                    }
                    return {};
                  });
            },
            [&](const pretok::CharDelimiterSplit& c) {
              const char32_t d = c.delimiter;
              return split_chars(
                  pieces, [d](char32_t x) { return x == d; }, SplitBehavior::Removed);
            },
        },
        step);
    if (!r) return r;
  }
  return {};
}

namespace {

// Gives the value of one hexadecimal digit in either case, and nullopt for any other character.
std::optional<unsigned> hex_digit(char c) {
  if (c >= '0' && c <= '9') return static_cast<unsigned>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<unsigned>(c - 'a' + 10);
  if (c >= 'A' && c <= 'F') return static_cast<unsigned>(c - 'A' + 10);
  return std::nullopt;
}

// "<0xNN>" -> NN; the two digits parse like an unsigned radix-16 number, so a
// leading '+' is accepted as well.
std::optional<unsigned char> byte_token(std::string_view t) {
  // Only six-byte tokens of the form "<0x", two digits, ">" qualify: "<0x4F>" gives 79.
  if (t.size() != 6 || t.substr(0, 3) != "<0x" || t[5] != '>') return std::nullopt;
  auto lo = hex_digit(t[4]);
  if (!lo) return std::nullopt;
  if (t[3] == '+') return static_cast<unsigned char>(*lo);
  auto hi = hex_digit(t[3]);
  if (!hi) return std::nullopt;
  return static_cast<unsigned char>(*hi * 16 + *lo);
}

// Every occurrence of `from` replaced, left to right; an empty `from` is found
// before every character and at the end.
std::string replace_all(std::string_view s, std::string_view from, std::string_view to) {
  std::string out;
  // With an empty from, "ab" and to "-" give "-a-b-"; stepping by char_len keeps each insertion
  // between whole code points.
  if (from.empty()) {
    size_t i = 0;
    while (i < s.size()) {
      const size_t c = i;
      i += uni::char_len(s, i);
      out.append(to).append(s.substr(c, i - c));
    }
    out.append(to);
    return out;
  }
  size_t pos = 0;
  // The search restarts after each found occurrence, so occurrences never overlap: "aaa" with from
  // "aa" replaces only the first two characters.
  for (size_t f; (f = s.find(from, pos)) != std::string_view::npos; pos = f + from.size())
    out.append(s.substr(pos, f - pos)).append(to);
  out.append(s.substr(pos));
  return out;
}

// The spacing fixes of word-piece decoding, in their fixed order.
std::string cleanup_spaces(std::string s) {
  // Each fix runs over the whole string in turn, so a later fix sees the output of the earlier
  // ones: "a ." becomes "a." and " do not" becomes " don't".
  static const std::pair<const char*, const char*> kFixes[] = {
      {" .", "."},   {" ?", "?"},     {" !", "!"},     {" ,", ","},
      {" ' ", "'"},  {" n't", "n't"}, {" 'm", "'m"},   {" do not", " don't"},
      {" 's", "'s"}, {" 've", "'ve"}, {" 're", "'re"},
  };
  for (const auto& [from, to] : kFixes) s = replace_all(s, from, to);
  return s;
}

// Splits s into its code points so that Strip can count and compare whole characters.
std::vector<char32_t> chars_of(std::string_view s) {
  std::vector<char32_t> out;
  size_t i = 0;
  while (i < s.size()) out.push_back(uni::next_cp(s, i));
  return out;
}

}  // namespace

// Applies one decoder step to the token list in place; chaining steps is up to the caller.
// ByteLevel and Fuse reduce the list to a single string. If a Replace search fails, its error is
// returned and the tokens before the failing one stay rewritten.
std::expected<void, std::string> decode_chain(const dec::Step& step,
                                              std::vector<std::string>& tokens) {
  std::string err;
  std::visit(Overload{
                 [&](const dec::ByteLevel&) {
                   std::string bytes;
                   for (const auto& t : tokens) {
                     // mark records where this token's bytes begin. A token with a character
                     // outside the byte map is then rolled back and kept as its own text.
                     const size_t mark = bytes.size();
                     size_t i = 0;
                     bool all = true;
                     while (i < t.size()) {
                       auto b = char_to_byte(uni::next_cp(t, i));
                       if (!b) {
                         all = false;
                         break;
                       }
                       bytes.push_back(static_cast<char>(*b));
                     }
                     if (!all) {
                       bytes.resize(mark);
                       bytes += t;
                     }
                   }
                   // All tokens become one string; from_utf8_lossy decides how invalid UTF-8
                   // sequences come out.
                   tokens.assign(1, uni::from_utf8_lossy(bytes));
                 },
                 [&](const dec::Replace& r) {
                   for (auto& t : tokens) {
                     auto spans = r.pattern.find_matches(t);
                     if (!spans) {
                       err = spans.error();
                       return;
                     }
                     t = replace_spans(t, *spans, r.content);
                   }
                 },
                 [&](const dec::ByteFallback&) {
                   std::vector<std::string> out;
                   std::string pending;
                   // Emits the collected bytes: as one token when they form valid UTF-8, otherwise
                   // as one fixed replacement token per byte. A run of byte tokens can thus decode
                   // to a single multi-byte character.
                   auto flush = [&] {
                     if (pending.empty()) return;
                     if (uni::is_valid_utf8(pending)) {
                       out.push_back(pending);
                     } else {
                       for (size_t k = 0; k < pending.size(); ++k) out.emplace_back("\xEF\xBF\xBD");
                     }
                     pending.clear();
                   };
                   for (auto& t : tokens) {
                     // Byte tokens are only collected. Any other token first flushes the pending
                     // run, so the output keeps the input order.
                     if (auto b = byte_token(t)) {
                       pending.push_back(static_cast<char>(*b));
                     } else {
                       flush();
                       out.push_back(std::move(t));
                     }
                   }
                   flush();
                   tokens = std::move(out);
                 },
                 [&](const dec::Fuse&) {
                   std::string all;
                   for (const auto& t : tokens) all += t;
                   tokens.assign(1, std::move(all));
                 },
                 [&](const dec::Strip& s) {
                   for (auto& t : tokens) {
                     const auto chars = chars_of(t);
                     // Removes at most start leading and stop trailing copies of content, stopping
                     // at the first other code point: start 2 with content 'x' turns "xxxa" into
                     // "xa".
                     size_t start_cut = 0;
                     for (size_t i = 0; i < s.start && i < chars.size(); ++i) {
                       if (chars[i] != s.content) break;
                       start_cut = i + 1;
                     }
                     size_t stop_cut = chars.size();
                     for (size_t i = 0; i < s.stop && i < chars.size(); ++i) {
                       const size_t index = chars.size() - i - 1;
                       if (chars[index] != s.content) break;
                       stop_cut = index;
                     }
                     std::string nt;
                     for (size_t i = start_cut; i < stop_cut; ++i) uni::append_utf8(nt, chars[i]);
                     t = std::move(nt);
                   }
                 },
                 [&](const dec::Metaspace& m) {
                   for (size_t k = 0; k < tokens.size(); ++k) {
                     std::string nt;
                     const std::string& t = tokens[k];
                     size_t i = 0;
                     while (i < t.size()) {
                       const size_t b = i;
                       const char32_t c = uni::next_cp(t, i);
                       // Each replacement becomes a space, except in the first token when prepend
                       // is set, where it is dropped.
                       if (c == m.replacement) {
                         if (!(k == 0 && m.prepend)) nt.push_back(' ');
                       } else {
                         nt.append(t, b, i - b);
                       }
                     }
                     tokens[k] = std::move(nt);
                   }
                 },
                 [&](const dec::WordPiece& w) {
                   for (size_t k = 0; k < tokens.size(); ++k) {
                     std::string& t = tokens[k];
                     // The first token is kept as is. Each later token loses the prefix and so
                     // joins the previous one, or else gets a leading space: "un", "##able", "go"
                     // become "un", "able", " go".
                     if (k != 0) {
                       if (t.starts_with(w.prefix))
                         t.erase(0, w.prefix.size());
                       else
                         t.insert(0, 1, ' ');
                     }
                     if (w.cleanup) t = cleanup_spaces(std::move(t));
                   }
                 },
                 [&](const dec::Ctc& c) {
                   std::vector<std::string> out;
                   for (size_t k = 0; k < tokens.size(); ++k) {
                     // Compares against the raw previous token, so repeats are skipped before
                     // padding is removed: with pad "<pad>", "a", "a", "<pad>", "a" becomes "a",
                     // "a".
                     if (k > 0 && tokens[k] == tokens[k - 1]) continue;
                     std::string t = replace_all(tokens[k], c.pad_token, "");
                     if (c.cleanup)
                       t = replace_all(cleanup_spaces(std::move(t)), c.word_delimiter_token, " ");
                     // Tokens left empty, such as a lone pad token, are dropped.
                     if (!t.empty()) out.push_back(std::move(t));
                   }
                   tokens = std::move(out);
                 },
                 [&](const dec::BpeSuffix& b) {
                   for (size_t k = 0; k < tokens.size(); ++k) {
                     // Every suffix occurrence becomes a space, except in the last token, where it
                     // is removed: with suffix "</w>", "hi</w>", "yo</w>" become "hi ", "yo".
                     const std::string rep = k + 1 == tokens.size() ? "" : " ";
                     std::string nt;
                     if (b.suffix.empty()) {
                       // An empty suffix is found before every character and at the end.
                       const std::string& t = tokens[k];
                       size_t i = 0;
                       while (i < t.size()) {
                         const size_t c = i;
                         i += uni::char_len(t, i);
                         nt.append(rep).append(t, c, i - c);
                       }
                       nt.append(rep);
                       tokens[k] = std::move(nt);
                       continue;
                     }
                     size_t pos = 0;
                     const std::string& t = tokens[k];
                     for (size_t f; (f = t.find(b.suffix, pos)) != std::string::npos;
                          pos = f + b.suffix.size())
                       nt.append(t, pos, f - pos).append(rep);
                     nt.append(t, pos);
                     tokens[k] = std::move(nt);
                   }
                 },
             },
             step);
  if (!err.empty()) return std::unexpected(std::move(err));
  return {};
}

}  // namespace orvo::hf
