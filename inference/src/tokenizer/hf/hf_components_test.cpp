// Normalizers, pre-tokenizers, decoders and UTF-8 helpers on small inputs.
#include <gtest/gtest.h>

#include "tokenizer/hf/pipeline.h"
#include "tokenizer/hf/regex.h"
#include "tokenizer/hf/unicode.h"

namespace orvo::hf {
namespace {

// Compiles p as a regex for the fixtures below. The expected result is dereferenced without a
// check, so p must compile.
Regex re(std::string_view p) {
  return *Regex::compile(p);
}
// Builds a matcher for the exact text p, where regex metacharacters such as "." match only
// themselves. The "replace literal metachars" case relies on this: "a.b" replaces "a.b" but leaves
// "axb" alone.
Regex lit(std::string_view p) {
  return *Regex::literal(p);
}

// Runs a one-step pipeline. normalize edits text in place and returns an expected, so a failure is
// recorded by the EXPECT and the caller still gets whatever text then holds.
std::string norm_one(norm::Step step, std::string text) {
  std::vector<norm::Step> steps;
  steps.push_back(std::move(step));
  auto r = normalize(steps, text);
  EXPECT_TRUE(r.has_value());
  return text;
}

// Each case's step is moved into norm_one, so the loop consumes the table exactly once. NFC joins
// "e" plus U+0301 into one "é", and NFD splits it back. Lowercase may lengthen text: U+0130
// becomes "i" followed by U+0307.
TEST(HfNormalizer, EachKind) {
  struct Case {
    const char* name;
    norm::Step step;
    std::string in, want;
  };
  std::vector<Case> cases;
  cases.push_back(
      {"nfc", norm::Unicode{uni::NormForm::NFC}, "cafe\u0301 A\u030a", "caf\u00e9 \u00c5"});
  cases.push_back({"nfd", norm::Unicode{uni::NormForm::NFD}, "caf\u00e9", "cafe\u0301"});
  cases.push_back(
      {"nfkc", norm::Unicode{uni::NormForm::NFKC}, "\ufb01 \uff46 x\u00b2 \u2460", "fi f x2 1"});
  cases.push_back({"nfkd", norm::Unicode{uni::NormForm::NFKD}, "\ufb01\u00e9", "fie\u0301"});
  // Both capital sigmas become U+03C3, with no final-sigma form at the end. Titlecase U+01C5 maps
  // to U+01C6.
  cases.push_back({"lowercase", norm::Lowercase{}, "ÀB \u0130 \u03a3\u03a3 \u01c5",
                   "àb i\u0307 \u03c3\u03c3 \u01c6"});
  cases.push_back(
      {"replace string", norm::Replace{lit(" "), "\u2581"}, " a  b", "\u2581a\u2581\u2581b"});
  cases.push_back({"replace regex", norm::Replace{re(" {2,}"), " "}, "a   b  c d", "a b c d"});
  cases.push_back(
      {"replace literal metachars", norm::Replace{lit("a.b"), "X"}, "a.b axb", "X axb"});
  cases.push_back({"prepend", norm::Prepend{"\u2581"}, "hi", "\u2581hi"});
  // Prepend leaves an empty text empty rather than producing the marker alone.
  cases.push_back({"prepend empty", norm::Prepend{"\u2581"}, "", ""});
  cases.push_back({"strip both", norm::Strip{true, true}, "\u3000 a b\t\n", "a b"});
  cases.push_back({"strip left", norm::Strip{true, false}, "  a ", "a "});
  // U+00A0 counts as whitespace for Strip, so a text made only of spaces ends up empty.
  cases.push_back({"strip all space", norm::Strip{true, true}, " \u00a0 ", ""});
  cases.push_back({"strip accents", norm::StripAccents{}, "e\u0301a\u0308", "ea"});
  // Per this case, the control byte 0x01 is dropped, while the tab, U+200B and U+2581 each become
  // a plain space.
  cases.push_back({"nmt", norm::Nmt{}, "a\x01\tb\u200bc\u2581", "a b c "});
  // Every UTF-8 byte maps to one printable character. The space byte becomes U+0120, and é's two
  // bytes C3 A9 become U+00C3 U+00A9.
  cases.push_back({"byte level", norm::ByteLevel{}, " \u00e9", "\u0120\u00c3\u00a9"});
  // The length-taking string constructor keeps the embedded NUL: "a", NUL, "b" and é's two bytes
  // make 5. A plain char-pointer constructor would stop at the NUL.
  cases.push_back({"nul kept", norm::Unicode{uni::NormForm::NFC}, std::string("a\0b\u00e9", 5),
                   std::string("a\0b\u00e9", 5)});
  for (auto& c : cases) EXPECT_EQ(norm_one(std::move(c.step), c.in), c.want) << c.name;
}

// Order matters. Prepend runs first, so its space is also replaced. The reverse order would give "
// a_b".
TEST(HfNormalizer, SequenceAppliesInOrder) {
  std::vector<norm::Step> steps;
  steps.emplace_back(norm::Prepend{" "});
  steps.emplace_back(norm::Replace{lit(" "), "_"});
  std::string t = "a b";
  ASSERT_TRUE(normalize(steps, t).has_value());
  EXPECT_EQ(t, "_a_b");
}

// Wraps the text in a single Piece. at_origin marks whether the piece starts the original input,
// which PrependScheme::First reads. pre_tokenize replaces the piece list with the split result.
std::vector<std::string> pre_one(pretok::Step step, std::string text, bool at_origin = true) {
  std::vector<pretok::Step> steps;
  steps.push_back(std::move(step));
  std::vector<Piece> pieces(1);
  pieces[0].text = std::move(text);
  pieces[0].at_origin = at_origin;
  auto r = pre_tokenize(steps, pieces);
  EXPECT_TRUE(r.has_value());
  std::vector<std::string> out;
  for (auto& p : pieces) out.push_back(p.text);
  return out;
}

using Strs = std::vector<std::string>;

// The double dash shows how adjacent delimiters are treated. Isolated keeps two separate "-"
// pieces and Contiguous joins them into "--". MergedWithPrevious leaves the second "-" alone
// because it has no text of its own to join. Inverted Removed keeps only the matches.
TEST(HfPreTokenizer, SplitBehaviours) {
  struct Case {
    SplitBehavior b;
    bool invert;
    Strs want;
  };
  const std::vector<Case> cases = {
      {SplitBehavior::Removed, false, {"the", "final", "countdown"}},
      {SplitBehavior::Isolated, false, {"the", "-", "final", "-", "-", "countdown"}},
      {SplitBehavior::MergedWithPrevious, false, {"the-", "final-", "-", "countdown"}},
      {SplitBehavior::MergedWithNext, false, {"the", "-final", "-", "-countdown"}},
      {SplitBehavior::Contiguous, false, {"the", "-", "final", "--", "countdown"}},
      {SplitBehavior::Removed, true, {"-", "-", "-"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(pre_one(pretok::Split{lit("-"), c.b, c.invert}, "the-final--countdown"), c.want)
        << static_cast<int>(c.b) << " invert=" << c.invert;
  }
  // A regex with empty matches adds no empty pieces.
  EXPECT_EQ(pre_one(pretok::Split{re("x*"), SplitBehavior::Isolated, false}, "axxb"),
            (Strs{"a", "xx", "b"}));
  // Empty input yields no pieces at all, not one empty piece.
  EXPECT_EQ(pre_one(pretok::Split{lit("-"), SplitBehavior::Isolated, false}, ""), Strs{});
}

// With add_prefix_space, a space is added before "Hello". The double space before "world" then
// splits into a lone U+0120 and U+0120 plus "world". With use_regex off, the text stays one piece
// and the newline byte maps to U+010A. A text that already starts with a space gets no second
// prefix.
TEST(HfPreTokenizer, ByteLevel) {
  auto gpt2 = re(kGpt2Pattern);
  EXPECT_EQ(pre_one(pretok::ByteLevel{true, true, gpt2}, "Hello  world's 42!"),
            (Strs{"\u0120Hello", "\u0120", "\u0120world", "'s", "\u012042", "!"}));
  EXPECT_EQ(pre_one(pretok::ByteLevel{false, false, gpt2}, "a\nb\u00e9"),
            (Strs{"a\u010ab\u00c3\u00a9"}));
  EXPECT_EQ(pre_one(pretok::ByteLevel{true, false, gpt2}, " x"), (Strs{"\u0120x"}));
}

// Spaces become U+2581, and split cuts before each marker. Under Never, the double space leaves
// one marker as a piece of its own.
TEST(HfPreTokenizer, Metaspace) {
  EXPECT_EQ(pre_one(pretok::Metaspace{U'\u2581', PrependScheme::Always, true}, "Hey friend"),
            (Strs{"\u2581Hey", "\u2581friend"}));
  EXPECT_EQ(pre_one(pretok::Metaspace{U'\u2581', PrependScheme::Always, false}, "Hey friend"),
            (Strs{"\u2581Hey\u2581friend"}));
  EXPECT_EQ(pre_one(pretok::Metaspace{U'\u2581', PrependScheme::Never, true}, "Hey  friend"),
            (Strs{"Hey", "\u2581", "\u2581friend"}));
  // "first" prepends only to the piece that starts the text.
  EXPECT_EQ(pre_one(pretok::Metaspace{U'\u2581', PrependScheme::First, true}, "Hey", false),
            (Strs{"Hey"}));
  EXPECT_EQ(pre_one(pretok::Metaspace{U'\u2581', PrependScheme::First, true}, "Hey", true),
            (Strs{"\u2581Hey"}));
}

// Digits with individual digits on splits every digit, including U+0663. Otherwise runs stay
// whole. Punctuation Isolated keeps the space attached to the following word (" you").
TEST(HfPreTokenizer, CharacterClasses) {
  EXPECT_EQ(pre_one(pretok::Digits{true}, "a123b\u0663"),
            (Strs{"a", "1", "2", "3", "b", "\u0663"}));
  EXPECT_EQ(pre_one(pretok::Digits{false}, "a123b45"), (Strs{"a", "123", "b", "45"}));
  EXPECT_EQ(pre_one(pretok::Punctuation{SplitBehavior::Isolated}, "Hey, you\u3002"),
            (Strs{"Hey", ",", " you", "\u3002"}));
  EXPECT_EQ(pre_one(pretok::Whitespace{}, "Hey man!! caf\u00e9"),
            (Strs{"Hey", "man", "!!", "caf\u00e9"}));
  // Joiners, letter numbers and circled letters belong to words; other symbols do not.
  EXPECT_EQ(pre_one(pretok::Whitespace{}, "a\u200db \u216bx\u24b6 \U0001F600\u200d\U0001F600 _1.."),
            (Strs{"a\u200db", "\u216bx\u24b6", "\U0001F600", "\u200d", "\U0001F600", "_1", ".."}));
  EXPECT_EQ(pre_one(pretok::WhitespaceSplit{}, " Hey \u3000man! "), (Strs{"Hey", "man!"}));
  EXPECT_EQ(pre_one(pretok::CharDelimiterSplit{U'|'}, "a|b||c"), (Strs{"a", "b", "c"}));
  EXPECT_EQ(pre_one(pretok::FixedLength{3}, "abcd\u00e9fg"), (Strs{"abc", "d\u00e9f", "g"}));
}

// A piece with an id set is an added token and is not pre-tokenized. The first piece splits into
// "a" and "b", so the added piece moves to index 2 and keeps id 7.
TEST(HfPreTokenizer, AddedTokenPiecesAreLeftAlone) {
  std::vector<pretok::Step> steps;
  steps.emplace_back(pretok::WhitespaceSplit{});
  std::vector<Piece> pieces(2);
  pieces[0].text = "a b";
  pieces[1].text = "<x y>";
  pieces[1].id = 7;
  ASSERT_TRUE(pre_tokenize(steps, pieces).has_value());
  ASSERT_EQ(pieces.size(), 3u);
  EXPECT_EQ(pieces[2].text, "<x y>");
  EXPECT_EQ(pieces[2].id, 7u);
}

// decode_chain rewrites the token list in place. The list, not a joined string, is what the cases
// compare.
Strs dec_one(dec::Step step, Strs tokens) {
  auto r = decode_chain(step, tokens);
  EXPECT_TRUE(r.has_value());
  return tokens;
}

// The ByteLevel decoder reverses the byte mapping and joins all tokens into one string.
TEST(HfDecoder, EachKind) {
  EXPECT_EQ(dec_one(dec::ByteLevel{}, {"\u0120Hello", "\u0120w\u00c3\u00a9"}),
            (Strs{" Hello w\u00e9"}));
  // A token with characters outside the byte alphabet passes through as is.
  EXPECT_EQ(dec_one(dec::ByteLevel{}, {"a", "<\uff5cx\uff5c>"}), (Strs{"a<\uff5cx\uff5c>"}));
  // A lone continuation byte becomes U+FFFD.
  EXPECT_EQ(dec_one(dec::ByteLevel{}, {"\u00a9"}), (Strs{"\ufffd"}));
  // Three byte tokens forming a valid UTF-8 sequence become one string. A broken sequence
  // ("<0xE2>" then "<0x41>") gives one U+FFFD per token.
  EXPECT_EQ(
      dec_one(dec::ByteFallback{}, {"<0xE2>", "<0x96>", "<0x81>", "a", "<0xE2>", "<0x41>", "b"}),
      (Strs{"\u2581", "a", "\ufffd", "\ufffd", "b"}));
  // "<0x4>" with one hex digit and "<0xZZ>" are not byte tokens and pass through unchanged.
  EXPECT_EQ(dec_one(dec::ByteFallback{}, {"<0x4>", "<0xZZ>", "<0x+A>"}),
            (Strs{"<0x4>", "<0xZZ>", "\n"}));
  EXPECT_EQ(dec_one(dec::Fuse{}, {"a", "b", "c"}), (Strs{"abc"}));
  // Strip takes the character, then how many to remove from the left, then from the right. It
  // removes up to that many: here one leading U+2581 per token.
  EXPECT_EQ(dec_one(dec::Strip{U'\u2581', 1, 0}, {"\u2581\u2581a", "\u2581b"}),
            (Strs{"\u2581a", "b"}));
  // Asking for more than is present removes all of it, so " " becomes empty.
  EXPECT_EQ(dec_one(dec::Strip{U' ', 3, 3}, {" ", "  a  "}), (Strs{"", "a"}));
  // With the prepend flag on, only the first token loses its leading marker as a space. With it
  // off, every marker becomes a space.
  EXPECT_EQ(dec_one(dec::Metaspace{U'\u2581', true}, {"\u2581Hey", "\u2581friend"}),
            (Strs{"Hey", " friend"}));
  EXPECT_EQ(dec_one(dec::Metaspace{U'\u2581', false}, {"\u2581Hey", "\u2581friend"}),
            (Strs{" Hey", " friend"}));
  // The suffix turns into a space, except on the last token, where it is just removed.
  EXPECT_EQ(dec_one(dec::BpeSuffix{"</w>"}, {"a</w>", "b", "c</w>"}), (Strs{"a ", "b", "c"}));
  // An empty suffix matches around every character.
  EXPECT_EQ(dec_one(dec::BpeSuffix{""}, {"ab", "\u00e9", "c"}), (Strs{" a b ", " \u00e9 ", "c"}));
  EXPECT_EQ(dec_one(dec::Replace{lit("\u2581"), " "}, {"\u2581a\u2581", "b"}), (Strs{" a ", "b"}));
  // Tokens get a leading space unless they carry the "##" prefix, which is removed. The first
  // token never gets a space. Cleanup also removes the space before "!" and rewrites spaced
  // contractions, as the next case shows.
  EXPECT_EQ(dec_one(dec::WordPiece{"##", true}, {"I", "do", "not", "##ing", "!", "it", "' ", "s"}),
            (Strs{"I", " do", " not", "ing", "!", " it", "'", " s"}));
  EXPECT_EQ(dec_one(dec::WordPiece{"##", true}, {"x do not ,y"}), (Strs{"x don't,y"}));
  EXPECT_EQ(dec_one(dec::WordPiece{"##", false}, {"a", "##b", "."}), (Strs{"a", "b", " ."}));
  // Repeats collapse, pads are dropped and "|" becomes a space. The pad between the two "l" runs
  // keeps them as separate letters.
  EXPECT_EQ(dec_one(dec::Ctc{"<pad>", "|", true}, {"<pad>", "<pad>", "h", "e", "e", "l", "l",
                                                   "<pad>", "l", "o", "o", "|", "|", "a", "<pad>"}),
            (Strs{"h", "e", "l", "l", "o", " ", "a"}));
}

// Each maximal invalid subpart becomes one U+FFFD. A truncated but well-begun sequence is one
// subpart. Bytes that can never start a valid sequence, such as an overlong lead, a surrogate or a
// value above U+10FFFF, count one each.
TEST(HfUnicode, LossyUtf8ReplacesMaximalSubparts) {
  struct Case {
    std::string in, want;
  };
  const std::vector<Case> cases = {
      {"ok", "ok"},
      {"\xF0\x9F\x98", "\ufffd"},              // truncated four-byte sequence
      {"\xC0\x80", "\ufffd\ufffd"},            // overlong lead byte
      {"\xED\xA0\x80", "\ufffd\ufffd\ufffd"},  // surrogate
      {"a\xE2\x82z", "a\ufffdz"},
      {"\xF4\x90\x80\x80", "\ufffd\ufffd\ufffd\ufffd"},  // above U+10FFFF
      {"\xFF\xF0\x9F\x98\x80", "\ufffd\U0001F600"},
  };
  for (const auto& c : cases) EXPECT_EQ(uni::from_utf8_lossy(c.in), c.want) << c.in;
  EXPECT_FALSE(uni::is_valid_utf8("\xED\xA0\x80"));
  EXPECT_TRUE(uni::is_valid_utf8("\U0010FFFF\uffff"));
}

// An empty pattern matches at each character boundary, in byte offsets. é is two bytes, so the
// matches sit at 0, 2 and 3, never inside é.
TEST(HfRegex, EmptyMatchesAdvanceOneCharacter) {
  auto m = re("");
  auto r = m.find_all("\u00e9a");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, (std::vector<std::pair<size_t, size_t>>{{0, 0}, {2, 2}, {3, 3}}));
  EXPECT_FALSE(Regex::compile("(unclosed").has_value());
  // A pattern that is not valid UTF-8 is rejected at compile time.
  EXPECT_FALSE(Regex::compile("\xFF").has_value());
}

}  // namespace
}  // namespace orvo::hf
