// Shared by the prefill and decode benchmarks: a session over a 0.6B-shaped
// random bundle.
#pragma once

#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "machine_peak.h"
#include "model_bundle.h"
#include "parallel.h"
#include "session/session.h"
#include "test_util.h"

namespace orvo::bench {

// The machine's ceilings (FMA peak of the widest unit, read bandwidth) are
// machine_peak.h's.
using peak_detail::seconds_since;

// The 0.6B shape: hidden 1024, 28 layers, 16 heads of 128, 8 KV heads,
// intermediate 3072, vocabulary 151936.
inline testkit::ModelBundleSpec qwen_0_6b_shape() {
  testkit::ModelBundleSpec recipe = testkit::family_preset("qwen/qwen3-0.6b");
  recipe.hidden = 1024;
  recipe.layers = 28;
  recipe.heads = 16;
  recipe.kv_heads = 8;
  recipe.head_dim = 128;
  recipe.intermediate = 3072;
  recipe.vocab = 151936;
  recipe.context = 4096;
  recipe.quant = testkit::Quant::F16;  // half the bytes to write; expanded to f32 at load
  recipe.scale = 0.05f;
  return recipe;
}

// One session per process over the bundle, written once to a temp dir that is
// removed again at exit.
struct BenchModel {
  std::filesystem::path root;
  std::unique_ptr<Session> session;
  std::string error;

  BenchModel() {
    std::string templ = (std::filesystem::temp_directory_path() / "orvo_bench_XXXXXX").string();
    if (mkdtemp(templ.data()) == nullptr) {
      error = "mkdtemp failed";
      return;
    }
    root = templ;
    const testkit::ModelBundleSpec recipe = qwen_0_6b_shape();
    const auto dir = testkit::model_bundle_dir(root, recipe.model_id);
    {
      auto written = testkit::write_model_bundle(dir, recipe);
      if (!written) {
        error = written.error().to_string();
        return;
      }
    }
    auto s = testkit::open_cpu_session(dir, recipe.model_id);
    if (!s) {
      error = s.error().to_string();
      return;
    }
    session = std::make_unique<Session>(std::move(*s));
    // The session keeps its own copy of every weight; the files can go now.
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  }
  ~BenchModel() {
    std::error_code ec;
    if (!root.empty()) std::filesystem::remove_all(root, ec);
  }
};

inline BenchModel& bench_model() {
  static BenchModel m;
  return m;
}

// Values of every weight matrix one token reads (the embedding row aside).
inline double weight_values_per_token(const Session& s) {
  double n = double(s.weights.lm_head.len());
  for (const LayerWeights& l : s.weights.layers) {
    if (const auto* a = std::get_if<AttentionOp>(&l.op)) {
      n += double(a->q_proj.len()) + double(a->o_proj.len());
      if (a->k_proj) n += double(a->k_proj->len());
      if (a->v_proj) n += double(a->v_proj->len());
    }
    if (const auto* d = std::get_if<DenseFfn>(&l.ffn)) {
      n += double(d->gate.len()) + double(d->up.len()) + double(d->down.len());
    }
  }
  return n;
}

}  // namespace orvo::bench
