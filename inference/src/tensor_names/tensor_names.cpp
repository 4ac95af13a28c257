/*
 * Builds ordered lists of the names a weight role may be stored under, earliest preferred. Every
 * builder goes through fill, which puts arguments into the "{}" slots of a pattern in one
 * left-to-right pass over the pattern alone, so text that arrives as an argument is never
 * rescanned. layer_role puts the "blk.N" names first, then each dotted suffix under all four
 * LAYER_PREFIXES. model_role puts one short name ahead of the three model_level_names forms. Each
 * call builds fresh strings and keeps nothing between calls.
 */
#include "tensor_names/tensor_names.h"

#include <initializer_list>

namespace orvo::tensor_names {
namespace {

// Replaces each "{}" of pat, left to right, with the next of args.
std::string fill(std::string_view pat, std::initializer_list<std::string_view> args) {
  std::string out;
  // Capacity hint only: output longer than the pattern plus 16 bytes still works, the string just
  // grows.
  out.reserve(pat.size() + 16);
  auto arg = args.begin();
  size_t i = 0;
  while (i < pat.size()) {
    // Once args run out, any further "{}" is copied as literal text. A '{' at the last position
    // compares a one-character tail and never matches. Example: fill("blk.{}.x", {"3"}) gives
    // "blk.3.x".
    if (arg != args.end() && pat.compare(i, 2, "{}") == 0) {
      // The argument goes to out while i moves only through pat, so braces inside an argument stay
      // verbatim.
      out += *arg++;
      i += 2;
    } else {
      out += pat[i++];
    }
  }
  return out;
}

// GGUF names first (N then the extra argument), then each suffix under every
// layer prefix: suffix-major order.
NameList layer_role(size_t n, std::initializer_list<std::string_view> gguf,
                    std::initializer_list<std::string_view> suffixes, std::string_view extra = {}) {
  const std::string ns = std::to_string(n);
  NameList out;
  // Exact size: one name per GGUF pattern plus one per suffix and prefix pair; for example, ffn_up
  // gives 1 + 3*4 = 13.
  out.reserve(gguf.size() + suffixes.size() * LAYER_PREFIXES.size());
  // Each GGUF pattern takes the layer number in its first slot and extra in its second; a pattern
  // with one slot ignores extra.
  for (std::string_view g : gguf) out.push_back(fill(g, {ns, extra}));
  for (std::string_view s : suffixes) {
    // A suffix's only slot takes extra (an expert index or a linear_attn tail); a suffix without a
    // slot comes back unchanged.
    const std::string suffix = fill(s, {extra});
    // The prefix loop sits inside the suffix loop, so all four prefixes of one suffix are listed
    // before the next suffix starts.
    for (std::string_view p : LAYER_PREFIXES) out.push_back(fill("{}.{}.{}", {p, ns, suffix}));
  }
  return out;
}

// One root-level name filled with k comes first, then the three model_level_names forms of the
// filled level name: four names in all, matching the reserve.
NameList model_role(size_t k, std::string_view first, std::string_view level) {
  const std::string ks = std::to_string(k);
  NameList out;
  out.reserve(4);
  out.push_back(fill(first, {ks}));
  for (std::string& s : model_level_names(fill(level, {ks}))) out.push_back(std::move(s));
  return out;
}

}  // namespace

NameList with_layer_suffix(size_t n, std::string_view suffix) {
  // The suffix is final text here: braces in it are not placeholders.
  const std::string ns = std::to_string(n);
  NameList out;
  out.reserve(LAYER_PREFIXES.size());
  for (std::string_view p : LAYER_PREFIXES) out.push_back(fill("{}.{}.{}", {p, ns, suffix}));
  return out;
}

// The most nested wrapper comes first and bare "model." last; s lands as an argument, so any
// braces in it survive.
NameList model_level_names(std::string_view s) {
  return {fill("model.language_model.{}", {s}), fill("language_model.model.{}", {s}),
          fill("model.{}", {s})};
}

NameList attn_q_names(size_t n) {
  return layer_role(n, {"blk.{}.attn_q.weight"}, {"self_attn.q_proj.weight"});
}
NameList attn_k_names(size_t n) {
  return layer_role(n, {"blk.{}.attn_k.weight"}, {"self_attn.k_proj.weight"});
}
NameList attn_v_names(size_t n) {
  return layer_role(n, {"blk.{}.attn_v.weight"}, {"self_attn.v_proj.weight"});
}
NameList attn_o_names(size_t n) {
  return layer_role(n, {"blk.{}.attn_output.weight"}, {"self_attn.o_proj.weight"});
}
NameList attn_norm_names(size_t n) {
  // Two suffixes give 1 + 2*4 = 9 names, with every input_layernorm form ahead of any
  // operator_norm form.
  return layer_role(n, {"blk.{}.attn_norm.weight"},
                    {"input_layernorm.weight", "operator_norm.weight"});
}
NameList attn_q_norm_names(size_t n) {
  return layer_role(n, {"blk.{}.attn_q_norm.weight"},
                    {"self_attn.q_norm.weight", "self_attn.query_layernorm.weight"});
}
NameList attn_k_norm_names(size_t n) {
  return layer_role(n, {"blk.{}.attn_k_norm.weight"},
                    {"self_attn.k_norm.weight", "self_attn.key_layernorm.weight"});
}
NameList attn_v_norm_names(size_t n) {
  return layer_role(n, {"blk.{}.attn_v_norm.weight"},
                    {"self_attn.v_norm.weight", "self_attn.value_layernorm.weight"});
}
NameList attn_post_norm_names(size_t n) {
  return layer_role(n, {"blk.{}.attn_post_norm.weight"}, {"post_attention_layernorm.weight"});
}
NameList ffn_norm_names(size_t n) {
  // post_attention_layernorm is also in attn_post_norm_names; here it ranks after all four
  // pre_feedforward_layernorm forms, so when both are present the pre-feedforward name comes first
  // in this list.
  return layer_role(
      n, {"blk.{}.ffn_norm.weight"},
      {"pre_feedforward_layernorm.weight", "post_attention_layernorm.weight", "ffn_norm.weight"});
}
NameList ffn_post_norm_names(size_t n) {
  return layer_role(n, {"blk.{}.ffn_post_norm.weight"}, {"post_feedforward_layernorm.weight"});
}
NameList ffn_gate_names(size_t n) {
  return layer_role(n, {"blk.{}.ffn_gate.weight"},
                    {"mlp.gate_proj.weight", "mlp.w1.weight", "feed_forward.w1.weight"});
}
NameList ffn_up_names(size_t n) {
  return layer_role(n, {"blk.{}.ffn_up.weight"},
                    {"mlp.up_proj.weight", "mlp.w3.weight", "feed_forward.w3.weight"});
}
NameList ffn_down_names(size_t n) {
  return layer_role(n, {"blk.{}.ffn_down.weight"},
                    {"mlp.down_proj.weight", "mlp.w2.weight", "feed_forward.w2.weight"});
}
NameList moe_router_names(size_t n) {
  // Both GGUF patterns come before any suffix name: 2 + 3*4 = 14.
  return layer_role(
      n, {"blk.{}.ffn_gate_inp.weight", "blk.{}.moe_gate.weight"},
      {"block_sparse_moe.gate.weight", "mlp.gate.weight", "feed_forward.gate.weight"});
}
NameList moe_expert_gate_names(size_t n, size_t e) {
  // e fills the second slot of the GGUF pattern and the only slot of each suffix; with n=2, e=7
  // the first name is "blk.2.ffn_gate.7.weight", and there are 1 + 4*4 = 17 names.
  return layer_role(
      n, {"blk.{}.ffn_gate.{}.weight"},
      {"block_sparse_moe.experts.{}.w1.weight", "block_sparse_moe.experts.{}.gate_proj.weight",
       "mlp.experts.{}.gate_proj.weight", "mlp.experts.{}.w1.weight"},
      std::to_string(e));
}
NameList moe_expert_up_names(size_t n, size_t e) {
  return layer_role(
      n, {"blk.{}.ffn_up.{}.weight"},
      {"block_sparse_moe.experts.{}.w3.weight", "block_sparse_moe.experts.{}.up_proj.weight",
       "mlp.experts.{}.up_proj.weight", "mlp.experts.{}.w3.weight"},
      std::to_string(e));
}
NameList moe_expert_down_names(size_t n, size_t e) {
  return layer_role(
      n, {"blk.{}.ffn_down.{}.weight"},
      {"block_sparse_moe.experts.{}.w2.weight", "block_sparse_moe.experts.{}.down_proj.weight",
       "mlp.experts.{}.down_proj.weight", "mlp.experts.{}.w2.weight"},
      std::to_string(e));
}
NameList conv_in_proj_names(size_t n) {
  return layer_role(n, {"blk.{}.conv_in.weight"}, {"conv.in_proj.weight"});
}
NameList conv_out_proj_names(size_t n) {
  return layer_role(n, {"blk.{}.conv_out.weight"}, {"conv.out_proj.weight"});
}
NameList conv_kernel_names(size_t n) {
  return layer_role(n, {"blk.{}.conv_kernel.weight"}, {"conv.conv.weight"});
}
NameList linear_attn_names(size_t n, std::string_view x) {
  // x fills each slot as plain text, so "A_log" yields "blk.N.linear_attn.A_log", then the
  // linear_attn form under each prefix before any self_attn form.
  return layer_role(n, {"blk.{}.linear_attn.{}"}, {"linear_attn.{}", "self_attn.{}"}, x);
}
NameList layer_scalar_names(size_t n) {
  return layer_role(n, {"blk.{}.layer_scalar"}, {"layer_scalar"});
}
NameList layer_ple_gate_names(size_t n) {
  return layer_role(n, {"blk.{}.ple_gate.weight"}, {"per_layer_input_gate.weight"});
}
NameList layer_ple_proj_names(size_t n) {
  return layer_role(n, {"blk.{}.ple_proj.weight"}, {"per_layer_projection.weight"});
}
NameList layer_ple_post_norm_names(size_t n) {
  return layer_role(n, {"blk.{}.ple_post_norm.weight"}, {"post_per_layer_input_norm.weight"});
}
NameList layer_altup_router_names(size_t n) {
  return layer_role(n, {"blk.{}.altup_router.weight"}, {"altup.modality_router.weight"});
}
NameList layer_altup_router_norm_names(size_t n) {
  return layer_role(n, {"blk.{}.altup_router_norm.weight"}, {"altup.router_norm.weight"});
}
NameList layer_altup_prediction_coef_names(size_t n) {
  return layer_role(n, {"blk.{}.altup_pred.weight"}, {"altup.prediction_coefs.weight"});
}
NameList layer_altup_correction_coef_names(size_t n) {
  return layer_role(n, {"blk.{}.altup_corr.weight"}, {"altup.correction_coefs.weight"});
}
NameList layer_altup_correct_scale_names(size_t n) {
  // The bare and ".weight" spellings are both listed, bare first, in the GGUF part and in the
  // suffix part: 2 + 2*4 = 10 names.
  return layer_role(n, {"blk.{}.altup_correct_scale", "blk.{}.altup_correct_scale.weight"},
                    {"altup.correct_output_scale", "altup.correct_output_scale.weight"});
}
NameList layer_laurel_left_names(size_t n) {
  return layer_role(n, {"blk.{}.laurel_left.weight"}, {"laurel.linear_left.weight"});
}
NameList layer_laurel_right_names(size_t n) {
  return layer_role(n, {"blk.{}.laurel_right.weight"}, {"laurel.linear_right.weight"});
}
NameList layer_laurel_norm_names(size_t n) {
  return layer_role(n, {"blk.{}.laurel_norm.weight"}, {"laurel.post_laurel_norm.weight"});
}

NameList altup_projection_names(size_t k) {
  // k fills both the short name and the level name; for example, k=0 gives "altup_proj.0.weight"
  // and then the three forms of "altup_projections.0.weight".
  return model_role(k, "altup_proj.{}.weight", "altup_projections.{}.weight");
}
NameList altup_unembed_names(size_t k) {
  return model_role(k, "altup_unembed.{}.weight", "altup_unembed_projections.{}.weight");
}

}  // namespace orvo::tensor_names
