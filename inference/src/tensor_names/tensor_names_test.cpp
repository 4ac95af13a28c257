/*
 * Checks the name builders against literal expectations. Whole lists are compared for a few roles.
 * Every per-layer role is then checked for length, leading names, uniqueness and one further name.
 * The last test checks that braces arriving in a tail or suffix are copied rather than treated as
 * slots. The expected lists restate the priority order, so any reordering of prefixes, suffixes or
 * GGUF patterns in the builders has to be matched here.
 */
#include "tensor_names/tensor_names.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

namespace orvo::tensor_names {
namespace {

// Each full vector is compared, so content and order must both match; EXPECT_EQ keeps checking
// later cases after a mismatch.
TEST(TensorNames, FullListsInPriorityOrder) {
  struct Case {
    const char* what;
    NameList got;
    NameList want;
  };
  // ffn_up pins suffix-major order: the four up_proj names precede any w3 name, and the four w3
  // names precede feed_forward.w3. linear_attn shows the tail filling "linear_attn.{}" under every
  // prefix before "self_attn.{}" is tried.
  const Case cases[] = {
      {"attn_q(0)",
       attn_q_names(0),
       {"blk.0.attn_q.weight", "model.layers.0.self_attn.q_proj.weight",
        "model.language_model.layers.0.self_attn.q_proj.weight",
        "language_model.model.layers.0.self_attn.q_proj.weight",
        "model.model.layers.0.self_attn.q_proj.weight"}},
      {"ffn_up(3)",
       ffn_up_names(3),
       {"blk.3.ffn_up.weight", "model.layers.3.mlp.up_proj.weight",
        "model.language_model.layers.3.mlp.up_proj.weight",
        "language_model.model.layers.3.mlp.up_proj.weight",
        "model.model.layers.3.mlp.up_proj.weight", "model.layers.3.mlp.w3.weight",
        "model.language_model.layers.3.mlp.w3.weight",
        "language_model.model.layers.3.mlp.w3.weight", "model.model.layers.3.mlp.w3.weight",
        "model.layers.3.feed_forward.w3.weight",
        "model.language_model.layers.3.feed_forward.w3.weight",
        "language_model.model.layers.3.feed_forward.w3.weight",
        "model.model.layers.3.feed_forward.w3.weight"}},
      {"linear_attn(4, A_log)",
       linear_attn_names(4, "A_log"),
       {"blk.4.linear_attn.A_log", "model.layers.4.linear_attn.A_log",
        "model.language_model.layers.4.linear_attn.A_log",
        "language_model.model.layers.4.linear_attn.A_log", "model.model.layers.4.linear_attn.A_log",
        "model.layers.4.self_attn.A_log", "model.language_model.layers.4.self_attn.A_log",
        "language_model.model.layers.4.self_attn.A_log", "model.model.layers.4.self_attn.A_log"}},
      {"altup_unembed(2)",
       altup_unembed_names(2),
       {"altup_unembed.2.weight", "model.language_model.altup_unembed_projections.2.weight",
        "language_model.model.altup_unembed_projections.2.weight",
        "model.altup_unembed_projections.2.weight"}},
      {"altup_projection(0)",
       altup_projection_names(0),
       {"altup_proj.0.weight", "model.language_model.altup_projections.0.weight",
        "language_model.model.altup_projections.0.weight", "model.altup_projections.0.weight"}},
      {"model_level(embed_tokens.weight)",
       model_level_names("embed_tokens.weight"),
       {"model.language_model.embed_tokens.weight", "language_model.model.embed_tokens.weight",
        "model.embed_tokens.weight"}},
      {"with_layer_suffix(12, x)",
       with_layer_suffix(12, "x"),
       {"model.layers.12.x", "model.language_model.layers.12.x", "language_model.model.layers.12.x",
        "model.model.layers.12.x"}},
  };
  // The case label is streamed into the failure message, so a mismatch names its role.
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want) << c.what;
}

// Count, head and one later name of every role, with numbers that would show a
// swapped argument or a leading zero.
TEST(TensorNames, EveryRoleShape) {
  // count is the exact list length, the number of GGUF patterns plus four times the number of
  // suffixes; head is compared as a prefix of the list.
  struct Case {
    const char* what;
    NameList got;
    size_t count;
    NameList head;               // first names, in order
    std::string fifth_or_later;  // some name that must be present
  };
  // Worked counts: attn_norm 1 + 2*4 = 9, ffn_gate 1 + 3*4 = 13, moe_router 2 + 3*4 = 14, each
  // expert role 1 + 4*4 = 17, altup_correct_scale 2 + 2*4 = 10, each single-suffix role 1 + 4 = 5.
  const Case cases[] = {
      {"attn_k",
       attn_k_names(1),
       5,
       {"blk.1.attn_k.weight"},
       "model.layers.1.self_attn.k_proj.weight"},
      {"attn_v",
       attn_v_names(1),
       5,
       {"blk.1.attn_v.weight"},
       "model.layers.1.self_attn.v_proj.weight"},
      {"attn_o",
       attn_o_names(1),
       5,
       {"blk.1.attn_output.weight"},
       "model.layers.1.self_attn.o_proj.weight"},
      {"attn_norm",
       attn_norm_names(2),
       9,
       {"blk.2.attn_norm.weight", "model.layers.2.input_layernorm.weight"},
       "model.model.layers.2.operator_norm.weight"},
      {"attn_q_norm",
       attn_q_norm_names(2),
       9,
       {"blk.2.attn_q_norm.weight", "model.layers.2.self_attn.q_norm.weight"},
       "model.layers.2.self_attn.query_layernorm.weight"},
      {"attn_k_norm",
       attn_k_norm_names(2),
       9,
       {"blk.2.attn_k_norm.weight", "model.layers.2.self_attn.k_norm.weight"},
       "model.layers.2.self_attn.key_layernorm.weight"},
      {"attn_v_norm",
       attn_v_norm_names(2),
       9,
       {"blk.2.attn_v_norm.weight", "model.layers.2.self_attn.v_norm.weight"},
       "model.layers.2.self_attn.value_layernorm.weight"},
      {"attn_post_norm",
       attn_post_norm_names(7),
       5,
       {"blk.7.attn_post_norm.weight"},
       "model.layers.7.post_attention_layernorm.weight"},
      {"ffn_norm",
       ffn_norm_names(7),
       13,
       {"blk.7.ffn_norm.weight", "model.layers.7.pre_feedforward_layernorm.weight"},
       "model.layers.7.post_attention_layernorm.weight"},
      {"ffn_post_norm",
       ffn_post_norm_names(7),
       5,
       {"blk.7.ffn_post_norm.weight"},
       "model.layers.7.post_feedforward_layernorm.weight"},
      {"ffn_gate",
       ffn_gate_names(10),
       13,
       {"blk.10.ffn_gate.weight", "model.layers.10.mlp.gate_proj.weight"},
       "model.model.layers.10.feed_forward.w1.weight"},
      {"ffn_down",
       ffn_down_names(10),
       13,
       {"blk.10.ffn_down.weight", "model.layers.10.mlp.down_proj.weight"},
       "model.model.layers.10.feed_forward.w2.weight"},
      {"moe_router",
       moe_router_names(1),
       14,
       {"blk.1.ffn_gate_inp.weight", "blk.1.moe_gate.weight",
        "model.layers.1.block_sparse_moe.gate.weight"},
       "model.model.layers.1.feed_forward.gate.weight"},
      {"moe_expert_gate",
       moe_expert_gate_names(2, 7),
       17,
       {"blk.2.ffn_gate.7.weight", "model.layers.2.block_sparse_moe.experts.7.w1.weight"},
       "model.model.layers.2.mlp.experts.7.w1.weight"},
      {"moe_expert_up",
       moe_expert_up_names(2, 7),
       17,
       {"blk.2.ffn_up.7.weight", "model.layers.2.block_sparse_moe.experts.7.w3.weight"},
       "model.layers.2.block_sparse_moe.experts.7.up_proj.weight"},
      {"moe_expert_down",
       moe_expert_down_names(2, 7),
       17,
       {"blk.2.ffn_down.7.weight", "model.layers.2.block_sparse_moe.experts.7.w2.weight"},
       "model.layers.2.mlp.experts.7.down_proj.weight"},
      {"conv_in",
       conv_in_proj_names(0),
       5,
       {"blk.0.conv_in.weight"},
       "model.layers.0.conv.in_proj.weight"},
      {"conv_out",
       conv_out_proj_names(0),
       5,
       {"blk.0.conv_out.weight"},
       "model.layers.0.conv.out_proj.weight"},
      {"conv_kernel",
       conv_kernel_names(0),
       5,
       {"blk.0.conv_kernel.weight"},
       "model.layers.0.conv.conv.weight"},
      {"layer_scalar",
       layer_scalar_names(3),
       5,
       {"blk.3.layer_scalar"},
       "model.layers.3.layer_scalar"},
      {"ple_gate",
       layer_ple_gate_names(3),
       5,
       {"blk.3.ple_gate.weight"},
       "model.layers.3.per_layer_input_gate.weight"},
      {"ple_proj",
       layer_ple_proj_names(3),
       5,
       {"blk.3.ple_proj.weight"},
       "model.layers.3.per_layer_projection.weight"},
      {"ple_post_norm",
       layer_ple_post_norm_names(3),
       5,
       {"blk.3.ple_post_norm.weight"},
       "model.layers.3.post_per_layer_input_norm.weight"},
      {"altup_router",
       layer_altup_router_names(4),
       5,
       {"blk.4.altup_router.weight"},
       "model.layers.4.altup.modality_router.weight"},
      {"altup_router_norm",
       layer_altup_router_norm_names(4),
       5,
       {"blk.4.altup_router_norm.weight"},
       "model.layers.4.altup.router_norm.weight"},
      {"altup_pred",
       layer_altup_prediction_coef_names(4),
       5,
       {"blk.4.altup_pred.weight"},
       "model.layers.4.altup.prediction_coefs.weight"},
      {"altup_corr",
       layer_altup_correction_coef_names(4),
       5,
       {"blk.4.altup_corr.weight"},
       "model.layers.4.altup.correction_coefs.weight"},
      {"altup_correct_scale",
       layer_altup_correct_scale_names(5),
       10,
       {"blk.5.altup_correct_scale", "blk.5.altup_correct_scale.weight",
        "model.layers.5.altup.correct_output_scale"},
       "model.model.layers.5.altup.correct_output_scale.weight"},
      {"laurel_left",
       layer_laurel_left_names(6),
       5,
       {"blk.6.laurel_left.weight"},
       "model.layers.6.laurel.linear_left.weight"},
      {"laurel_right",
       layer_laurel_right_names(6),
       5,
       {"blk.6.laurel_right.weight"},
       "model.layers.6.laurel.linear_right.weight"},
      {"laurel_norm",
       layer_laurel_norm_names(6),
       5,
       {"blk.6.laurel_norm.weight"},
       "model.layers.6.laurel.post_laurel_norm.weight"},
  };
  for (const Case& c : cases) {
    // Every failure inside this iteration is tagged with the role label.
    SCOPED_TRACE(c.what);
    // ASSERT ends the whole test on a wrong length and skips the remaining cases. It has to come
    // before the prefix slice, which reads head.size() elements from the start of the list.
    ASSERT_EQ(c.got.size(), c.count);
    EXPECT_EQ(NameList(c.got.begin(), c.got.begin() + static_cast<ptrdiff_t>(c.head.size())),
              c.head);
    // The set of names is as large as the list only when no name repeats, for instance if a suffix
    // were listed twice.
    EXPECT_EQ(std::set<std::string>(c.got.begin(), c.got.end()).size(), c.got.size())
        << "duplicate name";
    // Only presence is checked, at any position, so this pins membership but not rank.
    EXPECT_NE(std::find(c.got.begin(), c.got.end(), c.fifth_or_later), c.got.end())
        << c.fifth_or_later;
  }
}

// Both routes for outside text are covered: a linear_attn tail passed through a suffix slot and
// then the prefix pattern, and direct arguments to with_layer_suffix and model_level_names.
TEST(TensorNames, SuffixTextIsInsertedVerbatim) {
  // A tail holding braces must not be treated as a placeholder.
  const NameList got = linear_attn_names(0, "a{}b");
  // front is the GGUF name, where the tail fills the second slot of "blk.{}.linear_attn.{}".
  EXPECT_EQ(got.front(), "blk.0.linear_attn.a{}b");
  // back is the last suffix under the last prefix, showing the tail passed through two fill calls
  // unchanged.
  EXPECT_EQ(got.back(), "model.model.layers.0.self_attn.a{}b");
  EXPECT_EQ(with_layer_suffix(1, "a{}b").front(), "model.layers.1.a{}b");
  // back of model_level_names is the bare "model." form.
  EXPECT_EQ(model_level_names("a{}b").back(), "model.a{}b");
}

}  // namespace
}  // namespace orvo::tensor_names
