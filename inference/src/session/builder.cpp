// Opening a model: registry, backend, bundle, per-family configuration,
// tokenizer, weights and the optional GPU upload.
#include <sys/mman.h>

#include <algorithm>
#include <string>
#include <utility>

#include "bundle/bundle.h"
#include "family/family.h"
#include "profile/profile.h"
#include "session/session.h"
#include "tokenizer/bundle_tokenizer.h"
#include "tokenizer/hf/unicode.h"

namespace orvo {

namespace {
// Packed matrices are expanded for the upload only.
Result<void> upload_mat(CudaContext& ctx, const MatWeight& m) {
  ORVO_CHECK(gpu_weight(ctx, m));
  return {};
}
}  // namespace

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
    return fail(EngineError::format(id +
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
  // Resource owners go in the order the class lists, not member order.
  bundle.reset();
  weights = ModelWeights{};
  config = ModelConfig{};
  tokenizer.reset();
  decode_state.reset();
  workspace = Scratch{};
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
  // The directory is opened once and every file read through that handle: a
  // bundle replaced meanwhile (a symbolic link switched by rename) gives this
  // open one version whole, never config.json of one and weight.bin or
  // tokenizer.json of the other.
  const BundleDir bundle_dir(dir);
  Bundle bundle = ORVO_TRY(load_bundle(bundle_dir));
  profile::load_profile_set_bundle(bundle_watch.elapsed_ms());
  // Give back the mapping's pages the load brought in (they refault from the
  // file when touched again) so they do not add to the weights built next:
  // the placement of the weights copies the matrices the products read by
  // reading the file, not through the mapping.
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

  auto tok = ORVO_TRY(BundleTokenizer::try_load(bundle_dir));

  auto mat_watch = profile::Stopwatch::now();
  // The family is resolved once, here; everything after reads the record.
  const FamilyChoices choices = resolve_family(model_id, cfg);
  ModelWeights weights;
  {
    // weight.bin once more, through the same directory handle, for the copies
    // the placement reads; closed once the weights are built, so the open
    // model holds no descriptor a host could close or reuse.
    const MappedFileReader weight_file(bundle_dir, "weight.bin", *bundle.mmap);
    weights = ORVO_TRY(materialize_with_config(bundle, model_id, cfg, choices, &weight_file));
  }
  if (choices.altup_required) {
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
  static_cast<FamilyChoices&>(s) = choices;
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
