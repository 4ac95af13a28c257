// Generation, forward-step edges and the text, embedding and transcription
// entry points.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <limits>
#include <vector>

#include "chat/chat.h"
#include "model_bundle.h"
#include "session/argmax.h"
#include "session/session.h"
#include "test_util.h"

namespace orvo {
namespace {

// Fixture whose tests each write tiny model bundles to disk and open them as CPU sessions.
class SessionFlowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id plus the test name keep each test's bundle directory apart from other tests
    // and from other test binaries running at the same time.
    root_ = std::filesystem::temp_directory_path() /
            ("orvo_flow_" + std::to_string(::getpid()) + "_" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
  }
  // Removes every bundle the test wrote, whether the test passed or failed.
  void TearDown() override { std::filesystem::remove_all(root_); }

  // Writes the family preset's bundle under root_ and opens it. profile_on is passed to the
  // session and tokenizer to the recipe, and a failed write or open is reported as a test failure.
  Session open(const std::string& id, bool profile_on = false, bool tokenizer = false) {
    testkit::ModelBundleSpec recipe = testkit::family_preset(id);
    recipe.tokenizer = tokenizer;
    auto m = testkit::write_model_bundle(testkit::model_bundle_dir(root_, id), recipe);
    EXPECT_TRUE(m) << m.error();
    auto s = testkit::open_cpu_session(m->dir, {}, profile_on);
    EXPECT_TRUE(s) << s.error();
    return std::move(*s);
  }

  std::filesystem::path root_;
};

// The greedy pick is the plain scan's: the first strict maximum, NaN never
// winning, 0 when nothing can be picked; maxima in every lane position and
// in the ragged tail, ties, both zeros and infinities.
TEST(GreedyArgmax, PicksTheFirstLargestValue) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    std::vector<float> logits;
    uint32_t want;
  };
  // The nine-value cases fill the eight lanes once and leave index 8 to the tail loop. So {1..7,
  // 9, 8} finds 9 in lane 7 and returns 7, and {1..10, 1} finds 10 at index 9 in the tail. All
  // -inf, all NaN or empty returns 0 through the early check, because no value exceeds -inf.
  const Case cases[] = {
      {{}, 0},
      {{nan, nan, nan}, 0},
      {{-inf, -inf, -inf, -inf, -inf, -inf, -inf, -inf, -inf}, 0},
      {{nan, -inf, 2.0f}, 2},
      {{1, 2, 3, 4, 5, 6, 7, 9, 8}, 7},
      {{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 1}, 9},
      {{5, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 5}, 0},
      {{1, 1, 1, 1, 1, 1, 1, 1, 7, 1, 7}, 8},
      {{-1, -1, -0.0f, 0.0f, -1, -1, -1, -1, 0.0f}, 2},
      {{-3, -3, -3, -3, -3, -3, -3, -3, -3, nan, -2}, 10},
      {{1, 2, inf, 3, nan, inf, 0, 0, 0}, 2},
  };
  for (const Case& c : cases) EXPECT_EQ(greedy_argmax(c.logits), c.want) << c.logits.size();
  // A vocabulary-sized row against the plain scan.
  std::vector<float> big(151937);
  // 151937 values are 18992 full lane passes plus one tail value, so both loops of the lane split
  // run.
  for (size_t i = 0; i < big.size(); ++i) big[i] = std::sin(0.37f * static_cast<float>(i));
  uint32_t scan = 0;
  float best = -inf;
  for (size_t i = 0; i < big.size(); ++i) {
    if (big[i] > best) {
      best = big[i];
      scan = static_cast<uint32_t>(i);
    }
  }
  EXPECT_EQ(greedy_argmax(big), scan);
}

// generate rejects max_tokens 0 before the timing scope and the stats reset. The preset decode_ms
// therefore survives, and no decode state is created.
TEST_F(SessionFlowTest, ZeroTokenLimitChangesNothing) {
  Session s = open("qwen/qwen3-0.6b");
  s.stats.decode_ms = 3.0;
  const uint32_t prompt[] = {4, 5};
  auto g = s.generate(prompt, GenerateOptions{0});
  ASSERT_FALSE(g);
  EXPECT_EQ(g.error().to_string(), "invalid param: max_tokens must be > 0");
  EXPECT_EQ(s.stats.decode_ms, 3.0);
  EXPECT_FALSE(s.decode_state);
}

TEST_F(SessionFlowTest, GenerationLeavesNoDecodeState) {
  // After each run, generate moves its cache buffers back into the workspace and resets
  // decode_state, so a later forward_step has nothing to continue from.
  for (const char* id : {"qwen/qwen3-0.6b", "lfm/lfm2-350m"}) {  // batched and stepwise prefill
    Session s = open(id);
    const uint32_t prompt[] = {4, 5, 6};
    auto g = s.generate(prompt, GenerateOptions{3});
    ASSERT_TRUE(g) << g.error();
    // The limit is at most 3 tokens, because a stop token can end the run earlier.
    EXPECT_LE(g->tokens.size(), 3u);
    EXPECT_FALSE(s.decode_state);
    auto step = s.forward_step(1);
    ASSERT_FALSE(step);
    EXPECT_EQ(step.error().to_string(),
              "invalid param: decode state missing; call generate/prefill first");
    EXPECT_FALSE(s.decode_state);
    // No tokenizer: ids decode to their placeholders.
    std::string text;
    for (uint32_t t : g->tokens) {
      text += '<';
      text += std::to_string(t);
      text += '>';
    }
    EXPECT_EQ(g->text, text);
  }
}

// generate substitutes id 1 for an empty prompt, and greedy decoding is deterministic, so both
// runs must give the same tokens.
TEST_F(SessionFlowTest, EmptyPromptRunsAsIdOne) {
  Session s = open("lfm/lfm2-350m");
  auto a = s.generate({}, GenerateOptions{4});
  const uint32_t one[] = {1};
  auto b = s.generate(one, GenerateOptions{4});
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->tokens, b->tokens);
}

TEST_F(SessionFlowTest, ArgmaxZeroStopsAtOnce) {
  Session s = open("qwen/qwen3-0.6b");
  // An all-zero head makes every logit 0: the first index wins, and id 0
  // stops a session without tokenizer.
  s.weights.lm_head = MatWeight::from_values(std::vector<float>(s.weights.lm_head.len(), 0.0f));
  const uint32_t prompt[] = {7, 8};
  // Even with a limit of 5, the loop ends on its first pick, before any token is pushed.
  auto g = s.generate(prompt, GenerateOptions{5});
  ASSERT_TRUE(g) << g.error();
  EXPECT_TRUE(g->tokens.empty());
  EXPECT_EQ(g->text, "");
}

TEST_F(SessionFlowTest, ProfilingRecordsPhaseTimes) {
  // Without profiling, generate resets stats and never writes the phase times, so they stay 0.
  Session off = open("qwen/qwen3-0.6b");
  const uint32_t prompt[] = {4, 5};
  ASSERT_TRUE(off.generate(prompt, GenerateOptions{2}));
  EXPECT_EQ(off.stats.prefill_ms, 0.0);
  EXPECT_EQ(off.stats.mixer_matmul_ms, 0.0);

  Session on = open("lfm/lfm2-350m", true);
  auto g = on.generate(prompt, GenerateOptions{2});
  ASSERT_TRUE(g) << g.error();
  EXPECT_GT(on.stats.prefill_ms, 0.0);
  EXPECT_GT(on.stats.mixer_matmul_ms, 0.0);
  EXPECT_GT(on.stats.ffn_matmul_ms, 0.0);
  EXPECT_GT(on.stats.lm_head_matmul_ms, 0.0);
  // With profiling on, generate copies the final stats into profile->stats after the run, so both
  // must hold the same times.
  ASSERT_TRUE(on.profile && on.profile->stats);
  EXPECT_EQ(on.profile->stats->prefill_ms, on.stats.prefill_ms);
  EXPECT_EQ(on.profile->stats->decode_ms, on.stats.decode_ms);
}

TEST_F(SessionFlowTest, ForwardStepChecks) {
  Session s = open("qwen/qwen3-0.6b");
  const size_t H = s.config.hidden_size;
  // forward_step needs a decode state; a fresh one takes the place of a prefill here.
  s.decode_state = s.fresh_decode_state();
  ASSERT_TRUE(s.forward_step(3));

  // An output head that is not whole rows fails after every layer ran.
  s.weights.lm_head = MatWeight::from_values(std::vector<float>(2 * H + 1, 0.5f));
  auto r = s.forward_step(3);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "shape mismatch: lm_head len " + std::to_string(2 * H + 1) +
                                       " not divisible by hidden " + std::to_string(H));
  ASSERT_TRUE(s.decode_state);
  // The failing step still moved pos from 1 to 2 and appended its row. Each layer's key cache
  // therefore holds two rows of num_kv_heads * 8 values, and layers 0 and 1 agree.
  EXPECT_EQ(s.decode_state->pos, 2u);
  EXPECT_EQ(s.decode_state->k_cache[0].size(), s.decode_state->k_cache[1].size());
  EXPECT_EQ(s.decode_state->k_cache[0].size(), 2 * s.config.num_kv_heads * 8);

  // These config checks fail before the step advances, so pos stays at 2 through both of them.
  s.config.vocab_size = 0;
  r = s.forward_step(3);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "shape mismatch: embedding length " +
                                       std::to_string(s.weights.embed.len()) +
                                       " not compatible with vocab=0 hidden=" + std::to_string(H));
  s.config.hidden_size = 0;
  r = s.forward_step(3);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "shape mismatch: hidden_size is 0");
  EXPECT_EQ(s.decode_state->pos, 2u);
}

TEST_F(SessionFlowTest, SoftCapBoundsGemmaLogits) {
  Session s = open("gemma/gemma-4-e2b-it");
  // A huge head row pushes one logit far past the cap.
  std::vector<float> head(s.weights.lm_head.len(), 0.0f);
  // Row 2 of the head is filled with 1000s while every other row stays zero, so only logit 2 gets
  // a large raw value and logit 0 is exactly 0.
  for (size_t j = 0; j < s.config.hidden_size; ++j) head[2 * s.config.hidden_size + j] = 1000.0f;
  s.weights.lm_head = MatWeight::from_values(head);
  s.decode_state = s.fresh_decode_state();
  auto l = s.forward_step(4);
  ASSERT_TRUE(l) << l.error();
  // The capped value lands between 29 and 30, just under the cap's magnitude.
  EXPECT_LE(std::fabs((*l)[2]), 30.0f);
  EXPECT_GT(std::fabs((*l)[2]), 29.0f);
  EXPECT_EQ((*l)[0], 0.0f);
}

// ---- entry points on hand-made sessions ----

Session bare(size_t vocab, size_t hidden) {
  Session s;
  s.model_id = "qwen/qwen3-0.6b";
  s.config.vocab_size = vocab;
  s.config.hidden_size = hidden;
  std::vector<float> table(vocab * hidden);
  // Entry i holds i, so row r of the table runs from r*hidden to r*hidden+hidden-1, and expected
  // embeddings can be written by hand.
  for (size_t i = 0; i < table.size(); ++i) table[i] = static_cast<float>(i);
  s.weights.embed = MatWeight::from_values(table);
  return s;
}

TEST(EntryTest, ByteFallbackAndPlaceholders) {
  Session s = bare(1000, 2);
  // Without a tokenizer, text encodes byte by byte: 'H' is 72 and 'i' is 105.
  EXPECT_EQ(s.encode_text("Hi"), (std::vector<uint32_t>{72, 105}));
  EXPECT_EQ(s.encode_text(""), (std::vector<uint32_t>{1}));
  // With vocab 1 every expected id is 0. This matches reducing ids modulo the vocabulary: the
  // empty text's id 1 and the bytes 97 and 98 all become 0.
  Session one = bare(1, 2);
  EXPECT_EQ(one.encode_text(""), (std::vector<uint32_t>{0}));
  EXPECT_EQ(one.encode_text("ab"), (std::vector<uint32_t>{0, 0}));
  const uint32_t ids[] = {5, 17};
  EXPECT_EQ(s.decode_tokens(ids), "<5><17>");
  EXPECT_EQ(s.decode_tokens({}), "");
}

TEST(EntryTest, EmbeddingIsTheMeanOfRows) {
  Session s = bare(200, 3);
  // "AA" = ids 65, 65: exactly row 65 times 1/2 twice.
  auto e = s.embed_text("AA");
  ASSERT_TRUE(e) << e.error();
  const float r = 1.0f / 2.0f;
  // With hidden 3, row 65 starts at 195, so the expected values are 195, 196 and 197.
  for (size_t j = 0; j < 3; ++j) EXPECT_EQ((*e)[j], (float(65 * 3 + j) + float(65 * 3 + j)) * r);
  Session wrap = bare(50, 2);  // 'A' = 65 wraps to row 15
  auto w = wrap.embed_text("A");
  ASSERT_TRUE(w);
  EXPECT_EQ(*w, (std::vector<float>{30, 31}));
  Session v1 = bare(1, 2);  // the empty text is id 0 with one entry
  EXPECT_EQ(*v1.embed_text(""), (std::vector<float>{0, 1}));
  Session v2 = bare(4, 2);  // ... and id 1 otherwise
  EXPECT_EQ(*v2.embed_text(""), (std::vector<float>{2, 3}));
}

TEST(EntryTest, EmbeddingTableChecks) {
  Session v0 = bare(0, 4);
  auto e = v0.embed_text("x");
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().to_string(),
            "shape mismatch: embedding length 0 not compatible with vocab=0 hidden=4");
  // A zero hidden size is not an error; every row is empty, so the mean is empty too.
  Session h0 = bare(5, 0);
  auto z = h0.embed_text("x");
  ASSERT_TRUE(z);
  EXPECT_TRUE(z->empty());
  // Five rows of four give 20 floats, but vocab 6 needs 24, so the length check fails.
  Session short_table = bare(5, 4);
  short_table.config.vocab_size = 6;
  auto st = short_table.embed_text("x");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().to_string(),
            "shape mismatch: embedding length 20 not compatible with vocab=6 hidden=4");
}

TEST(EntryTest, PlaceholderTranscription) {
  struct Case {
    std::vector<uint8_t> bytes;
    size_t vocab;
    std::string want;  // "!" prefix: the error text
  };
  // 200 bytes of 0x01 make 100 samples of 0x0101, and the expected text for them is 32 "t257"
  // tokens.
  std::vector<uint8_t> many(200, 0x01);
  std::string ones;
  for (int k = 0; k < 32; ++k) {
    if (k) ones += ' ';
    ones += "t257";  // 0x0101
  }
  const Case cases[] = {
      {{0x00, 0x80, 0xFF, 0xFF}, 100, "t68 t1"},
      {{0x05}, 100, "!invalid param: pcm too short"},
      {{}, 100, "!invalid param: pcm too short"},
      {{1, 2, 3}, 100, "!format: pcm16 length must be even"},
      {{0x10, 0x00}, 1000, "t16"},
      {{0x10, 0x00, 0x22, 0x00}, 0, "t0 t0"},
      {many, 1000, ones},
  };
  for (const Case& c : cases) {
    Session s = bare(c.vocab, 1);
    auto t = s.transcribe_pcm16le(c.bytes);
    // A leading '!' selects the error branch and is stripped before the comparison.
    if (c.want[0] == '!') {
      ASSERT_FALSE(t);
      EXPECT_EQ(t.error().to_string(), c.want.substr(1));
    } else {
      ASSERT_TRUE(t) << t.error();
      EXPECT_EQ(*t, c.want);
    }
  }
}

// encode_chat must equal the chat template's text run through encode_text. For qwen the template
// family comes from the tokenizer's hint when the tokenizer gives one.
TEST_F(SessionFlowTest, ChatPromptFormat) {
  const std::vector<ChatTurn> turns = {{"user", "hello"}};
  Session g4 = open("gemma/gemma-4-e2b-it", false, true);
  ASSERT_TRUE(g4.tokenizer);
  EXPECT_EQ(g4.encode_chat(turns),
            g4.encode_text(chat::apply_chat_template("gemma/gemma-4-e2b-it", turns)));
  Session q = open("qwen/qwen3-0.6b", false, true);
  ASSERT_TRUE(q.tokenizer);
  const auto hint = q.tokenizer->chat_family_hint();
  const std::string family = hint ? std::string(*hint) : "qwen/qwen3-0.6b";
  EXPECT_EQ(q.encode_chat(turns), q.encode_text(chat::apply_chat_template(family, turns)));
  // A tokenizer that yields no ids falls back to bytes; with one it does not.
  EXPECT_NE(q.encode_text("hello"), (std::vector<uint32_t>{'h', 'e', 'l', 'l', 'o'}));
}

}  // namespace
}  // namespace orvo
