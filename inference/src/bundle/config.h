// The records of a bundle's config.json: the whole file and its `model` object.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/json.h"

namespace orvo {

// The model architecture, as config.json gives it. Plain value: the session
// copies it and fills family defaults into the copy.
struct ModelConfig {
  size_t hidden_size = 0;
  size_t num_layers = 0;
  size_t num_attention_heads = 0;
  size_t num_kv_heads = 0;
  size_t intermediate_size = 0;
  size_t vocab_size = 0;
  size_t context_length = 0;
  float rope_theta = 10000.0f;
  std::optional<size_t> head_dim;
  std::optional<std::vector<std::string>> layer_types;
  std::optional<size_t> num_kv_shared_layers;
  std::optional<bool> use_double_wide_mlp;
  std::optional<std::string> hidden_act;
  std::optional<size_t> num_experts;
  std::optional<size_t> num_experts_per_tok;
  std::optional<bool> tie_word_embeddings;
  std::optional<size_t> conv_l_cache;
  std::optional<size_t> sliding_window;
  std::optional<float> partial_rotary_factor;
  std::optional<size_t> global_head_dim;

  friend bool operator==(const ModelConfig&, const ModelConfig&) = default;
};

// The whole config.json; lives only while a bundle loads.
struct BundleConfig {
  std::string format;
  uint32_t format_version = 0;
  std::string quantization;
  size_t group_size_default = 0;
  std::optional<int64_t> hadamard_seed;
  ModelConfig model;
  json::Object tensors;  // tensor name -> entry, as written
};

// Typed reading of config.json. The error is the reader's message with its
// " at line {} column {}" suffix.
std::expected<BundleConfig, std::string> parse_bundle_config(std::string_view text);
// A `model` object (or array) on its own.
std::expected<ModelConfig, std::string> parse_model_config(std::string_view text);

}  // namespace orvo
