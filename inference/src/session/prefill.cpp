// Batched prefill: the whole prompt as T rows per layer through the one
// forward pass, for models whose every layer is attention with a dense
// feed-forward block.
#include <string>

#include "session/session.h"

namespace orvo {

Result<std::vector<float>> Session::prefill_batched(std::span<const uint32_t> ids) {
  return with_decode_state([&](DecodeState& state) -> Result<std::vector<float>> {
    for (size_t i = 0; i < weights.layers.size(); ++i) {
      const LayerWeights& layer = weights.layers[i];
      if (!std::holds_alternative<AttentionOp>(layer.op) ||
          !std::holds_alternative<DenseFfn>(layer.ffn)) {
        return fail(EngineError::unsupported(
            "batched prefill needs attention mixers and dense feed-forward blocks (layer " +
            std::to_string(i) + ")"));
      }
    }
    return forward_rows(state, ids);
  });
}

}  // namespace orvo
