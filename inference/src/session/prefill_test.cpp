/*
 * Checks batched prefill against feeding the same prompt one token at a time. Model bundles are
 * written into a temporary directory from family presets, and run_batched and run_steps each start
 * from a fresh decode state, then move that state out and clear it from the session.
 * expect_same_caches compares the two final states, tolerating windowed layers that dropped early
 * cache rows at different moments. Further tests bound the windowed caches over a long mixed run,
 * check that failures name their cause and keep the decode state, check that products feed the
 * profiling timers, check that generate agrees with a greedy step loop, and check that
 * apply_rope_seq picks the rotary kernel for each mode and factor.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "model_bundle.h"
#include "ops/rope.h"
#include "session/session.h"
#include "test_util.h"

namespace orvo {
namespace {

namespace fs = std::filesystem;
using testkit::ModelBundleSpec;

// A per-test directory under the test framework's temporary directory, with names that start with
// "prefill_".
struct TempDir : testkit::TempDir {
  TempDir() : testkit::TempDir("prefill_", ::testing::TempDir()) {}
};

// Writes a bundle for the recipe under root, then opens a CPU session on it. Failures are recorded
// as non-fatal expectations.
Session open(const fs::path& root, const ModelBundleSpec& recipe) {
  const fs::path dir = testkit::model_bundle_dir(root, recipe.model_id);
  auto model = testkit::write_model_bundle(dir, recipe);
  EXPECT_TRUE(model.has_value()) << model.error();
  auto s = testkit::open_cpu_session(dir, recipe.model_id);
  EXPECT_TRUE(s.has_value()) << s.error();
  return std::move(*s);
}

struct Outcome {
  std::vector<float> logits;
  DecodeState state;
};

// Clears decode_state after moving it into the Outcome, so the next run starts from its own fresh
// state. A failed prefill gives empty logits.
Outcome run_batched(Session& s, const std::vector<uint32_t>& ids) {
  s.decode_state = s.fresh_decode_state();
  auto logits = s.prefill_batched(ids);
  EXPECT_TRUE(logits.has_value()) << logits.error();
  EXPECT_TRUE(s.decode_state.has_value());
  Outcome out{logits ? std::move(*logits) : std::vector<float>{}, std::move(*s.decode_state)};
  s.decode_state.reset();
  return out;
}

// Keeps only the last step's logits, which are comparable to the batched result for the final row.
Outcome run_steps(Session& s, const std::vector<uint32_t>& ids) {
  s.decode_state = s.fresh_decode_state();
  std::vector<float> logits;
  for (uint32_t id : ids) {
    auto r = s.forward_step(id);
    EXPECT_TRUE(r.has_value()) << r.error();
    if (r) logits = std::move(*r);
  }
  Outcome out{std::move(logits), std::move(*s.decode_state)};
  s.decode_state.reset();
  return out;
}

// Caches equal row for row; a windowed layer's may have dropped early rows at
// different times, so there the rows both still hold must agree and cover
// every row a later query can read.
void expect_same_caches(const Session& s, const DecodeState& a, const DecodeState& b) {
  ASSERT_EQ(a.k_cache.size(), b.k_cache.size());
  ASSERT_EQ(a.v_cache.size(), b.v_cache.size());
  ASSERT_EQ(a.pos, b.pos);
  for (size_t i = 0; i < a.k_cache.size(); ++i) {
    SCOPED_TRACE("layer " + std::to_string(i));
    const auto* op =
        i < s.weights.layers.size() ? std::get_if<AttentionOp>(&s.weights.layers[i].op) : nullptr;
    // Layers with no attention window, or without a k_proj, must match whole.
    const auto window = op ? s.attention_window(op->attn_kind) : std::nullopt;
    if (!window || !op->k_proj) {
      EXPECT_EQ(a.k_cache[i], b.k_cache[i]);
      EXPECT_EQ(a.v_cache[i], b.v_cache[i]);
      continue;
    }
    // The key width per token row: the length of k_proj divided by hidden_size.
    const size_t kvd = op->k_proj->len() / s.config.hidden_size;
    // A later query reads at most window-1 earlier rows. For example, pos 9 and window 3 give 2
    // rows that must be present in both caches.
    const size_t readable = std::min(a.pos, *window - 1) * kvd;
    for (const auto& [x, y] :
         {std::pair(&a.k_cache[i], &b.k_cache[i]), std::pair(&a.v_cache[i], &b.v_cache[i])}) {
      // Trimming drops rows from the front, so the two caches are compared over the tail they both
      // still hold.
      const size_t n = std::min(x->size(), y->size());
      EXPECT_GE(n, readable);
      EXPECT_TRUE(std::equal(x->end() - static_cast<std::ptrdiff_t>(n), x->end(),
                             y->end() - static_cast<std::ptrdiff_t>(n)));
    }
  }
}

struct FamilyCase {
  const char* name;
  std::string model_id;
  std::function<void(ModelBundleSpec&)> tweak;
};

std::vector<FamilyCase> batched_families() {
  return {
      {"qwen3", "qwen/qwen3-0.6b", nullptr},
      {"qwen3_gated_query", "qwen/qwen3-1.7b", [](ModelBundleSpec& s) { s.q_gate = true; }},
      {"gemma3_window", "gemma/gemma-3-1b-it",
       [](ModelBundleSpec& s) {
         // Six layers with a window of 3, so the windows fill well within the nine-token prompt.
         s.layers = 6;
         s.sliding_window = 3;
       }},
      {"gemma3n_four_streams", "gemma/gemma-3n-e2b-it", [](ModelBundleSpec& s) { s.layers = 3; }},
      {"gemma4_ple_shared_kv", "gemma/gemma-4-e2b-it",
       [](ModelBundleSpec& s) {
         // Five layers with the last two reading shared key/value caches, and a window of 4.
         s.layers = 5;
         s.layer_types = {"sliding_attention", "full_attention", "sliding_attention",
                          "sliding_attention", "full_attention"};
         s.num_kv_shared_layers = 2;
         s.sliding_window = 4;
       }},
      {"gemma3_270m", "gemma/gemma-3-270m-it", nullptr},
      {"nanbeige_plain", "nanbeige/nanbeige4.2-3b", nullptr},
      {"openvla_untied", "openvla/openvla-7b", nullptr},
      {"pi0", "openpi/openpi-pi0-3b", nullptr},
      {"lingbot", "lingbot/lingbot-vla-v2-6b", nullptr},
  };
}

TEST(BatchedPrefill, MatchesTokenByTokenStepsBitForBit) {
  TempDir tmp;
  ASSERT_FALSE(tmp.path.empty());
  // All nine ids go through one batched call and nine single steps.
  const std::vector<uint32_t> ids = {5,  17, 301, 2, 99,
                                     42, 7,  250, 11};  // 301 wraps the vocabulary
  for (const FamilyCase& c : batched_families()) {
    SCOPED_TRACE(c.name);
    ModelBundleSpec recipe = testkit::family_preset(c.model_id);
    if (c.tweak) c.tweak(recipe);
    Session s = open(tmp.path, recipe);
    if (recipe.altup) {
      ASSERT_EQ(s.weights.altup_projections.size(), 3u);  // four streams
    }
    if (recipe.ple_dim > 0) {
      ASSERT_TRUE(s.weights.ple.has_value());
    }

    const Outcome batched = run_batched(s, ids);
    const Outcome steps = run_steps(s, ids);
    EXPECT_EQ(batched.state.pos, ids.size());
    EXPECT_EQ(batched.state.pos, steps.state.pos);
    // Both paths must end with the same kv_source slot for the shared-cache layers.
    EXPECT_EQ(batched.state.kv_source.slot, steps.state.kv_source.slot);
    expect_same_caches(s, batched.state, steps.state);
    ASSERT_FALSE(batched.logits.empty());
    // Exact float equality: the batched rows must reproduce each step's arithmetic exactly.
    EXPECT_EQ(batched.logits, steps.logits);
  }
}

TEST(BatchedPrefill, SharedKvConsumersKeepEmptyCaches) {
  TempDir tmp;
  ModelBundleSpec recipe = testkit::family_preset("gemma/gemma-4-e2b-it");
  Session s = open(tmp.path, recipe);
  const Outcome out = run_batched(s, {3, 4, 5});
  // Layer 2 is the consumer of the preset; it reads layer 0's caches.
  ASSERT_EQ(out.state.k_cache.size(), 3u);
  EXPECT_FALSE(out.state.k_cache[0].empty());
  EXPECT_FALSE(out.state.k_cache[1].empty());
  EXPECT_TRUE(out.state.k_cache[2].empty());
  EXPECT_TRUE(out.state.v_cache[2].empty());
  // Sliding consumers read layer 0, and full-attention consumers read layer 1.
  EXPECT_EQ(out.state.kv_source.get(AttnKind::Sliding), 0u);
  EXPECT_EQ(out.state.kv_source.get(AttnKind::Full), 1u);
}

TEST(WindowedCaches, StayBoundedAndKeepEveryLogitOfALongGeneration) {
  TempDir tmp;
  struct Case {
    const char* name;
    std::string model_id;
    std::function<void(ModelBundleSpec&)> tweak;
  };
  const Case cases[] = {
      {"gemma3 window 3", "gemma/gemma-3-1b-it",
       [](ModelBundleSpec& s) {
         s.layers = 6;
         s.sliding_window = 3;
       }},
      {"gemma4 shared kv window 4", "gemma/gemma-4-e2b-it",
       [](ModelBundleSpec& s) {
         s.layers = 5;
         s.layer_types = {"sliding_attention", "full_attention", "sliding_attention",
                          "sliding_attention", "full_attention"};
         s.num_kv_shared_layers = 2;
         s.sliding_window = 4;
       }},
      {"window 1", "gemma/gemma-3-1b-it", [](ModelBundleSpec& s) { s.sliding_window = 1; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ModelBundleSpec recipe = testkit::family_preset(c.model_id);
    c.tweak(recipe);
    const Session s = open(tmp.path, recipe);
    // Both states see the same calls, but full never drops rows, so it is the baseline for both
    // logits and cache contents.
    DecodeState trimmed = s.fresh_decode_state();
    DecodeState full = s.fresh_decode_state();
    full.trim_windows = false;
    // A prompt, a long run of single steps, rows after earlier ones, more steps.
    std::vector<size_t> calls = {7};
    calls.insert(calls.end(), 40, 1);
    calls.push_back(5);
    calls.insert(calls.end(), 9, 1);
    uint32_t next = 3;
    size_t dropped = 0;
    for (size_t call = 0; call < calls.size(); ++call) {
      SCOPED_TRACE("call " + std::to_string(call));
      std::vector<uint32_t> ids;
      // Each id comes from a small linear recurrence reduced modulo 300.
      for (size_t r = 0; r < calls[call]; ++r) ids.push_back(next = (next * 37 + 11) % 300);
      auto want = s.forward_rows(full, ids);
      auto got = s.forward_rows(trimmed, ids);
      ASSERT_TRUE(want.has_value()) << want.error();
      ASSERT_TRUE(got.has_value()) << got.error();
      ASSERT_EQ(*got, *want);
      for (size_t i = 0; i < s.weights.layers.size(); ++i) {
        const auto& op = std::get<AttentionOp>(s.weights.layers[i].op);
        const auto window = s.attention_window(op.attn_kind);
        if (!window || !op.k_proj) continue;
        const size_t kvd = op.k_proj->len() / s.config.hidden_size;
        // A trimmed cache may briefly hold the current call's rows plus window-1 earlier ones. For
        // example, window 3 and a 5-row call give max(5, 7) = 7 rows; window 1 and a single step
        // give 1 row.
        const size_t cap = std::max(2 * *window - 1, *window - 1 + calls[call]);
        EXPECT_LE(trimmed.k_cache[i].size(), cap * kvd) << "layer " << i;
        // Counts the rows trimming freed, so the test fails if no layer ever trimmed.
        dropped += full.k_cache[i].size() - trimmed.k_cache[i].size();
      }
    }
    EXPECT_GT(dropped, 0u);
    expect_same_caches(s, trimmed, full);
  }
}

TEST(BatchedPrefill, FailuresNameTheCauseAndReturnTheState) {
  TempDir tmp;
  struct Case {
    const char* name;
    std::string model_id;
    std::function<void(ModelBundleSpec&)> tweak;
    std::function<void(Session&)> damage;
    ErrorKind kind;
    std::string message;
  };
  const Case cases[] = {
      {"vocabulary 0", "qwen/qwen3-0.6b", nullptr, [](Session& s) { s.config.vocab_size = 0; },
       ErrorKind::ShapeMismatch, "embedding length 9600 not compatible with vocab=0 hidden=32"},
      {"hidden 0", "qwen/qwen3-0.6b", nullptr, [](Session& s) { s.config.hidden_size = 0; },
       ErrorKind::ShapeMismatch, "hidden_size is 0"},
      {"consumer without producer", "gemma/gemma-4-e2b-it",
       [](ModelBundleSpec& s) { s.num_kv_shared_layers = 3; }, nullptr, ErrorKind::Format,
       "KV-consumer layer 0 has no producer of kind Sliding"},
      {"head not whole rows", "qwen/qwen3-0.6b", nullptr,
       [](Session& s) {
         std::vector<float> head(s.weights.lm_head.values().begin(),
                                 s.weights.lm_head.values().end());
         // Removing three values leaves 9597, which is not a multiple of 32.
         head.resize(head.size() - 3);
         s.weights.lm_head = MatWeight::from_values(std::move(head));
       },
       ErrorKind::ShapeMismatch, "lm_head len 9597 not divisible by hidden 32"},
      {"short convolution layer", "lfm/lfm2-350m", nullptr, nullptr, ErrorKind::Unsupported,
       "batched prefill needs attention mixers and dense feed-forward blocks (layer 0)"},
      {"expert block", "inkling/inkling-small", [](ModelBundleSpec& s) { s.layer_types.clear(); },
       nullptr, ErrorKind::Unsupported,
       "batched prefill needs attention mixers and dense feed-forward blocks (layer 0)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ModelBundleSpec recipe = testkit::family_preset(c.model_id);
    if (c.tweak) c.tweak(recipe);
    Session s = open(tmp.path, recipe);
    if (c.damage) c.damage(s);
    s.decode_state = s.fresh_decode_state();
    const std::vector<uint32_t> ids = {1, 2, 3};
    auto r = s.prefill_batched(ids);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), c.kind);
    EXPECT_EQ(r.error().message(), c.message);
    // Every failure must hand the decode state back to the session.
    EXPECT_TRUE(s.decode_state.has_value());
  }
}

TEST(BatchedPrefill, ProductsFeedTheirTimers) {
  TempDir tmp;
  Session s = open(tmp.path, testkit::family_preset("gemma/gemma-3n-e2b-it"));
  // With profiling on, each of the three timers must grow during a batched prefill.
  s.profile_on = true;
  s.decode_state = s.fresh_decode_state();
  const std::vector<uint32_t> ids = {1, 2, 3};
  ASSERT_TRUE(s.prefill_batched(ids).has_value());
  EXPECT_GT(s.stats.mixer_matmul_ms, 0.0);
  EXPECT_GT(s.stats.ffn_matmul_ms, 0.0);
  EXPECT_GT(s.stats.lm_head_matmul_ms, 0.0);
}

TEST(BatchedPrefill, WithoutDecodeStateFails) {
  Session s;
  const std::vector<uint32_t> ids = {1, 2};
  auto r = s.prefill_batched(ids);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), ErrorKind::InvalidParam);
  // Without a prepared decode state the call fails with InvalidParam and creates none.
  EXPECT_FALSE(s.decode_state.has_value());
}

TEST(BatchedPrefill, GenerateDecodesAfterTheBatchedPrompt) {
  TempDir tmp;
  for (const char* id : {"qwen/qwen3-0.6b", "gemma/gemma-3n-e2b-it"}) {
    SCOPED_TRACE(id);
    Session s = open(tmp.path, testkit::family_preset(id));
    const std::vector<uint32_t> prompt = {9, 8, 7, 6};
    auto g = s.generate(prompt, GenerateOptions{5});
    ASSERT_TRUE(g.has_value()) << g.error();
    // generate leaves no decode state behind.
    EXPECT_FALSE(s.decode_state.has_value());

    // The same greedy loop by single steps only.
    s.decode_state = s.fresh_decode_state();
    std::vector<float> logits;
    for (uint32_t t : prompt) logits = *s.forward_step(t);
    std::vector<uint32_t> want;
    for (size_t n = 0; n < 5; ++n) {
      uint32_t best = 0;
      // Greedy argmax; on equal logits the strict comparison keeps the lower id.
      for (size_t k = 1; k < logits.size(); ++k) {
        if (logits[k] > logits[best]) best = static_cast<uint32_t>(k);
      }
      if (best == 0) break;  // no tokenizer: id 0 stops
      want.push_back(best);
      logits = *s.forward_step(best);
    }
    s.decode_state.reset();
    EXPECT_EQ(g->tokens, want);
  }
}

// Rows of width 16 (two heads of 8) at positions start_pos + row.
TEST(ApplyRopeSeq, ChoosesTheKernelPerModeAndFactor) {
  Session s;
  constexpr size_t hd = 8, width = 16, rows = 3, start = 5;
  constexpr float theta = 10000.0f;
  using RowFn = std::function<Result<void>(std::span<float>, size_t)>;
  struct Case {
    const char* name;
    int mode;
    float factor;
    RowFn expect;
  };
  // Mode 1 rotates factor*hd dims rounded down to an even count: 0.5 and 0.7 both give 4 of 8.
  // Fewer than 2 dims, as with 0.1, falls back to the full rotation. Mode 0 ignores the factor,
  // and mode 2 passes it to the proportional kernel.
  const Case cases[] = {
      {"mode 1 half", 1, 0.5f,
       [](std::span<float> r, size_t p) { return ops::rope_half_partial(r, hd, 4, p, theta); }},
      {"mode 1 rot below 2", 1, 0.1f,
       [](std::span<float> r, size_t p) { return ops::rope_half(r, hd, p, theta); }},
      {"mode 1 full", 1, 1.0f,
       [](std::span<float> r, size_t p) { return ops::rope_half(r, hd, p, theta); }},
      {"mode 1 odd width rounds down", 1, 0.7f,
       [](std::span<float> r, size_t p) { return ops::rope_half_partial(r, hd, 4, p, theta); }},
      {"mode 0", 0, 0.5f,
       [](std::span<float> r, size_t p) { return ops::rope_half(r, hd, p, theta); }},
      {"mode 2", 2, 1.0f,
       [](std::span<float> r, size_t p) {
         return ops::rope_half_proportional(r, hd, p, 1.0f, theta);
       }},
      {"mode 2 quarter", 2, 0.25f,
       [](std::span<float> r, size_t p) {
         return ops::rope_half_proportional(r, hd, p, 0.25f, theta);
       }},
  };
  std::vector<float> base(rows * width);
  // Values cycle through -0.3 to 0.3 in steps of 0.1, so each row differs by position.
  for (size_t i = 0; i < base.size(); ++i) base[i] = 0.1f * float(i % 7) - 0.3f;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<float> got = base;
    // Row t is rotated at position start + t, which is the rule the loop below applies row by row.
    ASSERT_TRUE(s.apply_rope_seq(got, rows, width, hd, theta, c.factor, start, c.mode).has_value());
    std::vector<float> want = base;
    for (size_t t = 0; t < rows; ++t) {
      ASSERT_TRUE(
          c.expect(std::span<float>(want).subspan(t * width, width), start + t).has_value());
    }
    EXPECT_EQ(got, want);
  }
}

TEST(ApplyRopeSeq, LengthMismatchLeavesBufferUnchanged) {
  Session s;
  std::vector<float> x(10, 1.5f);
  // A 2 x 4 request needs 8 values, but the buffer holds 10.
  auto r = s.apply_rope_seq(x, 2, 4, 4, 10000.0f, 1.0f, 0, 0);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), ErrorKind::ShapeMismatch);
  EXPECT_EQ(r.error().message(), "rope seq buffer length mismatch");
  EXPECT_EQ(x, std::vector<float>(10, 1.5f));
}

}  // namespace
}  // namespace orvo
