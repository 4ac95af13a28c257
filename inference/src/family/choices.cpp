/*
 * Turns a model id and its configuration into per-family decisions. complete_family_config fills
 * missing configuration fields by id substring, require_family_config rejects a completed
 * configuration that still lacks what its family needs, and resolve_family derives the
 * FamilyChoices record. rope_params, query_scale and activation_sparsity then answer from that
 * record alone. The family is detected by substring tests on the id: some tests lowercase it first
 * and some compare it as given.
 */
#include "family/choices.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "util/text.h"

namespace orvo {

namespace {

using text::ascii_lower;
using text::contains;

// An absent value and an explicit 0 both count as missing, so a 0 in the bundle also gets the
// family default.
bool unset_or_zero(const std::optional<size_t>& v) {
  return !v || *v == 0;
}

// Replaces the list when it is absent or its length differs from num_layers, and cuts the new list
// to max_fill entries. For example, 26 layers with max_fill 4 yield 4 entries, and since 4 still
// differs from 26, a later call refills the list.
void fill_layer_types(ModelConfig& cfg, std::vector<std::string> (*defaults)(size_t),
                      size_t max_fill) {
  if (!cfg.layer_types || cfg.layer_types->size() != cfg.num_layers) {
    cfg.layer_types = defaults(std::min(cfg.num_layers, max_fill));
  }
}

// Shared by the gemma-3 text and gemma-3n paths; an empty activation name counts as unset.
void fill_gemma_common(ModelConfig& cfg) {
  if (unset_or_zero(cfg.sliding_window)) cfg.sliding_window = 512;
  if (!cfg.hidden_act || cfg.hidden_act->empty()) cfg.hidden_act = "gelu_pytorch_tanh";
}

}  // namespace

bool is_gemma3_text(std::string_view model_id) {
  return contains(ascii_lower(model_id), "gemma-3-");
}

bool is_gemma3n(std::string_view model_id) {
  return contains(ascii_lower(model_id), "gemma-3n");
}

FamilyChoices resolve_family(std::string_view model_id, const ModelConfig& cfg) {
  FamilyChoices f;
  // These two tests match the id as given, unlike is_gemma3n and is_gemma3_text, which lowercase
  // it first.
  const bool gemma = contains(model_id, "gemma");
  const bool qwen35 = contains(model_id, "qwen3.5");
  f.gemma4_arch = contains(model_id, "gemma-4");
  f.gemma3n_arch = is_gemma3n(model_id);
  f.gemma3_text = is_gemma3_text(model_id);
  f.partial_rotary = qwen35;
  f.norm_plus_one = (gemma && !f.gemma4_arch && !f.gemma3n_arch) || qwen35;
  f.use_gelu = contains(ascii_lower(cfg.hidden_act.value_or("")), "gelu") || gemma;
  // For example, hidden_size 1152 gives a scale of about 33.94; other families keep 1.
  f.embed_scale = gemma ? std::sqrt(static_cast<float>(cfg.hidden_size)) : 1.0f;
  if (f.gemma4_arch || f.gemma3n_arch) f.logit_softcap = 30.0f;
  // "qwen3.5" also contains "qwen3", so it is excluded explicitly and ties its head only when the
  // configuration says so.
  f.tied_head = cfg.tie_word_embeddings.value_or(false) || f.gemma4_arch || f.gemma3n_arch ||
                (contains(model_id, "qwen3") && !qwen35);
  f.ple_required = (f.gemma4_arch || f.gemma3n_arch) && cfg.hidden_size >= 1024;
  f.altup_required = f.gemma3n_arch && cfg.hidden_size >= 1024;
  f.sparse_early_layers = f.gemma3n_arch;
  f.prompt_from_tokenizer = !f.gemma4_arch;
  return f;
}

RopeParams FamilyChoices::rope_params(AttnKind kind, const ModelConfig& config) const {
  const std::optional<float> f = config.partial_rotary_factor;
  // Only a factor strictly between 0 and 1 counts as partial; 1.0 or an absent factor means the
  // whole head rotates.
  const bool f_partial = f && *f > 0.0f && *f < 1.0f;
  if (gemma4_arch) {
    if (kind == AttnKind::Sliding) return {0, 10000.0f, 1.0f};
    // For example, factor 0.25 on a full layer gives {2, 1e6, 0.25}, and an absent factor gives
    // {0, 1e6, 1.0}.
    return {f_partial ? 2 : 0, 1000000.0f, f.value_or(1.0f)};
  }
  if (gemma3_text || gemma3n_arch) {
    if (kind == AttnKind::Sliding) return {0, 10000.0f, 1.0f};
    // A theta within 0.5 of 10000 is raised to 1e6. For example, 10000 becomes 1e6, while 500000
    // is kept.
    const float theta =
        std::fabs(config.rope_theta + -10000.0f) < 0.5f ? 1000000.0f : config.rope_theta;
    return {0, theta, 1.0f};
  }
  if (partial_rotary) {
    // An absent factor defaults to a quarter and gives {1, theta, 0.25}; a configured 1.0 gives
    // mode 0 with factor 1.0.
    const float factor = f.value_or(0.25f);
    return {factor > 0.0f && factor < 1.0f ? 1 : 0, config.rope_theta, factor};
  }
  return {0, config.rope_theta, 1.0f};
}

float FamilyChoices::query_scale(size_t head_dim) const {
  // For example, head_dim 256 gives 1/16 = 0.0625; the gemma-4 and gemma-3n paths leave scores
  // unscaled.
  return (gemma4_arch || gemma3n_arch) ? 1.0f : 1.0f / std::sqrt(static_cast<float>(head_dim));
}

float FamilyChoices::activation_sparsity(size_t i, size_t n_layers) const {
  // For example, a gemma-3n model of 35 layers gets 0.95 on layers 0 to 9, while one of 26 layers
  // stays dense throughout.
  return (i < 10 && n_layers >= 30 && sparse_early_layers) ? 0.95f : 0.0f;
}

std::vector<std::string> default_gemma3_layer_types(size_t n) {
  std::vector<std::string> out;
  out.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    // For n = 12, indices 5 and 11 are full attention.
    out.emplace_back((i + 1) % 6 == 0 ? "full_attention" : "sliding_attention");
  }
  return out;
}

std::vector<std::string> default_gemma4_layer_types(size_t n) {
  std::vector<std::string> out;
  out.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    // For n = 10, indices 4 and 9 are full attention.
    out.emplace_back((i + 1) % 5 == 0 ? "full_attention" : "sliding_attention");
  }
  return out;
}

void complete_family_config(ModelConfig& cfg, std::string_view id) {
  // Unbounded form: the default lists cover every layer.
  complete_family_config(cfg, id, std::numeric_limits<size_t>::max());
}

void complete_family_config(ModelConfig& cfg, std::string_view id, size_t max_fill) {
  const size_t H = cfg.hidden_size;
  const size_t L = cfg.num_layers;
  // Most fields are written only when unset, but a layer-type list of the wrong length is
  // replaced.
  if (contains(id, "gemma-4")) {
    fill_layer_types(cfg, default_gemma4_layer_types, max_fill);
    if (unset_or_zero(cfg.sliding_window)) cfg.sliding_window = 512;
    if (!cfg.partial_rotary_factor) cfg.partial_rotary_factor = 0.25f;
    if (H >= 1024) {
      if (unset_or_zero(cfg.head_dim)) cfg.head_dim = 256;
      if (unset_or_zero(cfg.global_head_dim)) cfg.global_head_dim = 512;
      if (!cfg.num_kv_shared_layers) cfg.num_kv_shared_layers = 20;
    } else {
      // Smaller models derive head_dim from the width, for example 640 / 8 heads = 80. With 0
      // heads, head_dim stays as it was, and global_head_dim copies whatever head_dim now holds.
      if (unset_or_zero(cfg.head_dim) && cfg.num_attention_heads != 0) {
        cfg.head_dim = H / cfg.num_attention_heads;
      }
      if (unset_or_zero(cfg.global_head_dim)) cfg.global_head_dim = cfg.head_dim;
    }
  }
  // A gemma-3n id contains "gemma-3n" but not "gemma-3-", so this block and the next never both
  // run.
  if (is_gemma3_text(id)) {
    fill_layer_types(cfg, default_gemma3_layer_types, max_fill);
    fill_gemma_common(cfg);
  }
  if (is_gemma3n(id)) {
    // gemma-3n takes the five-layer pattern of gemma-4 rather than the gemma-3 one.
    fill_layer_types(cfg, default_gemma4_layer_types, max_fill);
    fill_gemma_common(cfg);
    if (H >= 1024) {
      if (unset_or_zero(cfg.head_dim)) cfg.head_dim = 256;
      // For example, 35 layers give 15 shared layers; fewer than 20 layers give 0 instead of
      // wrapping the unsigned subtraction.
      if (!cfg.num_kv_shared_layers) cfg.num_kv_shared_layers = L >= 20 ? L - 20 : 0;
    }
  }
  if (contains(id, "qwen3.5") && !cfg.partial_rotary_factor) cfg.partial_rotary_factor = 0.25f;
}

Result<void> require_family_config(const ModelConfig& cfg, std::string_view id,
                                   ModelClass model_class) {
  const std::string sid(id);
  if (contains(id, "gemma-4")) {
    const char* missing = nullptr;
    const auto prf = cfg.partial_rotary_factor;
    // The factor must lie in (0, 1], so 1.0 passes here even though rope_params treats it as not
    // partial. The checks stop at the first missing field.
    if (!prf || !(*prf > 0.0f && *prf <= 1.0f)) {
      missing = "partial_rotary_factor";
    } else if (unset_or_zero(cfg.head_dim)) {
      missing = "head_dim";
    } else if (unset_or_zero(cfg.global_head_dim)) {
      missing = "global_head_dim";
    }
    if (missing) {
      return fail(EngineError::unsupported(
          sid + ": model." + missing +
          " required after Gemma-4 architecture fill (re-quantize with current model "
          "config_from_hf)"));
    }
  }
  // Passes when any layer type, lowercased, contains "linear_attention" or "delta"; an absent list
  // fails.
  if (contains(id, "qwen3.5") || contains(id, "bonsai")) {
    bool has_linear = false;
    if (cfg.layer_types) {
      for (const auto& t : *cfg.layer_types) {
        const std::string lt = ascii_lower(t);
        if (contains(lt, "linear_attention") || contains(lt, "delta")) {
          has_linear = true;
          break;
        }
      }
    }
    if (!has_linear) {
      return fail(EngineError::unsupported(
          sid +
          ": requires model.layer_types with Gated DeltaNet / linear_attention (dense-only "
          "bundles are unsupported until DeltaNet lands)"));
    }
  }
  if (model_class == ModelClass::MixtureOfExperts && unset_or_zero(cfg.num_experts)) {
    return fail(EngineError::unsupported(
        sid + ": MoE family requires model.num_experts > 0 in bundle config"));
  }
  return {};
}

}  // namespace orvo
