/*
 * Tests for the per-family configuration helpers and for whole SessionBuilder::build runs. The
 * first group fills bare ModelConfig records with complete_family_config, checks them with
 * require_family_config, and checks require_gemma3n_altup on hand-made weights. The BuildTest
 * fixture writes a testkit bundle, optionally tweaked, into a per-test temporary directory and
 * opens it on the CPU. Its tests then inspect the Session's weights, family flags and errors,
 * comparing error text exactly or by prefix (rfind(..., 0) == 0), so any change to a loader's
 * message wording breaks them. Some tests also read the global profile::LOAD, which build resets
 * only after the model id has been resolved.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <functional>
#include <limits>

#include "bundle/bundle.h"
#include "model_bundle.h"
#include "profile/profile.h"
#include "session/session.h"

namespace orvo {
namespace {

using testkit::BundleWriter;
using testkit::family_preset;
using testkit::GeneratedModel;
using testkit::ModelBundleSpec;

// ---- per-family configuration, on the record itself ----

ModelConfig base_config(size_t hidden, size_t layers, size_t heads) {
  // Only these fields are set; everything else keeps ModelConfig's defaults, so whatever the
  // family fill adds is what the tests observe. Key/value heads equal attention heads, so the
  // grouping is one to one.
  ModelConfig c;
  c.hidden_size = hidden;
  c.num_layers = layers;
  c.num_attention_heads = heads;
  c.num_kv_heads = heads;
  c.intermediate_size = 8;
  c.vocab_size = 16;
  c.context_length = 64;
  return c;
}

// Dereferences layer_types without a check, so call it only once the list is present, normally
// after complete_family_config. The match is exact and case-sensitive.
std::vector<size_t> full_layers(const ModelConfig& c) {
  std::vector<size_t> out;
  for (size_t i = 0; i < c.layer_types->size(); ++i) {
    if ((*c.layer_types)[i] == "full_attention") out.push_back(i);
  }
  return out;
}

// Gemma-4 at hidden 512 with 8 heads: both head sizes come out as 64, which is 512 / 8.
TEST(FamilyConfigTest, Gemma4SmallHiddenDerivesHeadSizes) {
  ModelConfig c = base_config(512, 12, 8);
  c.layer_types = std::vector<std::string>(11, "full_attention");  // L - 1 entries
  complete_family_config(c, "gemma/gemma-4-e2b-it");
  EXPECT_EQ(c.head_dim, 64u);
  EXPECT_EQ(c.global_head_dim, 64u);
  EXPECT_EQ(c.sliding_window, 512u);
  EXPECT_EQ(c.partial_rotary_factor, 0.25f);
  EXPECT_FALSE(c.num_kv_shared_layers);
  ASSERT_EQ(c.layer_types->size(), 12u);
  // All eleven given entries were full_attention, yet only 4 and 9 come out full. A list shorter
  // than num_layers is replaced by the default Gemma-4 pattern rather than padded.
  EXPECT_EQ(full_layers(c), (std::vector<size_t>{4, 9}));
  EXPECT_TRUE(require_family_config(c, "gemma/gemma-4-e2b-it", ModelClass::Multimodal));
}

// At hidden 1536 the fill uses fixed sizes instead: head_dim 256, global_head_dim 512, and 20
// layers that reuse earlier key/value state.
TEST(FamilyConfigTest, Gemma4LargeHiddenDefaults) {
  ModelConfig c = base_config(1536, 30, 8);
  complete_family_config(c, "gemma/gemma-4-e4b-it");
  EXPECT_EQ(c.head_dim, 256u);
  EXPECT_EQ(c.global_head_dim, 512u);
  EXPECT_EQ(c.num_kv_shared_layers, 20u);
  EXPECT_EQ(c.sliding_window, 512u);
  EXPECT_EQ(c.partial_rotary_factor, 0.25f);

  ModelConfig z = base_config(1536, 30, 8);
  z.num_kv_shared_layers = 0;  // a present 0 stays
  // A zero window is treated as absent and becomes 512, while a present zero for the shared-layer
  // count is kept.
  z.sliding_window = 0;
  complete_family_config(z, "gemma/gemma-4-e4b-it");
  EXPECT_EQ(z.num_kv_shared_layers, 0u);
  EXPECT_EQ(z.sliding_window, 512u);
}

// require_family_config accepts partial_rotary_factor only in (0, 1]. Here 1.5, 0 and NaN fail,
// while 1.0 passes.
TEST(FamilyConfigTest, Gemma4Checks) {
  const std::string id = "gemma/gemma-4-e2b-it";
  auto msg = [&](const char* field) {
    return "unsupported: " + id + ": model." + field +
           " required after Gemma-4 architecture fill (re-quantize with current model "
           "config_from_hf)";
  };
  struct Case {
    std::optional<float> prf;
    size_t heads;
    const char* field;  // null: passes
  };
  const Case cases[] = {
      {1.5f, 8, "partial_rotary_factor"},
      {0.0f, 8, "partial_rotary_factor"},
      {std::numeric_limits<float>::quiet_NaN(), 8, "partial_rotary_factor"},
      {1.0f, 8, nullptr},
      {0.5f, 0, "head_dim"},  // no heads: nothing to derive head_dim from
  };
  // Each case runs the fill first and then the check, the same order build uses. A case with 0.5
  // and no heads therefore fails only on head_dim.
  for (const Case& k : cases) {
    ModelConfig c = base_config(512, 5, k.heads);
    c.partial_rotary_factor = k.prf;
    complete_family_config(c, id);
    auto r = require_family_config(c, id, ModelClass::Multimodal);
    if (!k.field) {
      EXPECT_TRUE(r);
    } else {
      ASSERT_FALSE(r) << k.field;
      EXPECT_EQ(r.error().to_string(), msg(k.field));
    }
  }
  // global_head_dim is zeroed after the fill, so this shows the check rejects a zero value and not
  // only an absent one.
  ModelConfig g = base_config(512, 5, 8);
  complete_family_config(g, id);
  g.global_head_dim = 0;
  auto r = require_family_config(g, id, ModelClass::Multimodal);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), msg("global_head_dim"));
}

// Gemma-3 text with 12 layers gets full attention at 5 and 11 (every sixth layer), a 512 window
// and a gelu_pytorch_tanh activation, and head_dim is left unset.
TEST(FamilyConfigTest, Gemma3TextAndGemma3n) {
  ModelConfig g3 = base_config(64, 12, 4);
  complete_family_config(g3, "gemma/gemma-3-1b-it");
  EXPECT_EQ(full_layers(g3), (std::vector<size_t>{5, 11}));
  EXPECT_EQ(g3.sliding_window, 512u);
  EXPECT_EQ(g3.hidden_act, "gelu_pytorch_tanh");
  EXPECT_FALSE(g3.head_dim);

  // Values already present in the record survive the fill.
  ModelConfig keep = base_config(64, 6, 4);
  keep.hidden_act = "silu";
  keep.sliding_window = 128;
  complete_family_config(keep, "gemma/gemma-3-270m-it");
  EXPECT_EQ(keep.hidden_act, "silu");
  EXPECT_EQ(keep.sliding_window, 128u);

  // Gemma-3n at hidden 2048: with 30 layers, 10 share key/value state; with 15 layers, none do.
  ModelConfig n30 = base_config(2048, 30, 8);
  complete_family_config(n30, "gemma/gemma-3n-e4b-it");
  EXPECT_EQ(n30.num_kv_shared_layers, 10u);
  EXPECT_EQ(n30.head_dim, 256u);
  EXPECT_EQ(full_layers(n30).front(), 4u);
  EXPECT_EQ(n30.hidden_act, "gelu_pytorch_tanh");
  ModelConfig n15 = base_config(2048, 15, 8);
  complete_family_config(n15, "gemma/gemma-3n-e2b-it");
  EXPECT_EQ(n15.num_kv_shared_layers, 0u);
  // At hidden 512 the Gemma-3n fill sets neither the shared-layer count nor head_dim.
  ModelConfig small = base_config(512, 30, 8);
  complete_family_config(small, "gemma/gemma-3n-e2b-it");
  EXPECT_FALSE(small.num_kv_shared_layers);
  EXPECT_FALSE(small.head_dim);
}

// Qwen3.5 and Bonsai need at least one linear-attention layer. Matching ignores case
// ("LINEAR_ATTENTION"), "gated_delta" also counts, and a missing list fails. Plain Qwen3 needs
// neither.
TEST(FamilyConfigTest, LinearAttentionRequirement) {
  const std::string msg_tail =
      ": requires model.layer_types with Gated DeltaNet / linear_attention (dense-only bundles "
      "are unsupported until DeltaNet lands)";
  struct Case {
    const char* id;
    std::optional<std::vector<std::string>> types;
    bool ok;
  };
  const Case cases[] = {
      {"qwen/qwen3.5-0.8b", std::vector<std::string>{"full_attention", "full_attention"}, false},
      {"qwen/qwen3.5-0.8b", std::nullopt, false},
      {"qwen/qwen3.5-0.8b", std::vector<std::string>{"full_attention", "LINEAR_ATTENTION"}, true},
      {"bonsai/bonsai-27b", std::vector<std::string>{"gated_delta", "full_attention"}, true},
      {"bonsai/bonsai-27b", std::vector<std::string>{"full_attention"}, false},
      {"qwen/qwen3-0.6b", std::nullopt, true},
  };
  for (const Case& k : cases) {
    ModelConfig c = base_config(64, 2, 4);
    c.layer_types = k.types;
    complete_family_config(c, k.id);
    auto r = require_family_config(c, k.id, ModelClass::DenseText);
    EXPECT_EQ(bool(r), k.ok) << k.id;
    if (!r) {
      EXPECT_EQ(r.error().to_string(), std::string("unsupported: ") + k.id + msg_tail);
    }
  }
  // The Qwen3.5 fill also sets a rotary fraction of 0.25.
  ModelConfig q = base_config(64, 2, 4);
  complete_family_config(q, "qwen/qwen3.5-2b");
  EXPECT_EQ(q.partial_rotary_factor, 0.25f);
}

// A mixture-of-experts family fails both when num_experts is missing and when it is present but
// zero.
TEST(FamilyConfigTest, MixtureOfExpertsNeedsExperts) {
  for (std::optional<size_t> experts : {std::optional<size_t>(), std::optional<size_t>(0)}) {
    ModelConfig c = base_config(64, 2, 4);
    c.num_experts = experts;
    auto r = require_family_config(c, "lfm/lfm2-8b-a1b", ModelClass::MixtureOfExperts);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(),
              "unsupported: lfm/lfm2-8b-a1b: MoE family requires model.num_experts > 0 in bundle "
              "config");
  }
  ModelConfig c = base_config(64, 2, 4);
  c.num_experts = 4;
  EXPECT_TRUE(require_family_config(c, "lfm/lfm2-8b-a1b", ModelClass::MixtureOfExperts));
}

// Default patterns: Gemma-3 is full on every sixth layer (5, 11) and Gemma-4 on every fifth (4,
// 9); zero layers give an empty list. The id predicates ignore case, and is_gemma3_text excludes
// 3n ids.
TEST(FamilyConfigTest, DefaultLayerTypeLists) {
  const auto g3 = default_gemma3_layer_types(12);
  const auto g4 = default_gemma4_layer_types(10);
  for (size_t i = 0; i < g3.size(); ++i) {
    EXPECT_EQ(g3[i], (i == 5 || i == 11) ? "full_attention" : "sliding_attention");
  }
  for (size_t i = 0; i < g4.size(); ++i) {
    EXPECT_EQ(g4[i], (i == 4 || i == 9) ? "full_attention" : "sliding_attention");
  }
  EXPECT_TRUE(default_gemma4_layer_types(0).empty());
  EXPECT_TRUE(is_gemma3_text("GEMMA/Gemma-3-1b"));
  EXPECT_FALSE(is_gemma3_text("gemma/gemma-3n-e2b-it"));
  EXPECT_TRUE(is_gemma3n("Gemma/Gemma-3N-x"));
}

// The projection counts (three of each) are checked before any layer, so an empty model reports
// the projections first.
TEST(RequireGemma3nAltUpTest, Messages) {
  ModelWeights w;
  w.layers.resize(2);
  auto r = require_gemma3n_altup(w, 2048, "gemma/gemma-3n-e2b-it");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(),
            "format: gemma/gemma-3n-e2b-it: Gemma-3n AltUp projections required "
            "(altup_projections + altup_unembed_projections); refusing silent no-op");
  // Only the number of projections is checked, not their contents, so a one-value matrix is
  // enough.
  const MatWeight m = MatWeight::from_values({1});
  w.altup_projections = {m, m, m};
  w.altup_unembed_projections = {m, m, m};
  w.layers[0].altup = LayerAltUp{};
  w.layers[1].altup = LayerAltUp{};
  w.layers[1].laurel = LayerLaurel{};
  // Layer 1 is complete but layer 0 lacks Laurel, so the loop reports the first failing index.
  r = require_gemma3n_altup(w, 2048, "gemma/gemma-3n-e2b-it");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(),
            "format: gemma/gemma-3n-e2b-it: Gemma-3n layer 0 missing AltUp/Laurel weights");
  w.layers[0].laurel = LayerLaurel{};
  EXPECT_TRUE(require_gemma3n_altup(w, 2048, "gemma/gemma-3n-e2b-it"));
}

// ---- whole builds from written bundles ----

class BuildTest : public ::testing::Test {
 protected:
  // The process id and test name keep concurrent test processes and separate tests out of each
  // other's directories. remove_all clears anything left by an earlier run that did not reach
  // TearDown.
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    root_ = std::filesystem::temp_directory_path() /
            ("orvo_session_" + std::to_string(::getpid()) + "_" + info->name());
    std::filesystem::remove_all(root_);
  }
  void TearDown() override { std::filesystem::remove_all(root_); }

  // Writes the recipe's bundle under the directory named after its id (after an
  // optional tweak) and opens it on the CPU.
  Result<Session> open(const ModelBundleSpec& recipe,
                       const std::function<void(BundleWriter&)>& tweak = {},
                       std::optional<std::filesystem::path> dir = std::nullopt) {
    // The pair holds the bundle writer and the generated model. The tweak runs before write, so
    // removed or replaced tensors are what the file holds, and model_ keeps the generated values
    // for comparison.
    auto built = ORVO_TRY(testkit::build_model_bundle(recipe));
    if (tweak) tweak(built.first);
    model_ = std::move(built.second);
    // By default the directory is named after the recipe id, so path inference picks that family.
    // Passing a dir lets a test defeat inference.
    const auto where = dir ? *dir : testkit::model_bundle_dir(root_, recipe.model_id);
    ORVO_CHECK(built.first.write(where));
    SessionBuilder b;
    // model_id_explicit stays false, so build infers the family from the path and otherwise falls
    // back to the builder's default id.
    b.bundle_dir = where;
    b.compute = ComputePreference::Cpu;
    return SessionBuilder::build(std::move(b));
  }

  std::filesystem::path root_;
  GeneratedModel model_;
};

// Copies a matrix's values into a vector so they compare directly with the generated roles.
std::vector<float> vals(const MatWeight& m) {
  return {m.values().begin(), m.values().end()};
}

// The missing path is reported even though the id is also unknown, because build checks bundle_dir
// before anything else.
TEST_F(BuildTest, MissingPathComesFirst) {
  SessionBuilder b;
  b.model_id = "nobody/nothing";
  b.model_id_explicit = true;
  auto s = SessionBuilder::build(std::move(b));
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().to_string(), "invalid param: model path required");
}

// An explicit unknown id fails at find_model_spec, before the profile reset and before the
// directory is opened, so the planted 7.0 survives and the missing directory is never touched.
TEST_F(BuildTest, UnknownExplicitIdFailsBeforeReadingTheBundle) {
  profile::LOAD.bundle_ms = 7.0;
  SessionBuilder b;
  b.model_id = "nobody/nothing";
  b.model_id_explicit = true;
  b.bundle_dir = root_ / "does-not-exist";
  auto s = SessionBuilder::build(std::move(b));
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().kind(), ErrorKind::UnsupportedFamily);
  EXPECT_EQ(s.error().to_string(), "unsupported family: nobody/nothing");
  EXPECT_EQ(profile::LOAD.bundle_ms, 7.0);  // the profile was not reset
}

// A directory name matching no family opens under the builder's default id. With profiling off,
// s->profile is empty, but build still records load times in the global profile::LOAD. The CPU
// path leaves the upload time at zero.
TEST_F(BuildTest, UnmatchedDirectoryOpensAsDefaultGemma4) {
  ModelBundleSpec recipe = family_preset("gemma/gemma-4-e2b-it");
  auto s = open(recipe, {}, root_ / "plain-model-dir");
  ASSERT_TRUE(s) << s.error();
  EXPECT_EQ(s->model_id, "gemma/gemma-4-e2b-it");
  EXPECT_TRUE(s->gemma4_arch);
  EXPECT_EQ(s->config.partial_rotary_factor, 0.25f);
  EXPECT_FALSE(s->decode_state);
  EXPECT_FALSE(s->profile);
  EXPECT_FALSE(s->use_cuda);
  EXPECT_EQ(s->compute_label.rfind("cpu simd=", 0), 0u);
  EXPECT_GT(profile::LOAD.bundle_ms, 0.0);
  EXPECT_GT(profile::LOAD.materialize_ms, 0.0);
  EXPECT_EQ(profile::LOAD.cuda_upload_ms, 0.0);
}

// The name holds a family name but ends in a byte that is invalid UTF-8, so build skips inference
// and uses the default id instead of Gemma-3.
TEST_F(BuildTest, NonUtf8DirectoryOpensAsDefaultGemma4) {
  ModelBundleSpec recipe = family_preset("gemma/gemma-4-e2b-it");
  auto s = open(recipe, {}, root_ / "gemma-3-1b-it\xff");
  ASSERT_TRUE(s) << s.error();
  EXPECT_EQ(s->model_id, "gemma/gemma-4-e2b-it");
}

// The fill is bounded by the tensor count plus one, so a count of 10^12 allocates nothing. The
// error is the missing tensor for blk.2, the first layer past those written.
TEST_F(BuildTest, HugeLayerCountFailsCleanly) {
  for (const char* id : {"gemma/gemma-3-1b-it", "qwen/qwen3-0.6b"}) {
    auto s = open(family_preset(id),
                  [](BundleWriter& w) { w.set_model("num_layers", 1000000000000ULL); });
    ASSERT_FALSE(s) << id;
    EXPECT_EQ(s.error().message().rfind("missing tensor (tried blk.2.attn_norm.weight, ", 0), 0u)
        << s.error();
  }
}

TEST_F(BuildTest, WrappingExpertCountIsRefused) {
  // 2^63 experts times hidden 32 wraps to 0, the length of an empty router.
  ModelBundleSpec recipe = family_preset("lfm/lfm2-8b-a1b");
  auto s = open(recipe, [&](BundleWriter& w) {
    w.set_model("num_experts", 9223372036854775808ULL);
    ASSERT_TRUE(w.add_tensor("model.layers.0.block_sparse_moe.gate.weight", {0},
                             std::vector<float>{}, testkit::TensorEncoding::f32()));
  });
  ASSERT_FALSE(s);
  // The message prints the two factors rather than their wrapped product of zero, which would have
  // matched the empty router.
  EXPECT_EQ(s.error().to_string(),
            "shape mismatch: layer 0 MoE router len 0 != num_experts*hidden "
            "9223372036854775808*32");
}

// Zero layers is accepted: the layer list is empty, but the final norm is still loaded.
TEST_F(BuildTest, NoLayers) {
  ModelBundleSpec recipe = family_preset("qwen/qwen3-0.6b");
  recipe.layers = 0;
  auto s = open(recipe);
  ASSERT_TRUE(s) << s.error();
  EXPECT_TRUE(s->weights.layers.empty());
  EXPECT_EQ(s->weights.final_norm, model_.role("final_norm"));
}

// With GGUF naming, the attention output has no post-norm while the FFN post-norm is still found.
TEST_F(BuildTest, GgufNamesHaveNoPostAttentionNorm) {
  ModelBundleSpec recipe = family_preset("gemma/gemma-3-1b-it");
  recipe.naming = testkit::Naming::Gguf;
  auto s = open(recipe);
  ASSERT_TRUE(s) << s.error();
  const auto& l = s->weights.layers[0];
  EXPECT_FALSE(l.attn_post_norm);
  EXPECT_TRUE(l.ffn_post_norm);
  EXPECT_EQ(l.ffn_norm, model_.role("layer.0.ffn_norm"));
}

TEST_F(BuildTest, ShortLayerTypeListEndsInAttention) {
  ModelBundleSpec recipe = family_preset("lfm/lfm2-350m");
  recipe.layer_types = {"conv"};  // layers 1 and 2 fall back to attention
  auto s = open(recipe);
  ASSERT_TRUE(s) << s.error();
  EXPECT_TRUE(std::holds_alternative<ShortConvOp>(s->weights.layers[0].op));
  EXPECT_TRUE(std::holds_alternative<AttentionOp>(s->weights.layers[1].op));
  // The fallback for layers past the list is full attention.
  EXPECT_EQ(std::get<AttentionOp>(s->weights.layers[2].op).attn_kind, AttnKind::Full);
}

// Tripling q_proj's output makes the output projection's length (qd * H) disagree with hidden
// times the query width (3 * qd).
TEST_F(BuildTest, QueryThreeTimesOutputIsRefused) {
  ModelBundleSpec recipe = family_preset("qwen/qwen3-0.6b");
  const size_t H = recipe.hidden, qd = recipe.heads * recipe.head_dim;
  auto s = open(recipe, [&](BundleWriter& w) {
    ASSERT_TRUE(w.add_random("model.layers.0.self_attn.q_proj.weight", {3 * qd, H}, 1, 0.1f,
                             testkit::TensorEncoding::f32()));
  });
  ASSERT_FALSE(s);
  EXPECT_EQ(
      s.error().to_string(),
      "shape mismatch: attn output proj weight shape mismatch (wo_len=" + std::to_string(qd * H) +
          " hidden=" + std::to_string(H) + " q_out=" + std::to_string(3 * qd) + ")");
}

// Removing the model-level projection norm drops the whole model-level PLE part. The other PLE
// tensors are still written.
TEST_F(BuildTest, PartialPleIsOptionalOutsideGemma) {
  ModelBundleSpec recipe = family_preset("qwen/qwen3-0.6b");
  recipe.ple_dim = 2;
  auto s = open(recipe,
                [](BundleWriter& w) { w.remove_tensor("model.per_layer_projection_norm.weight"); });
  ASSERT_TRUE(s) << s.error();
  EXPECT_FALSE(s->weights.ple);
  EXPECT_TRUE(s->weights.layers[0].ple);  // kept, never used without the model part
}

// Each row gives the expected family switches after a full build of that preset.
TEST_F(BuildTest, SwitchesPerFamily) {
  struct Case {
    const char* id;
    bool norm_plus_one;
    bool gemma_scale;
    bool softcap;
    bool use_gelu;
  };
  const Case cases[] = {
      {"gemma/gemma-3-1b-it", true, true, false, true},
      {"qwen/qwen3.5-0.8b", true, false, false, false},
      {"gemma/gemma-4-e2b-it", false, true, true, true},
      {"gemma/gemma-3n-e2b-it", false, true, true, true},
      {"qwen/qwen3-0.6b", false, false, false, false},
      {"lfm/lfm2-350m", false, false, false, false},
  };
  for (const Case& c : cases) {
    auto s = open(family_preset(c.id));
    ASSERT_TRUE(s) << c.id << ": " << s.error();
    EXPECT_EQ(s->model_id, c.id);
    EXPECT_EQ(s->norm_plus_one, c.norm_plus_one) << c.id;
    const float h = static_cast<float>(s->config.hidden_size);
    // Gemma families scale embeddings by the square root of hidden; all others use 1.
    EXPECT_EQ(s->embed_scale, c.gemma_scale ? std::sqrt(h) : 1.0f) << c.id;
    // Only Gemma-4 and Gemma-3n cap logits, at 30.
    EXPECT_EQ(s->logit_softcap, c.softcap ? std::optional<float>(30.0f) : std::nullopt) << c.id;
    EXPECT_EQ(s->use_gelu, c.use_gelu) << c.id;
    EXPECT_EQ(s->gemma3n_arch, std::string(c.id).find("gemma-3n") != std::string::npos);
  }
  // The activation name is matched ignoring case, so "GELU" turns on GELU even for a Qwen model.
  ModelBundleSpec gelu = family_preset("qwen/qwen3-1.7b");
  gelu.hidden_act = "GELU";
  auto s = open(gelu);
  ASSERT_TRUE(s) << s.error();
  EXPECT_TRUE(s->use_gelu);
}

// The bundle is written directly here because the fixture's open cannot turn profile_on on.
TEST_F(BuildTest, ProfilingKeepsLoadTimings) {
  ModelBundleSpec recipe = family_preset("qwen/qwen3-0.6b");
  auto built =
      testkit::write_model_bundle(testkit::model_bundle_dir(root_, recipe.model_id), recipe);
  ASSERT_TRUE(built);
  SessionBuilder b;
  b.bundle_dir = built->dir;
  b.compute = ComputePreference::Cpu;
  b.profile_on = true;
  auto s = SessionBuilder::build(std::move(b));
  ASSERT_TRUE(s) << s.error();
  ASSERT_TRUE(s->profile);
  // No run statistics exist yet at load; only the load timings are filled.
  EXPECT_FALSE(s->profile->stats);
  EXPECT_EQ(s->profile->compute_label, s->compute_label);
  EXPECT_GT(s->profile->load.bundle_ms, 0.0);
  EXPECT_GT(s->profile->load.materialize_ms, 0.0);
  EXPECT_TRUE(s->profile_on);
  // LOAD_ON is a global and stays set after build returns.
  EXPECT_TRUE(profile::LOAD_ON);
}

// Qwen3 ties the head to the embedding whatever the recipe says: both weights report one address.
TEST_F(BuildTest, TiedHeadIsTheEmbeddingBuffer) {
  ModelBundleSpec recipe = family_preset("qwen/qwen3-0.6b");
  recipe.tie_word_embeddings = false;  // qwen3 ties anyway
  auto s = open(recipe);
  ASSERT_TRUE(s) << s.error();
  EXPECT_EQ(s->weights.lm_head.address(), s->weights.embed.address());
  EXPECT_EQ(vals(s->weights.embed), model_.role("embed"));
}

TEST_F(BuildTest, UntiedHeadWithoutTensorIsASeparateEmbeddingCopy) {
  ModelBundleSpec recipe = family_preset("qwen/qwen3.5-0.8b");
  recipe.separate_lm_head = false;
  auto s = open(recipe);
  ASSERT_TRUE(s) << s.error();
  // A second lookup of the embedding; a raw tensor may hand out the bundle's
  // own buffer both times, so only the values are compared.
  EXPECT_EQ(vals(s->weights.lm_head), vals(s->weights.embed));
  EXPECT_EQ(vals(s->weights.lm_head), model_.role("embed"));

  // LFM writes its own lm_head tensor, and those values are what load.
  ModelBundleSpec own = family_preset("lfm/lfm2-350m");
  auto t = open(own);
  ASSERT_TRUE(t) << t.error();
  EXPECT_EQ(vals(t->weights.lm_head), model_.role("lm_head"));
}

// Layers 1 and 3 have no K/V tensors and take the buffers of the nearest earlier layer that loaded
// its own.
TEST_F(BuildTest, ReusedKeyAndValueShareTheLastLoadedBuffer) {
  ModelBundleSpec recipe = family_preset("qwen/qwen3-0.6b");
  recipe.layers = 4;
  recipe.layers_without_kv = {1, 3};
  auto s = open(recipe);
  ASSERT_TRUE(s) << s.error();
  auto attn = [&](size_t i) -> const AttentionOp& {
    return std::get<AttentionOp>(s->weights.layers[i].op);
  };
  EXPECT_EQ(attn(1).k_proj->address(), attn(0).k_proj->address());
  EXPECT_EQ(attn(1).v_proj->address(), attn(0).v_proj->address());
  EXPECT_EQ(attn(3).k_proj->address(), attn(2).k_proj->address());
  // Layer 2 loads its own K/V, so its buffer differs from layer 0's.
  EXPECT_NE(attn(2).k_proj->address(), attn(0).k_proj->address());
  EXPECT_EQ(vals(*attn(3).v_proj), model_.role("layer.2.v_proj"));
}

// Layer 0 has no earlier K/V to reuse, so the missing-tensor error is wrapped in a format error
// naming the layer.
TEST_F(BuildTest, FirstLayerWithoutKeyFails) {
  ModelBundleSpec recipe = family_preset("qwen/qwen3-0.6b");
  recipe.layers_without_kv = {0};
  auto s = open(recipe);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().kind(), ErrorKind::Format);
  EXPECT_EQ(
      s.error().message().rfind("missing k_proj for layer 0 and no prior KV to share (format: "
                                "missing tensor (tried blk.0.attn_k.weight, ",
                                0),
      0u)
      << s.error();
}

// Layer type names are matched ignoring case, so "CONV" is a convolution layer.
TEST_F(BuildTest, MixerKindsFromLayerTypes) {
  ModelBundleSpec lfm = family_preset("lfm/lfm2-350m");
  lfm.layer_types = {"conv", "CONV", "full_attention"};
  auto a = open(lfm);
  ASSERT_TRUE(a) << a.error();
  EXPECT_TRUE(std::holds_alternative<ShortConvOp>(a->weights.layers[0].op));
  EXPECT_TRUE(std::holds_alternative<ShortConvOp>(a->weights.layers[1].op));
  EXPECT_TRUE(std::holds_alternative<AttentionOp>(a->weights.layers[2].op));
  const auto& conv = std::get<ShortConvOp>(a->weights.layers[0].op);
  EXPECT_EQ(conv.kernel_size, lfm.conv_kernel);
  EXPECT_EQ(conv.kernel, model_.role("layer.0.conv.kernel"));

  // In Qwen3.5, both "LINEAR_ATTENTION" and "gated_delta" pick the delta-net mixer, and the
  // full-attention layer gets a query gate.
  ModelBundleSpec q = family_preset("qwen/qwen3.5-0.8b");
  q.layer_types = {"LINEAR_ATTENTION", "gated_delta", "full_attention"};
  q.layers = 3;
  auto b = open(q);
  ASSERT_TRUE(b) << b.error();
  const auto* dn = std::get_if<GatedDeltaNetOp>(&b->weights.layers[0].op);
  ASSERT_TRUE(dn);
  EXPECT_TRUE(std::holds_alternative<GatedDeltaNetOp>(b->weights.layers[1].op));
  const auto* at = std::get_if<AttentionOp>(&b->weights.layers[2].op);
  ASSERT_TRUE(at);
  EXPECT_TRUE(at->q_gate);
  EXPECT_EQ(dn->n_v_heads, q.delta_heads);
  EXPECT_EQ(dn->n_k_heads, q.delta_heads);
  EXPECT_EQ(dn->head_v_dim, q.delta_head_dim);
  EXPECT_EQ(dn->kernel_size, q.delta_kernel);
  EXPECT_EQ(dn->out_norm, model_.role("layer.0.delta.norm"));
}

// Split tensors are joined end to end: qkv followed by z, and b followed by a. Without a norm
// tensor, out_norm becomes ones of length head_v_dim.
TEST_F(BuildTest, SplitDeltaProjectionsJoinLikeFusedOnes) {
  ModelBundleSpec q = family_preset("qwen/qwen3.5-0.8b");
  q.delta_split = true;
  q.delta_norm = false;
  auto s = open(q);
  ASSERT_TRUE(s) << s.error();
  const auto& dn = std::get<GatedDeltaNetOp>(s->weights.layers[0].op);
  auto joined = [&](const char* a, const char* b) {
    std::vector<float> v = model_.role(std::string("layer.0.delta.") + a);
    const auto& w = model_.role(std::string("layer.0.delta.") + b);
    v.insert(v.end(), w.begin(), w.end());
    return v;
  };
  EXPECT_EQ(vals(dn.in_proj_qkvz), joined("in_proj_qkv", "in_proj_z"));
  EXPECT_EQ(vals(dn.in_proj_ba), joined("in_proj_b", "in_proj_a"));
  EXPECT_EQ(dn.out_norm, std::vector<float>(q.delta_head_dim, 1.0f));
}

// In this three-layer preset the last layer reads shared key/value state, so it loads no K/V
// projections. Kinds alternate sliding, full, sliding.
TEST_F(BuildTest, KvConsumersAndAttentionKinds) {
  ModelBundleSpec recipe = family_preset("gemma/gemma-4-e2b-it");  // 3 layers, 1 shared
  auto s = open(recipe);
  ASSERT_TRUE(s) << s.error();
  const auto& l0 = std::get<AttentionOp>(s->weights.layers[0].op);
  const auto& l1 = std::get<AttentionOp>(s->weights.layers[1].op);
  const auto& l2 = std::get<AttentionOp>(s->weights.layers[2].op);
  EXPECT_TRUE(l0.k_proj && l1.k_proj);
  EXPECT_FALSE(l2.k_proj);
  EXPECT_FALSE(l2.v_proj);
  EXPECT_EQ(l0.attn_kind, AttnKind::Sliding);
  EXPECT_EQ(l1.attn_kind, AttnKind::Full);
  EXPECT_EQ(l2.attn_kind, AttnKind::Sliding);
  EXPECT_TRUE(s->weights.ple);
  EXPECT_TRUE(s->weights.layers[0].attn_post_norm);
  EXPECT_NE(s->weights.layers[0].layer_scalar, 1.0f);
}

// The experts are loaded in order, so expert 3's down matrix matches its generated values.
TEST_F(BuildTest, MixtureOfExpertsBlocks) {
  ModelBundleSpec recipe = family_preset("lfm/lfm2-8b-a1b");
  auto s = open(recipe);
  ASSERT_TRUE(s) << s.error();
  const auto* moe = std::get_if<MoeFfn>(&s->weights.layers[0].ffn);
  ASSERT_TRUE(moe);
  EXPECT_EQ(moe->experts.size(), recipe.num_experts);
  EXPECT_EQ(moe->top_k, recipe.experts_per_tok);
  EXPECT_TRUE(moe->sigmoid_router);
  EXPECT_EQ(vals(moe->experts[3].down), model_.role("layer.0.expert.3.down"));

  // A layer without a router falls back to a dense block, which it lacks.
  auto t = open(recipe, [](BundleWriter& w) {
    w.remove_tensor("model.layers.1.block_sparse_moe.gate.weight");
  });
  // The fallback asks for the dense gate of layer 1, and that tensor's absence is the error.
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().message().rfind("missing tensor (tried blk.1.ffn_gate.weight", 0), 0u)
      << t.error();
}

// At hidden 16 the extras still load when present. The first ten of thirty layers get activation
// sparsity 0.95 and the rest 0.
TEST_F(BuildTest, Gemma3nExtrasAndSparsity) {
  ModelBundleSpec recipe = family_preset("gemma/gemma-3n-e2b-it");
  recipe.layers = 30;
  recipe.hidden = 16;
  recipe.intermediate = 16;
  auto s = open(recipe);
  ASSERT_TRUE(s) << s.error();
  EXPECT_EQ(s->weights.altup_projections.size(), 3u);
  EXPECT_EQ(s->weights.altup_unembed_projections.size(), 3u);
  for (size_t i = 0; i < 30; ++i) {
    const auto& l = s->weights.layers[i];
    EXPECT_EQ(l.activation_sparsity, i < 10 ? 0.95f : 0.0f) << i;
    EXPECT_TRUE(l.altup && l.laurel && l.ple);
  }
  EXPECT_EQ(s->weights.layers[0].laurel->rank, recipe.laurel_rank);
}

// Each tensor group is all or nothing: removing any one member fails with the group's own message.
TEST_F(BuildTest, PartialExtrasAreRefused) {
  struct Case {
    const char* removed;
    const char* message;
  };
  const Case cases[] = {
      {"model.layers.0.altup.prediction_coefs.weight",
       "format: layer 0: partial Gemma-3n AltUp tensors (need router, norms, pred/corr coefs, "
       "correct_output_scale)"},
      {"model.layers.1.laurel.linear_right.weight",
       "format: layer 1: partial Gemma-3n Laurel tensors"},
      {"model.altup_unembed_projections.2.weight",
       "format: partial Gemma-3n altup_projections / altup_unembed_projections"},
      {"model.layers.1.per_layer_input_gate.weight",
       "format: PLE model tensors present but layer 1 missing gate/proj/norm"},
  };
  for (const Case& c : cases) {
    auto s = open(family_preset("gemma/gemma-3n-e2b-it"),
                  [&](BundleWriter& w) { w.remove_tensor(c.removed); });
    ASSERT_FALSE(s) << c.removed;
    EXPECT_EQ(s.error().to_string(), c.message);
  }
}

// Layer 0's scalar skips NaN and takes 0.5. Layer 1 holds no finite value and keeps the default
// 1.0.
TEST_F(BuildTest, LayerScalarTakesTheFirstFiniteValue) {
  ModelBundleSpec recipe = family_preset("qwen/qwen3-0.6b");
  recipe.layer_scalar = true;
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  auto s = open(recipe, [&](BundleWriter& w) {
    const std::vector<float> a = {nan, 0.5f};
    const std::vector<float> b = {inf, nan};
    ASSERT_TRUE(
        w.add_tensor("model.layers.0.layer_scalar", {2}, a, testkit::TensorEncoding::f32()));
    ASSERT_TRUE(
        w.add_tensor("model.layers.1.layer_scalar", {2}, b, testkit::TensorEncoding::f32()));
  });
  ASSERT_TRUE(s) << s.error();
  EXPECT_EQ(s->weights.layers[0].layer_scalar, 0.5f);
  EXPECT_EQ(s->weights.layers[1].layer_scalar, 1.0f);
}

// An empty kernel of length 0 is refused against hidden times kernel size.
TEST_F(BuildTest, ConvWithEmptyTaps) {
  ModelBundleSpec recipe = family_preset("lfm/lfm2-350m");
  auto s = open(recipe, [&](BundleWriter& w) {
    ASSERT_TRUE(w.add_tensor("model.layers.0.conv.conv.weight", {0}, std::vector<float>{},
                             testkit::TensorEncoding::f32()));
  });
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().to_string(), "shape mismatch: layer 0 conv kernel len 0 != hidden*kernel " +
                                       std::to_string(recipe.hidden) + "*" +
                                       std::to_string(recipe.conv_kernel));
}

// A Gemma-3n model at the smallest width that needs its extras.
ModelBundleSpec large_gemma3n() {
  // Norms are turned off so fewer tensors are needed at this width.
  ModelBundleSpec recipe = family_preset("gemma/gemma-3n-e2b-it");
  recipe.hidden = 1024;
  recipe.layers = 1;
  recipe.heads = 2;
  recipe.kv_heads = 1;
  recipe.intermediate = 8;
  recipe.vocab = 16;
  recipe.sandwich_norms = false;
  recipe.qk_norm = false;
  recipe.v_norm = false;
  return recipe;
}

// The error gives the state of each of the three PLE parts. When a tensor is missing, its slot
// carries the loader's nested message.
TEST_F(BuildTest, LargeGemma3nNeedsItsPerLayerEmbeddings) {
  auto s = open(large_gemma3n(),
                [](BundleWriter& w) { w.remove_tensor("model.per_layer_projection_norm.weight"); });
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().to_string(),
            "format: gemma/gemma-3n-e2b-it: codebook PLE required (embed_tokens_per_layer=ok, "
            "per_layer_model_projection=ok, per_layer_projection_norm=missing)");
  auto t = open(large_gemma3n(), [](BundleWriter& w) {
    w.remove_tensor("model.per_layer_model_projection.weight");
  });
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().message().rfind(
                "gemma/gemma-3n-e2b-it: codebook PLE required (embed_tokens_per_layer=ok, "
                "per_layer_model_projection=format: missing tensor (tried "
                "model.per_layer_model_projection.weight, ",
                0),
            0u)
      << t.error();
}

// The family resolves, so build resets the profile. The AltUp check then fails before the
// materialize time is stored, which leaves it at zero.
TEST_F(BuildTest, LargeGemma3nNeedsAltUp) {
  ModelBundleSpec recipe = large_gemma3n();
  recipe.altup = false;
  recipe.laurel = false;
  auto s = open(recipe);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().to_string(),
            "format: gemma/gemma-3n-e2b-it: Gemma-3n AltUp projections required "
            "(altup_projections + altup_unembed_projections); refusing silent no-op");
  EXPECT_EQ(profile::LOAD.materialize_ms, 0.0);  // a failed step records nothing
}

}  // namespace
}  // namespace orvo
