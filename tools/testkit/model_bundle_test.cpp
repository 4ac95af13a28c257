// Model bundles from the writer open as sessions whose weights are the values
// the writer reports, and they run.
#include "model_bundle.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include "family/family.h"
#include "session/session.h"
#include "test_util.h"

namespace orvo::testkit {
namespace {

// Copies the session's matrix values into a vector so they can be compared with the writer's
// recorded floats element by element.
std::vector<float> vals(const MatWeight& m) {
  return {m.values().begin(), m.values().end()};
}

Result<Session> open(const std::filesystem::path& dir) {
  return open_cpu_session(dir);
}

// Checks the materialised weights against the writer's values, role by role.
void expect_weights_match(const Session& s, const ModelBundleSpec& recipe,
                          const GeneratedModel& m) {
  const ModelWeights& w = s.weights;
  EXPECT_EQ(vals(w.embed), m.role("embed"));
  EXPECT_EQ(w.final_norm, m.role("final_norm"));
  if (m.has_role("lm_head")) {
    EXPECT_EQ(vals(w.lm_head), m.role("lm_head"));
  } else {
    // With no lm_head role the head must be tied, which is checked as both weights sharing one
    // address.
    EXPECT_EQ(w.lm_head.address(), w.embed.address());
  }
  // ASSERT stops here on a layer-count mismatch so the loop never indexes past w.layers.
  ASSERT_EQ(w.layers.size(), recipe.layers);
  for (size_t i = 0; i < recipe.layers; ++i) {
    SCOPED_TRACE("layer " + std::to_string(i));
    const std::string L = "layer." + std::to_string(i) + ".";
    const LayerWeights& lw = w.layers[i];
    EXPECT_EQ(lw.attn_norm, m.role(L + "attn_norm"));
    EXPECT_EQ(lw.ffn_norm, m.role(L + "ffn_norm"));
    // Only presence is compared for the sandwich post norms, not their values.
    EXPECT_EQ(lw.attn_post_norm.has_value(), m.has_role(L + "attn_post_norm"));
    EXPECT_EQ(lw.ffn_post_norm.has_value(), m.has_role(L + "ffn_post_norm"));
    switch (mixer_kind(recipe, i)) {
      case MixerKind::Attention: {
        const auto* op = std::get_if<AttentionOp>(&lw.op);
        ASSERT_NE(op, nullptr);
        EXPECT_EQ(vals(op->q_proj), m.role(L + "q_proj"));
        EXPECT_EQ(vals(op->o_proj), m.role(L + "o_proj"));
        EXPECT_EQ(op->q_gate, recipe.q_gate);
        EXPECT_EQ(op->q_norm.has_value(), recipe.qk_norm);
        EXPECT_EQ(op->v_norm.has_value(), recipe.v_norm);
        // Layers built without K/V have no k_proj role, so the comparison runs only for layers
        // that wrote them.
        if (m.has_role(L + "k_proj")) {
          ASSERT_TRUE(op->k_proj && op->v_proj);
          EXPECT_EQ(vals(*op->k_proj), m.role(L + "k_proj"));
          EXPECT_EQ(vals(*op->v_proj), m.role(L + "v_proj"));
        }
        break;
      }
      case MixerKind::ShortConv: {
        const auto* op = std::get_if<ShortConvOp>(&lw.op);
        ASSERT_NE(op, nullptr);
        EXPECT_EQ(vals(op->in_proj), m.role(L + "conv.in_proj"));
        EXPECT_EQ(op->kernel, m.role(L + "conv.kernel"));
        EXPECT_EQ(op->kernel_size, recipe.conv_kernel);
        break;
      }
      case MixerKind::GatedDeltaNet: {
        const auto* op = std::get_if<GatedDeltaNetOp>(&lw.op);
        ASSERT_NE(op, nullptr);
        // The test expects the session to join split projections row-wise in qkv-then-z and
        // b-then-a order, matching the fused tensors.
        std::vector<float> qkvz, ba;
        if (recipe.delta_split) {
          qkvz = m.role(L + "delta.in_proj_qkv");
          auto z = m.role(L + "delta.in_proj_z");
          qkvz.insert(qkvz.end(), z.begin(), z.end());
          ba = m.role(L + "delta.in_proj_b");
          auto a = m.role(L + "delta.in_proj_a");
          ba.insert(ba.end(), a.begin(), a.end());
        } else {
          qkvz = m.role(L + "delta.in_proj_qkvz");
          ba = m.role(L + "delta.in_proj_ba");
        }
        EXPECT_EQ(vals(op->in_proj_qkvz), qkvz);
        EXPECT_EQ(vals(op->in_proj_ba), ba);
        EXPECT_EQ(op->a_log, m.role(L + "delta.A_log"));
        EXPECT_EQ(op->n_v_heads, recipe.delta_heads);
        EXPECT_EQ(op->head_v_dim, recipe.delta_head_dim);
        EXPECT_EQ(op->kernel_size, recipe.delta_kernel);
        break;
      }
    }
    // Mirrors the builder's dense rule, so listed layers must load as DenseFfn even with experts
    // on.
    const bool dense_layer = std::find(recipe.dense_layers.begin(), recipe.dense_layers.end(), i) !=
                             recipe.dense_layers.end();
    if (recipe.num_experts > 0 && !dense_layer) {
      const auto* moe = std::get_if<MoeFfn>(&lw.ffn);
      ASSERT_NE(moe, nullptr);
      EXPECT_EQ(vals(moe->router), m.role(L + "router"));
      ASSERT_EQ(moe->experts.size(), recipe.num_experts);
      // Only the last expert's down matrix is compared, which also checks that the expert count
      // and indexing line up.
      EXPECT_EQ(vals(moe->experts.back().down),
                m.role(L + "expert." + std::to_string(recipe.num_experts - 1) + ".down"));
    } else {
      const auto* dense = std::get_if<DenseFfn>(&lw.ffn);
      ASSERT_NE(dense, nullptr);
      EXPECT_EQ(vals(dense->down), m.role(L + "down"));
    }
    EXPECT_EQ(lw.ple.has_value(), recipe.ple_dim > 0);
    EXPECT_EQ(lw.altup.has_value(), recipe.altup);
    EXPECT_EQ(lw.laurel.has_value(), recipe.laurel);
    if (recipe.layer_scalar) {
      // The scalar tensor has shape {1}, so its single value is compared.
      EXPECT_EQ(lw.layer_scalar, m.role(L + "layer_scalar")[0]);
    }
  }
  EXPECT_EQ(w.ple.has_value(), recipe.ple_dim > 0);
  // A recipe with AltUp must give exactly the three projections the builder writes.
  EXPECT_EQ(w.altup_projections.size(), recipe.altup ? 3u : 0u);
  EXPECT_EQ(w.mm_projector.has_value(), recipe.projector);
  EXPECT_EQ(w.action_head.has_value(), recipe.action_head);
}

void open_and_run(const ModelBundleSpec& recipe) {
  TempDir root("orvo_model_");
  // The directory is named from the short id so the session can infer model_id, which is checked
  // just after opening.
  auto m = write_model_bundle(model_bundle_dir(root.path, recipe.model_id), recipe);
  ASSERT_TRUE(m) << m.error();
  auto s = open(m->dir);
  ASSERT_TRUE(s) << s.error();
  EXPECT_EQ(s->model_id, recipe.model_id);
  EXPECT_EQ(s->tokenizer.has_value(), recipe.tokenizer);
  expect_weights_match(*s, recipe, *m);
  // Token ids 1–3 lie within every preset's vocab of 300.
  const uint32_t prompt[] = {1, 2, 3};
  auto g = s->generate(prompt, GenerateOptions{.max_tokens = 3});
  ASSERT_TRUE(g) << g.error();
  auto e = s->embed_text("hello");
  ASSERT_TRUE(e) << e.error();
  for (float v : *e) ASSERT_TRUE(std::isfinite(v));
}

TEST(ModelBundle, EveryRegistryPresetOpensAndRuns) {
  // Runs the unmodified preset for each registry id, so an id matching no family branch exercises
  // the plain default recipe.
  for (const auto& entry : MODEL_REGISTRY) {
    SCOPED_TRACE(std::string(entry.model_id));
    open_and_run(family_preset(std::string(entry.model_id)));
  }
}

TEST(ModelBundle, EncodingsAndNamingVariantsOpenAndRun) {
  struct Case {
    const char* what;
    const char* id;
    void (*tweak)(ModelBundleSpec&);
  };
  // Each case starts from its family preset and then applies one tweak, covering naming, prefix,
  // encoding and K/V variants that the presets alone never reach.
  const Case cases[] = {
      {"gguf names, f16", "qwen/qwen3-0.6b",
       [](ModelBundleSpec& s) {
         s.naming = Naming::Gguf;
         s.quant = Quant::F16;
       }},
      {"hf prefix 3, q gate, reused kv", "qwen/qwen3-1.7b",
       [](ModelBundleSpec& s) {
         s.hf_prefix = 3;
         s.q_gate = true;
         s.layers = 3;
         // Layers 1 and 2 store no K/V, so only layer 0 writes k_proj and v_proj.
         s.layers_without_kv = {1, 2};
       }},
      {"split delta projections, cb2 per channel", "qwen/qwen3.5-2b",
       [](ModelBundleSpec& s) {
         s.delta_split = true;
         s.quant = Quant::Codebook;
         s.bits = 2;
         s.per_channel = true;
         s.group_size = 8;
       }},
      {"gemma-3n cb4 rotated, prefix 1, tokenizer", "gemma/gemma-3n-e2b-it",
       [](ModelBundleSpec& s) {
         s.quant = Quant::Codebook;
         s.rotation_seed = 77;
         s.hf_prefix = 1;
         s.tokenizer = true;
       }},
      {"gemma-4 bundle-wide seed, prefix 2", "gemma/gemma-4-e4b-it",
       [](ModelBundleSpec& s) {
         s.quant = Quant::Codebook;
         s.bits = 8;
         s.rotation_seed = -9;
         s.rotation_seed_bundle_wide = true;
         s.hf_prefix = 2;
       }},
      {"gemma-3 gguf sandwich norms", "gemma/gemma-3-1b-it",
       [](ModelBundleSpec& s) { s.naming = Naming::Gguf; }},
      {"lfm moe, unseeded rotation, cb3, tokenizer", "lfm/lfm2-8b-a1b",
       [](ModelBundleSpec& s) {
         s.quant = Quant::Codebook;
         s.bits = 3;
         s.rotate_unseeded = true;
         s.tokenizer = true;
         // Layer 0 stays dense while the other layers use the preset's 4 experts.
         s.dense_layers = {0};
       }},
      {"tied by config", "nanbeige/nanbeige4.2-3b",
       [](ModelBundleSpec& s) { s.tie_word_embeddings = true; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ModelBundleSpec recipe = family_preset(c.id);
    c.tweak(recipe);
    open_and_run(recipe);
  }
}

}  // namespace
}  // namespace orvo::testkit
