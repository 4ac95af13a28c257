// Every name under which a weight role may be stored in a bundle, most
// preferred first: the order of a list is the lookup priority.
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace orvo::tensor_names {

using NameList = std::vector<std::string>;

inline constexpr std::array<std::string_view, 4> LAYER_PREFIXES = {
    "model.layers",
    "model.language_model.layers",
    "language_model.model.layers",
    "model.model.layers",
};

// "{prefix}.{n}.{suffix}" for each of LAYER_PREFIXES, in order.
NameList with_layer_suffix(size_t n, std::string_view suffix);
// A weight outside the layers: "model.language_model.S", "language_model.model.S", "model.S".
NameList model_level_names(std::string_view s);

NameList attn_q_names(size_t n);
NameList attn_k_names(size_t n);
NameList attn_v_names(size_t n);
NameList attn_o_names(size_t n);
NameList attn_norm_names(size_t n);
NameList attn_q_norm_names(size_t n);
NameList attn_k_norm_names(size_t n);
NameList attn_v_norm_names(size_t n);
NameList attn_post_norm_names(size_t n);
NameList ffn_norm_names(size_t n);
NameList ffn_post_norm_names(size_t n);
NameList ffn_gate_names(size_t n);
NameList ffn_up_names(size_t n);
NameList ffn_down_names(size_t n);
NameList moe_router_names(size_t n);
NameList moe_expert_gate_names(size_t n, size_t e);
NameList moe_expert_up_names(size_t n, size_t e);
NameList moe_expert_down_names(size_t n, size_t e);
NameList conv_in_proj_names(size_t n);
NameList conv_out_proj_names(size_t n);
NameList conv_kernel_names(size_t n);
// x is a tensor-name tail such as "conv1d.weight" or "A_log".
NameList linear_attn_names(size_t n, std::string_view x);
NameList layer_scalar_names(size_t n);
NameList layer_ple_gate_names(size_t n);
NameList layer_ple_proj_names(size_t n);
NameList layer_ple_post_norm_names(size_t n);
NameList layer_altup_router_names(size_t n);
NameList layer_altup_router_norm_names(size_t n);
NameList layer_altup_prediction_coef_names(size_t n);
NameList layer_altup_correction_coef_names(size_t n);
NameList layer_altup_correct_scale_names(size_t n);
NameList layer_laurel_left_names(size_t n);
NameList layer_laurel_right_names(size_t n);
NameList layer_laurel_norm_names(size_t n);

NameList altup_projection_names(size_t k);
NameList altup_unembed_names(size_t k);

}  // namespace orvo::tensor_names
