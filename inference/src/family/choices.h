// Every per-family decision of the forward pass, made once when a model opens:
// the model id and the completed configuration go in, one record comes out,
// and the running code reads only that record.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bundle/config.h"
#include "error.h"
#include "family/family.h"
#include "session/weights.h"

namespace orvo {

// Rotary choice of an attention layer: mode 0 full, 1 partial, 2 proportional.
struct RopeParams {
  int mode = 0;
  float theta = 10000.0f;
  float factor = 1.0f;
};

struct FamilyChoices {
  std::optional<float> logit_softcap;
  float embed_scale = 1.0f;
  bool norm_plus_one = false;
  bool gemma4_arch = false;
  bool gemma3n_arch = false;
  bool gemma3_text = false;     // rotary table of the gemma-3 text models
  bool partial_rotary = false;  // partial rotary, a quarter of each head unless configured
  bool use_gelu = false;
  bool tied_head = false;            // the output head is the embedding table
  bool ple_required = false;         // the model-level per-layer embedding parts must be present
  bool altup_required = false;       // AltUp projections and per-layer AltUp/Laurel must be present
  bool sparse_early_layers = false;  // activation sparsity on the first layers of deep models
  bool prompt_from_tokenizer = true;  // the tokenizer's family hint picks the prompt format

  // Rotary parameters of a layer of `kind` under the (completed) configuration.
  RopeParams rope_params(AttnKind kind, const ModelConfig& config) const;
  // Scale of the attention scores for heads of width head_dim.
  float query_scale(size_t head_dim) const;
  // Values without a norm weight are still RMS-normalised with unit weight.
  bool unit_v_norm() const { return gemma4_arch || gemma3n_arch; }
  // Activation-sparsity fraction of layer i of n (0 = dense).
  float activation_sparsity(size_t i, size_t n_layers) const;
};

// The one place that reads family names: the record of a model id over its
// completed configuration.
FamilyChoices resolve_family(std::string_view model_id, const ModelConfig& config);

// True when the id, ASCII-lowercased, contains "gemma-3-".
bool is_gemma3_text(std::string_view model_id);
// True when the id, ASCII-lowercased, contains "gemma-3n".
bool is_gemma3n(std::string_view model_id);
// "full_attention" on every 6th layer, else "sliding_attention".
std::vector<std::string> default_gemma3_layer_types(size_t n);
// "full_attention" on every 5th layer, else "sliding_attention".
std::vector<std::string> default_gemma4_layer_types(size_t n);
// Fills the per-family defaults of a copied configuration (rotary fraction,
// layer types, window, head sizes, shared KV layers, activation).
void complete_family_config(ModelConfig& config, std::string_view model_id);
// The same with default layer-type lists cut to at most max_fill entries.
void complete_family_config(ModelConfig& config, std::string_view model_id, size_t max_fill);
// The per-family requirements on a completed configuration.
Result<void> require_family_config(const ModelConfig& config, std::string_view model_id,
                                   ModelClass model_class);

}  // namespace orvo
