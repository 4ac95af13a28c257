// Compares encode/decode/token_to_id with the reference library's answers on
// real tokenizer files. Runs when ORVO_TOKENIZER_DATA names the data directory.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "json/json.h"
#include "tokenizer/hf/tokenizer.h"

namespace {

using orvo::hf::Tokenizer;
using orvo::json::Value;

// An unset variable becomes an empty string, which the test reads as a reason to skip.
std::string data_dir() {
  const char* d = std::getenv("ORVO_TOKENIZER_DATA");
  return d ? std::string(d) : std::string();
}

// Reads the whole file as bytes. A missing file gives an empty string, so no lines are read and
// the final case-count check fails.
std::string read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

class Conformance : public ::testing::TestWithParam<const char*> {};

// Each line is either a "meta" record of vocabulary facts or a case with text, ids and two
// decodings.
TEST_P(Conformance, MatchesReferenceOnEveryCorpusLine) {
  const std::string dir = data_dir();
  if (dir.empty())
    GTEST_SKIP() << "set ORVO_TOKENIZER_DATA to the tokenizer conformance data directory";
  const std::string name = GetParam();
  auto tk = Tokenizer::from_file(dir + "/" + name + "/tokenizer.json");
  ASSERT_TRUE(tk.has_value()) << tk.error();

  std::istringstream lines(read_file(dir + "/expected/" + name + ".jsonl"));
  std::string line;
  size_t cases = 0;
  while (std::getline(lines, line)) {
    if (line.empty()) continue;
    auto rec = orvo::json::parse(line);
    ASSERT_TRUE(rec.has_value()) << rec.error();
    const std::string& type = rec->find("type")->as_string();
    if (type == "meta") {
      EXPECT_EQ(tk->vocab_size(), rec->find("vocab_size")->as_uint());
      // extra counts added tokens whose ids lie beyond the model vocabulary. For example, a
      // 6-entry vocabulary plus added ids 6 to 9 gives 4, matching the reference count with added
      // tokens.
      size_t extra = 0, special = 0;
      for (const auto& t : tk->added_tokens()) {
        special += t.special;
        if (t.id >= tk->vocab_size()) ++extra;
      }
      EXPECT_EQ(tk->vocab_size() + extra, rec->find("vocab_size_with_added")->as_uint());
      EXPECT_EQ(tk->added_tokens().size(), rec->find("added_tokens_total")->as_uint());
      EXPECT_EQ(special, rec->find("added_tokens_special")->as_uint());
      for (const auto& [text, id] : rec->find("token_to_id")->as_object()) {
        auto got = tk->token_to_id(text);
        // A null id means the reference has no such token, so the lookup must fail too.
        if (id.is_null()) {
          EXPECT_FALSE(got.has_value()) << text;
        } else {
          ASSERT_TRUE(got.has_value()) << text;
          EXPECT_EQ(*got, id.as_uint()) << text;
        }
      }
      // Every added token with this content is checked. found only records that at least one
      // exists.
      for (const auto& [text, info] : rec->find("added_tokens_queried")->as_object()) {
        bool found = false;
        for (const auto& t : tk->added_tokens()) {
          if (t.content != text) continue;
          found = true;
          EXPECT_EQ(t.id, info.find("id")->as_uint()) << text;
          EXPECT_EQ(t.special, info.find("special")->as_bool()) << text;
        }
        EXPECT_TRUE(found) << text;
      }
      continue;
    }
    // Any record that is not "meta" counts as a case.
    ++cases;
    const std::string& text = rec->find("text")->as_string();
    std::vector<uint32_t> want;
    for (const auto& v : rec->find("ids")->as_array())
      want.push_back(static_cast<uint32_t>(v.as_uint()));
    auto ids = tk->encode(text);
    ASSERT_TRUE(ids.has_value()) << ids.error();
    EXPECT_EQ(*ids, want) << "line " << rec->find("i")->as_uint() << ": "
                          << orvo::json::quoted_form(text);
    // The reference ids, not this tokenizer's own output, are decoded, so a decode mismatch is
    // reported apart from an encode mismatch.
    auto dec = tk->decode(want, false);
    ASSERT_TRUE(dec.has_value()) << dec.error();
    EXPECT_EQ(*dec, rec->find("decoded")->as_string()) << "line " << rec->find("i")->as_uint();
    auto dec_skip = tk->decode(want, true);
    ASSERT_TRUE(dec_skip.has_value()) << dec_skip.error();
    EXPECT_EQ(*dec_skip, rec->find("decoded_skip_special")->as_string())
        << "line " << rec->find("i")->as_uint();
  }
  // Ensures an empty or missing expectation file does not pass with zero checks.
  EXPECT_GT(cases, 0u);
}

// Each name is a subdirectory holding tokenizer.json, with a matching expected/<name>.jsonl file.
INSTANTIATE_TEST_SUITE_P(Files, Conformance, ::testing::Values("qwen3", "gemma3", "llama3"));

}  // namespace
