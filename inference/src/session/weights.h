// Weights of an open model, built once by materialize_with_config and only
// read afterwards. A matrix is dense 32-bit floats or a codebook (or binary16)
// matrix kept packed; one the products read lies in a copy WeightPlacement
// made at open, or in place in the mapped weight.bin.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "bundle/floats.h"
#include "error.h"
#include "ops/packed.h"

namespace orvo {

struct Bundle;
class MappedFileReader;
struct ModelConfig;
struct LoadedWeight;
struct FamilyChoices;
struct PackedTensor;
namespace cuda_rt {
class CudaContext;
}
using cuda_rt::CudaContext;

// Values of a matrix, shared between handles (tied head, reused K/V). The
// buffer never changes or moves once built: the GPU keys its copies by address.
using SharedValues = FloatBuffer;

// A codebook matrix kept packed, shared between handles like dense values.
class PackedMat {
 public:
  explicit PackedMat(std::shared_ptr<const PackedTensor> src);
  PackedMat(const PackedMat&) = delete;
  PackedMat& operator=(const PackedMat&) = delete;
  ~PackedMat();

  const ops::PackedWeight& weight() const { return w_; }
  size_t len() const { return w_.rows * w_.cols; }
  // All values expanded, made once on first use and kept: only for code that
  // has no packed path (the kernels never ask for it).
  std::span<const float> dense() const;
  // A host address range of len() floats reserved for this matrix, the key of
  // its GPU copy; it holds the values only while stage_dense() is in effect.
  const float* gpu_key() const;
  // Expands the values into the key range (for one upload), then drops them.
  Result<std::span<const float>> stage_dense() const;
  void unstage() const;
  bool on_gpu() const { return on_gpu_; }
  void set_on_gpu() const { on_gpu_ = true; }

 private:
  std::shared_ptr<const PackedTensor> src_;  // keeps the stream and codebook alive
  ops::PackedWeight w_;
  mutable std::once_flag dense_once_;
  mutable FloatBuffer dense_;
  mutable std::mutex gpu_mu_;
  mutable void* key_ = nullptr;
  mutable size_t key_bytes_ = 0;
  mutable bool on_gpu_ = false;
};

// One weight matrix: rows are outputs, columns inputs, row-major.
struct MatWeight {
  SharedValues data;                        // dense values; null when packed
  std::shared_ptr<const PackedMat> packed;  // set instead of data

  // Takes the loaded values (or packed form) without copying them.
  static MatWeight from_loaded(LoadedWeight&& w);
  static MatWeight from_values(std::vector<float> values);
  // Rows of `second` stacked under the rows of `first`.
  static MatWeight concat_out(const MatWeight& first, const MatWeight& second);

  bool is_packed() const { return packed != nullptr; }
  // Dense values. A packed matrix expands itself once for this (memory of a
  // dense copy): products and row lookups use wmm and copy_row instead.
  std::span<const float> values() const {
    if (packed) return packed->dense();
    return data ? std::span<const float>(*data) : std::span<const float>();
  }
  size_t len() const { return packed ? packed->len() : data ? data->size() : 0; }
  // Dense values of row `row` of a matrix `width` wide (embedding lookup):
  // ShapeMismatch when out is not `width` long or the row is past the end.
  Result<void> copy_row(size_t row, size_t width, std::span<float> out) const;
  // Host address the GPU keys this matrix on; null when empty.
  const float* address() const {
    if (packed) return packed->gpu_key();
    return data && !data->empty() ? data->data() : nullptr;
  }
};

// Makes sure the GPU holds the matrix's dense values and returns the span to
// pass to CudaContext::linear (a packed matrix is expanded for the upload only).
Result<std::span<const float>> gpu_weight(CudaContext& ctx, const MatWeight& m);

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
  MatWeight in_proj;          // 3H x H
  MatWeight out_proj;         // H x H
  std::vector<float> kernel;  // H channels of kernel_size taps
  size_t kernel_size = 0;
};

struct GatedDeltaNetOp {
  MatWeight in_proj_qkvz;       // 4*nv*hd x H: q, k, v, z
  MatWeight in_proj_ba;         // 2*nv x H: b, then a
  std::vector<float> conv1d;    // 3*nv*hd channels of kernel_size taps
  MatWeight out_proj;           // H x nv*hd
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
  MatWeight gate;                // dim x H
  MatWeight proj;                // H x dim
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
  SharedValues embed;            // rows of num_layers * dim values
  MatWeight proj;                // (num_layers * dim) x H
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

// Where the matrices the products read every token live: a matrix a
// keep_packed lookup hands out from the mapped weight.bin (a codebook
// stream, a binary16 or a binary32 matrix) is copied into one arena with huge
// pages advised, read from the file rather than faulted through the mapping.
// Read in place from the file's page-cache pages (small ones, when the file
// came into the cache in pieces) the same products ran at about two thirds of
// the speed. One placement serves one materialisation; its arena lives as
// long as the matrices copied into it.
class WeightPlacement {
 public:
  // `file` (may be null or hold nothing) reads weight.bin for the copies;
  // without it they are made through the mapping.
  WeightPlacement(const Bundle& bundle, const MappedFileReader* file)
      : bundle_(bundle), file_(file) {}
  WeightPlacement(const WeightPlacement&) = delete;
  WeightPlacement& operator=(const WeightPlacement&) = delete;

  // The loaded matrix, copied into the arena when it comes from the mapping
  // and there is room; a copied 4-bit stream is rearranged for the wide unit
  // (ops::pair_rows) while the file's bytes stay as they are. Anything else
  // (outside the mapping, past the arena's room, as when one tensor is taken
  // twice, or a model too large for the memory available) stays in place.
  LoadedWeight place(LoadedWeight w);
  // Room for every stream place may copy: product_stream_bytes of each
  // tensor, each from a 64-byte boundary.
  static size_t room(const Bundle& bundle);

 private:
  // `bytes` copied into the arena (`owner` then keeps the copy); empty when
  // they stay in place.
  std::span<uint8_t> resident_stream(std::span<const uint8_t> bytes,
                                     std::shared_ptr<const void>& owner);

  const Bundle& bundle_;
  const MappedFileReader* file_;
  std::shared_ptr<ByteArena> arena_;  // made on first use
  bool in_place_ = false;             // no arena: too large, or refused
};

// Entry i of layer_types, ASCII-lowercased; "full_attention" past its end.
std::string layer_type_str(const ModelConfig& config, size_t i);

// Builds every weight of the model from the bundle's tensors, under the
// family record resolved for model_id and config; `weight_file` reads the
// matrices placed for the products (see WeightPlacement).
Result<ModelWeights> materialize_with_config(const Bundle& bundle, std::string_view model_id,
                                             const ModelConfig& config,
                                             const FamilyChoices& family,
                                             const MappedFileReader* weight_file);

}  // namespace orvo
