/*
 * Generates a test model bundle from a ModelBundleSpec. Each tensor gets seeded random values, and
 * the layout follows the layer kinds and optional features the spec turns on. A private Builder
 * first writes config fields into a BundleWriter. It then emits every layer's norms, mixer,
 * feed-forward and extras, and finally the model-level tensors. Each tensor goes through one add
 * step, which records the dense values the writer reports under the tensor's name and maps a role
 * string such as "layer.0.q_proj" to that name. family_preset picks the spec for a model id.
 * build_model_bundle and write_model_bundle hand back the writer and the recorded model.
 */
#include "model_bundle.h"

#include <algorithm>
#include <array>

#include "util/text.h"

namespace orvo::testkit {

namespace {

// Hugging Face layer prefixes, indexed by hf_prefix modulo 4, so any hf_prefix value picks one of
// these and never runs past the array.
constexpr std::array<const char*, 4> kPrefixes = {"model.layers", "model.language_model.layers",
                                                  "language_model.model.layers",
                                                  "model.model.layers"};

using text::contains;

// Seeds the hash by multiplying seed by a constant and XOR-ing it into a fixed start. Each byte is
// then XOR-ed in and multiplied by a prime. Tensor values therefore depend on both the tensor's
// full name and recipe.seed, so renaming a tensor (other naming or prefix) changes its values.
uint64_t name_hash(const std::string& s, uint64_t seed) {
  uint64_t h = 1469598103934665603ULL ^ (seed * 0x9E3779B97F4A7C15ULL);
  for (unsigned char c : s) {
    h ^= c;
    h *= 1099511628211ULL;
  }
  return h;
}

// Layers past the end of layer_types count as "full_attention", so an empty list makes every layer
// plain attention. Entries are lowercased before any substring test.
std::string layer_type(const ModelBundleSpec& recipe, size_t i) {
  return i < recipe.layer_types.size() ? text::ascii_lower(recipe.layer_types[i])
                                       : std::string("full_attention");
}

// Builds one model's tensors into a writer, recording values and roles.
struct Builder {
  // Held by reference: the spec must outlive the Builder, which build_model_bundle guarantees by
  // keeping both within one call.
  const ModelBundleSpec& recipe;
  // Receives config fields and tensors; moved out whole once build succeeds.
  BundleWriter w;
  // Filled tensor by tensor through add; its tensors and roles maps stay in step with what w
  // holds.
  GeneratedModel out;

  explicit Builder(const ModelBundleSpec& s) : recipe(s) {}

  // Both spellings are passed every time and the recipe decides, e.g. i=2 with Gguf gives
  // "blk.2.attn_q.weight", and with hf_prefix 1 gives
  // "model.language_model.layers.2.self_attn.q_proj.weight".
  std::string pick(size_t i, const std::string& gguf, const std::string& hf) const {
    if (recipe.naming == Naming::Gguf) return "blk." + std::to_string(i) + "." + gguf;
    return std::string(kPrefixes[recipe.hf_prefix % kPrefixes.size()]) + "." + std::to_string(i) +
           "." + hf;
  }

  // F32 and F16 return at once; only Codebook falls out of the switch to build a codebook encoding
  // from bits, group_size and per_channel.
  TensorEncoding matrix_encoding() const {
    switch (recipe.quant) {
      case Quant::F32: return TensorEncoding::f32();
      case Quant::F16: return TensorEncoding::f16();
      case Quant::Codebook: break;
    }
    TensorEncoding e = TensorEncoding::codebook(recipe.bits, recipe.group_size, recipe.per_channel);
    // rotation_seed is an optional, so a seed of 0 still rotates; rotate_unseeded takes precedence
    // and drops the seed even when one is set.
    if (recipe.rotation_seed || recipe.rotate_unseeded) {
      e = e.rotated(recipe.rotate_unseeded ? std::nullopt : recipe.rotation_seed);
      // With a bundle-wide seed the per-tensor record is switched off because config writes the
      // seed once as hadamard_seed.
      if (recipe.rotation_seed_bundle_wide) e.rotation->record_seed = false;
    }
    return e;
  }

  // Vectors are never codebook-encoded: raw f32 only for Quant::F32, f16 for both F16 and
  // Codebook.
  TensorEncoding vector_encoding() const {
    return recipe.quant == Quant::F32 ? TensorEncoding::f32() : TensorEncoding::f16();
  }

  // The writer returns the values as the bundle will expand them (rounded, dequantised,
  // un-rotated), and those, not the raw random values, are stored, so tests compare against what a
  // reader really sees.
  Result<void> add(const std::string& role, const std::string& name, std::vector<size_t> shape,
                   std::vector<float> values, const TensorEncoding& enc) {
    auto dense = ORVO_TRY(w.add_tensor(name, std::move(shape), values, enc));
    out.tensors[name] = std::move(dense);
    out.roles[role] = name;
    return {};
  }

  // Matrices are rows×cols, uniform within ±scale, seeded by name hash.
  Result<void> matrix(const std::string& role, const std::string& name, size_t rows, size_t cols) {
    auto v = random_values(rows * cols, name_hash(name, recipe.seed), recipe.scale);
    return add(role, name, {rows, cols}, std::move(v), matrix_encoding());
  }

  // Values around `center` with spread `spread`, raw.
  Result<void> vec(const std::string& role, const std::string& name, std::vector<size_t> shape,
                   float center, float spread) {
    // Element count is the shape product, e.g. {32,1,3} gives 96 values.
    size_t n = 1;
    for (size_t d : shape) n *= d;
    auto v = random_values(n, name_hash(name, recipe.seed), spread);
    for (float& x : v) x += center;
    return add(role, name, std::move(shape), std::move(v), vector_encoding());
  }

  // Norm weights sit around 1 with spread scale/2, e.g. 1±0.05 at the default scale 0.1.
  Result<void> norm(const std::string& role, const std::string& name, size_t n) {
    return vec(role, name, {n}, 1.0f, recipe.scale * 0.5f);
  }

  // A null gguf name makes even Gguf naming use the Hugging Face spelling, which is how the
  // per-layer-embedding tensors are named in both modes.
  std::string model_level(const char* gguf, std::array<const char*, 4> by_prefix) const {
    if (recipe.naming == Naming::Gguf && gguf) return gguf;
    return by_prefix[recipe.hf_prefix % 4];
  }

  Result<void> attention(size_t i, const std::string& L) {
    const size_t H = recipe.hidden;
    std::string t = layer_type(recipe, i);
    // Layers whose type lacks "sliding" use global_head_dim when it is set; e.g. the gemma-4
    // preset's "full_attention" layer gets 16 instead of head_dim 8, giving q_dim 4×16=64 and
    // kv_dim 2×16=32.
    size_t hd = recipe.global_head_dim && !contains(t, "sliding") ? *recipe.global_head_dim
                                                                  : recipe.head_dim;
    size_t q_dim = recipe.heads * hd, kv_dim = recipe.kv_heads * hd;
    bool consumer = false;
    // The last v layers are K/V consumers; e.g. layers=3, v=1 makes only layer 2 a consumer, and
    // v≥layers makes every layer one.
    if (recipe.num_kv_shared_layers && *recipe.num_kv_shared_layers > 0) {
      size_t v = *recipe.num_kv_shared_layers;
      consumer = i >= (v >= recipe.layers ? 0 : recipe.layers - v);
    }
    // Consumers and listed layers get no k_proj/v_proj tensors or roles, which the test relies on
    // to skip the K/V comparison.
    bool skip_kv = consumer ||
                   std::find(recipe.layers_without_kv.begin(), recipe.layers_without_kv.end(), i) !=
                       recipe.layers_without_kv.end();
    // With q_gate the query matrix has twice the rows (query plus gate), while o_proj below still
    // takes only q_dim inputs.
    ORVO_CHECK(matrix(L + "q_proj", pick(i, "attn_q.weight", "self_attn.q_proj.weight"),
                      recipe.q_gate ? 2 * q_dim : q_dim, H));
    if (!skip_kv) {
      ORVO_CHECK(
          matrix(L + "k_proj", pick(i, "attn_k.weight", "self_attn.k_proj.weight"), kv_dim, H));
      ORVO_CHECK(
          matrix(L + "v_proj", pick(i, "attn_v.weight", "self_attn.v_proj.weight"), kv_dim, H));
    }
    ORVO_CHECK(
        matrix(L + "o_proj", pick(i, "attn_output.weight", "self_attn.o_proj.weight"), H, q_dim));
    if (recipe.qk_norm) {
      ORVO_CHECK(norm(L + "q_norm", pick(i, "attn_q_norm.weight", "self_attn.q_norm.weight"), hd));
      ORVO_CHECK(norm(L + "k_norm", pick(i, "attn_k_norm.weight", "self_attn.k_norm.weight"), hd));
    }
    if (recipe.v_norm)
      ORVO_CHECK(norm(L + "v_norm", pick(i, "attn_v_norm.weight", "self_attn.v_norm.weight"), hd));
    return {};
  }

  Result<void> short_conv(size_t i, const std::string& L) {
    // The input projection has 3H rows, and the kernel is shaped {H,1,K} with values centred on 0,
    // spread 3×scale.
    const size_t H = recipe.hidden, K = recipe.conv_kernel;
    ORVO_CHECK(
        matrix(L + "conv.in_proj", pick(i, "conv_in.weight", "conv.in_proj.weight"), 3 * H, H));
    ORVO_CHECK(
        matrix(L + "conv.out_proj", pick(i, "conv_out.weight", "conv.out_proj.weight"), H, H));
    return vec(L + "conv.kernel", pick(i, "conv_kernel.weight", "conv.conv.weight"), {H, 1, K},
               0.0f, recipe.scale * 3);
  }

  Result<void> delta_net(size_t i, const std::string& L) {
    // vd is the total value width, e.g. 2 heads × 8 = 16.
    const size_t H = recipe.hidden, nv = recipe.delta_heads, hd = recipe.delta_head_dim,
                 vd = nv * hd;
    // Both spellings share the same "linear_attn." suffix, so only pick's block or layer prefix
    // differs between namings.
    auto X = [&](const std::string& s) { return pick(i, "linear_attn." + s, "linear_attn." + s); };
    // Split form writes qkv (3vd rows) plus z (vd rows) and b plus a (nv rows each); fused form
    // writes qkvz (4vd) and ba (2nv), so both carry the same total rows.
    if (recipe.delta_split) {
      ORVO_CHECK(matrix(L + "delta.in_proj_qkv", X("in_proj_qkv.weight"), 3 * vd, H));
      ORVO_CHECK(matrix(L + "delta.in_proj_z", X("in_proj_z.weight"), vd, H));
      ORVO_CHECK(matrix(L + "delta.in_proj_b", X("in_proj_b.weight"), nv, H));
      ORVO_CHECK(matrix(L + "delta.in_proj_a", X("in_proj_a.weight"), nv, H));
    } else {
      ORVO_CHECK(matrix(L + "delta.in_proj_qkvz", X("in_proj_qkvz.weight"), 4 * vd, H));
      ORVO_CHECK(matrix(L + "delta.in_proj_ba", X("in_proj_ba.weight"), 2 * nv, H));
    }
    ORVO_CHECK(vec(L + "delta.conv1d", X("conv1d.weight"), {3 * vd, 1, recipe.delta_kernel}, 0.0f,
                   recipe.scale * 3));
    ORVO_CHECK(matrix(L + "delta.out_proj", X("out_proj.weight"), H, vd));
    ORVO_CHECK(vec(L + "delta.A_log", X("A_log"), {nv}, 0.0f, 0.5f));
    ORVO_CHECK(vec(L + "delta.dt_bias", X("dt_bias"), {nv}, 0.0f, 0.5f));
    if (recipe.delta_norm) ORVO_CHECK(norm(L + "delta.norm", X("norm.weight"), hd));
    return {};
  }

  Result<void> ffn(size_t i, const std::string& L) {
    const size_t H = recipe.hidden;
    // A layer is dense when experts are off or it is listed in dense_layers; listed layers then
    // get no router.
    const bool dense = recipe.num_experts == 0 ||
                       std::find(recipe.dense_layers.begin(), recipe.dense_layers.end(), i) !=
                           recipe.dense_layers.end();
    if (dense) {
      const size_t I = recipe.intermediate;
      ORVO_CHECK(matrix(L + "gate", pick(i, "ffn_gate.weight", "mlp.gate_proj.weight"), I, H));
      ORVO_CHECK(matrix(L + "up", pick(i, "ffn_up.weight", "mlp.up_proj.weight"), I, H));
      return matrix(L + "down", pick(i, "ffn_down.weight", "mlp.down_proj.weight"), H, I);
    }
    // Each MoE layer writes an E×H router and per expert gate and up (I×H) and down (H×I), named
    // w1, w3 and w2 under Hugging Face naming.
    const size_t E = recipe.num_experts, I = recipe.expert_intermediate;
    ORVO_CHECK(
        matrix(L + "router", pick(i, "ffn_gate_inp.weight", "block_sparse_moe.gate.weight"), E, H));
    for (size_t e = 0; e < E; ++e) {
      std::string es = std::to_string(e), R = L + "expert." + es + ".";
      ORVO_CHECK(matrix(
          R + "gate",
          pick(i, "ffn_gate." + es + ".weight", "block_sparse_moe.experts." + es + ".w1.weight"), I,
          H));
      ORVO_CHECK(matrix(
          R + "up",
          pick(i, "ffn_up." + es + ".weight", "block_sparse_moe.experts." + es + ".w3.weight"), I,
          H));
      ORVO_CHECK(matrix(
          R + "down",
          pick(i, "ffn_down." + es + ".weight", "block_sparse_moe.experts." + es + ".w2.weight"), H,
          I));
    }
    return {};
  }

  // Norms come first, then the mixer chosen by mixer_kind, then the feed-forward, then the
  // optional per-layer extras; each role is prefixed "layer.i.".
  Result<void> layer(size_t i) {
    const size_t H = recipe.hidden;
    const std::string L = "layer." + std::to_string(i) + ".";
    ORVO_CHECK(norm(L + "attn_norm", pick(i, "attn_norm.weight", "input_layernorm.weight"), H));
    if (recipe.sandwich_norms) {
      // The session finds the post-attention norm only under layer prefixes.
      if (recipe.naming == Naming::HuggingFace) {
        // Only the Hugging Face spelling is given here because this branch runs only under that
        // naming, so the empty Gguf name is never used.
        ORVO_CHECK(norm(L + "attn_post_norm", pick(i, "", "post_attention_layernorm.weight"), H));
        ORVO_CHECK(norm(L + "ffn_norm", pick(i, "", "pre_feedforward_layernorm.weight"), H));
      } else {
        // Under Gguf naming sandwich mode writes no attention post-norm; the empty Hugging Face
        // name is never used in this branch.
        ORVO_CHECK(norm(L + "ffn_norm", pick(i, "ffn_norm.weight", ""), H));
      }
      ORVO_CHECK(norm(L + "ffn_post_norm",
                      pick(i, "ffn_post_norm.weight", "post_feedforward_layernorm.weight"), H));
    } else {
      ORVO_CHECK(
          norm(L + "ffn_norm", pick(i, "ffn_norm.weight", "post_attention_layernorm.weight"), H));
    }
    switch (mixer_kind(recipe, i)) {
      case MixerKind::Attention: ORVO_CHECK(attention(i, L)); break;
      case MixerKind::ShortConv: ORVO_CHECK(short_conv(i, L)); break;
      case MixerKind::GatedDeltaNet: ORVO_CHECK(delta_net(i, L)); break;
    }
    ORVO_CHECK(ffn(i, L));
    // Per-layer embedding: a d×H gate, an H×d projection and an H-wide post norm.
    if (recipe.ple_dim > 0) {
      const size_t d = recipe.ple_dim;
      ORVO_CHECK(
          matrix(L + "ple.gate", pick(i, "ple_gate.weight", "per_layer_input_gate.weight"), d, H));
      ORVO_CHECK(
          matrix(L + "ple.proj", pick(i, "ple_proj.weight", "per_layer_projection.weight"), H, d));
      ORVO_CHECK(norm(L + "ple.post_norm",
                      pick(i, "ple_post_norm.weight", "post_per_layer_input_norm.weight"), H));
    }
    // AltUp matrices have fixed shapes 4×H, 16×4 and 4×4, independent of the recipe sizes.
    if (recipe.altup) {
      ORVO_CHECK(matrix(L + "altup.router",
                        pick(i, "altup_router.weight", "altup.modality_router.weight"), 4, H));
      ORVO_CHECK(norm(L + "altup.router_norm",
                      pick(i, "altup_router_norm.weight", "altup.router_norm.weight"), H));
      ORVO_CHECK(matrix(L + "altup.prediction_coefs",
                        pick(i, "altup_pred.weight", "altup.prediction_coefs.weight"), 16, 4));
      ORVO_CHECK(matrix(L + "altup.correction_coefs",
                        pick(i, "altup_corr.weight", "altup.correction_coefs.weight"), 4, 4));
      ORVO_CHECK(norm(L + "altup.correct_output_scale",
                      pick(i, "altup_correct_scale", "altup.correct_output_scale"), H));
    }
    if (recipe.laurel) {
      const size_t r = recipe.laurel_rank;
      ORVO_CHECK(matrix(L + "laurel.left",
                        pick(i, "laurel_left.weight", "laurel.linear_left.weight"), r, H));
      ORVO_CHECK(matrix(L + "laurel.right",
                        pick(i, "laurel_right.weight", "laurel.linear_right.weight"), H, r));
      ORVO_CHECK(norm(L + "laurel.post_norm",
                      pick(i, "laurel_norm.weight", "laurel.post_laurel_norm.weight"), H));
    }
    if (recipe.layer_scalar) {
      ORVO_CHECK(
          vec(L + "layer_scalar", pick(i, "layer_scalar", "layer_scalar"), {1}, 0.75f, 0.2f));
    }
    return {};
  }

  // Config fields are written before any tensor; optional fields appear only when set.
  void config() {
    w.set_sizes(recipe.hidden, recipe.layers, recipe.heads, recipe.kv_heads, recipe.intermediate,
                recipe.vocab, recipe.context);
    if (recipe.rope_theta) w.set_model("rope_theta", *recipe.rope_theta);
    w.set_model("head_dim", recipe.head_dim);
    if (!recipe.layer_types.empty()) w.set_model("layer_types", recipe.layer_types);
    if (recipe.num_kv_shared_layers)
      w.set_model("num_kv_shared_layers", *recipe.num_kv_shared_layers);
    if (recipe.hidden_act) w.set_model("hidden_act", *recipe.hidden_act);
    if (recipe.num_experts > 0) {
      w.set_model("num_experts", recipe.num_experts);
      w.set_model("num_experts_per_tok", recipe.experts_per_tok);
    }
    if (recipe.tie_word_embeddings) w.set_model("tie_word_embeddings", *recipe.tie_word_embeddings);
    // conv_l_cache is written only when at least one layer resolves to a short convolution.
    bool any_conv = false;
    for (size_t i = 0; i < recipe.layers; ++i)
      any_conv = any_conv || mixer_kind(recipe, i) == MixerKind::ShortConv;
    if (any_conv) w.set_model("conv_l_cache", recipe.conv_kernel);
    if (recipe.sliding_window) w.set_model("sliding_window", *recipe.sliding_window);
    if (recipe.partial_rotary_factor)
      w.set_model("partial_rotary_factor", *recipe.partial_rotary_factor);
    if (recipe.global_head_dim) w.set_model("global_head_dim", *recipe.global_head_dim);
    // Extra fields are set after the built-in ones.
    for (const auto& [k, v] : recipe.extra_model_fields) w.set_model(k, v);
    if (recipe.quant == Quant::Codebook)
      w.set_top("quantization", "cb" + std::to_string(recipe.bits));
    if (recipe.quant == Quant::F16) w.set_top("quantization", "f16");
    if (recipe.quant == Quant::F32) w.set_top("quantization", "f32");
    // The top-level seed needs all three conditions, matching the per-tensor record being switched
    // off in matrix_encoding.
    if (recipe.quant == Quant::Codebook && recipe.rotation_seed && recipe.rotation_seed_bundle_wide)
      w.set_top("hadamard_seed", static_cast<long long>(*recipe.rotation_seed));
  }

  Result<void> build() {
    // Rejects zero hidden, heads or vocab before anything is written; zero layers is allowed and
    // yields only model-level tensors.
    if (recipe.hidden == 0 || recipe.heads == 0 || recipe.vocab == 0)
      return fail(EngineError::invalid_param("testkit: hidden, heads and vocab must be > 0"));
    config();
    const size_t H = recipe.hidden;
    for (size_t i = 0; i < recipe.layers; ++i) ORVO_CHECK(layer(i));
    ORVO_CHECK(matrix("embed",
                      model_level("token_embd.weight", {"model.embed_tokens.weight",
                                                        "model.language_model.embed_tokens.weight",
                                                        "language_model.model.embed_tokens.weight",
                                                        "model.model.embed_tokens.weight"}),
                      recipe.vocab, H));
    // An explicit separate_lm_head wins; otherwise the head is written exactly when the session
    // would not tie it, e.g. "qwen/qwen3-0.6b" ties, so no lm_head tensor or role exists.
    bool separate = recipe.separate_lm_head.value_or(
        !session_ties_head(recipe.model_id, recipe.tie_word_embeddings));
    if (separate)
      ORVO_CHECK(matrix("lm_head",
                        recipe.naming == Naming::Gguf ? "output.weight" : "lm_head.weight",
                        recipe.vocab, H));
    ORVO_CHECK(norm("final_norm",
                    model_level("output_norm.weight",
                                {"model.norm.weight", "model.language_model.norm.weight",
                                 "language_model.model.norm.weight", "model.model.norm.weight"}),
                    H));
    if (recipe.ple_dim > 0) {
      // The per-layer embedding row holds every layer's slice side by side, e.g. 2 layers × d=4
      // gives W=8; its row count falls back to vocab when ple_vocab is 0.
      const size_t d = recipe.ple_dim, W = recipe.layers * d;
      const size_t pv = recipe.ple_vocab ? recipe.ple_vocab : recipe.vocab;
      ORVO_CHECK(matrix("ple.embed",
                        model_level(nullptr, {"model.embed_tokens_per_layer.weight",
                                              "model.language_model.embed_tokens_per_layer.weight",
                                              "language_model.model.embed_tokens_per_layer.weight",
                                              "model.embed_tokens_per_layer.weight"}),
                        pv, W));
      ORVO_CHECK(
          matrix("ple.proj",
                 model_level(nullptr, {"model.per_layer_model_projection.weight",
                                       "model.language_model.per_layer_model_projection.weight",
                                       "language_model.model.per_layer_model_projection.weight",
                                       "model.per_layer_model_projection.weight"}),
                 W, H));
      ORVO_CHECK(norm("ple.proj_norm",
                      model_level(nullptr, {"model.per_layer_projection_norm.weight",
                                            "model.language_model.per_layer_projection_norm.weight",
                                            "language_model.model.per_layer_projection_norm.weight",
                                            "model.per_layer_projection_norm.weight"}),
                      d));
    }
    if (recipe.altup) {
      // Three AltUp projection and unembedding pairs, each H×H; the level lambda maps hf_prefix 3
      // to the plain "model." prefix like 0.
      for (size_t k = 0; k < 3; ++k) {
        std::string ks = std::to_string(k);
        auto level = [&](const std::string& gguf, const std::string& s) {
          if (recipe.naming == Naming::Gguf) return gguf;
          switch (recipe.hf_prefix % 4) {
            case 1: return "model.language_model." + s;
            case 2: return "language_model.model." + s;
            default: return "model." + s;
          }
        };
        ORVO_CHECK(matrix(
            "altup_proj." + ks,
            level("altup_proj." + ks + ".weight", "altup_projections." + ks + ".weight"), H, H));
        ORVO_CHECK(matrix(
            "altup_unembed." + ks,
            level("altup_unembed." + ks + ".weight", "altup_unembed_projections." + ks + ".weight"),
            H, H));
      }
    }
    if (recipe.projector)
      ORVO_CHECK(matrix("mm_projector", "multi_modal_projector.linear.weight", H, 2 * H));
    if (recipe.action_head) ORVO_CHECK(matrix("action_head", "action_head.weight", 7, H));
    // Special tokens come from the family of model_id, so the tokenizer's markers follow the id.
    if (recipe.tokenizer)
      w.set_tokenizer_json(tiny_tokenizer_json(family_special_tokens(recipe.model_id)));
    return {};
  }
};

}  // namespace

// The id is lowercased, and the order of the chain matters: "qwen3.5" and the gemma variants are
// tested before the shorter "qwen3" and "gemma" that they also contain. The MoE and action-head
// checks sit outside the chain, so they add to whichever family branch matched.
ModelBundleSpec family_preset(const std::string& model_id) {
  ModelBundleSpec s;
  s.model_id = model_id;
  const std::string id = text::ascii_lower(model_id);
  if (contains(id, "qwen3.5") || contains(id, "bonsai")) {
    s.layers = 4;
    s.layer_types = {"linear_attention", "linear_attention", "linear_attention", "full_attention"};
    s.qk_norm = true;
    s.q_gate = true;
  } else if (contains(id, "qwen3")) {
    s.qk_norm = true;
  } else if (contains(id, "gemma-3n")) {
    s.sandwich_norms = true;
    s.qk_norm = true;
    s.v_norm = true;
    s.altup = true;
    s.laurel = true;
    s.ple_dim = 4;
  } else if (contains(id, "gemma-4")) {
    s.layers = 3;
    s.layer_types = {"sliding_attention", "full_attention", "sliding_attention"};
    // Derived from the default head_dim at this point, 2×8=16.
    s.global_head_dim = 2 * s.head_dim;
    s.num_kv_shared_layers = 1;
    s.sandwich_norms = true;
    s.qk_norm = true;
    s.v_norm = true;
    s.ple_dim = 4;
    s.layer_scalar = true;
  } else if (contains(id, "gemma")) {
    s.sandwich_norms = true;
    s.qk_norm = true;
  } else if (contains(id, "lfm")) {
    s.layers = 3;
    s.layer_types = {"conv", "conv", "full_attention"};
    s.qk_norm = true;
    if (contains(id, "-vl-")) s.projector = true;
  }
  if (contains(id, "lfm2-8b-a1b") || contains(id, "inkling")) {
    s.num_experts = 4;
    s.experts_per_tok = 2;
  }
  if (contains(id, "openvla") || contains(id, "openpi") || contains(id, "lingbot"))
    s.action_head = true;
  return s;
}

// "conv" is tested first, so a type containing both substrings counts as short convolution;
// unknown or missing types fall to attention.
MixerKind mixer_kind(const ModelBundleSpec& recipe, size_t layer) {
  std::string t = layer_type(recipe, layer);
  if (contains(t, "conv")) return MixerKind::ShortConv;
  if (contains(t, "linear_attention") || contains(t, "delta")) return MixerKind::GatedDeltaNet;
  return MixerKind::Attention;
}

bool session_ties_head(const std::string& model_id, std::optional<bool> tie_word_embeddings) {
  // Only an explicit true forces tying; false or absent falls through to the id checks.
  if (tie_word_embeddings.value_or(false)) return true;
  // "gemma-4" and "qwen3" are matched against model_id as given, while "gemma-3n" is matched after
  // lowercasing.
  if (contains(model_id, "gemma-4") || contains(text::ascii_lower(model_id), "gemma-3n"))
    return true;
  return contains(model_id, "qwen3") && !contains(model_id, "qwen3.5");
}

Result<std::pair<BundleWriter, GeneratedModel>> build_model_bundle(const ModelBundleSpec& recipe) {
  Builder b(recipe);
  ORVO_CHECK(b.build());
  // Writer and recorded model are moved out together, so the in-memory bundle can still be changed
  // before writing.
  return std::pair<BundleWriter, GeneratedModel>(std::move(b.w), std::move(b.out));
}

Result<GeneratedModel> write_model_bundle(const std::filesystem::path& dir,
                                          const ModelBundleSpec& recipe) {
  // The model's dir is set only after the write succeeds; any failure returns the error first.
  auto [writer, model] = ORVO_TRY(build_model_bundle(recipe));
  ORVO_CHECK(writer.write(dir));
  model.dir = dir;
  return std::move(model);
}

std::filesystem::path model_bundle_dir(const std::filesystem::path& root,
                                       const std::string& model_id) {
  // Keeps the text after the last slash, e.g. "qwen/qwen3-0.6b" gives root/"qwen3-0.6b"; an id
  // without a slash is used whole.
  auto slash = model_id.rfind('/');
  return root / (slash == std::string::npos ? model_id : model_id.substr(slash + 1));
}

}  // namespace orvo::testkit
