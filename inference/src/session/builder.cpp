// Opening a model: registry, backend, bundle, per-family configuration,
// tokenizer, weights and the optional GPU upload.
#include <sys/mman.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <utility>

#include "bundle/bundle.h"
#include "family/family.h"
#include "profile/profile.h"
#include "session/session.h"
#include "tokenizer/bundle_tokenizer.h"
#include "tokenizer/hf/unicode.h"
#include "util/text.h"

namespace orvo {

namespace {

using text::ascii_lower;
using text::contains;

bool unset_or_zero(const std::optional<size_t>& v) { return !v || *v == 0; }

void fill_layer_types(ModelConfig& cfg, std::vector<std::string> (*defaults)(size_t),
                      size_t max_fill) {
  if (!cfg.layer_types || cfg.layer_types->size() != cfg.num_layers) {
    cfg.layer_types = defaults(std::min(cfg.num_layers, max_fill));
  }
}

void fill_gemma_common(ModelConfig& cfg) {
  if (unset_or_zero(cfg.sliding_window)) cfg.sliding_window = 512;
  if (!cfg.hidden_act || cfg.hidden_act->empty()) cfg.hidden_act = "gelu_pytorch_tanh";
}

}  // namespace

void complete_family_config(ModelConfig& cfg, std::string_view id) {
  complete_family_config(cfg, id, std::numeric_limits<size_t>::max());
}

void complete_family_config(ModelConfig& cfg, std::string_view id, size_t max_fill) {
  const size_t H = cfg.hidden_size;
  const size_t L = cfg.num_layers;
  if (contains(id, "gemma-4")) {
    fill_layer_types(cfg, default_gemma4_layer_types, max_fill);
    if (unset_or_zero(cfg.sliding_window)) cfg.sliding_window = 512;
    if (!cfg.partial_rotary_factor) cfg.partial_rotary_factor = 0.25f;
    if (H >= 1024) {
      if (unset_or_zero(cfg.head_dim)) cfg.head_dim = 256;
      if (unset_or_zero(cfg.global_head_dim)) cfg.global_head_dim = 512;
      if (!cfg.num_kv_shared_layers) cfg.num_kv_shared_layers = 20;
    } else {
      if (unset_or_zero(cfg.head_dim) && cfg.num_attention_heads != 0) {
        cfg.head_dim = H / cfg.num_attention_heads;
      }
      if (unset_or_zero(cfg.global_head_dim)) cfg.global_head_dim = cfg.head_dim;
    }
  }
  if (is_gemma3_text(id)) {
    fill_layer_types(cfg, default_gemma3_layer_types, max_fill);
    fill_gemma_common(cfg);
  }
  if (is_gemma3n(id)) {
    fill_layer_types(cfg, default_gemma4_layer_types, max_fill);
    fill_gemma_common(cfg);
    if (H >= 1024) {
      if (unset_or_zero(cfg.head_dim)) cfg.head_dim = 256;
      if (!cfg.num_kv_shared_layers) cfg.num_kv_shared_layers = L >= 20 ? L - 20 : 0;
    }
  }
  if (contains(id, "qwen3.5") && !cfg.partial_rotary_factor) cfg.partial_rotary_factor = 0.25f;
}

Result<void> require_family_config(const ModelConfig& cfg, std::string_view id,
                                   ModelClass model_class) {
  const std::string sid(id);
  if (contains(id, "gemma-4")) {
    const char* missing = nullptr;
    const auto prf = cfg.partial_rotary_factor;
    if (!prf || !(*prf > 0.0f && *prf <= 1.0f)) {
      missing = "partial_rotary_factor";
    } else if (unset_or_zero(cfg.head_dim)) {
      missing = "head_dim";
    } else if (unset_or_zero(cfg.global_head_dim)) {
      missing = "global_head_dim";
    }
    if (missing) {
      return fail(EngineError::unsupported(
          sid + ": model." + missing +
          " required after Gemma-4 architecture fill (re-quantize with current model "
          "config_from_hf)"));
    }
  }
  if (contains(id, "qwen3.5") || contains(id, "bonsai")) {
    bool has_linear = false;
    if (cfg.layer_types) {
      for (const auto& t : *cfg.layer_types) {
        const std::string lt = ascii_lower(t);
        if (contains(lt, "linear_attention") || contains(lt, "delta")) {
          has_linear = true;
          break;
        }
      }
    }
    if (!has_linear) {
      return fail(EngineError::unsupported(
          sid +
          ": requires model.layer_types with Gated DeltaNet / linear_attention (dense-only "
          "bundles are unsupported until DeltaNet lands)"));
    }
  }
  if (model_class == ModelClass::MixtureOfExperts && unset_or_zero(cfg.num_experts)) {
    return fail(EngineError::unsupported(
        sid + ": MoE family requires model.num_experts > 0 in bundle config"));
  }
  return {};
}

namespace {
// Packed matrices are expanded for the upload only.
Result<void> upload_mat(CudaContext& ctx, const MatWeight& m) {
  ORVO_CHECK(gpu_weight(ctx, m));
  return {};
}
}  // namespace

bool is_gemma3_text(std::string_view model_id) {
  return contains(ascii_lower(model_id), "gemma-3-");
}

std::vector<std::string> default_gemma3_layer_types(size_t n) {
  std::vector<std::string> out;
  out.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    out.emplace_back((i + 1) % 6 == 0 ? "full_attention" : "sliding_attention");
  }
  return out;
}

std::vector<std::string> default_gemma4_layer_types(size_t n) {
  std::vector<std::string> out;
  out.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    out.emplace_back((i + 1) % 5 == 0 ? "full_attention" : "sliding_attention");
  }
  return out;
}

Result<void> upload_weights(CudaContext& ctx, const ModelWeights& w) {
  ORVO_CHECK(upload_mat(ctx, w.embed));
  ORVO_CHECK(upload_mat(ctx, w.lm_head));
  if (w.mm_projector) ORVO_CHECK(upload_mat(ctx, *w.mm_projector));
  if (w.action_head) ORVO_CHECK(upload_mat(ctx, *w.action_head));
  if (w.ple) {
    ORVO_CHECK(ctx.upload(w.ple->embed ? std::span<const float>(*w.ple->embed)
                                       : std::span<const float>()));
    ORVO_CHECK(upload_mat(ctx, w.ple->proj));
  }
  for (const auto& m : w.altup_projections) ORVO_CHECK(upload_mat(ctx, m));
  for (const auto& m : w.altup_unembed_projections) ORVO_CHECK(upload_mat(ctx, m));

  for (const LayerWeights& layer : w.layers) {
    if (const auto* a = std::get_if<AttentionOp>(&layer.op)) {
      ORVO_CHECK(upload_mat(ctx, a->q_proj));
      if (a->k_proj) ORVO_CHECK(upload_mat(ctx, *a->k_proj));
      if (a->v_proj) ORVO_CHECK(upload_mat(ctx, *a->v_proj));
      ORVO_CHECK(upload_mat(ctx, a->o_proj));
    } else if (const auto* sc = std::get_if<ShortConvOp>(&layer.op)) {
      ORVO_CHECK(upload_mat(ctx, sc->in_proj));
      ORVO_CHECK(upload_mat(ctx, sc->out_proj));
    } else if (const auto* dn = std::get_if<GatedDeltaNetOp>(&layer.op)) {
      ORVO_CHECK(upload_mat(ctx, dn->in_proj_qkvz));
      ORVO_CHECK(upload_mat(ctx, dn->in_proj_ba));
      ORVO_CHECK(upload_mat(ctx, dn->out_proj));
    }
    if (layer.ple) {
      ORVO_CHECK(upload_mat(ctx, layer.ple->gate));
      ORVO_CHECK(upload_mat(ctx, layer.ple->proj));
    }
    if (layer.altup) {
      ORVO_CHECK(upload_mat(ctx, layer.altup->router));
      ORVO_CHECK(upload_mat(ctx, layer.altup->prediction_coefs));
      ORVO_CHECK(upload_mat(ctx, layer.altup->correction_coefs));
    }
    if (layer.laurel) {
      ORVO_CHECK(upload_mat(ctx, layer.laurel->left));
      ORVO_CHECK(upload_mat(ctx, layer.laurel->right));
    }
    if (const auto* moe = std::get_if<MoeFfn>(&layer.ffn)) {
      ORVO_CHECK(upload_mat(ctx, moe->router));
      for (const auto& e : moe->experts) {
        ORVO_CHECK(upload_mat(ctx, e.gate));
        ORVO_CHECK(upload_mat(ctx, e.up));
        ORVO_CHECK(upload_mat(ctx, e.down));
      }
    } else if (const auto* d = std::get_if<DenseFfn>(&layer.ffn)) {
      ORVO_CHECK(upload_mat(ctx, d->gate));
      ORVO_CHECK(upload_mat(ctx, d->up));
      ORVO_CHECK(upload_mat(ctx, d->down));
    }
  }
  return {};
}

Result<void> require_gemma3n_altup(const ModelWeights& w, size_t /*hidden*/,
                                   std::string_view model_id) {
  const std::string id(model_id);
  if (w.altup_projections.size() != 3 || w.altup_unembed_projections.size() != 3) {
    return fail(EngineError::format(
        id +
        ": Gemma-3n AltUp projections required (altup_projections + "
        "altup_unembed_projections); refusing silent no-op"));
  }
  for (size_t i = 0; i < w.layers.size(); ++i) {
    if (!w.layers[i].altup || !w.layers[i].laurel) {
      return fail(EngineError::format(id + ": Gemma-3n layer " + std::to_string(i) +
                                      " missing AltUp/Laurel weights"));
    }
  }
  return {};
}

Session::Session() = default;
Session::Session(Session&&) noexcept = default;
Session& Session::operator=(Session&&) noexcept = default;

Session::~Session() {
  // Resource owners go in declaration order, not the reverse.
  bundle.reset();
  weights = ModelWeights{};
  config = ModelConfig{};
  tokenizer.reset();
  decode_state.reset();
  compute_label.clear();
  cuda.reset();
  profile.reset();
}

Result<Session> SessionBuilder::build(SessionBuilder b) {
  if (!b.bundle_dir) return fail(EngineError::invalid_param("model path required"));
  const std::filesystem::path dir = std::move(*b.bundle_dir);

  std::string chosen = b.model_id;
  if (!b.model_id_explicit) {
    const std::string& path_text = dir.native();
    if (hf::uni::is_valid_utf8(path_text)) {
      if (auto inferred = family::infer_family_path(path_text)) chosen = std::string(*inferred);
    }
  }
  const ModelSpec* model_spec = family::find_model_spec(chosen);
  if (!model_spec) return fail(EngineError::unsupported_family(chosen));
  const std::string_view model_id = model_spec->model_id;

  ComputeChoice choice = ORVO_TRY(compute::resolve_compute(b.compute));

  profile::LOAD_ON = b.profile_on;
  profile::load_profile_reset();

  auto bundle_watch = profile::Stopwatch::now();
  Bundle bundle = ORVO_TRY(load_bundle(dir));
  profile::load_profile_set_bundle(bundle_watch.elapsed_ms());
  // Every part was copied or decoded out of weight.bin at load and the mapping
  // is never read again: give its resident pages back (they refault from the
  // file if ever touched) so they do not add to the dense weights built next.
  if (bundle.mmap && bundle.mmap->data && bundle.mmap->size > 0) {
    ::madvise(const_cast<uint8_t*>(bundle.mmap->data), bundle.mmap->size, MADV_DONTNEED);
  }

  ModelConfig cfg = bundle.config;
  cfg.rope_theta = family::effective_rope_theta(model_id, cfg.rope_theta);
  // Every layer needs tensors of its own, so a layer count beyond the tensor
  // table can never open; the default layer types then only need to reach the
  // first layer that fails, and a hostile count allocates nothing.
  complete_family_config(cfg, model_id, bundle.tensors.size() + 1);
  ORVO_CHECK(require_family_config(cfg, model_id, model_spec->model_class));

  auto tok = ORVO_TRY(BundleTokenizer::try_load(dir));

  auto mat_watch = profile::Stopwatch::now();
  ModelWeights weights = ORVO_TRY(materialize_with_config(bundle, model_id, cfg));
  if (cfg.hidden_size >= 1024 && is_gemma3n(model_id)) {
    ORVO_CHECK(require_gemma3n_altup(weights, cfg.hidden_size, model_id));
  }
  profile::load_profile_set_materialize(mat_watch.elapsed_ms());

  std::unique_ptr<CudaContext> cuda;
  if (choice.use_cuda) {
    auto cuda_watch = profile::Stopwatch::now();
    cuda = ORVO_TRY(CudaContext::create());
    ORVO_CHECK(upload_weights(*cuda, weights));
    profile::load_profile_set_cuda_upload(cuda_watch.elapsed_ms());
  }

  Session s;
  s.gemma4_arch = contains(model_id, "gemma-4");
  s.gemma3n_arch = is_gemma3n(model_id);
  const std::string act = ascii_lower(cfg.hidden_act.value_or(""));
  if (contains(model_id, "gemma") && !s.gemma4_arch && !s.gemma3n_arch) {
    s.norm_plus_one = true;
  } else {
    s.norm_plus_one = contains(model_id, "qwen3.5");
  }
  s.use_gelu = contains(act, "gelu") || contains(model_id, "gemma");
  s.embed_scale =
      contains(model_id, "gemma") ? std::sqrt(static_cast<float>(cfg.hidden_size)) : 1.0f;
  if (s.gemma4_arch || s.gemma3n_arch) s.logit_softcap = 30.0f;
  const LoadProfile load = profile::load_profile_take();
  if (b.profile_on) s.profile = EngineProfile{std::nullopt, choice.compute_label, load};

  s.bundle = std::make_unique<Bundle>(std::move(bundle));
  s.weights = std::move(weights);
  s.config = std::move(cfg);
  s.tokenizer = std::move(tok);
  s.compute_label = std::move(choice.compute_label);
  s.cuda = std::move(cuda);
  s.model_id = model_id;
  s.use_cuda = choice.use_cuda;
  s.profile_on = b.profile_on;
  return s;
}

}  // namespace orvo
