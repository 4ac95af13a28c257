// The built-in list of models the engine runs, and model-id inference from a
// bundle directory name.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace orvo::family {

enum class ModelClass : uint8_t {
  DenseText = 0,
  MixtureOfExperts = 1,  // needs num_experts > 0 in the configuration
  Multimodal = 2,
  VisionLanguageAction = 3,
};

struct ModelSpec {
  std::string_view model_id;  // "owner/name", lower case; the only field compared
  std::string_view hub_id;    // for reference only
  ModelClass model_class;
};

// Order matters: every lookup takes the first match.
inline constexpr std::array<ModelSpec, 28> MODEL_REGISTRY = {{
    {"qwen/qwen3-0.6b", "Qwen/Qwen3-0.6B", ModelClass::DenseText},
    {"qwen/qwen3-1.7b", "Qwen/Qwen3-1.7B", ModelClass::DenseText},
    {"qwen/qwen3.5-0.8b", "Qwen/Qwen3.5-0.8B", ModelClass::DenseText},
    {"qwen/qwen3.5-2b", "Qwen/Qwen3.5-2B", ModelClass::DenseText},
    {"gemma/gemma-3-270m-it", "google/gemma-3-270m-it", ModelClass::DenseText},
    {"gemma/gemma-3-1b-it", "google/gemma-3-1b-it", ModelClass::DenseText},
    {"gemma/gemma-3n-e2b-it", "google/gemma-3n-E2B-it", ModelClass::Multimodal},
    {"gemma/gemma-3n-e4b-it", "google/gemma-3n-E4B-it", ModelClass::Multimodal},
    {"gemma/gemma-4-e2b-it", "google/gemma-4-E2B-it", ModelClass::Multimodal},
    {"gemma/gemma-4-e4b-it", "google/gemma-4-E4B-it", ModelClass::Multimodal},
    {"lfm/lfm2-350m", "LiquidAI/LFM2-350M", ModelClass::DenseText},
    {"lfm/lfm2-700m", "LiquidAI/LFM2-700M", ModelClass::DenseText},
    {"lfm/lfm2-1.2b", "LiquidAI/LFM2-1.2B", ModelClass::DenseText},
    {"lfm/lfm2-2.6b", "LiquidAI/LFM2-2.6B", ModelClass::DenseText},
    {"lfm/lfm2-8b-a1b", "LiquidAI/LFM2-8B-A1B", ModelClass::MixtureOfExperts},
    {"lfm/lfm2-vl-450m", "LiquidAI/LFM2-VL-450M", ModelClass::Multimodal},
    {"lfm/lfm2.5-350m", "LiquidAI/LFM2.5-350M", ModelClass::DenseText},
    {"lfm/lfm2.5-1.2b-instruct", "LiquidAI/LFM2.5-1.2B-Instruct", ModelClass::DenseText},
    {"lfm/lfm2.5-1.2b-thinking", "LiquidAI/LFM2.5-1.2B-Thinking", ModelClass::DenseText},
    {"lfm/lfm2.5-2.6b", "LiquidAI/LFM2.5-2.6B", ModelClass::DenseText},
    {"lfm/lfm2.5-vl-1.6b", "LiquidAI/LFM2.5-VL-1.6B", ModelClass::Multimodal},
    {"nanbeige/nanbeige4.2-3b", "Nanbeige/Nanbeige4.2-3B", ModelClass::DenseText},
    {"bonsai/bonsai-27b", "prism-ml/Bonsai-27B-unpacked", ModelClass::DenseText},
    {"inkling/inkling-small", "thinkingmachines/Inkling-Small", ModelClass::MixtureOfExperts},
    {"openvla/openvla-7b", "openvla/openvla-7b", ModelClass::VisionLanguageAction},
    {"openpi/openpi-pi0-3b", "lerobot/pi0_base", ModelClass::VisionLanguageAction},
    {"openpi/openpi-pi0.5-3b", "lerobot/pi05_base", ModelClass::VisionLanguageAction},
    {"lingbot/lingbot-vla-v2-6b", "robbyant/lingbot-vla-v2-6b", ModelClass::VisionLanguageAction},
}};

// The id a builder opens when none is given or inferred from the bundle path.
inline constexpr std::string_view kFallbackModelId = "gemma/gemma-4-e2b-it";

// The entry whose model_id equals id exactly, or null.
const ModelSpec* find_model_spec(std::string_view id);

// The registry model id named by a bundle directory such as
// "/models/gemma-3-1b-it_q4" or "lfm2-8b-a1b_q4_channel_tiny". The view points
// into MODEL_REGISTRY, never into path.
std::optional<std::string_view> infer_family_path(std::string_view path);

// The rotary base: Qwen bundles that leave it at the generic 10000 get their
// family's real base (1e7 for qwen3.5, 1e6 for other qwen).
float effective_rope_theta(std::string_view model, float rope_theta);

}  // namespace orvo::family

namespace orvo {
using family::MODEL_REGISTRY;
using family::ModelClass;
using family::ModelSpec;
}  // namespace orvo
