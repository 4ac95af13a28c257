// Weights of an open model, all dense 32-bit floats, built once by
// materialize_with_config and only read afterwards.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "error.h"

namespace orvo {

struct Bundle;
struct ModelConfig;
struct LoadedWeight;

// Values of a matrix, shared between handles (tied head, reused K/V). The
// buffer never changes or moves once built: the GPU keys its copies by address.
using SharedValues = std::shared_ptr<const std::vector<float>>;

// One weight matrix: rows are outputs, columns inputs, row-major.
struct MatWeight {
  // Present: the values are still Hadamard-rotated with this seed.
  std::optional<int64_t> rotation_seed;
  SharedValues data;

  // Takes the loaded values without copying them; keeps the seed.
  static MatWeight from_loaded(LoadedWeight&& w);
  static MatWeight from_values(std::vector<float> values, std::optional<int64_t> seed = std::nullopt);
  // Rows of `second` stacked under the rows of `first`; never carries a seed.
  static MatWeight concat_out(const MatWeight& first, const MatWeight& second);

  std::span<const float> values() const {
    return data ? std::span<const float>(*data) : std::span<const float>();
  }
  size_t len() const { return data ? data->size() : 0; }
  // Dense values of one row of `width` values (an embedding lookup).
  Result<void> copy_row(size_t row, size_t width, std::span<float> out) const {
    const std::span<const float> v = values();
    size_t at = 0;
    if (__builtin_mul_overflow(row, width, &at) || at > v.size() || v.size() - at < width ||
        out.size() < width) {
      return fail(EngineError::shape("row " + std::to_string(row) + " outside the matrix"));
    }
    std::copy_n(v.data() + at, width, out.data());
    return {};
  }
  // Host address of the buffer (what the GPU keys on); null when empty.
  const float* address() const { return data && !data->empty() ? data->data() : nullptr; }
};

enum class AttnKind : uint8_t { Sliding, Full };

// "Sliding" or "Full".
const char* attn_kind_name(AttnKind kind);

struct AttentionOp {
  MatWeight q_proj;
  std::optional<MatWeight> k_proj;  // absent exactly on KV-consumer layers
  std::optional<MatWeight> v_proj;
  MatWeight o_proj;
  std::optional<std::vector<float>> q_norm;
  std::optional<std::vector<float>> k_norm;
  std::optional<std::vector<float>> v_norm;
  AttnKind attn_kind = AttnKind::Full;
  bool q_gate = false;  // q_proj rows interleave per-head query and gate values
};

struct ShortConvOp {
  MatWeight in_proj;   // 3H x H
  MatWeight out_proj;  // H x H
  std::vector<float> kernel;  // H channels of kernel_size taps
  size_t kernel_size = 0;
};

struct GatedDeltaNetOp {
  MatWeight in_proj_qkvz;  // 4*nv*hd x H: q, k, v, z
  MatWeight in_proj_ba;    // 2*nv x H: b, then a
  std::vector<float> conv1d;  // 3*nv*hd channels of kernel_size taps
  MatWeight out_proj;         // H x nv*hd
  std::vector<float> out_norm;  // hd
  std::vector<float> a_log;     // nv
  std::vector<float> dt_bias;   // nv
  size_t kernel_size = 0;
  size_t n_k_heads = 0;
  size_t n_v_heads = 0;
  size_t head_k_dim = 0;
  size_t head_v_dim = 0;
};

// The token mixer of a layer.
using LayerOp = std::variant<AttentionOp, ShortConvOp, GatedDeltaNetOp>;

struct DenseFfn {
  MatWeight gate;
  MatWeight up;
  MatWeight down;
};

struct ExpertWeights {
  MatWeight gate;
  MatWeight up;
  MatWeight down;
};

struct MoeFfn {
  MatWeight router;  // E x H
  std::vector<ExpertWeights> experts;
  size_t top_k = 1;
  bool sigmoid_router = false;
};

using FfnWeights = std::variant<DenseFfn, MoeFfn>;

struct LayerPle {
  MatWeight gate;  // dim x H
  MatWeight proj;  // H x dim
  std::vector<float> post_norm;  // H
};

struct LayerAltUp {
  MatWeight router;
  std::vector<float> router_norm;
  MatWeight prediction_coefs;
  MatWeight correction_coefs;
  std::vector<float> correct_output_scale;
};

struct LayerLaurel {
  MatWeight left;   // rank x H
  MatWeight right;  // H x rank
  std::vector<float> post_norm;
  size_t rank = 0;
};

struct PleModel {
  SharedValues embed;  // rows of num_layers * dim values
  MatWeight proj;      // (num_layers * dim) x H
  std::vector<float> proj_norm;  // dim
  size_t dim = 0;
};

struct LayerWeights {
  std::vector<float> attn_norm;
  std::vector<float> ffn_norm;
  std::optional<std::vector<float>> attn_post_norm;
  std::optional<std::vector<float>> ffn_post_norm;
  std::optional<LayerPle> ple;
  std::optional<LayerAltUp> altup;
  std::optional<LayerLaurel> laurel;
  LayerOp op;
  FfnWeights ffn;
  float activation_sparsity = 0.0f;
  float layer_scalar = 1.0f;
};

struct ModelWeights {
  MatWeight embed;
  std::vector<LayerWeights> layers;
  std::vector<float> final_norm;
  MatWeight lm_head;  // same buffer as embed when tied
  std::optional<MatWeight> mm_projector;
  std::optional<MatWeight> action_head;
  std::optional<PleModel> ple;
  std::vector<MatWeight> altup_projections;          // empty or 3
  std::vector<MatWeight> altup_unembed_projections;  // empty or 3
};

// True when the id, ASCII-lowercased, contains "gemma-3n".
bool is_gemma3n(std::string_view model_id);

// Entry i of layer_types, ASCII-lowercased; "full_attention" past its end.
std::string layer_type_str(const ModelConfig& config, size_t i);

// Builds every weight of the model from the bundle's tensors.
Result<ModelWeights> materialize_with_config(const Bundle& bundle, std::string_view model_id,
                                             const ModelConfig& config);

}  // namespace orvo
