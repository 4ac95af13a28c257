#include "bundle/expand.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>
#include <utility>

#include "ops/hadamard.h"
#include "ops/packed.h"
#include "pack/unpack.h"
#include "parallel.h"
#include "profile/profile.h"

namespace orvo {

namespace {

bool mul_overflows(size_t a, size_t b, size_t& out) {
  return __builtin_mul_overflow(a, b, &out);
}

// Indices to unpack: groups * group_size * cols, refused when it overflows.
Result<size_t> index_count(size_t groups, size_t gs, size_t cols) {
  size_t a = 0, n = 0;
  if (mul_overflows(groups, gs, a) || mul_overflows(a, cols, n))
    return fail(EngineError::shape("codebook index count " + std::to_string(groups) + "*" +
                                   std::to_string(gs) + "*" + std::to_string(cols) + " overflows"));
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

// Rows [r0, r1) of the expansion into out (row r at out + r*N). Group scheme:
// one table per row group; per-channel: one table per (row group, column).
template <unsigned B>
void expand_rows(const TensorData::Codebook& t, size_t r0, size_t r1, float* out) {
  const size_t N = t.cols, gs = t.group_size, kc = size_t{1} << B;
  const uint8_t* p = t.packed_indices.data();
  const float* cb = t.codebook->data();
  const bool group = t.codebook_share == "group";
  for (size_t r = r0; r < r1; ++r) {
    const size_t g = r / gs;
    const size_t k0 = r * N;
    float* row = out + k0;
    if (group) {
      const float* table = cb + g * kc;
      for (size_t j = 0; j < N; ++j) row[j] = table[ops::packed_index<B>(p, k0 + j)];
    } else {
      const float* tables = cb + g * N * kc;
      for (size_t j = 0; j < N; ++j) row[j] = tables[j * kc + ops::packed_index<B>(p, k0 + j)];
    }
  }
}

// The checks every use of a codebook tensor makes, in the expansion's order;
// the number of indices its groups hold.
Result<size_t> checked_index_count(const TensorData::Codebook& t) {
  const size_t gs = t.group_size, N = t.cols;
  const bool group = t.codebook_share == "group";
  if (group && t.codebook_shape.size() != 2)
    return fail(EngineError::shape("group codebook must be 2D"));
  if (!group && t.codebook_shape.size() != 3)
    return fail(EngineError::shape("channel codebook must be 3D"));
  const size_t G = t.codebook_shape[0];
  const size_t n = ORVO_TRY(index_count(G, gs, N));
  if (t.bits != 1 && t.bits != 2 && t.bits != 3 && t.bits != 4 && t.bits != 8)
    return fail(EngineError::quant("bits must be 1-4 or 8, got " + std::to_string(t.bits)));
  const size_t needed = pack::packed_bytes_needed(n, t.bits);
  if (t.packed_indices.size() < needed)
    return fail(EngineError::shape("packed data length " + std::to_string(t.packed_indices.size()) +
                                   " < required " + std::to_string(needed)));
  const size_t kc = size_t{1} << t.bits;
  size_t tables = 0, want = 0;
  const size_t cb_len = t.codebook ? t.codebook->size() : 0;
  // The loader sizes the codebook as G*kc (group) or R*N*kc; a record built
  // otherwise must not send the lookup past its end.
  if (group ? (mul_overflows(G, kc, want) || cb_len != want)
            : (mul_overflows(G, N, tables) || mul_overflows(tables, kc, want) || cb_len != want))
    return fail(EngineError::quant("dequant codebook length mismatch"));
  return n;
}

// Dense values of a codebook tensor, written once on the pool (no index copy,
// no zero-fill). Checks and messages as the spelled-out unpack + lookup.
Result<FloatArray> expand_codebook(const TensorData::Codebook& t) {
  const size_t N = t.cols, K = t.rows;
  const size_t n = ORVO_TRY(checked_index_count(t));
  // Only the kept rows are looked up: the rest would be dropped anyway. n is
  // a multiple of N (and n <= 8 * packed bytes), so the kept values are whole rows.
  const size_t total = kept(K, N, n);
  FloatArray out = FloatArray::uninit(total);
  if (total == 0) return out;
  const size_t rows = total / N;
  float* dst = out.data();
  const size_t grain = std::max<size_t>(1, (size_t{1} << 16) / N);
  parallel::for_range(rows, grain, [&](size_t b, size_t e) {
    switch (t.bits) {
      case 1: expand_rows<1>(t, b, e, dst); break;
      case 2: expand_rows<2>(t, b, e, dst); break;
      case 3: expand_rows<3>(t, b, e, dst); break;
      case 4: expand_rows<4>(t, b, e, dst); break;
      default: expand_rows<8>(t, b, e, dst); break;
    }
  });
  return out;
}

// The packed form of a codebook matrix the products can read in place, after
// every check its expansion would make; nullopt when it must be expanded
// (rotated, groups that do not cover every row, an empty shape).
Result<std::optional<PackedTensor>> packed_form(const TensorData::Codebook& t) {
  const size_t gs = t.group_size, N = t.cols, K = t.rows;
  const bool group = t.codebook_share == "group";
  ORVO_CHECK(checked_index_count(t));
  const size_t G = t.codebook_shape[0];
  size_t kn = 0, covered = 0;
  if (K == 0 || N == 0 || gs == 0 || mul_overflows(K, N, kn) || mul_overflows(G, gs, covered) ||
      covered < K)
    return std::optional<PackedTensor>();
  PackedTensor p;
  p.packed = t.packed_indices;
  p.codebook = t.codebook;
  p.owner = t.packed_owner;
  p.bits = t.bits;
  p.rows = K;
  p.cols = N;
  p.group_rows = gs;
  p.per_channel = !group;
  // Anything the product kernels would not accept is expanded as before.
  if (!ops::check_packed(p.weight())) return std::optional<PackedTensor>();
  return std::optional<PackedTensor>(std::move(p));
}

// The part of a codebook tensor's stream the products read: its rows'
// indices and a little slack for the last wide loads. The stream may claim
// more of the file, which is never copied.
size_t stream_bytes_read(const TensorData::Codebook& t) {
  size_t n = 0;
  if (mul_overflows(t.rows, t.cols, n)) return t.packed_indices.size();
  return std::min(t.packed_indices.size(), pack::packed_bytes_needed(n, t.bits) + 64);
}

// The bytes of a two-dimensional binary32 tensor, the products' matrices
// (empty for anything else).
std::span<const uint8_t> f32_matrix_bytes(const TensorData::Raw& r) {
  if (r.dtype != "f32" || r.shape.size() != 2 || !r.data || r.data->empty()) return {};
  return {reinterpret_cast<const uint8_t*>(r.data->data()), r.data->size() * sizeof(float)};
}

}  // namespace

size_t product_stream_bytes(const TensorData& td) {
  if (const TensorData::Raw* r = td.raw())
    return r->half.empty() ? f32_matrix_bytes(*r).size() : r->half.size();
  const TensorData::Codebook* t = td.codebook();
  if (t == nullptr || meta_applied(t->hadamard)) return 0;
  return stream_bytes_read(*t);
}

ops::PackedWeight PackedTensor::weight() const {
  ops::PackedWeight w;
  w.packed = packed;
  w.codebook = codebook ? codebook->span() : std::span<const float>();
  w.bits = bits;
  w.rows = rows;
  w.cols = cols;
  w.group_rows = group_rows;
  w.per_channel = per_channel;
  w.paired = paired;
  return w;
}

Result<std::vector<float>> dequantize(const TensorData::Codebook& t) {
  const FloatArray a = ORVO_TRY(expand_codebook(t));
  return std::vector<float>(a.data(), a.data() + a.size());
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
      sum = __builtin_add_overflow(sum, size->as_uint(), &next)
                ? std::numeric_limits<uint64_t>::max()
                : next;
    }
    if (ok && sum == n) return tiles;
  }
  return ops::pow2_tile_sizes(n);
}

Result<LoadedWeight> Bundle::weight_loaded(std::string_view name, bool keep_packed) const {
  const TensorData* td = find(name);
  if (!td) return fail(EngineError::format("missing tensor " + std::string(name)));
  if (const auto* raw = td->raw()) {
    if (raw->half.empty()) {
      // Raw values are immutable, so the bundle's buffer is handed out shared.
      LoadedWeight w{raw->data, nullptr};
      w.f32_matrix = keep_packed && !f32_matrix_bytes(*raw).empty();
      return w;
    }
    if (!keep_packed) return LoadedWeight{f16_floats(raw->half), nullptr};
    PackedTensor p;
    p.owner = raw->half_owner;
    p.bits = 16;
    p.rows = raw->shape[0];
    p.cols = raw->shape[1];
    p.group_rows = p.rows;
    p.packed = raw->half;
    LoadedWeight w;
    w.packed = std::make_shared<const PackedTensor>(std::move(p));
    return w;
  }
  const TensorData::Codebook& t = *td->codebook();
  const bool rotated = meta_applied(t.hadamard);

  auto sw = profile::Stopwatch::now();
  if (keep_packed && !rotated) {
    auto p = ORVO_TRY(packed_form(t));
    if (p) {
      p->packed = p->packed.first(stream_bytes_read(t));
      if (LOAD_ON) profile::load_profile_add_dequant(sw.elapsed_ms());
      LoadedWeight w;
      w.packed = std::make_shared<const PackedTensor>(std::move(*p));
      return w;
    }
  }
  FloatArray values = ORVO_TRY(expand_codebook(t));
  if (LOAD_ON) profile::load_profile_add_dequant(sw.elapsed_ms());
  // Expanded: the indices are not read again (a later read faults them back in).
  release_mapped_pages(t.packed_indices);

  if (rotated) {
    const size_t K = t.rows, N = t.cols;
    size_t kn = 0;
    if (mul_overflows(K, N, kn) || values.size() != kn)
      return fail(EngineError::shape("dequant " + std::string(name) + " len " +
                                     std::to_string(values.size()) + " != shape " +
                                     std::to_string(K) + "*" + std::to_string(N)));
    std::optional<int64_t> seed = hadamard_seed ? hadamard_seed : meta_seed(t.hadamard);
    if (K >= 2) {
      auto hw = profile::Stopwatch::now();
      auto tiles = ORVO_TRY(hadamard_tile_sizes_from_meta(t.hadamard, K));
      ORVO_CHECK(ops::hadamard_blocked_rows_tiles(values.span(), K, N, seed, true, tiles));
      if (LOAD_ON) profile::load_profile_add_hadamard(hw.elapsed_ms());
    }
  }
  return LoadedWeight{make_floats(std::move(values)), nullptr};
}

Result<LoadedWeight> Bundle::weight_loaded_any(const std::vector<std::string>& names,
                                               bool keep_packed) const {
  std::string tried;
  for (size_t i = 0; i < names.size(); ++i) {
    auto w = weight_loaded(names[i], keep_packed);
    if (w) return w;
    if (!w.error().is_format()) return fail(std::move(w.error()));
    if (i) tried += ", ";
    tried += names[i];
  }
  return fail(EngineError::format("missing tensor (tried " + tried + ")"));
}

}  // namespace orvo
