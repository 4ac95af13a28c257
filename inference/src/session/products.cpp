// Weight products, normalisation, residual adds and the decode state.
#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <utility>

#include "cuda_rt.h"
#include "ops/linear.h"
#include "ops/norm.h"
#include "ops/packed.h"
#include "session/clock.h"
#include "session/session.h"

namespace orvo {

namespace {

// The epsilon shared by every norm in this file.
constexpr float kNormEps = 1e-6f;

// The timing record of the request running on this thread, if any.
thread_local GenerationStats* t_timings = nullptr;

// Adds a product's time to the timer it feeds.
void add_matmul_time(MatmulTimer timer, double ms) {
  // Outside any TimingScope on this thread, times are dropped.
  if (t_timings == nullptr) return;
  GenerationStats& stats = *t_timings;
  switch (timer) {
    case MatmulTimer::Mixer: stats.mixer_matmul_ms += ms; break;
    case MatmulTimer::Ffn: stats.ffn_matmul_ms += ms; break;
    case MatmulTimer::LmHead: stats.lm_head_matmul_ms += ms; break;
    case MatmulTimer::Untimed: break;
  }
}

// A packed weight's product into y, with the same fallback.
Result<void> packed_linear_into(std::span<const float> x, const PackedMat& w, size_t out_f,
                                size_t in_f, std::span<float> y) {
  // The packed kernel runs only when the requested shape equals the stored one. Any other shape
  // goes through the dense values, so the dense kernel decides between an answer and a
  // ShapeMismatch.
  if (out_f == w.weight().rows && in_f == w.weight().cols)
    return ops::linear_packed_into(x, w.weight(), y);
  return ops::linear_cpu_into(x, w.dense(), out_f, in_f, y);
}

// A packed weight's product. A caller that reads the matrix with another
// shape gets what the dense kernel gives on the expanded values (its answer
// or its ShapeMismatch).
Result<std::vector<float>> packed_linear(std::span<const float> x, const PackedMat& w, size_t out_f,
                                         size_t in_f) {
  if (out_f == w.weight().rows && in_f == w.weight().cols) return ops::linear_packed(x, w.weight());
  return ops::linear_cpu(x, w.dense(), out_f, in_f);
}

}  // namespace

// Saves the pointer that was active and installs this record, so nested scopes restore the outer
// record when they end.
TimingScope::TimingScope(GenerationStats& into) : previous_(t_timings) {
  t_timings = &into;
}

TimingScope::~TimingScope() {
  t_timings = previous_;
}

// Directs timing into this session's stats for the duration of the call. The const overload
// records into whatever record is active on the thread, or nowhere.
Result<std::vector<float>> Session::wmm(const MatWeight& w, std::span<const float> x, size_t out_f,
                                        size_t in_f, MatmulTimer timer) {
  const TimingScope timing(stats);
  return std::as_const(*this).wmm(w, x, out_f, in_f, timer);
}

Result<std::vector<float>> Session::wmm(const MatWeight& w, std::span<const float> x, size_t out_f,
                                        size_t in_f, MatmulTimer timer) const {
  // The clock starts before the branch, so on CUDA the time includes the gpu_weight lookup.
  const auto start = std::chrono::steady_clock::now();
  Result<std::vector<float>> y = [&]() -> Result<std::vector<float>> {
    if (use_cuda) {
      if (!cuda) return fail(EngineError::unsupported("compute=cuda but CudaContext missing"));
      return cuda->linear(x, ORVO_TRY(gpu_weight(*cuda, w)), out_f, in_f);
    }
    if (w.packed) return packed_linear(x, *w.packed, out_f, in_f);
    return ops::linear_cpu(x, w.values(), out_f, in_f);
  }();
  // A failed product returns before timing, so errors add no time.
  if (!y) return y;
  if (profile_on) add_matmul_time(timer, session_detail::elapsed_ms(start));
  return y;
}

Result<void> Session::wmm_into(const MatWeight& w, std::span<const float> x, size_t out_f,
                               size_t in_f, MatmulTimer timer, std::span<float> y) const {
  // The CUDA path reuses wmm, then copies its result into y after checking the length.
  if (use_cuda) {
    const auto v = ORVO_TRY(wmm(w, x, out_f, in_f, timer));
    if (v.size() != y.size()) return fail(EngineError::shape("product output length mismatch"));
    std::copy(v.begin(), v.end(), y.begin());
    return {};
  }
  const auto start = std::chrono::steady_clock::now();
  if (w.packed) {
    ORVO_CHECK(packed_linear_into(x, *w.packed, out_f, in_f, y));
  } else {
    ORVO_CHECK(ops::linear_cpu_into(x, w.values(), out_f, in_f, y));
  }
  if (profile_on) add_matmul_time(timer, session_detail::elapsed_ms(start));
  return {};
}

// True when the products of x against ws can go to the pool as one batch.
bool Session::shared_batch(std::span<const MatWeight* const> ws, std::span<const float> x,
                           std::span<const size_t> out_fs, size_t in_f) const {
  // A batch is possible only on the CPU, with one output size per weight, a non-zero in_f that
  // divides x, and unpacked weights whose length is exactly out_f*in_f. The product is checked for
  // overflow.
  bool plain = !use_cuda && ws.size() == out_fs.size() && in_f != 0 && x.size() % in_f == 0;
  for (size_t j = 0; plain && j < ws.size(); ++j) {
    size_t want = 0;
    plain =
        !ws[j]->packed && !__builtin_mul_overflow(out_fs[j], in_f, &want) && ws[j]->len() == want;
  }
  return plain;
}

Result<void> Session::wmm_shared_into(std::span<const MatWeight* const> ws,
                                      std::span<const float> x, std::span<const size_t> out_fs,
                                      size_t in_f, MatmulTimer timer,
                                      std::span<const std::span<float>> ys) const {
  if (ys.size() != ws.size() || ys.size() != out_fs.size())
    return fail(EngineError::shape("shared product output count mismatch"));
  // Packed matrices read with their own shapes share one pool batch too.
  bool packed = !use_cuda && ws.size() <= 4;
  for (size_t j = 0; packed && j < ws.size(); ++j) {
    packed = ws[j]->packed && ws[j]->packed->weight().rows == out_fs[j] &&
             ws[j]->packed->weight().cols == in_f;
  }
  if (packed) {
    const auto start = std::chrono::steady_clock::now();
    std::array<const ops::PackedWeight*, 4> pws{};
    for (size_t j = 0; j < ws.size(); ++j) pws[j] = &ws[j]->packed->weight();
    ORVO_CHECK(ops::linear_packed_shared_into(x, std::span(pws).first(ws.size()), ys));
    if (profile_on) add_matmul_time(timer, session_detail::elapsed_ms(start));
    return {};
  }
  // Otherwise each product runs alone through wmm_into, and each is timed separately.
  if (!shared_batch(ws, x, out_fs, in_f)) {
    for (size_t j = 0; j < ws.size(); ++j)
      ORVO_CHECK(wmm_into(*ws[j], x, out_fs[j], in_f, timer, ys[j]));
    return {};
  }
  const auto start = std::chrono::steady_clock::now();
  std::array<std::span<const float>, 4> spans;
  // The spans array holds only four weights, so a larger batch fails.
  if (ws.size() > spans.size()) return fail(EngineError::shape("too many shared products"));
  for (size_t j = 0; j < ws.size(); ++j) spans[j] = ws[j]->values();
  ORVO_CHECK(ops::linear_cpu_shared_into(x, std::span(spans).first(ws.size()), in_f, ys));
  if (profile_on) add_matmul_time(timer, session_detail::elapsed_ms(start));
  return {};
}

Result<std::vector<float>> Session::norm(bool plus_one, std::span<const float> x,
                                         std::span<const float> w) const {
  // The plus-one form scales by 1 + w, not by w.
  return plus_one ? ops::rms_norm_gemma(x, w, kNormEps) : ops::rms_norm(x, w, kNormEps);
}

Result<void> Session::add_normed_residual(std::span<float> x, std::span<const float> delta,
                                          const std::optional<std::vector<float>>& norm_w) const {
  // Checked before any write, so a length error leaves x unchanged.
  if (x.size() != delta.size()) return fail(EngineError::shape("residual length mismatch"));
  if (norm_w) {
    // x[i] = norm(delta)[i] + x[i], without a buffer for the norm.
    ORVO_CHECK(ops::rms_norm_add_into(norm_plus_one, delta, *norm_w, kNormEps, x));
  } else {
    for (size_t i = 0; i < x.size(); ++i) x[i] = delta[i] + x[i];
  }
  return {};
}

Result<void> Session::norm_into(bool plus_one, std::span<const float> x, std::span<const float> w,
                                std::span<float> y) const {
  return ops::rms_norm_into(plus_one, x, w, kNormEps, y);
}

// Key and value caches have one entry per configured layer. Convolution and delta state have one
// entry per weighted layer: nullopt where the layer keeps no such state, zeros where it does. pos
// restarts at 0.
DecodeState Session::fresh_decode_state() const {
  DecodeState st;
  const size_t n_layers = config.num_layers;
  st.k_cache.resize(n_layers);
  st.v_cache.resize(n_layers);
  st.conv_state.reserve(weights.layers.size());
  st.delta_state.reserve(weights.layers.size());
  for (const LayerWeights& layer : weights.layers) {
    if (const auto* sc = std::get_if<ShortConvOp>(&layer.op)) {
      // A kernel size of 0 is treated like 1, which gives an empty but present history.
      const size_t km1 = sc->kernel_size >= 1 ? sc->kernel_size - 1 : 0;
      // The history holds kernel_size-1 earlier rows of hidden width.
      st.conv_state.emplace_back(std::vector<float>(km1 * config.hidden_size, 0.0f));
      st.delta_state.emplace_back(std::nullopt);
    } else if (const auto* dn = std::get_if<GatedDeltaNetOp>(&layer.op)) {
      const size_t km1 = dn->kernel_size >= 1 ? dn->kernel_size - 1 : 0;
      // Two key-sized groups plus one value-sized group of channels. For example, 2 heads of 3
      // give 2*2*3 + 2*3 = 18.
      const size_t channels = 2 * dn->n_k_heads * dn->head_k_dim + dn->n_v_heads * dn->head_v_dim;
      st.conv_state.emplace_back(std::vector<float>(km1 * channels, 0.0f));
      // One head_k_dim x head_v_dim matrix per value head, starting at zero.
      st.delta_state.emplace_back(
          std::vector<float>(dn->n_v_heads * dn->head_k_dim * dn->head_v_dim, 0.0f));
    } else {
      st.conv_state.emplace_back(std::nullopt);
      st.delta_state.emplace_back(std::nullopt);
    }
  }
  st.pos = 0;
  return st;
}

}  // namespace orvo
