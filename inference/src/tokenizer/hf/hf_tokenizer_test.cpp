// Whole tokenizers built from small tokenizer.json texts: the BPE model, added
// tokens, decoding and the loader's errors.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <thread>

#include "tokenizer/hf/tokenizer.h"

namespace orvo::hf {
namespace {

using Ids = std::vector<uint32_t>;

// Each field is spliced into the JSON as raw text, so it must already be valid JSON of its kind.
struct Fixture {
  std::string vocab;  // JSON object members
  std::string merges = "[]";
  std::string model_extra;  // extra BPE fields, each ending with a comma
  std::string normalizer = "null";
  std::string pre_tokenizer = "null";
  std::string decoder = "null";
  std::string added = "[]";
};

// model_extra sits just before "vocab", which is why each extra field must end with a comma.
std::string json_of(const Fixture& s) {
  return R"({"version":"1.0","truncation":null,"padding":null,"added_tokens":)" + s.added +
         R"(,"normalizer":)" + s.normalizer + R"(,"pre_tokenizer":)" + s.pre_tokenizer +
         R"(,"post_processor":{"type":"TemplateProcessing","single":[]},"decoder":)" + s.decoder +
         R"(,"model":{"type":"BPE","dropout":null,)" + s.model_extra + R"("vocab":{)" + s.vocab +
         R"(},"merges":)" + s.merges + "}}";
}

Fixture mk(std::string vocab, std::string merges = "[]", std::string extra = "") {
  Fixture s;
  s.vocab = std::move(vocab);
  s.merges = std::move(merges);
  s.model_extra = std::move(extra);
  return s;
}

// A load failure is recorded by the EXPECT before the tokenizer is moved out of the result.
Tokenizer load(const Fixture& s) {
  auto tk = Tokenizer::from_json(json_of(s));
  EXPECT_TRUE(tk.has_value()) << (tk ? "" : tk.error());
  return std::move(*tk);
}

// Returns an empty list on failure, so the caller's EXPECT_EQ also shows a mismatch.
Ids enc(const Tokenizer& tk, std::string_view text) {
  auto r = tk.encode(text);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error());
  return r ? *r : Ids{};
}

std::string dec(const Tokenizer& tk, const Ids& ids, bool skip = false) {
  auto r = tk.decode(ids, skip);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error());
  return r ? *r : std::string();
}

// a b c ab bc abc, with merges "a b" (rank 0) and "b c" (rank 1), then "ab c".
const char* kAbcVocab = R"("a":0,"b":1,"c":2,"ab":3,"bc":4,"abc":5)";

// The "#version" header line in the string form is skipped. In "bcab", "b c" forms "bc" and "a b"
// forms "ab". No merge joins bc with ab, so the result is {4, 3}. "cba" has no listed merge at
// all.
TEST(HfBpe, MergesAsStringsOrPairsAgree) {
  Fixture strings = mk(kAbcVocab, R"(["#version: 0.2","a b","b c","ab c"])");
  Fixture pairs = mk(kAbcVocab, R"([["a","b"],["b","c"],["ab","c"]])");
  for (const Fixture* s : {&strings, &pairs}) {
    auto tk = load(*s);
    EXPECT_EQ(enc(tk, "abc"), (Ids{5}));
    EXPECT_EQ(enc(tk, "bcab"), (Ids{4, 3}));
    EXPECT_EQ(enc(tk, "cba"), (Ids{2, 1, 0}));
  }
}

// Rank decides, not listing order in the word. "b c" at rank 0 takes the "b" away from "a".
TEST(HfBpe, LowerRankMergesFirst) {
  // "b c" outranks "a b": abc -> a bc, and "a bc" is no merge.
  auto tk = load(mk(kAbcVocab, R"(["b c","a b"])"));
  EXPECT_EQ(enc(tk, "abc"), (Ids{0, 4}));
  // Equal ranks go left to right: "aaa" with "a a" -> aa a.
  auto tk2 = load(mk(R"("a":0,"aa":1)", R"(["a a"])"));
  // All pairs share rank 0, so the leftmost goes first. aaaaa becomes aa·aaa, then aa·aa·a. "aa"
  // never merges again because "aa a" is not a merge.
  EXPECT_EQ(enc(tk2, "aaaaa"), (Ids{1, 1, 0}));
}

// Adds the tokens "<0x00>" to "<0xFF>" with id 10 plus the byte. é is absent from the vocabulary,
// so its UTF-8 bytes C3 and A9 map to byte tokens.
TEST(HfBpe, ByteFallbackAndUnknowns) {
  std::string bytes;
  for (int b = 0; b < 256; ++b) {
    char name[16];
    std::snprintf(name, sizeof name, "<0x%02X>", b);
    bytes += ",\"" + std::string(name) + "\":" + std::to_string(10 + b);
  }
  auto tk = load(mk(std::string(R"("<unk>":0,"a":1)") + bytes, "[]",
                    R"("unk_token":"<unk>","byte_fallback":true,"fuse_unk":true,)"));
  EXPECT_EQ(enc(tk, "a\u00e9"), (Ids{1, 10 + 0xC3, 10 + 0xA9}));
  // Without a decoder the tokens are joined by spaces.
  EXPECT_EQ(dec(tk, enc(tk, "a\u00e9")), "a <0xC3> <0xA9>");
  auto unk = load(mk(R"("<unk>":0,"a":1)", "[]", R"("unk_token":"<unk>","fuse_unk":true,)"));
  EXPECT_EQ(enc(unk, "xya\u00e9z"), (Ids{0, 1, 0}));
  // Without fusing, each unknown character gets its own unknown id.
  auto nofuse = load(mk(R"("<unk>":0,"a":1)", "[]", R"("unk_token":"<unk>","fuse_unk":false,)"));
  EXPECT_EQ(enc(nofuse, "xya"), (Ids{0, 0, 1}));
  // Without an unknown token, characters outside the vocabulary vanish.
  auto none = load(mk(R"("a":1)"));
  EXPECT_EQ(enc(none, "xay"), (Ids{1}));
  // An unknown token that is not in the vocabulary fails the encode, not the load.
  auto missing = load(mk(R"("a":1)", "[]", R"("unk_token":"<unk>",)"));
  EXPECT_FALSE(missing.encode("z").has_value());
  EXPECT_EQ(enc(missing, "a"), (Ids{1}));
}

// With the prefix set, every character after the first is looked up with "##". In "abc", "a ##b"
// (rank 0) wins over "##b ##c", and then "ab ##c" gives 6.
TEST(HfBpe, SubwordPrefixSuffixAndIgnoreMerges) {
  auto pre = load(mk(R"("a":0,"##b":1,"##c":2,"a##b":3,"ab":4,"##bc":5,"abc":6)",
                     R"([["a","##b"],["##b","##c"],["ab","##c"]])",
                     R"("continuing_subword_prefix":"##",)"));
  // Merged texts drop the right side's prefix: "a" + "##b" -> "ab".
  EXPECT_EQ(enc(pre, "ab"), (Ids{4}));
  EXPECT_EQ(enc(pre, "abc"), (Ids{6}));
  // The word's last character gets "</w>". "ab" becomes a plus b</w>, which merges into ab</w>. In
  // "ba" the final "a</w>" is not in the vocabulary.
  auto suf = load(mk(R"("a":0,"b</w>":1,"ab</w>":2,"b":3)", R"(["a b</w>"])",
                     R"("end_of_word_suffix":"</w>",)"));
  EXPECT_EQ(enc(suf, "ab"), (Ids{2}));
  EXPECT_EQ(enc(suf, "ba"), (Ids{3}));  // "a</w>" is unknown and dropped
  // ignore_merges takes a whole word from the vocabulary even when merges
  // would not reach it.
  const char* v = R"("h":0,"i":1,"hi":2,"!":3,"hi!":4)";
  // "hi!" is in the vocabulary, so it comes out whole with no merges listed. With the flag off, it
  // falls back to single characters.
  EXPECT_EQ(enc(load(mk(v, "[]", R"("ignore_merges":true,)")), "hi!"), (Ids{4}));
  EXPECT_EQ(enc(load(mk(v, "[]", R"("ignore_merges":false,)")), "hi!"), (Ids{0, 1, 3}));
}

// Six entries: five distinct tokens plus a repeated "<s>" with file id 99. The normalizer adds
// U+2581 in front and then lowercases, and only tokens marked normalized see that form.
Fixture added_spec() {
  Fixture s;
  s.vocab = R"("a":0,"b":1," ":2,"<s>":3,"\u2581":4,"\u2581a":5)";
  s.merges = R"(["\u2581 a"])";
  s.normalizer =
      R"({"type":"Sequence","normalizers":[{"type":"Prepend","prepend":"\u2581"},{"type":"Lowercase"}]})";
  s.added = R"([
    {"id":3,"content":"<s>","single_word":false,"lstrip":false,"rstrip":false,"normalized":false,"special":true},
    {"id":6,"content":"<s><s>","single_word":false,"lstrip":false,"rstrip":false,"normalized":false,"special":true},
    {"id":7,"content":"ab","single_word":true,"lstrip":false,"rstrip":false,"normalized":false,"special":false},
    {"id":8,"content":"[L]","single_word":false,"lstrip":true,"rstrip":true,"normalized":false,"special":false},
    {"id":9,"content":"XY","single_word":false,"lstrip":false,"rstrip":false,"normalized":true,"special":false},
    {"id":99,"content":"<s>","single_word":false,"lstrip":false,"rstrip":false,"normalized":false,"special":true}
  ])";
  return s;
}

TEST(HfAddedTokens, IdsFollowTheVocabularyNotTheFile) {
  auto tk = load(added_spec());
  // <s> keeps its vocabulary id, the others are numbered after the vocabulary,
  // the repeated <s> is dropped.
  std::vector<std::pair<std::string, uint32_t>> got;
  for (const auto& t : tk.added_tokens()) got.emplace_back(t.content, t.id);
  // The duplicate <s> with id 99 is gone, and the others keep ids 6 to 9 after the 6-entry
  // vocabulary.
  EXPECT_EQ(got, (std::vector<std::pair<std::string, uint32_t>>{
                     {"<s>", 3}, {"<s><s>", 6}, {"ab", 7}, {"[L]", 8}, {"XY", 9}}));
  EXPECT_EQ(tk.token_to_id("<s><s>"), 6u);
  EXPECT_EQ(tk.token_to_id("\u2581a"), 5u);
  EXPECT_EQ(tk.token_to_id("zz"), std::nullopt);
  // vocab_size counts only the model vocabulary, not added tokens.
  EXPECT_EQ(tk.vocab_size(), 6u);
}

TEST(HfAddedTokens, MatchingRules) {
  auto tk = load(added_spec());
  struct Case {
    const char* text;
    Ids want;
  };
  const std::vector<Case> cases = {
      {"<s>a", {3, 5}},     // pieces between tokens are normalized on their own
      {"<s><s>a", {6, 5}},  // longest match first
      {"<s><s><s>", {6, 3}},
      {"ab", {7}},                 // single word: stands alone
      {"aab", {5, 0, 1}},          // ... but not inside a word
      {"a [L]  b", {5, 8, 4, 1}},  // lstrip/rstrip swallow the spaces around
      {"xy", {9}},                 // normalized token matched after lowercasing
      {"XY", {9}},
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(enc(tk, c.text), c.want) << c.text;
}

TEST(HfAddedTokens, RstripWhitespaceStillHoldsOtherTokens) {
  // The search for the next token resumes right after "<a>", so a newline token
  // inside the whitespace that "<a>" swallowed is still found, and the text
  // after it is cut from there.
  Fixture s = mk(R"("x":0," ":1)");
  // Both tokens carry id 9 in the file. The expected ids show the loader numbering them 2 and 3,
  // after the 2-entry vocabulary.
  s.added = R"([
    {"id":9,"content":"<a>","single_word":false,"lstrip":false,"rstrip":true,"normalized":false,"special":true},
    {"id":9,"content":"\n","single_word":false,"lstrip":false,"rstrip":false,"normalized":false,"special":false}
  ])";
  // In "<a>\n x", rstrip swallows "\n ", but the newline token is still found (3), and " x" is
  // tokenized from after it as 1, 0.
  auto tk = load(s);
  struct Case {
    const char* text;
    Ids want;
  };
  const std::vector<Case> cases = {
      {"<a>  x", {2, 0}},
      {"<a>\n x", {2, 3, 1, 0}},
      {"<a>\n\n x", {2, 3, 3, 1, 0}},
      {"x\n<a> \n", {0, 3, 2, 3}},
  };
  for (const auto& c : cases) EXPECT_EQ(enc(tk, c.text), c.want) << c.text;
}

TEST(HfAddedTokens, SameNormalizedTextFindsTheFirstToken) {
  // "AB" and "ab" both read "ab" once lowercased; the token added first wins,
  // and special tokens count as added before the others.
  Fixture s = mk(R"("x":0)");
  s.normalizer = R"({"type":"Lowercase"})";
  s.added = R"([
    {"id":1,"content":"ab","single_word":false,"lstrip":false,"rstrip":false,"normalized":true,"special":false},
    {"id":2,"content":"AB","single_word":false,"lstrip":false,"rstrip":false,"normalized":true,"special":false},
    {"id":3,"content":"cD","single_word":false,"lstrip":false,"rstrip":false,"normalized":true,"special":false},
    {"id":4,"content":"Cd","single_word":false,"lstrip":false,"rstrip":false,"normalized":true,"special":true}
  ])";
  auto tk = load(s);
  // "Ab" lowercases to "ab", which matches the first-added token, id 1, not "AB".
  EXPECT_EQ(enc(tk, "xAbx"), (Ids{0, 1, 0}));
  // "Cd" is special and so counts as added first, beating "cD".
  EXPECT_EQ(enc(tk, "CD"), (Ids{4}));
}

TEST(HfAddedTokens, DecodeShowsOrSkipsSpecials) {
  auto tk = load(added_spec());
  // No decoder: tokens joined by single spaces; unknown ids skipped.
  EXPECT_EQ(dec(tk, {3, 5, 7, 1000, UINT32_MAX}), "<s> \u2581a ab");
  // Skipping drops ids 3 and 6, since both are special.
  EXPECT_EQ(dec(tk, {3, 5, 6, 7}, true), "\u2581a ab");
  EXPECT_EQ(dec(tk, {}), "");
}

// Printable byte values keep their own character. The others get code points 256, 257 and so on,
// in byte order. Each byte's id equals its value, with two merge results at 256 and 257.
TEST(HfTokenizer, ByteLevelRoundTrip) {
  // Byte-level BPE over the 256 byte characters with a few merges.
  Fixture s;
  std::string vocab;
  int n = 0;
  for (int b = 0; b < 256; ++b) {
    const bool printable = (b >= '!' && b <= '~') || (b >= 0xA1 && b <= 0xAC) || (b >= 0xAE);
    const unsigned c = printable ? static_cast<unsigned>(b) : static_cast<unsigned>(256 + n++);
    char ch[16];
    if (c < 0x80 && c != '"' && c != '\\')
      std::snprintf(ch, sizeof ch, "%c", static_cast<char>(c));
    else
      std::snprintf(ch, sizeof ch, "\\u%04X", c);
    vocab += (b ? ",\"" : "\"") + std::string(ch) + "\":" + std::to_string(b);
  }
  vocab += R"(,"\u0120h":256,"\u0120hi":257)";
  s.vocab = vocab;
  s.merges = R"([["\u0120","h"],["\u0120h","i"]])";
  s.pre_tokenizer =
      R"({"type":"ByteLevel","add_prefix_space":false,"trim_offsets":true,"use_regex":true})";
  s.decoder =
      R"({"type":"ByteLevel","add_prefix_space":true,"trim_offsets":true,"use_regex":true})";
  auto tk = load(s);
  // Covers a tab, a two-byte é, a four-byte emoji and a newline. "hi" has no "h i" merge, so
  // ids[0] is the byte value of 'h'. " hi" becomes 257 at index 2.
  const std::string text = "hi hi\t\u00e9\U0001F600\n";
  auto ids = enc(tk, text);
  EXPECT_EQ(ids[0], static_cast<uint32_t>('h'));
  EXPECT_EQ(ids[2], 257u);
  EXPECT_EQ(dec(tk, ids), text);
  // Half a character decodes to U+FFFD.
  EXPECT_EQ(dec(tk, {0xC3}), "\ufffd");
  // Any id sequence decodes without failing.
  std::mt19937 rng(7);
  for (int k = 0; k < 200; ++k) {
    Ids r;
    for (int j = 0; j < 20; ++j) r.push_back(rng() % 300);
    EXPECT_TRUE(tk.decode(r, k % 2).has_value());
  }
}

TEST(HfTokenizer, GemmaStylePipeline) {
  Fixture s;
  s.vocab =
      R"("<unk>":0,"<bos>":1,"\u2581":2,"H":3,"i":4,"\u2581H":5,"Hi":6,"\u2581Hi":7,"<0x21>":8)";
  s.merges = R"([["H","i"],["\u2581","Hi"]])";
  s.model_extra = R"("unk_token":"<unk>","byte_fallback":true,"fuse_unk":true,)";
  s.normalizer = R"({"type":"Replace","pattern":{"String":" "},"content":"\u2581"})";
  s.pre_tokenizer =
      R"({"type":"Split","pattern":{"String":" "},"behavior":"MergedWithPrevious","invert":false})";
  s.decoder =
      R"({"type":"Sequence","decoders":[{"type":"Replace","pattern":{"String":"\u2581"},"content":" "},{"type":"ByteFallback"},{"type":"Fuse"}]})";
  s.added =
      R"([{"id":1,"content":"<bos>","single_word":false,"lstrip":false,"rstrip":false,"normalized":false,"special":true}])";
  auto tk = load(s);
  EXPECT_EQ(enc(tk, "Hi Hi!"), (Ids{6, 7, 8}));
  EXPECT_EQ(enc(tk, "<bos>Hi"), (Ids{1, 6}));
  // The decoder turns U+2581 back into a space, <0x21> back into "!", and fuses the tokens.
  EXPECT_EQ(dec(tk, {1, 6, 7, 8}), "<bos>Hi Hi!");
  EXPECT_EQ(dec(tk, {1, 6, 7, 8}, true), "Hi Hi!");
}

TEST(HfTokenizer, SplitPatternsMayLookBehindByVariableLengths) {
  // Patterns compile with the regex engine's own default syntax, which allows
  // lookbehind of any length.
  Fixture s = mk(R"("a":0,"b":1," ":2," b":3)", R"([[" ","b"]])");
  s.pre_tokenizer =
      R"({"type":"Split","pattern":{"Regex":"(?<=a\\s*)b"},"behavior":"Isolated","invert":false})";
  auto tk = load(s);
  // The lookbehind matches the "b" after "a ", so "b" is isolated, giving a, space, b. After "c",
  // nothing splits. "c" is dropped with no unknown token, and " b" merges into 3.
  EXPECT_EQ(enc(tk, "a b"), (Ids{0, 2, 1}));
  EXPECT_EQ(enc(tk, "c b"), (Ids{3}));
}

TEST(HfTokenizer, FirstPrependSchemeLooksAtTheOriginalStart) {
  // The marker goes only before text that starts the input; once a normalizer
  // strips leading characters, the rest no longer starts there.
  Fixture s = mk(R"("\u2581":0,"h":1,"i":2,"\u2581h":3,"<s>":4)", R"([["\u2581","h"]])");
  s.normalizer = R"({"type":"Strip","strip_left":true,"strip_right":false})";
  s.pre_tokenizer =
      R"({"type":"Metaspace","replacement":"\u2581","prepend_scheme":"first","split":false})";
  s.added =
      R"([{"id":4,"content":"<s>","single_word":false,"lstrip":false,"rstrip":false,"normalized":false,"special":true}])";
  auto tk = load(s);
  EXPECT_EQ(enc(tk, "hi"), (Ids{3, 2}));
  EXPECT_EQ(enc(tk, "  hi"), (Ids{1, 2}));
  EXPECT_EQ(enc(tk, "<s>hi"), (Ids{4, 1, 2}));
}

TEST(HfTokenizer, WordPieceStylePipeline) {
  // Whitespace and punctuation splitting, subword pieces marked by "##", and a
  // decoder that glues them back and tidies the spaces before punctuation.
  Fixture s = mk(R"("a":0,"##b":1,"!":2,"ab":3,"b":4,"c":5)", R"([["a","##b"]])",
                 R"("continuing_subword_prefix":"##",)");
  s.pre_tokenizer = R"({"type":"BertPreTokenizer"})";
  s.decoder = R"({"type":"WordPiece","prefix":"##","cleanup":true})";
  auto tk = load(s);
  // The pre-tokenizer yields "ab", "!" and "b". "a ##b" merges into 3, and the word-initial "b" is
  // 4.
  EXPECT_EQ(enc(tk, "ab!  b"), (Ids{3, 2, 4}));
  // Cleanup removes the space before "!". "##b" joins "c" with no space, and the first token gets
  // no leading space.
  EXPECT_EQ(dec(tk, {0, 1, 2, 5, 1}), "ab! cb");
  EXPECT_EQ(dec(tk, {2, 5, 1}), "! cb");
}

TEST(HfTokenizer, SharedAcrossThreadsGivesTheSameIds) {
  // Words repeat, so the word cache is filled and read from several threads.
  auto tk = load(mk(kAbcVocab, R"(["a b","b c","ab c"])"));
  // Lengths cycle with periods 7 and 5, so texts repeat every 35 and the cache gets both hits and
  // misses.
  std::vector<std::string> texts;
  for (int k = 0; k < 64; ++k)
    texts.push_back(std::string(static_cast<size_t>(k % 7 + 1), 'a') + "bc" +
                    std::string(static_cast<size_t>(k % 5), 'c'));
  std::vector<Ids> want;
  // The expected ids are computed on one thread first, which also fills the cache.
  for (const auto& t : texts) want.push_back(enc(tk, t));
  // Each thread counts into its own slot, so the counters are never written by two threads.
  std::vector<int> mismatches(4, 0);
  std::vector<std::thread> threads;
  for (int th = 0; th < 4; ++th) {
    threads.emplace_back([&, th] {
      for (int round = 0; round < 50; ++round)
        for (size_t k = 0; k < texts.size(); ++k) {
          auto r = tk.encode(texts[k]);
          if (!r || *r != want[k]) ++mismatches[static_cast<size_t>(th)];
        }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(mismatches, (std::vector<int>{0, 0, 0, 0}));
}

TEST(HfTokenizer, InvalidUtf8InputIsAnError) {
  auto tk = load(mk(kAbcVocab));
  // A stray 0xFF byte makes encode fail rather than being replaced.
  EXPECT_FALSE(tk.encode("a\xFF").has_value());
}

TEST(HfLoader, BadFilesGiveErrors) {
  struct Case {
    const char* name;
    std::string json;
    const char* needle;
  };
  // Each case starts from a loadable fixture and changes one field.
  auto with = [](auto f) {
    Fixture s = mk(kAbcVocab, R"(["a b"])");
    f(s);
    return json_of(s);
  };
  // Builds 201 nested Sequence normalizers. The empty needle means any error message passes.
  std::string deep = R"({"type":"Sequence","normalizers":[)";
  for (int k = 0; k < 200; ++k) deep += R"({"type":"Sequence","normalizers":[)";
  for (int k = 0; k < 201; ++k) deep += "]}";
  const std::vector<Case> cases = {
      {"not json", "{", ""},
      {"not an object", "[]", "object"},
      {"no model", R"({"added_tokens":[]})", "model"},
      {"unigram", R"({"model":{"type":"Unigram","vocab":[]}})", "Unigram"},
      {"precompiled", with([](Fixture& s) {
         s.normalizer = R"({"type":"Precompiled","precompiled_charsmap":""})";
       }),
       "Precompiled"},
      {"unknown pre-tokenizer",
       with([](Fixture& s) { s.pre_tokenizer = R"({"type":"UnicodeScripts"})"; }),
       "UnicodeScripts"},
      {"unknown decoder", with([](Fixture& s) { s.decoder = R"({"type":"Morse"})"; }), "Morse"},
      {"fixed length zero",
       with([](Fixture& s) { s.pre_tokenizer = R"({"type":"FixedLength","length":0})"; }),
       "length"},
      {"decoder without type", with([](Fixture& s) { s.decoder = R"({"x":1})"; }), "type"},
      {"negative id", with([](Fixture& s) { s.vocab = R"("a":-1)"; }), "32-bit"},
      {"id too large", with([](Fixture& s) { s.vocab = R"("a":4294967296)"; }), "32-bit"},
      {"id as text", with([](Fixture& s) { s.vocab = R"("a":"0")"; }), "32-bit"},
      {"merge of unknown token", with([](Fixture& s) { s.merges = R"(["a z"])"; }), "'z'"},
      {"merge result unknown", with([](Fixture& s) { s.merges = R"(["c a"])"; }), "'ca'"},
      {"merge of three parts", with([](Fixture& s) { s.merges = R"(["a b c"])"; }), "merge 1"},
      {"mixed merges", with([](Fixture& s) { s.merges = R"(["a b",["b","c"]])"; }), "mix"},
      {"pair of one", with([](Fixture& s) { s.merges = R"([["a"]])"; }), "pair"},
      {"bad regex", with([](Fixture& s) {
         s.pre_tokenizer =
             R"({"type":"Split","pattern":{"Regex":"(a"},"behavior":"Isolated","invert":false})";
       }),
       "regex"},
      {"bad behavior", with([](Fixture& s) {
         s.pre_tokenizer =
             R"({"type":"Split","pattern":{"String":"a"},"behavior":"Sideways","invert":false})";
       }),
       "behavior"},
      {"dropout", with([](Fixture& s) { s.model_extra = R"("dropout":0.5,)"; }), "dropout"},
      {"long replacement", with([](Fixture& s) {
         s.pre_tokenizer = R"({"type":"Metaspace","replacement":"ab","prepend_scheme":"always"})";
       }),
       "single character"},
      {"added id as text", with([](Fixture& s) { s.added = R"([{"id":"1","content":"x"}])"; }),
       "id"},
      {"added without content", with([](Fixture& s) { s.added = R"([{"id":1}])"; }), "content"},
      {"invalid utf-8", with([](Fixture& s) { s.vocab = "\"a\xff\":0"; }), "UTF-8"},
      {"deep nesting", with([&](Fixture& s) { s.normalizer = deep; }), ""},
      {"syntax error in vocabulary", with([](Fixture& s) { s.vocab = R"("a":0,)"; }),
       "trailing comma"},
      {"syntax error in merges", with([](Fixture& s) { s.merges = R"([["a","b"] ["b","c"]])"; }),
       "expected"},
      {"vocabulary replaced by null", R"({"model":{"vocab":{"a":0},"merges":[],"vocab":null}})",
       "vocab"},
      {"model not an object", R"({"model":[{"vocab":{}}]})", "model"},
      {"trailing text", with([](Fixture&) {}) + " x", "trailing"},
  };
  // find on an empty needle always succeeds, so those cases only require a failure.
  for (const auto& c : cases) {
    auto tk = Tokenizer::from_json(c.json);
    ASSERT_FALSE(tk.has_value()) << c.name;
    EXPECT_NE(tk.error().find(c.needle), std::string::npos) << c.name << ": " << tk.error();
  }
  EXPECT_FALSE(Tokenizer::from_file("/nonexistent/tokenizer.json").has_value());
}

TEST(HfLoader, RepeatedKeysKeepTheLaterOne) {
  auto tk = Tokenizer::from_json(R"({"model":{"vocab":{"x":7},"merges":[["x","x"]]},
      "model" : { "vocab" : { "a" : 0 , "\u0062" : 1 , "ab" : 2 } , "vocab":{"a":0,"b":1,"ab":3},
                  "merges" : [ [ "a" , "b" ] ] } })");
  ASSERT_TRUE(tk.has_value()) << tk.error();
  EXPECT_EQ(tk->token_to_id("x"), std::nullopt);
  EXPECT_EQ(enc(*tk, "ab"), (Ids{3}));
}

// Padding, truncation and an unknown post-processor type load without error. "aa" splits into two
// "a" ids because there are no merges.
TEST(HfLoader, ToleratesUnusedSections) {
  auto tk = Tokenizer::from_json(
      R"({"model":{"vocab":{"a":0},"merges":[]},"padding":{"strategy":"BatchLongest"},
      "truncation":{"max_length":5},"post_processor":{"type":"Anything"}})");
  ASSERT_TRUE(tk.has_value()) << tk.error();
  EXPECT_EQ(enc(*tk, "aa"), (Ids{0, 0}));
}

}  // namespace
}  // namespace orvo::hf
