// Normalizers, pre-tokenizers and decoders as plain tagged variants. Nested
// sequences are flattened when loaded: applying a sequence is applying its
// members in order.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "tokenizer/hf/regex.h"
#include "tokenizer/hf/unicode.h"

namespace orvo::hf {

enum class SplitBehavior { Removed, Isolated, MergedWithPrevious, MergedWithNext, Contiguous };
enum class PrependScheme { Always, First, Never };

// One piece of the text on its way to the model. Pieces that are added tokens
// already carry their id and are left alone by every later stage.
struct Piece {
  std::string text;
  bool at_origin = false;  // starts at offset 0 of the input text
  std::optional<uint32_t> id;
};

namespace norm {
struct Unicode {
  uni::NormForm form;
};
struct Replace {
  Regex pattern;
  std::string content;
};
struct Prepend {
  std::string prepend;
};
struct Strip {
  bool left;
  bool right;
};
struct Lowercase {};
struct StripAccents {};
struct Nmt {};
struct ByteLevel {};
using Step =
    std::variant<Unicode, Replace, Prepend, Strip, Lowercase, StripAccents, Nmt, ByteLevel>;
}  // namespace norm

namespace pretok {
struct Split {
  Regex pattern;
  SplitBehavior behavior;
  bool invert;
};
struct ByteLevel {
  bool add_prefix_space;
  bool use_regex;
  Regex gpt2;
};
struct Metaspace {
  char32_t replacement;
  PrependScheme scheme;
  bool split;
};
struct Digits {
  bool individual;
};
struct Punctuation {
  SplitBehavior behavior;
};
// Runs of word characters and runs of other visible characters; whitespace
// goes. Word characters are those of the Unicode \w class (letters and other
// alphabetic characters, marks, decimal digits, connector punctuation and the
// joiners), which is wider than the regex engine's own \w.
struct Whitespace {};
struct WhitespaceSplit {};
struct CharDelimiterSplit {
  char32_t delimiter;
};
// Pieces of `length` characters (the last one may be shorter).
struct FixedLength {
  size_t length;
};
using Step = std::variant<Split, ByteLevel, Metaspace, Digits, Punctuation, Whitespace,
                          WhitespaceSplit, CharDelimiterSplit, FixedLength>;
}  // namespace pretok

namespace dec {
struct ByteLevel {};
struct Replace {
  Regex pattern;
  std::string content;
};
struct ByteFallback {};
struct Fuse {};
struct Strip {
  char32_t content;
  size_t start;
  size_t stop;
};
struct Metaspace {
  char32_t replacement;
  bool prepend;  // prepend scheme other than "never"
};
struct BpeSuffix {
  std::string suffix;
};
// Subword pieces glued back to their word; the others get a leading space.
struct WordPiece {
  std::string prefix;
  bool cleanup;
};
// Repeats collapsed, padding dropped, the word delimiter turned into spaces.
struct Ctc {
  std::string pad_token;
  std::string word_delimiter_token;
  bool cleanup;
};
using Step = std::variant<ByteLevel, Replace, ByteFallback, Fuse, Strip, Metaspace, BpeSuffix,
                          WordPiece, Ctc>;
}  // namespace dec

// `lead_kept`, when given, is cleared if a step deletes the text's first
// character: what remains then no longer starts at the piece's own start.
std::expected<void, std::string> normalize(const std::vector<norm::Step>& steps, std::string& text,
                                           bool* lead_kept = nullptr);
std::expected<void, std::string> pre_tokenize(const std::vector<pretok::Step>& steps,
                                              std::vector<Piece>& pieces);
std::expected<void, std::string> decode_chain(const dec::Step& step,
                                              std::vector<std::string>& tokens);

// Cuts a piece along the spans as the behaviour says; empty parts are dropped.
void split_piece(const Piece& piece, std::vector<Span> spans, SplitBehavior behavior,
                 std::vector<Piece>& out);

// The printable character that byte-level models use for each byte, and back.
const std::string& byte_to_char(unsigned char b);
std::optional<unsigned char> char_to_byte(char32_t c);

// The GPT-2 word pattern of the byte-level pre-tokenizer.
extern const char* const kGpt2Pattern;

}  // namespace orvo::hf
