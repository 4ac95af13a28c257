// Codebook matrices kept packed give the same answers, bit for bit, as a
// bundle that stores the same expanded values as raw f32.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "model_bundle.h"
#include "session/session.h"
#include "test_util.h"

namespace orvo {
namespace {

namespace fs = std::filesystem;
using testkit::ModelBundleSpec;

// One parameter set for the suite: `bits` and `group_size` go straight into the codebook recipe
// (the case labelled "one group" passes 0), `per_channel` is copied as is, and a set `rotation`
// becomes the bundle's rotation seed, for which the test expects a dense embedding.
struct Case {
  const char* what;
  const char* model_id;
  uint8_t bits;
  size_t group_size;
  bool per_channel = false;
  std::optional<int64_t> rotation;  // rotated matrices stay dense (un-rotated at open)
};

// gtest uses this to print a failing parameter as its label instead of as raw bytes.
void PrintTo(const Case& c, std::ostream* os) {
  *os << c.what;
}

// Compares bytes rather than with ==, so +0 against -0 or two different NaN payloads count as a
// mismatch; the empty check keeps memcmp away from the data pointers of empty vectors.
bool same_bits(const std::vector<float>& a, const std::vector<float>& b) {
  return a.size() == b.size() &&
         (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0);
}

class PackedWeights : public ::testing::TestWithParam<Case> {
 protected:
  void SetUp() override {
    // The process id keeps parallel test processes apart; cases in one process reuse the path, and
    // TearDown removes it after each.
    root_ = fs::temp_directory_path() / ("orvo_packed_weights_" + std::to_string(::getpid()));
  }
  void TearDown() override { fs::remove_all(root_); }

  fs::path root_;
};

// Writes the codebook bundle, then a twin whose every tensor is raw f32 with
// the values the codebook one expands to; opens both.
struct Twins {
  Session packed;
  Session plain;
};

// The order is needed: the packed bundle is written to `a` before the expanded f32 tensors are
// added, and the same writer then writes the plain bundle to `b`. Each f32 tensor gets a flat
// one-dimensional shape of its value count.
Result<Twins> open_twins(const fs::path& root, const Case& c) {
  ModelBundleSpec recipe = testkit::family_preset(c.model_id);
  recipe.quant = testkit::Quant::Codebook;
  recipe.bits = c.bits;
  recipe.group_size = c.group_size;
  recipe.per_channel = c.per_channel;
  recipe.rotation_seed = c.rotation;
  recipe.tokenizer = true;
  auto [writer, model] = ORVO_TRY(testkit::build_model_bundle(recipe));
  const fs::path a = testkit::model_bundle_dir(root / "packed", c.model_id);
  ORVO_CHECK(writer.write(a));
  const auto expected = writer.expected_all();
  for (const auto& [name, values] : expected) {
    ORVO_CHECK(writer.add_tensor(name, {values.size()}, values, testkit::TensorEncoding::f32()));
  }
  const fs::path b = testkit::model_bundle_dir(root / "plain", c.model_id);
  ORVO_CHECK(writer.write(b));
  Session p = ORVO_TRY(testkit::open_cpu_session(a));
  Session q = ORVO_TRY(testkit::open_cpu_session(b));
  return Twins{std::move(p), std::move(q)};
}

TEST_P(PackedWeights, AnswersMatchRawF32Twin) {
  const Case& c = GetParam();
  auto twins = open_twins(root_, c);
  ASSERT_TRUE(twins) << twins.error();
  Session& p = twins->packed;
  Session& q = twins->plain;

  // The matrices really are held the way the case says.
  EXPECT_EQ(p.weights.embed.is_packed(), !c.rotation) << c.what;
  EXPECT_FALSE(q.weights.embed.is_packed());
  // With a tied head, the head must share the embedding's packed flag and data pointer rather than
  // hold its own copy.
  if (testkit::session_ties_head(c.model_id, std::nullopt)) {
    EXPECT_EQ(p.weights.lm_head.packed, p.weights.embed.packed);
    EXPECT_EQ(p.weights.lm_head.data, p.weights.embed.data);
  }

  // Token by token: every logit of every step.
  p.decode_state = p.fresh_decode_state();
  q.decode_state = q.fresh_decode_state();
  for (uint32_t tok : {1u, 17u, 42u, 5u, 200u}) {
    auto lp = p.forward_step(tok);
    auto lq = q.forward_step(tok);
    ASSERT_TRUE(lp) << lp.error();
    ASSERT_TRUE(lq) << lq.error();
    ASSERT_TRUE(same_bits(*lp, *lq)) << c.what << " token " << tok;
  }

  // Batched prefill where the family has it.
  const std::vector<uint32_t> ids = {3, 9, 27, 81, 243, 7};
  p.decode_state = p.fresh_decode_state();
  q.decode_state = q.fresh_decode_state();
  auto bp = p.prefill_batched(ids);
  auto bq = q.prefill_batched(ids);
  // A family without batched prefill must fail in both sessions; only when both succeed are the
  // results compared.
  ASSERT_EQ(bp.has_value(), bq.has_value()) << c.what;
  if (bp) {
    EXPECT_TRUE(same_bits(*bp, *bq)) << c.what << " prefill";
  }

  // Generation and the embedding entry point (rows looked up from the table).
  GenerateOptions opts;
  opts.max_tokens = 6;
  const std::vector<uint32_t> prompt = {1, 2, 3, 4};
  // Both drop the state left by prefill so generation starts alike in each session.
  p.decode_state.reset();
  q.decode_state.reset();
  auto gp = p.generate(prompt, opts);
  auto gq = q.generate(prompt, opts);
  ASSERT_TRUE(gp) << gp.error();
  ASSERT_TRUE(gq) << gq.error();
  EXPECT_EQ(gp->tokens, gq->tokens) << c.what;
  auto ep = p.embed_text("hello packed world");
  auto eq = q.embed_text("hello packed world");
  ASSERT_TRUE(ep && eq);
  EXPECT_TRUE(same_bits(*ep, *eq)) << c.what << " embedding";
}

// Test names are `Case0` to `Case8` by index, because the labels contain spaces and commas.
INSTANTIATE_TEST_SUITE_P(
    Codebooks, PackedWeights,
    ::testing::Values(
        Case{"2-bit groups of 4", "qwen/qwen3-0.6b", 2, 4, false, std::nullopt},
        Case{"4-bit per channel, groups of 8", "qwen/qwen3-0.6b", 4, 8, true, std::nullopt},
        Case{"8-bit, one group", "qwen/qwen3-0.6b", 8, 0, false, std::nullopt},
        Case{"3-bit, last group padded", "qwen/qwen3-0.6b", 3, 5, false, std::nullopt},
        Case{"1-bit per channel", "qwen/qwen3-0.6b", 1, 3, true, std::nullopt},
        Case{"4-bit rotated", "qwen/qwen3-0.6b", 4, 8, false, 1234},
        Case{"4-bit experts and short convolutions", "lfm/lfm2-8b-a1b", 4, 4, false, std::nullopt},
        Case{"4-bit delta layers, separate head", "qwen/qwen3.5-0.8b", 4, 4, false, std::nullopt},
        Case{"4-bit AltUp, Laurel, per-layer embeddings", "google/gemma-3n-e2b-it", 4, 4, true,
             std::nullopt}),
    [](const ::testing::TestParamInfo<Case>& info) { return "Case" + std::to_string(info.index); });

}  // namespace
}  // namespace orvo
