// The open model: start-up parameters, the Session record and every session
// operation of the forward pass, generation and the text entry points.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bundle/config.h"
#include "chat/chat.h"
#include "compute.h"
#include "cuda_rt.h"
#include "error.h"
#include "family/choices.h"
#include "family/family.h"
#include "large_pages.h"
#include "ops/norm.h"
#include "profile/profile.h"
#include "session/weights.h"
#include "tokenizer/bundle_tokenizer.h"

namespace orvo {

struct Bundle;

// Timings of one generation, milliseconds.
struct GenerationStats {
  double prefill_ms = 0.0;
  double decode_ms = 0.0;
  double mixer_matmul_ms = 0.0;
  double ffn_matmul_ms = 0.0;
  double lm_head_matmul_ms = 0.0;
};

// The session's timing record, kept only when profiling is on.
struct EngineProfile {
  std::optional<GenerationStats> stats;
  std::string compute_label;
  LoadProfile load;
};

// Points the product timers of this thread at a request's record for the
// scope's life (nested scopes restore the outer record).
class TimingScope {
 public:
  explicit TimingScope(GenerationStats& into);
  ~TimingScope();
  TimingScope(const TimingScope&) = delete;
  TimingScope& operator=(const TimingScope&) = delete;

 private:
  GenerationStats* previous_;
};

// Which GenerationStats timer a weight product feeds.
enum class MatmulTimer : uint8_t { Mixer = 0, Ffn = 1, LmHead = 2, Untimed = 3 };

// Layer index of the last producer of each attention kind.
struct KvSourceMap {
  std::array<std::optional<size_t>, 2> slot;

  std::optional<size_t> get(AttnKind kind) const { return slot[static_cast<size_t>(kind)]; }
  void set(AttnKind kind, size_t layer) { slot[static_cast<size_t>(kind)] = layer; }
  bool empty() const { return !slot[0] && !slot[1]; }
};

// Allocates like LargePageAllocator, but growing a vector leaves the new
// floats unset: the key/value products write a prompt's cache rows in place,
// so zeroing them first was one more serial pass over every layer's rows.
template <class T>
struct UninitAllocator : LargePageAllocator<T> {
  template <class U>
  struct rebind {
    using other = UninitAllocator<U>;
  };
  UninitAllocator() = default;
  template <class U>
  UninitAllocator(const UninitAllocator<U>&) noexcept {}
  template <class U>
  void construct(U* p) noexcept {
    ::new (static_cast<void*>(p)) U;
  }
  template <class U, class... A>
  void construct(U* p, A&&... a) {
    ::new (static_cast<void*>(p)) U(std::forward<A>(a)...);
  }
};

// One layer's key or value cache: rows of kv width, appended in order.
using CacheRows = std::vector<float, UninitAllocator<float>>;

// Buffers the forward pass writes products and attention into, reused from
// layer to layer and request to request: grown when a request needs more,
// never shrunk, so their pages are allocated and faulted in once.
using ScratchRows = std::vector<float, LargePageAllocator<float>>;
struct Scratch {
  ScratchRows x, norm, q, k, v, attn, gate, up, cut, act, out;
  // The key/value cache buffers of the last request, emptied, for the next.
  std::vector<CacheRows> k_cache, v_cache;

  static std::span<float> take(ScratchRows& buf, size_t n) {
    if (buf.size() < n) {
      buf.clear();
      buf.shrink_to_fit();
      buf.resize(n);
    }
    return std::span<float>(buf).first(n);
  }
};

// What a generation carries from one token to the next.
struct DecodeState {
  std::vector<CacheRows> k_cache;  // per layer, rows of kv width
  std::vector<CacheRows> v_cache;
  KvSourceMap kv_source;
  std::vector<std::optional<std::vector<float>>> conv_state;   // per layer
  std::vector<std::optional<std::vector<float>>> delta_state;  // per layer
  size_t pos = 0;
  Scratch scratch;
  // Windowed caches drop the rows no later query can read; off keeps every
  // row, for tests comparing the two.
  bool trim_windows = true;
};

struct GenerateOptions {
  size_t max_tokens = 16;
};

struct Generation {
  std::vector<uint32_t> tokens;  // without the stop token
  std::string text;
};

class Session;

// Start-up parameters of a model.
struct SessionBuilder {
  std::string model_id{family::kFallbackModelId};
  std::optional<std::filesystem::path> bundle_dir;
  bool model_id_explicit = false;
  bool profile_on = false;
  ComputePreference compute = ComputePreference::Auto;

  static SessionBuilder make() { return SessionBuilder{}; }
  // Opens the model; all-or-nothing.
  static Result<Session> build(SessionBuilder builder);
};

// What opening a model builds: read-only while requests run. Its family
// choices are the resolved record it derives from.
struct OpenModel : FamilyChoices {
  std::unique_ptr<Bundle> bundle;
  ModelWeights weights;
  ModelConfig config;                        // completed per family by build
  std::optional<BundleTokenizer> tokenizer;  // absent: no tokenizer.json
  std::string compute_label;
  std::unique_ptr<cuda_rt::CudaContext> cuda;  // non-null exactly when use_cuda
  std::string_view model_id;                   // the registry's static text
  bool use_cuda = false;
  bool profile_on = false;
};

// The open model and the state of the request it is running: the decode
// state in flight, the scratch buffers kept between requests, the timings.
// Resources are released in this order: bundle, weights, config, tokenizer,
// decode state, compute label, GPU context, profile.
class Session : public OpenModel {
 public:
  std::optional<DecodeState> decode_state;
  Scratch workspace;  // the scratch buffers between requests
  std::optional<EngineProfile> profile;
  GenerationStats stats;  // timings of the last request, kept when profiling

  Session();
  ~Session();
  Session(Session&&) noexcept;
  Session& operator=(Session&&) noexcept;
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // --- products and decode state (products.cpp) ---

  // The one dispatch of every weight product: GPU or CPU.
  // Times go to the record of the request running on this thread (TimingScope).
  Result<std::vector<float>> wmm(const MatWeight& w, std::span<const float> x, size_t out_f,
                                 size_t in_f, MatmulTimer timer) const;
  // A product on its own, timed into this session's stats.
  Result<std::vector<float>> wmm(const MatWeight& w, std::span<const float> x, size_t out_f,
                                 size_t in_f, MatmulTimer timer);
  // wmm writing into y (rows*out_f values, all written).
  Result<void> wmm_into(const MatWeight& w, std::span<const float> x, size_t out_f, size_t in_f,
                        MatmulTimer timer, std::span<float> y) const;
  // wmm of one input against several matrices, into ys[j] (out_fs[j] values
  // per row each): plain CPU weights, or up to four packed ones, go to the
  // pool as one batch, with the values each wmm would give.
  Result<void> wmm_shared_into(std::span<const MatWeight* const> ws, std::span<const float> x,
                               std::span<const size_t> out_fs, size_t in_f, MatmulTimer timer,
                               std::span<const std::span<float>> ys) const;
  bool shared_batch(std::span<const MatWeight* const> ws, std::span<const float> x,
                    std::span<const size_t> out_fs, size_t in_f) const;
  // RMS norm with eps 1e-6; (1 + w) scaling when norm_plus_one.
  Result<std::vector<float>> norm(bool norm_plus_one, std::span<const float> x,
                                  std::span<const float> w) const;
  // norm writing into y (as long as x; y may be x), bit for bit the same.
  Result<void> norm_into(bool norm_plus_one, std::span<const float> x, std::span<const float> w,
                         std::span<float> y) const;
  // x += norm(delta) (or delta when there is no norm weight).
  Result<void> add_normed_residual(std::span<float> x, std::span<const float> delta,
                                   const std::optional<std::vector<float>>& norm) const;
  DecodeState fresh_decode_state() const;

  // --- forward step (forward.cpp) ---

  // T >= 1 ids as T rows through every layer; logits of the last id. The one
  // forward pass behind forward_step, prefill_batched and generate.
  Result<std::vector<float>> forward_rows(DecodeState& state, std::span<const uint32_t> ids) const;
  Result<std::vector<float>> forward_step_with(DecodeState& state, uint32_t token) const;
  Result<std::vector<float>> forward_step(uint32_t token);
  // Runs f on the session's decode state, moved out for the call and back
  // afterwards (as far as f got on failure).
  template <class F>
  Result<std::vector<float>> with_decode_state(F&& f) {
    const TimingScope timing(stats);
    if (!decode_state) {
      return fail(EngineError::invalid_param("decode state missing; call generate/prefill first"));
    }
    DecodeState state = std::move(*decode_state);
    decode_state.reset();
    std::swap(state.scratch, workspace);
    Result<std::vector<float>> out = f(state);
    std::swap(state.scratch, workspace);
    decode_state = std::move(state);
    return out;
  }
  // Final norm, output head and softcap of one row of hidden values.
  Result<std::vector<float>> output_logits(std::span<const float> row) const;

  // --- attention layers (attention.cpp) ---

  // T rows through an attention layer; h is the normalised input (T*H values).
  Result<std::vector<float>> attention_mixer(const AttentionOp& op, size_t layer,
                                             std::span<const float> h, DecodeState& state) const;
  // The window of a layer kind's attention, absent for full attention.
  std::optional<size_t> attention_window(AttnKind kind) const;
  // The rotary table shared by the one-token and the batched attention.
  RopeParams rope_params(AttnKind kind) const;
  Result<void> apply_rope(std::span<float> x, size_t head_dim, size_t pos, int mode, float theta,
                          float factor) const;
  Result<std::vector<float>> apply_v_norm(std::vector<float> v,
                                          const std::optional<std::vector<float>>& v_norm,
                                          size_t head_dim) const;
  // The same on v in place (a failure leaves v as it was).
  Result<void> v_norm_in_place(std::span<float> v, const std::optional<std::vector<float>>& v_norm,
                               size_t head_dim) const;

  // attention_mixer with its result in state.scratch.out.
  Result<std::span<const float>> attention_rows(const AttentionOp& op, size_t layer,
                                                std::span<const float> h, DecodeState& state) const;

  // --- recurrent mixers (recurrent.cpp) ---

  Result<std::vector<float>> short_conv_mixer(const ShortConvOp& op, size_t layer,
                                              std::span<const float> h, DecodeState& state) const;
  Result<std::vector<float>> gated_delta_mixer(const GatedDeltaNetOp& op, size_t layer,
                                               std::span<const float> h, DecodeState& state) const;

  // --- feed-forward (ffn.cpp) ---

  Result<std::vector<float>> apply_ffn(const LayerWeights& layer, std::span<const float> x,
                                       size_t hidden) const;
  // The same with the products written into the request's scratch buffers;
  // the result lives in scratch.out.
  Result<std::span<const float>> apply_ffn(const LayerWeights& layer, std::span<const float> x,
                                           size_t hidden, Scratch& scratch) const;
  // One row through the routed experts, given its router logits.
  Result<std::vector<float>> moe_row(const MoeFfn& moe, std::span<const float> x,
                                     std::span<const float> logits, size_t hidden) const;

  // --- generation (generate.cpp) ---

  Result<Generation> generate(std::span<const uint32_t> prompt, const GenerateOptions& options);

  // --- per-layer embeddings (ple.cpp) ---

  // T rows of num_layers*dim inputs, absent without a PleModel.
  Result<std::optional<std::vector<float>>> compute_ple_inputs(std::span<const uint32_t> ids,
                                                               std::span<const float> x) const;
  Result<std::optional<std::vector<float>>> ple_delta(
      std::span<const float> x, const LayerWeights& layer, size_t i,
      const std::optional<std::vector<float>>& inputs, size_t hidden) const;
  Result<void> apply_ple(std::span<float> x, const LayerWeights& layer, size_t i,
                         const std::optional<std::vector<float>>& inputs, size_t hidden) const;

  // --- AltUp streams and Laurel (altup.cpp) ---

  using Streams = std::vector<std::vector<float>>;
  Result<Streams> gemma3n_expand_streams(std::span<const float> x, size_t hidden) const;
  Result<std::vector<float>> altup_modalities(const LayerAltUp& altup, std::span<const float> s,
                                              size_t hidden) const;
  Result<Streams> altup_predict(const LayerWeights& layer, const Streams& streams,
                                size_t hidden) const;
  Result<std::vector<float>> apply_laurel(const LayerWeights& layer, std::span<const float> h,
                                          size_t hidden) const;
  Result<void> gemma3n_after_attn(Streams& streams, const Streams& preds,
                                  std::span<const float> laurel, std::span<const float> o, size_t i,
                                  const std::optional<std::vector<float>>& inputs) const;
  Result<Streams> altup_correct(const LayerWeights& layer, const Streams& preds,
                                std::span<const float> actual, size_t hidden) const;
  Result<void> scale_altup_active(const LayerWeights& layer, std::span<float> v,
                                  size_t hidden) const;
  Result<std::vector<float>> match_token_magnitude(std::span<const float> y,
                                                   std::span<const float> ref, size_t hidden) const;
  Result<std::vector<float>> gemma3n_unembed_streams(const Streams& streams, size_t hidden) const;

  // --- batched prefill (prefill.cpp) ---

  // Runs T >= 2 prompt ids as T rows per layer; logits of the last id.
  Result<std::vector<float>> prefill_batched(std::span<const uint32_t> ids);
  Result<void> apply_rope_seq(std::span<float> x, size_t rows, size_t width, size_t head_dim,
                              float theta, float factor, size_t start_pos, int mode) const;

  // --- text, embedding and transcription (entry.cpp) ---

  std::vector<uint32_t> encode_chat(std::span<const chat::ChatTurn> turns) const;
  std::vector<uint32_t> encode_text(std::string_view text) const;
  std::string decode_tokens(std::span<const uint32_t> ids) const;
  Result<std::vector<float>> embed_text(std::string_view text) const;
  Result<std::string> transcribe_pcm16le(std::span<const uint8_t> bytes) const;
};

// x *= s, skipped when s is 1 within 1e-8.
void apply_layer_scalar(std::span<float> x, float s);
// Uploads every weight matrix once, model level first, then layer by layer.
Result<void> upload_weights(cuda_rt::CudaContext& context, const ModelWeights& weights);
Result<void> require_gemma3n_altup(const ModelWeights& weights, size_t hidden,
                                   std::string_view model_id);

// q and gate de-interleaved per head from seq rows of 2*heads*head_dim values.
Result<std::pair<std::vector<float>, std::vector<float>>> split_interleaved_q_gate(
    std::span<const float> x, size_t seq, size_t heads, size_t head_dim);
// x[i] *= sigmoid(gate[i]).
Result<void> apply_sigmoid_gate(std::span<float> x, std::span<const float> gate);
// Gaussian top-k activation-sparsity cut of gate rows of `width` values.
Result<std::vector<float>> gaussian_topk(std::span<const float> gate, size_t width, float sparsity);
// The same into out (as long as gate, all written).
Result<void> gaussian_topk_into(std::span<const float> gate, size_t width, float sparsity,
                                std::span<float> out);
using ops::gated_activation_into;

}  // namespace orvo
