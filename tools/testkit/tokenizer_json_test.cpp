/*
 * Checks, for several model families, that a bundle holding the tiny tokenizer loads with that
 * family's special tokens. It then encodes a phrase wrapped in the start and stop markers and
 * decodes it back unchanged.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "bundle_writer.h"
#include "test_util.h"
#include "tokenizer/bundle_tokenizer.h"

namespace orvo::testkit {
namespace {

TEST(TinyTokenizer, LoadsWithMarkersAndRoundTripsText) {
  struct Case {
    const char* model_id;
    const char* marker;
    const char* stop;
  };
  // "lfm/lfm2-350m" matches no family substring, so it exercises the default token list.
  const Case cases[] = {
      {"qwen/qwen3-0.6b", "<|im_start|>", "<|im_end|>"},
      {"gemma/gemma-3-1b-it", "<start_of_turn>", "<end_of_turn>"},
      {"gemma/gemma-4-e2b-it", "<|turn>", "<turn|>"},
      {"lfm/lfm2-350m", "<|im_start|>", "<|im_end|>"},
  };
  for (const auto& c : cases) {
    TempDir dir("orvo_tok_");
    BundleWriter w;
    w.set_tokenizer_json(tiny_tokenizer_json(family_special_tokens(c.model_id)));
    ASSERT_TRUE(w.write(dir.path));
    auto tok = BundleTokenizer::try_load(dir.path);
    ASSERT_TRUE(tok) << tok.error();
    ASSERT_TRUE(tok->has_value()) << c.model_id;
    const std::string text = std::string(c.marker) + "hello the world\n" + c.stop;
    auto ids = (*tok)->encode(text);
    ASSERT_TRUE(ids) << ids.error();
    // The marker is one id, merges shorten the text, and decoding gives it back.
    EXPECT_GE((*ids)[0], 256u);
    // Fewer ids than the bytes after the marker shows that both the merges and the single-id stop
    // marker were applied.
    EXPECT_LT(ids->size(), text.size() - std::string(c.marker).size());
    // The text ends with the stop marker, so its id must be the last one encoded.
    EXPECT_TRUE((*tok)->is_stop(ids->back())) << c.model_id;
    EXPECT_EQ((*tok)->decode_opts(*ids, false), text);
  }
}

}  // namespace
}  // namespace orvo::testkit
