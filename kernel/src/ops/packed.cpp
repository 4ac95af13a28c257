// Products with packed weights: the checks, the choice of kernel (from the
// level in force, the weight's layout and format, and the number of input
// rows) and the split of the work over the pool.
#include "ops/packed.h"

#include <algorithm>
#include <array>
#include <string>

#include "cpu_features.h"
#include "ops/packed_kernels.h"
#include "parallel.h"

namespace orvo::ops {

using namespace packed_impl;

namespace {

Result<void> check_x(size_t x_len, size_t in_f) {
  if (in_f == 0 ? x_len != 0 : x_len % in_f != 0)
    return fail(EngineError::shape("linear x len " + std::to_string(x_len) +
                                   " not divisible by in_f " + std::to_string(in_f)));
  return {};
}

// Weight rows per tile of a prompt's product on the 8-lane tiles: the most,
// halved (down to the least) while there are fewer than kTilesPerThread
// tiles per pool thread.
constexpr size_t kMaxTileRows = 64, kMinTileRows = 8, kTilesPerThread = 4;
// Matrices one shared product hands the pool as a single batch.
constexpr size_t kMaxShared = 8;

// The kernel families by level (AVX2, AVX-512, AVX-512 with byte permutes)
// and layout.
constexpr const ByFormat* kKernels[3][kLayouts] = {
    // kRows, kByteRows, kPairedRows, kHalfRows
    {&kAvx2Rows, &kAvx2ByteRows, &kGeneric, &kHalf},
    {&kAvx512Rows, &kAvx512ByteRows, &kAvx512Paired, &kHalf},
    {&kAvx512VbmiRows, &kAvx512ByteRows, &kAvx512Paired, &kHalf},
};

// The kernel for n_rows (1 to kDecodeMaxRows) input rows against w at a
// level (the scalar level: the plain expansion and dot).
DecodeFn decode_fn(SimdLevel level, const PackedWeight& w, size_t n_rows) {
  if (level == SimdLevel::Scalar) return &decode_generic;
  const Layout layout = layout_of(w);
  // Half floats need F16C besides the level's features.
  if (layout == kHalfRows && !cpu_features().f16c) return &decode_generic;
  return (*kKernels[static_cast<int>(level) - 1][layout])[format_of(w)][n_rows - 1];
}

// The decode products of a step come in the same order token after token:
// each batch hands the pool the weights of the product that followed it last
// time, which the workers done first start reading while the others finish.
const parallel::NextReads* next_reads(std::span<const PackedWeight* const> ws) {
  parallel::NextReads mine;
  for (const PackedWeight* w : ws) {
    if (mine.n == parallel::NextReads::kMax) break;
    mine.at[mine.n] = w->packed.data();
    mine.bytes[mine.n++] = w->packed.size();
  }
  return parallel::repeating_next(mine);
}

}  // namespace

Result<void> linear_packed_into(std::span<const float> x, const PackedWeight& w,
                                std::span<float> y) {
  ORVO_CHECK(check_x(x.size(), w.cols));
  ORVO_CHECK(check_packed(w));
  if (w.cols == 0) return fail(EngineError::shape("linear x len 0 not divisible by in_f 0"));
  const size_t n_rows = x.size() / w.cols;
  size_t want = 0;
  if (mul_overflows(n_rows, w.rows, want) || y.size() != want)
    return fail(EngineError::shape("linear output length " + std::to_string(y.size()) +
                                   " != rows*out_f " + std::to_string(n_rows) + "*" +
                                   std::to_string(w.rows)));
  if (n_rows == 0 || w.rows == 0) return {};
  const Job job{&w, x.data(), n_rows, y.data()};
  const SimdLevel level = simd_level();
  if (level == SimdLevel::Scalar) {
    parallel::for_range(w.rows, row_grain(w.cols), [&](size_t o0, size_t o1) {
      generic_rows(w, job.x, n_rows, job.y, o0, o1);
    });
    return {};
  }
  if (n_rows <= kDecodeMaxRows) {
    // Memory-bound: each thread streams its own slices of weight rows.
    const DecodeFn fn = decode_fn(level, w, n_rows);
    const PackedWeight* const one = &w;
    parallel::for_range_streaming(
        w.rows, row_grain(w.cols), [&](size_t o0, size_t o1) { fn(job, o0, o1); },
        next_reads({&one, 1}));
    return {};
  }
  if (level >= SimdLevel::Avx512) {
    // The dense kernel's tiles and task split over blocks of rows expanded
    // on the way: the same sums as linear_cpu on the expansion.
    const RowSource src = expanded_rows(w);
    float* const yp = y.data();
    linear_wide_sources(x.data(), n_rows, w.cols, {&src, 1}, {&yp, 1});
    return {};
  }
  // Tiles of weight rows, expanded once per tile and reused by every input
  // row; enough tiles to keep the pool busy.
  size_t tile = kMaxTileRows;
  while (tile > kMinTileRows && w.rows / tile < kTilesPerThread * parallel::pool_size()) tile /= 2;
  const size_t n_tiles = (w.rows + tile - 1) / tile;
  parallel::for_range(n_tiles, 1, [&](size_t t0, size_t t1) {
    for (size_t t = t0; t < t1; ++t) tile_avx2(job, t * tile, std::min(w.rows, (t + 1) * tile));
  });
  return {};
}

Result<void> linear_packed_shared_into(std::span<const float> x,
                                       std::span<const PackedWeight* const> ws,
                                       std::span<const std::span<float>> ys) {
  if (ws.size() != ys.size())
    return fail(EngineError::shape("shared product output count mismatch"));
  if (ws.empty()) return {};
  const size_t cols = ws[0]->cols;
  const size_t n_rows = cols == 0 ? 0 : x.size() / cols;
  const SimdLevel level = simd_level();
  // Prompts on the wide tiles also share one batch.
  const bool wide = n_rows > kDecodeMaxRows && level >= SimdLevel::Avx512;
  bool one_batch = (n_rows <= kDecodeMaxRows || wide) && ws.size() <= kMaxShared;
  for (const PackedWeight* w : ws) one_batch = one_batch && w->cols == cols;
  if (!one_batch) {
    for (size_t j = 0; j < ws.size(); ++j) ORVO_CHECK(linear_packed_into(x, *ws[j], ys[j]));
    return {};
  }
  // The same checks as one product each, all before any work.
  for (size_t j = 0; j < ws.size(); ++j) {
    const PackedWeight& w = *ws[j];
    ORVO_CHECK(check_x(x.size(), w.cols));
    ORVO_CHECK(check_packed(w));
    if (w.cols == 0) return fail(EngineError::shape("linear x len 0 not divisible by in_f 0"));
    size_t want = 0;
    if (mul_overflows(n_rows, w.rows, want) || ys[j].size() != want)
      return fail(EngineError::shape("linear output length " + std::to_string(ys[j].size()) +
                                     " != rows*out_f " + std::to_string(n_rows) + "*" +
                                     std::to_string(w.rows)));
  }
  if (n_rows == 0) return {};
  if (wide) {
    std::array<RowSource, kMaxShared> srcs;
    std::array<float*, kMaxShared> yps;
    for (size_t j = 0; j < ws.size(); ++j) {
      srcs[j] = expanded_rows(*ws[j]);
      yps[j] = ys[j].data();
    }
    linear_wide_sources(x.data(), n_rows, cols, std::span(srcs).first(ws.size()),
                        std::span(yps).first(ws.size()));
    return {};
  }
  // The weight rows of every matrix form one index space for the pool, so a
  // token's q/k/v (or gate/up) products wait for the threads once.
  std::array<Job, kMaxShared> jobs;
  std::array<DecodeFn, kMaxShared> fns{};
  std::array<size_t, kMaxShared + 1> start{};
  for (size_t j = 0; j < ws.size(); ++j) {
    jobs[j] = Job{ws[j], x.data(), n_rows, ys[j].data()};
    fns[j] = decode_fn(level, *ws[j], n_rows);
    start[j + 1] = start[j] + ws[j]->rows;
  }
  parallel::for_range_streaming(
      start[ws.size()], row_grain(cols),
      [&](size_t b, size_t e) {
        for (size_t j = 0; j < ws.size(); ++j) {
          const size_t lo = std::max(b, start[j]), hi = std::min(e, start[j + 1]);
          if (lo >= hi) continue;
          fns[j](jobs[j], lo - start[j], hi - start[j]);
        }
      },
      next_reads(ws));
  return {};
}

Result<std::vector<float>> linear_packed(std::span<const float> x, const PackedWeight& w) {
  ORVO_CHECK(check_x(x.size(), w.cols));
  ORVO_CHECK(check_packed(w));
  if (w.cols == 0) return fail(EngineError::shape("linear x len 0 not divisible by in_f 0"));
  std::vector<float> y((x.size() / w.cols) * w.rows);
  ORVO_CHECK(linear_packed_into(x, w, y));
  return y;
}

}  // namespace orvo::ops
