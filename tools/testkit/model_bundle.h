// Whole-model bundles for a registry model id: every tensor the session's
// weight materialisation looks up, with random weights from a seed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "bundle_writer.h"
#include "error.h"

namespace orvo::testkit {

enum class Naming : uint8_t {
  HuggingFace,  // model.layers.N.self_attn.q_proj.weight, ... (prefix chosen by hf_prefix)
  Gguf,         // blk.N.attn_q.weight, ...
};

enum class Quant : uint8_t { F32, F16, Codebook };

struct ModelBundleSpec {
  std::string model_id = "qwen/qwen3-0.6b";
  size_t hidden = 32;
  size_t layers = 2;
  size_t heads = 4;
  size_t kv_heads = 2;
  size_t head_dim = 8;  // per-head width of attention layers (written to config)
  size_t intermediate = 64;
  size_t vocab = 300;  // covers the tiny tokenizer's ids
  size_t context = 256;

  // Mixer of layer i: layer_types[i] containing "conv" -> short convolution,
  // "linear_attention" or "delta" -> Gated DeltaNet, anything else (or past
  // the end of the list) -> attention. Written to config when non-empty.
  std::vector<std::string> layer_types;

  // Encoding of matrices; vectors (norms, taps, per-head parameters) are raw
  // f32, or f16 when quant is F16 or Codebook.
  Quant quant = Quant::F32;
  uint8_t bits = 4;
  size_t group_size = 0;  // rows per codebook group; 0 = one group per tensor
  bool per_channel = false;
  std::optional<int64_t> rotation_seed;    // codebook matrices stored rotated with this seed
  bool rotation_seed_bundle_wide = false;  // record it as config.json's hadamard_seed
  bool rotate_unseeded = false;            // rotate codebook matrices without a sign seed

  uint64_t seed = 1;
  float scale = 0.1f;  // matrices uniform in [-scale, scale]; norms 1 +- scale/2

  Naming naming = Naming::HuggingFace;
  size_t hf_prefix = 0;  // index into model.layers / model.language_model.layers /
                         // language_model.model.layers / model.model.layers

  bool tokenizer = false;  // tiny byte-level BPE with the family's markers

  // Attention.
  bool qk_norm = false;
  bool v_norm = false;
  bool q_gate = false;                         // query projection yields an output gate per head
  bool sandwich_norms = false;                 // pre/post feed-forward and post-attention norms
  std::optional<size_t> global_head_dim;       // head width of "full_attention" layers
  std::optional<size_t> num_kv_shared_layers;  // written to config; consumers get no K/V
  std::vector<size_t> layers_without_kv;       // producers that store no K/V (they reuse)
  std::optional<size_t> sliding_window;
  std::optional<double> partial_rotary_factor;
  std::optional<double> rope_theta;
  std::optional<std::string> hidden_act;

  // Short convolution.
  size_t conv_kernel = 3;

  // Gated DeltaNet.
  size_t delta_heads = 2;
  size_t delta_head_dim = 8;
  size_t delta_kernel = 4;
  bool delta_split = false;  // in_proj_qkv + in_proj_z and in_proj_b + in_proj_a
  bool delta_norm = true;

  // Mixture of experts (num_experts > 0).
  size_t num_experts = 0;
  size_t experts_per_tok = 2;
  size_t expert_intermediate = 16;
  std::vector<size_t> dense_layers;  // layers written with a dense block (no router)

  // Per-layer embeddings (ple_dim > 0), AltUp, Laurel, layer scalars.
  size_t ple_dim = 0;
  size_t ple_vocab = 0;  // 0 = vocab
  bool altup = false;
  bool laurel = false;
  size_t laurel_rank = 4;
  bool layer_scalar = false;

  // Output head: written as its own tensor when true; absent = exactly when the
  // session would not tie it to the embedding.
  std::optional<bool> separate_lm_head;
  std::optional<bool> tie_word_embeddings;  // written to config when set
  bool projector = false;                   // multimodal projector matrix
  bool action_head = false;

  std::vector<std::pair<std::string, JsonText>> extra_model_fields;
};

// A small recipe that exercises what the family of model_id uses: Qwen3 q/k
// norms, Qwen3.5/Bonsai DeltaNet layers with a gated query, Gemma sandwich
// norms, Gemma-3n AltUp + Laurel + per-layer embeddings, Gemma-4 sliding/full
// head widths + shared KV + per-layer embeddings, LFM2 short convolutions,
// experts for the mixture-of-experts ids, projector / action head for the
// vision models. Unknown ids get the plain default.
ModelBundleSpec family_preset(const std::string& model_id);

// The mixer a recipe gives layer i.
enum class MixerKind : uint8_t { Attention, ShortConv, GatedDeltaNet };
MixerKind mixer_kind(const ModelBundleSpec& recipe, size_t layer);

// Whether the session ties the output head for this id and config.
bool session_ties_head(const std::string& model_id, std::optional<bool> tie_word_embeddings);

struct GeneratedModel {
  std::filesystem::path dir;
  // Dense f32 values of every tensor written, by tensor name, as the bundle
  // expands them (f16-rounded, dequantised, un-rotated).
  std::map<std::string, std::vector<float>> tensors;
  // The tensor name used for each role, e.g. "embed", "lm_head", "final_norm",
  // "layer.0.q_proj", "layer.1.expert.2.down", "altup_proj.0", "ple.embed".
  std::map<std::string, std::string> roles;

  // Values of a role (throws std::out_of_range when absent: tests only).
  const std::vector<float>& role(const std::string& r) const { return tensors.at(roles.at(r)); }
  bool has_role(const std::string& r) const { return roles.count(r) != 0; }
};

// Builds the bundle in memory (callers may still change it) ...
Result<std::pair<BundleWriter, GeneratedModel>> build_model_bundle(const ModelBundleSpec& recipe);
// ... or builds and writes it to dir.
Result<GeneratedModel> write_model_bundle(const std::filesystem::path& dir,
                                          const ModelBundleSpec& recipe);

// root / the short id of model_id (the part after the last '/'), the directory
// name from which the session infers the model id.
std::filesystem::path model_bundle_dir(const std::filesystem::path& root,
                                       const std::string& model_id);

}  // namespace orvo::testkit
