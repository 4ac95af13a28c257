#include "bundle/expand.h"

#include <cstdint>
#include <limits>
#include <string>
#include <utility>

#include "ops/hadamard.h"
#include "pack/unpack.h"
#include "profile/profile.h"

namespace orvo {

namespace {

bool mul_overflows(size_t a, size_t b, size_t& out) { return __builtin_mul_overflow(a, b, &out); }

// Indices to unpack: groups * group_size * cols, refused when it overflows.
Result<size_t> index_count(size_t groups, size_t gs, size_t cols) {
  size_t a = 0, n = 0;
  if (mul_overflows(groups, gs, a) || mul_overflows(a, cols, n))
    return fail(EngineError::shape("codebook index count " + std::to_string(groups) + "*" + std::to_string(gs) +
                                   "*" + std::to_string(cols) + " overflows"));
  return n;
}

// min(K*N, n), where a K*N beyond 64 bits never cuts.
size_t kept(size_t rows, size_t cols, size_t n) {
  size_t kn = 0;
  if (mul_overflows(rows, cols, kn)) return n;
  return std::min(kn, n);
}

std::optional<int64_t> meta_seed(const json::Value& meta) {
  const json::Value* s = meta.is_object() ? meta.find("seed") : nullptr;
  if (!s) return std::nullopt;
  if (s->is_neg_int()) return s->as_int();
  if (s->is_uint() && s->as_uint() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
    return static_cast<int64_t>(s->as_uint());
  return std::nullopt;
}

bool meta_applied(const json::Value& meta) {
  const json::Value* a = meta.is_object() ? meta.find("applied") : nullptr;
  return a && a->is_bool() && a->as_bool();
}

}  // namespace

Result<std::vector<float>> dequantize(const TensorData::Codebook& t) {
  const size_t gs = t.group_size, N = t.cols, K = t.rows;
  if (t.codebook_share == "group") {
    if (t.codebook_shape.size() != 2) return fail(EngineError::shape("group codebook must be 2D"));
    const size_t G = t.codebook_shape[0];
    const size_t n = ORVO_TRY(index_count(G, gs, N));
    auto idx = ORVO_TRY(pack::unpack_indices(t.packed_indices, n, t.bits));
    const size_t kc = size_t{1} << t.bits;
    return ops::dequant_lookup_group(idx, t.codebook, G, gs, N, kc, K);
  }
  if (t.codebook_shape.size() != 3) return fail(EngineError::shape("channel codebook must be 3D"));
  const size_t R = t.codebook_shape[0];
  const size_t n = ORVO_TRY(index_count(R, gs, N));
  auto idx = ORVO_TRY(pack::unpack_indices(t.packed_indices, n, t.bits));
  const size_t kc = size_t{1} << t.bits;
  // The loader sizes the codebook as R*N*kc; a record built otherwise must not
  // send the lookup past its end.
  size_t tables = 0, want = 0;
  if (mul_overflows(R, N, tables) || mul_overflows(tables, kc, want) || t.codebook.size() != want)
    return fail(EngineError::quant("dequant codebook length mismatch"));
  std::vector<float> out(kept(K, N, n));
  // Only the kept rows are looked up: the rest would be dropped anyway.
  size_t p = 0;
  for (size_t o = 0; o < R && p < out.size(); ++o) {
    for (size_t u = 0; u < gs && p < out.size(); ++u) {
      const float* table = t.codebook.data() + o * N * kc;
      for (size_t j = 0; j < N && p < out.size(); ++j, ++p) out[p] = table[j * kc + idx[p]];
    }
  }
  return out;
}

Result<std::vector<size_t>> hadamard_tile_sizes_from_meta(const json::Value& meta, size_t n) {
  const json::Value* blocks = meta.is_object() ? meta.find("blocks") : nullptr;
  if (blocks && blocks->is_array() && !blocks->as_array().empty()) {
    std::vector<size_t> tiles;
    uint64_t sum = 0;
    bool ok = true;
    for (const json::Value& b : blocks->as_array()) {
      const json::Value* start = b.is_object() ? b.find("start") : nullptr;
      const json::Value* size = b.is_object() ? b.find("size") : nullptr;
      if (!start || !start->is_uint() || start->as_uint() != sum || !size || !size->is_uint() ||
          size->as_uint() == 0) {
        ok = false;
        break;
      }
      tiles.push_back(static_cast<size_t>(size->as_uint()));
      uint64_t next = 0;
      sum = __builtin_add_overflow(sum, size->as_uint(), &next) ? std::numeric_limits<uint64_t>::max() : next;
    }
    if (ok && sum == n) return tiles;
  }
  return ops::pow2_tile_sizes(n);
}

Result<LoadedWeight> Bundle::weight_loaded(std::string_view name) const {
  const TensorData* td = find(name);
  if (!td) return fail(EngineError::format("missing tensor " + std::string(name)));
  // Raw values are immutable, so the bundle's buffer is handed out shared.
  if (const auto* raw = td->raw()) return LoadedWeight{std::nullopt, raw->data};
  const TensorData::Codebook& t = *td->codebook();

  auto sw = profile::Stopwatch::now();
  auto values = ORVO_TRY(dequantize(t));
  if (LOAD_ON) profile::load_profile_add_dequant(sw.elapsed_ms());

  if (meta_applied(t.hadamard)) {
    const size_t K = t.rows, N = t.cols;
    size_t kn = 0;
    if (mul_overflows(K, N, kn) || values.size() != kn)
      return fail(EngineError::shape("dequant " + std::string(name) + " len " + std::to_string(values.size()) + " != shape " +
                                     std::to_string(K) + "*" + std::to_string(N)));
    std::optional<int64_t> seed = hadamard_seed ? hadamard_seed : meta_seed(t.hadamard);
    if (K >= 2) {
      auto hw = profile::Stopwatch::now();
      auto tiles = ORVO_TRY(hadamard_tile_sizes_from_meta(t.hadamard, K));
      ORVO_CHECK(ops::hadamard_blocked_rows_tiles(values, K, N, seed, true, tiles));
      if (LOAD_ON) profile::load_profile_add_hadamard(hw.elapsed_ms());
    }
  }
  return LoadedWeight{std::nullopt, std::make_shared<const std::vector<float>>(std::move(values))};
}

Result<LoadedWeight> Bundle::weight_loaded_any(const std::vector<std::string>& names) const {
  std::string tried;
  for (size_t i = 0; i < names.size(); ++i) {
    auto w = weight_loaded(names[i]);
    if (w) return w;
    if (!w.error().is_format()) return fail(std::move(w.error()));
    if (i) tried += ", ";
    tried += names[i];
  }
  return fail(EngineError::format("missing tensor (tried " + tried + ")"));
}

}  // namespace orvo
