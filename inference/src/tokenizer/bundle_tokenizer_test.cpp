/*
 * Checks BundleTokenizer against small tokenizer.json files written into a per-test temporary
 * directory. tokenizer_json turns a Fixture into a byte-level BPE description whose ids can be
 * computed by hand, and spell adds merges that build a text one character at a time. load writes
 * the file, calls try_load and reports any failure. The tests cover absent and broken files, the
 * UTF-8 error message, the order and deduplication of stop ids, the chat-family hint,
 * encode/decode round trips, and the byte fallbacks.
 */
#include "tokenizer/bundle_tokenizer.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

namespace orvo::tokenizer {
namespace {

namespace fs = std::filesystem;

struct Added {
  std::string content;
  // Defaults to special, so {"<x>"} is a special added token unless false is given.
  bool special = true;
};

// A small byte-level BPE description without regex splitting, so merges can
// build whole marker texts. Vocabulary: the printable ASCII bytes '!'..'~' as
// ids 0..93, then each merge result in order, then the added tokens.
struct Fixture {
  std::vector<std::pair<std::string, std::string>> merges;
  std::vector<Added> added;
  // This is raw JSON inserted as is into the description; "null" means no normaliser.
  std::string normalizer = "null";
};

// Only '"' and '\\' are escaped; every other character is copied unchanged.
std::string quote(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

uint32_t char_id(char c) {
  // '!' is id 0, so '<' is 27 and 'x' is 87.
  return static_cast<uint32_t>(c - '!');
}

std::string tokenizer_json(const Fixture& recipe) {
  std::string vocab = "{";
  uint32_t id = 0;
  for (char c = '!'; c <= '~'; ++c) {
    // Adds a comma before every entry except the first, which has id 0.
    if (id) vocab += ",";
    vocab += quote(std::string(1, c)) + ":" + std::to_string(id++);
  }
  std::string merges = "[";
  for (size_t i = 0; i < recipe.merges.size(); ++i) {
    const auto& [a, b] = recipe.merges[i];
    // Each merge result takes the next id after the 94 byte ids; spell("Hi") gives the single
    // merge "H"+"i" with id 94.
    vocab += "," + quote(a + b) + ":" + std::to_string(id++);
    merges += (i ? "," : "") + quote(a + " " + b);
  }
  vocab += "}";
  merges += "]";
  std::string added = "[";
  for (size_t i = 0; i < recipe.added.size(); ++i) {
    // Added-token ids continue after the merge ids, so with spell("Hi") two added tokens become 95
    // and 96.
    added += std::string(i ? "," : "") + "{\"id\":" + std::to_string(id++) +
             ",\"content\":" + quote(recipe.added[i].content) +
             ",\"single_word\":false,\"lstrip\":false,\"rstrip\":false,\"normalized\":false,"
             "\"special\":" +
             (recipe.added[i].special ? "true" : "false") + "}";
  }
  added += "]";
  // The same ByteLevel object is used as pre-tokenizer and decoder. With add_prefix_space false,
  // no space is put before the text, so ids start at the first character.
  const std::string byte_level =
      "{\"type\":\"ByteLevel\",\"add_prefix_space\":false,\"trim_offsets\":true,\"use_regex\":"
      "false}";
  return "{\"version\":\"1.0\",\"truncation\":null,\"padding\":null,\"added_tokens\":" + added +
         ",\"normalizer\":" + recipe.normalizer + ",\"pre_tokenizer\":" + byte_level +
         ",\"post_processor\":null,\"decoder\":" + byte_level +
         ",\"model\":{\"type\":\"BPE\",\"dropout\":null,\"unk_token\":null,\"continuing_subword_"
         "prefix\":null,"
         "\"end_of_word_suffix\":null,\"fuse_unk\":false,\"byte_fallback\":false,\"ignore_merges\":"
         "false,\"vocab\":" +
         vocab + ",\"merges\":" + merges + "}}";
}

// Merges that build text character by character.
std::vector<std::pair<std::string, std::string>> spell(std::string_view text) {
  std::vector<std::pair<std::string, std::string>> out;
  // spell("</s>") gives ("<","/"), ("</","s") and ("</s",">"), so the last merge produces the
  // whole marker. A text shorter than two characters gives no merges.
  for (size_t i = 1; i < text.size(); ++i)
    out.emplace_back(std::string(text.substr(0, i)), std::string(1, text[i]));
  return out;
}

class BundleTokenizerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    // The test name and process id keep tests and parallel runs out of each other's directories.
    dir_ = fs::path(::testing::TempDir()) /
           (std::string("bundle_tok_") + info->name() + "_" + std::to_string(getpid()));
    // Removes leftovers from an earlier run before the test starts.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  void write(const fs::path& path, const std::string& text) {
    // Binary mode writes the bytes unchanged; the temporary stream closes at the end of the
    // statement, before try_load reads the file.
    std::ofstream(path, std::ios::binary) << text;
  }

  BundleTokenizer load(const Fixture& recipe) {
    write(dir_ / "tokenizer.json", tokenizer_json(recipe));
    auto r = BundleTokenizer::try_load(dir_);
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().to_string());
    if (!r || !*r) {
      ADD_FAILURE() << "no tokenizer";
      // Returns a BundleTokenizer with a null inner, which the tests skip or assert on.
      return {};
    }
    return std::move(**r);
  }

  fs::path dir_;
};

// All four cases must succeed with no tokenizer: no file, a directory named tokenizer.json, a
// dangling symlink, and a missing bundle directory.
TEST_F(BundleTokenizerTest, AbsentTokenizerIsNoTokenizer) {
  auto none = BundleTokenizer::try_load(dir_);
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());

  fs::create_directory(dir_ / "tokenizer.json");
  auto a_dir = BundleTokenizer::try_load(dir_);
  ASSERT_TRUE(a_dir.has_value());
  EXPECT_FALSE(a_dir->has_value());

  fs::remove(dir_ / "tokenizer.json");
  fs::create_symlink(dir_ / "missing.json", dir_ / "tokenizer.json");
  auto dangling = BundleTokenizer::try_load(dir_);
  ASSERT_TRUE(dangling.has_value());
  EXPECT_FALSE(dangling->has_value());

  auto no_dir = BundleTokenizer::try_load(dir_ / "nowhere");
  ASSERT_TRUE(no_dir.has_value());
  EXPECT_FALSE(no_dir->has_value());
}

TEST_F(BundleTokenizerTest, BrokenFileIsFormatErrorNamingPathAndCause) {
  // The expected message is built from the library's own error for each text, so the test checks
  // the wrapping, not the library's wording.
  const std::string bad[] = {"{not json", "", "[]", "{\"model\":{\"type\":\"BPE\",\"vocab\":7}}"};
  for (const std::string& text : bad) {
    SCOPED_TRACE(text);
    const fs::path path = dir_ / "tokenizer.json";
    write(path, text);
    const auto lib = hf::Tokenizer::from_file(path.string());
    ASSERT_FALSE(lib.has_value());
    auto r = BundleTokenizer::try_load(dir_);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), ErrorKind::Format);
    EXPECT_EQ(r.error().message(),
              "tokenizer.json load failed (" + path.string() + "): " + lib.error());
  }
}

TEST_F(BundleTokenizerTest, PathInMessageIsValidUtf8) {
  // The directory name contains bytes that are not valid UTF-8, and the message must still be
  // valid UTF-8.
  const fs::path odd = dir_ / "a\xFF\xE2\x82z\xC3\xA9";
  fs::create_directory(odd);
  write(odd / "tokenizer.json", "{");
  auto r = BundleTokenizer::try_load(odd);
  ASSERT_FALSE(r.has_value());
  const std::string want_dir = dir_.string() + "/a\xEF\xBF\xBD\xEF\xBF\xBDz\xC3\xA9/tokenizer.json";
  // rfind at position 0 only checks that the message starts with the prefix; the library's cause
  // after it is not compared.
  EXPECT_EQ(r.error().message().rfind("tokenizer.json load failed (" + want_dir + "): ", 0), 0u)
      << r.error().message();
}

TEST_F(BundleTokenizerTest, StopIdDiscovery) {
  struct Case {
    const char* what;
    Fixture recipe;
    std::vector<std::string> stop_tokens;  // resolved through token_to_id, in expected order
  };
  // In the last case, with no merges every stop text encodes to several byte ids, so encoding
  // contributes nothing.
  const Case cases[] = {
      {"an added end-of-turn marker counts once",
       {{}, {{"<|im_start|>"}, {"<|im_end|>"}}},
       {"<|im_end|>"}},
      {"only <pad>", {{}, {{"<bos>"}, {"<pad>"}}}, {"<pad>"}},
      {"special flag plays no part", {{}, {{"<|end|>", false}}}, {"<|end|>"}},
      {"order follows the stop list, not the vocabulary",
       {{}, {{"<pad>"}, {"<eos>"}, {"<end_of_turn>"}, {"<|im_end|>"}}},
       {"<|im_end|>", "<end_of_turn>", "<eos>", "<pad>"}},
      {"near misses are no stop tokens", {{}, {{"<EOS>"}, {"<eos> "}, {"<|im_end"}}}, {}},
      {"a vocabulary token found by lookup and by encoding counts once",
       {spell("</s>"), {}},
       {"</s>"}},
      {"a stop text that encodes to several ids adds nothing", {{}, {}}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const BundleTokenizer tok = load(c.recipe);
    // load has already recorded the failure; skipping avoids dereferencing a null inner.
    if (!tok.inner) continue;
    std::vector<uint32_t> want;
    for (const std::string& t : c.stop_tokens) {
      auto id = tok.inner->token_to_id(t);
      ASSERT_TRUE(id.has_value()) << t;
      want.push_back(*id);
    }
    EXPECT_EQ(tok.stop_ids, want);
    for (uint32_t id : want) EXPECT_TRUE(tok.is_stop(id));
    // The byte id of '<' must never count as a stop id.
    EXPECT_FALSE(tok.is_stop(char_id('<')));
  }
}

TEST_F(BundleTokenizerTest, StopTextReachedOnlyThroughEncoding) {
  // The normaliser turns "<pad>" into "x": token_to_id misses it, encoding
  // gives the single id of "x".
  Fixture recipe;
  recipe.normalizer = "{\"type\":\"Replace\",\"pattern\":{\"String\":\"<pad>\"},\"content\":\"x\"}";
  const BundleTokenizer tok = load(recipe);
  ASSERT_TRUE(tok.inner);
  EXPECT_FALSE(tok.inner->token_to_id("<pad>").has_value());
  // 'x' has byte id 87, the single id the normalised "<pad>" encodes to.
  EXPECT_EQ(tok.stop_ids, std::vector<uint32_t>{char_id('x')});
}

TEST_F(BundleTokenizerTest, ChatFamilyHint) {
  struct Case {
    std::vector<Added> added;
    std::optional<std::string_view> want;
  };
  // The third case expects "chatml" even though <|turn> is present, which pins the check order.
  const Case cases[] = {
      {{{"<|im_start|>"}, {"<|im_end|>"}}, "chatml"},
      {{{"<|im_start|>"}, {"<think>", false}}, "qwen/qwen3-0.6b"},
      {{{"<|turn>"}, {"<|im_start|>"}}, "chatml"},
      {{{"<|turn>"}, {"<start_of_turn>"}}, "gemma/gemma-4-e2b-it"},
      {{{"<start_of_turn>"}, {"<|eot_id|>"}}, "gemma/gemma-3-1b-it"},
      {{{"<|eot_id|>"}}, "llama"},
      {{{"<think>"}, {"<eos>"}}, std::nullopt},
  };
  for (const Case& c : cases) {
    const BundleTokenizer tok = load({{}, c.added, "null"});
    if (!tok.inner) continue;
    EXPECT_EQ(tok.chat_family_hint(), c.want) << c.added.front().content;
  }
}

TEST_F(BundleTokenizerTest, EncodeKeepsMarkersAndAddsNothing) {
  const BundleTokenizer tok = load({spell("Hi"), {{"<|im_start|>"}, {"<|im_end|>"}}, "null"});
  ASSERT_TRUE(tok.inner);
  // 94 is the "Hi" merge; 95 and 96 are the added tokens in order.
  const uint32_t hi = 94, im_start = 95, im_end = 96;
  auto ids = tok.encode("<|im_start|>Hi!<|im_end|>");
  ASSERT_TRUE(ids.has_value()) << ids.error().to_string();
  EXPECT_EQ(*ids, (std::vector<uint32_t>{im_start, hi, char_id('!'), im_end}));
  EXPECT_EQ(tok.decode_opts(*ids, false), "<|im_start|>Hi!<|im_end|>");
  // Both markers are special, so skipping special tokens leaves only "Hi!".
  EXPECT_EQ(tok.decode_opts(*ids, true), "Hi!");
  EXPECT_EQ(tok.decode_opts({}, false), "");
}

TEST(TokenizerFallbacks, EncodeNaive) {
  struct Case {
    std::string text;
    uint32_t d;
    std::vector<uint32_t> want;
  };
  const Case cases[] = {
      {"\xC3\xA9", 100, {95, 69}},
      {"", 1, {0}},
      {"", 262144, {1}},
      {"A", 50, {15}},
      {"A", 0, {0}},  // a zero divisor acts as 1 instead of dividing by zero
      {"Az\x7F\xFF", 256, {65, 122, 127, 255}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(encode_naive(c.text, c.d), c.want) << c.text << " mod " << c.d;
}

TEST(TokenizerFallbacks, DecodePlaceholders) {
  const std::vector<uint32_t> ids = {5, 17};
  EXPECT_EQ(decode_placeholders(ids), "<5><17>");
  EXPECT_EQ(decode_placeholders({}), "");
  const std::vector<uint32_t> big = {0, 4294967295u};
  // The largest uint32_t is printed in full, without a sign.
  EXPECT_EQ(decode_placeholders(big), "<0><4294967295>");
}

TEST(TokenizerFallbacks, StopTokenList) {
  const std::vector<std::string_view> want = {"<|im_end|>", "<|endoftext|>", "<|eot_id|>",
                                              "</s>",       "<end_of_turn>", "<turn|>",
                                              "<eos>",      "<|end|>",       "<pad>"};
  // Pins the list order because stop_ids are discovered in this order.
  EXPECT_EQ(std::vector<std::string_view>(STOP_TOKENS.begin(), STOP_TOKENS.end()), want);
}

}  // namespace
}  // namespace orvo::tokenizer
