#include "ops/linear.h"

#include <immintrin.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "cpu_features.h"
#include "large_pages.h"
#include "ops/lanes.h"
#include "parallel.h"
#include "per_thread.h"

namespace orvo::ops {

namespace {

// This thread's buffers, kept between calls: fresh pages every product would
// cost more than the product's own reads.
struct Scratch {
  std::vector<float> panel, acc, made;
  std::vector<float, LargePageAllocator<float>> packed_x;
};

Result<void> check_linear(size_t x_len, size_t w_len, size_t out_f, size_t in_f) {
  if (in_f == 0 ? x_len != 0 : x_len % in_f != 0) {
    return fail(EngineError::shape("linear x len " + std::to_string(x_len) +
                                   " not divisible by in_f " + std::to_string(in_f)));
  }
  // out_f*in_f may not fit: compare without the product first.
  bool fits = in_f == 0 || out_f <= w_len / in_f;
  if (!fits || w_len != out_f * in_f) {
    return fail(EngineError::shape("linear weight length mismatch: got " + std::to_string(w_len) +
                                   " want out_f*in_f=" + std::to_string(out_f) + "*" +
                                   std::to_string(in_f) + "=" + std::to_string(out_f * in_f)));
  }
  if (in_f == 0) return fail(EngineError::shape("linear x len 0 not divisible by in_f 0"));
  return {};
}

bool vector_path() {
  return simd_level() >= SimdLevel::Avx2;
}
bool wide_path() {
  return simd_level() >= SimdLevel::Avx512;
}

// Lanes summed one at a time from lane 0 to lane 7, then the unfused tail.
__attribute__((target("avx2,fma"), always_inline)) inline float finish(__m256 acc, const float* a,
                                                                       const float* b, size_t from,
                                                                       size_t n) {
  return finish_acc(acc, a + from, b + from, n - from);
}

// R input rows x O weight rows; every output keeps its own single
// accumulator, so the bits do not depend on the tile shape.
template <int R, int O>
__attribute__((target("avx2,fma"), always_inline)) inline void micro_tile(const float* x,
                                                                          const float* w,
                                                                          size_t in_f, float* y,
                                                                          size_t out_f) {
  __m256 acc[R][O];
#pragma GCC unroll 8
  for (int r = 0; r < R; ++r)
#pragma GCC unroll 8
    for (int o = 0; o < O; ++o) acc[r][o] = _mm256_setzero_ps();
  const size_t nb = in_f / 8;
  for (size_t k = 0; k < nb; ++k) {
    __m256 wv[O];
#pragma GCC unroll 8
    for (int o = 0; o < O; ++o) wv[o] = _mm256_loadu_ps(w + o * in_f + 8 * k);
#pragma GCC unroll 8
    for (int r = 0; r < R; ++r) {
      const __m256 xv = _mm256_loadu_ps(x + r * in_f + 8 * k);
#pragma GCC unroll 8
      for (int o = 0; o < O; ++o) acc[r][o] = _mm256_fmadd_ps(wv[o], xv, acc[r][o]);
    }
  }
  if constexpr (R * O < 4) {
    for (int r = 0; r < R; ++r)
      for (int o = 0; o < O; ++o)
        y[r * out_f + o] = finish(acc[r][o], w + o * in_f, x + r * in_f, 8 * nb, in_f);
  } else {
    // Eight accumulators at a time: transposed, the lane-by-lane sums of
    // finish() become seven vector adds, in the same order for every output.
    constexpr int N = R * O;
#pragma GCC unroll 4
    for (int g = 0; g < N; g += 8) {
      __m256 t[8];
#pragma GCC unroll 8
      for (int i = 0; i < 8; ++i)
        t[i] = g + i < N ? acc[(g + i) / O][(g + i) % O] : _mm256_setzero_ps();
      alignas(32) float l[8];
      _mm256_store_ps(l, lane_sums8(t));
#pragma GCC unroll 8
      for (int i = 0; i < 8; ++i) {
        if (g + i >= N) break;
        const int r = (g + i) / O, o = (g + i) % O;
        y[r * out_f + o] = add_unfused(l[i], w + o * in_f + 8 * nb, x + r * in_f + 8 * nb,
                                       in_f - 8 * nb);
      }
    }
  }
}

template <int R, int O>
__attribute__((target("avx2,fma"), noinline)) void micro_tile_avx2(const float* x, const float* w,
                                                                   size_t in_f, float* y,
                                                                   size_t out_f) {
  micro_tile<R, O>(x, w, in_f, y, out_f);
}

using MicroFn = void (*)(const float*, const float*, size_t, float*, size_t);

constexpr int kTileRows = 4;
constexpr int kTileOuts = 3;
// Several rows on the 8-lane tiles: tasks of blocks of outputs whose weights
// (at most this many bytes) stay in L2 while blocks of rows pass over them.
constexpr size_t kBlockWeightBytes = size_t{256} << 10;
constexpr size_t kBlockRows = 64;
static_assert(kBlockRows % kTileRows == 0);

template <int R, int... Os>
constexpr auto micro_row(std::integer_sequence<int, Os...>) {
  return std::array<MicroFn, sizeof...(Os)>{&micro_tile_avx2<R, Os + 1>...};
}
template <int... Rs>
constexpr auto micro_table(std::integer_sequence<int, Rs...>) {
  return std::array<std::array<MicroFn, kTileOuts>, sizeof...(Rs)>{
      micro_row<Rs + 1>(std::make_integer_sequence<int, kTileOuts>{})...};
}
// kMicro[r-1][o-1]: the tile of r rows and o outputs.
constexpr auto kMicro = micro_table(std::make_integer_sequence<int, kTileRows>{});

// Rows [r0, r1) x outputs [o0, o1) of y.
void block_avx2(const float* x, const float* w, float* y, size_t in_f, size_t out_f, size_t r0,
                size_t r1, size_t o0, size_t o1) {
  for (size_t r = r0; r < r1; r += kTileRows) {
    const size_t nr = std::min<size_t>(kTileRows, r1 - r);
    for (size_t o = o0; o < o1; o += kTileOuts) {
      const size_t no = std::min<size_t>(kTileOuts, o1 - o);
      kMicro[nr - 1][no - 1](x + r * in_f, w + o * in_f, in_f, y + r * out_f + o, out_f);
    }
  }
}

// One input row: 8 weight rows in flight per step keep the loads streaming.
__attribute__((target("avx2,fma"))) void row_avx2(const float* x, const float* w, float* y,
                                                  size_t in_f, size_t o0, size_t o1) {
  size_t o = o0;
  for (; o + 8 <= o1; o += 8) micro_tile<1, 8>(x, w + o * in_f, in_f, y + o, 0);
  for (; o < o1; ++o) micro_tile<1, 1>(x, w + o * in_f, in_f, y + o, 0);
}

// AVX-512, several rows. A zmm register carries two of the 8-lane
// accumulators: those of rows 2p and 2p+1 for the same output, so each FMA
// advances two elements by one block while every element keeps its own
// chain. A register tile is up to 4 pairs (8 rows) x 6 outputs.
//
// x is packed once per call into groups of 8 rows: group q, block k holds
// the x[8k..8k+8) of each of its rows, one after another (rows past the end
// repeat the last row; their sums are dropped), so the tile reads x as one
// contiguous stream. Each weight block is broadcast to both halves; the
// weights are read in place, or for long prompts from a panel that holds
// a group's blocks side by side (copied once per task).
//
// Tasks cover a block of rows x a block of outputs; for each row group they
// walk the blocks of k in order while the block's weights stay in L2.
// Between K-blocks the partial accumulators wait in a task buffer; storing
// them is exact, so every element keeps one chain of FMAs over its blocks
// in order. After the last block the tile finishes its sums in registers,
// as dot_avx2 does, and writes whole runs of y.

constexpr size_t kPairs = 4, kGroupRows = 2 * kPairs, kGroupOuts = 6;
constexpr size_t kGroupStride = kGroupRows * 8;        // floats of x per group and block
constexpr size_t kTileLen = kPairs * kGroupOuts * 16;  // floats of accumulators per tile
// Prompts of at least this many row groups (96 rows) take weight panels.
constexpr size_t kPanelGroups = 12;
// The last tasks of a batch are this many times smaller.
constexpr size_t kTailSplit = 4;
// Steps of k per K-block, at most.
constexpr size_t kMaxKBlock = 512;
// A task's weights stay in L2 while its rows pass: at most this many bytes,
// in at most kMaxTaskGroups output groups.
constexpr size_t kTaskWeightBytes = size_t{512} << 10;
constexpr size_t kMaxTaskGroups = 8;
// Row groups per task of a short prompt (which reads the weights in place).
constexpr size_t kShortTaskGroups = 8;
// Tasks per pool thread a batch aims for.
constexpr size_t kTasksPerThread = 4;

// Where a tile's sums go: n_rows rows of y from y (row stride out_f), n_outs
// outputs each.
struct TileOut {
  float* y;
  size_t out_f, n_rows, n_outs;
};

// Pairs p < P of a group. acc[(p*kGroupOuts + o)*16 ..+16): pair p, output
// o. w[o] + w_step*k is output o's block k (w_step 8 in a weight row,
// kPanelStep in a panel). Starts from zero when `first`; after the blocks
// either stores the accumulators (out == nullptr) or writes the finished
// sums through `out`.
template <int P>
__attribute__((target("avx512f,avx2,fma"), noinline)) void tile_avx512(const float* xg,
                                                                       const float* const* w,
                                                                       size_t w_step, size_t nk,
                                                                       float* acc, bool first,
                                                                       const TileOut* out) {
  constexpr int O = static_cast<int>(kGroupOuts);
  const float* wo[O];
#pragma GCC unroll 8
  for (int o = 0; o < O; ++o) wo[o] = w[o];
  // Outputs past O stay zero: the finishing transposes take eight.
  __m512 a[P][8];
#pragma GCC unroll 4
  for (int p = 0; p < P; ++p)
#pragma GCC unroll 8
    for (int o = 0; o < 8; ++o)
      a[p][o] = first || o >= O ? _mm512_setzero_ps() : _mm512_loadu_ps(acc + (p * O + o) * 16);
  for (size_t k = 0; k < nk; ++k) {
    __m512 xv[P];
#pragma GCC unroll 4
    for (int p = 0; p < P; ++p) xv[p] = _mm512_loadu_ps(xg + k * kGroupStride + p * 16);
    const size_t at = w_step * k;
#pragma GCC unroll 8
    for (int o = 0; o < O; ++o) {
      const __m512 wv = _mm512_castpd_ps(_mm512_maskz_broadcast_f64x4(
          0xFF, _mm256_loadu_pd(reinterpret_cast<const double*>(wo[o] + at))));
#pragma GCC unroll 4
      for (int p = 0; p < P; ++p) a[p][o] = _mm512_fmadd_ps(wv, xv[p], a[p][o]);
    }
  }
  if (out == nullptr) {
#pragma GCC unroll 4
    for (int p = 0; p < P; ++p)
#pragma GCC unroll 8
      for (int o = 0; o < O; ++o) _mm512_storeu_ps(acc + (p * O + o) * 16, a[p][o]);
    return;
  }
  // (The all-lanes masked forms below are the plain instructions; g++ 12
  // warns on the unmasked intrinsics.)
  // Per pair, the 8x8 transposes of both halves at once: afterwards t[i]
  // holds lane i of the 8 outputs of row 2p (low half) and of row 2p+1
  // (high half), and adding t[0] + t[1], + t[2] ... + t[7] is the
  // left-to-right lane sum of every element.
  const __m512i lo = _mm512_setr_epi32(0, 1, 2, 3, 16, 17, 18, 19, 8, 9, 10, 11, 24, 25, 26, 27);
  const __m512i hi = _mm512_setr_epi32(4, 5, 6, 7, 20, 21, 22, 23, 12, 13, 14, 15, 28, 29, 30, 31);
  const __mmask16 keep = static_cast<__mmask16>((1u << out->n_outs) - 1);
#pragma GCC unroll 4
  for (int p = 0; p < P; ++p) {
    const __m512 u0 = _mm512_maskz_unpacklo_ps(0xFFFF, a[p][0], a[p][1]),
                 u1 = _mm512_maskz_unpackhi_ps(0xFFFF, a[p][0], a[p][1]);
    const __m512 u2 = _mm512_maskz_unpacklo_ps(0xFFFF, a[p][2], a[p][3]),
                 u3 = _mm512_maskz_unpackhi_ps(0xFFFF, a[p][2], a[p][3]);
    const __m512 u4 = _mm512_maskz_unpacklo_ps(0xFFFF, a[p][4], a[p][5]),
                 u5 = _mm512_maskz_unpackhi_ps(0xFFFF, a[p][4], a[p][5]);
    const __m512 u6 = _mm512_maskz_unpacklo_ps(0xFFFF, a[p][6], a[p][7]),
                 u7 = _mm512_maskz_unpackhi_ps(0xFFFF, a[p][6], a[p][7]);
    const __m512 s0 = _mm512_shuffle_ps(u0, u2, _MM_SHUFFLE(1, 0, 1, 0));
    const __m512 s1 = _mm512_shuffle_ps(u0, u2, _MM_SHUFFLE(3, 2, 3, 2));
    const __m512 s2 = _mm512_shuffle_ps(u1, u3, _MM_SHUFFLE(1, 0, 1, 0));
    const __m512 s3 = _mm512_shuffle_ps(u1, u3, _MM_SHUFFLE(3, 2, 3, 2));
    const __m512 s4 = _mm512_shuffle_ps(u4, u6, _MM_SHUFFLE(1, 0, 1, 0));
    const __m512 s5 = _mm512_shuffle_ps(u4, u6, _MM_SHUFFLE(3, 2, 3, 2));
    const __m512 s6 = _mm512_shuffle_ps(u5, u7, _MM_SHUFFLE(1, 0, 1, 0));
    const __m512 s7 = _mm512_shuffle_ps(u5, u7, _MM_SHUFFLE(3, 2, 3, 2));
    __m512 sum =
        _mm512_add_ps(_mm512_permutex2var_ps(s0, lo, s4), _mm512_permutex2var_ps(s1, lo, s5));
    sum = _mm512_add_ps(sum, _mm512_permutex2var_ps(s2, lo, s6));
    sum = _mm512_add_ps(sum, _mm512_permutex2var_ps(s3, lo, s7));
    sum = _mm512_add_ps(sum, _mm512_permutex2var_ps(s0, hi, s4));
    sum = _mm512_add_ps(sum, _mm512_permutex2var_ps(s1, hi, s5));
    sum = _mm512_add_ps(sum, _mm512_permutex2var_ps(s2, hi, s6));
    sum = _mm512_add_ps(sum, _mm512_permutex2var_ps(s3, hi, s7));
    const size_t r = 2 * static_cast<size_t>(p);
    if (r < out->n_rows) _mm512_mask_storeu_ps(out->y + r * out->out_f, keep, sum);
    if (r + 1 < out->n_rows)
      _mm512_mask_storeu_ps(out->y + (r + 1) * out->out_f, keep,
                            _mm512_maskz_shuffle_f32x4(0xFFFF, sum, sum, 0xEE));
  }
}

using Tile512 = void (*)(const float*, const float* const*, size_t, size_t, float*, bool,
                         const TileOut*);
// kTile512[P-1]: the tile of P pairs.
constexpr Tile512 kTile512[kPairs] = {&tile_avx512<1>, &tile_avx512<2>, &tile_avx512<3>,
                                      &tile_avx512<4>};

// One weight matrix of a batch and where its tasks start. Its rows are in w
// from output w_first on, or come from src a block at a time (w null).
struct Part {
  const float* w;
  float* y;
  size_t out_f, ld_y, ng, g_block, first_task;  // ld_y: y's row stride
  // Blocks [0, n_big) are g_block groups; the rest g_small groups (the
  // last one cut at ng).
  size_t n_big, g_small;
  size_t w_first;
  const RowSource* src;
};

// x in the tile layout and the blocking of its columns.
struct PackedRows {
  const float *xg, *x;
  size_t in_f, rows, nb, nq, k_block;
};

// The packed rows plus the task split of one batch.
struct Tiled : PackedRows {
  size_t q_block, n_qb;
  const Part* parts;
  size_t n_parts;
  bool panel;  // tasks copy their weights into a panel first
};

// Row groups [q0, q1) of x into the packed layout.
__attribute__((target("avx2,fma"))) void pack_rows(const PackedRows& c, float* xg, size_t q0,
                                                   size_t q1) {
  for (size_t q = q0; q < q1; ++q) {
    const float* src[kGroupRows];
    for (size_t i = 0; i < kGroupRows; ++i)
      src[i] = c.x + std::min(q * kGroupRows + i, c.rows - 1) * c.in_f;
    float* d = xg + q * c.nb * kGroupStride;
    for (size_t k = 0; k < c.nb; ++k)
      for (size_t i = 0; i < kGroupRows; ++i)
        _mm256_storeu_ps(d + k * kGroupStride + i * 8, _mm256_loadu_ps(src[i] + 8 * k));
  }
}

// Floats of a panel per output group and block: the 8 floats of each of
// its outputs, one after another.
constexpr size_t kPanelStep = kGroupOuts * 8;

// Output groups [g0, g1) of m as a panel: a tile then reads its weights as
// one stream, where eight rows far apart keep the prefetchers behind. A
// short last group repeats its last output, as the row pointers do.
__attribute__((target("avx2,fma"))) void pack_panel(const Part& m, size_t in_f, size_t g0,
                                                    size_t g1, float* dst) {
  const size_t nb = in_f / 8;
  for (size_t g = g0; g < g1; ++g) {
    const size_t first = g * kGroupOuts, end = std::min(m.out_f, first + kGroupOuts);
    const float* src[kGroupOuts];
    for (size_t i = 0; i < kGroupOuts; ++i)
      src[i] = m.w + (std::min(first + i, end - 1) - m.w_first) * in_f;
    float* d = dst + (g - g0) * nb * kPanelStep;
    for (size_t k = 0; k < nb; ++k)
      for (size_t i = 0; i < kGroupOuts; ++i)
        _mm256_storeu_ps(d + k * kPanelStep + i * 8, _mm256_loadu_ps(src[i] + 8 * k));
  }
}

// pack_panel into this thread's buffer, kept between calls.
const float* thread_panel(const Part& m, size_t in_f, size_t g0, size_t g1) {
  std::vector<float>& buf = per_thread<Scratch>().panel;
  const size_t need = (g1 - g0) * (in_f / 8) * kPanelStep + 16;
  if (buf.size() < need) buf.resize(need);
  float* panel =
      buf.data() + (16 - (reinterpret_cast<uintptr_t>(buf.data()) / sizeof(float)) % 16) % 16;
  pack_panel(m, in_f, g0, g1, panel);
  return panel;
}

// Row groups [q0, q1) x output groups [g0, g1) of one matrix; the weights
// from `panel` (groups [g0, g1) packed by pack_panel) when it is set.
void tiled_block(const Tiled& c, const Part& m, size_t q0, size_t q1, size_t g0, size_t g1,
                 const float* panel = nullptr) {
  std::vector<float>& acc_buf = per_thread<Scratch>().acc;
  if (acc_buf.size() < (g1 - g0) * kTileLen) acc_buf.resize((g1 - g0) * kTileLen);
  float* acc = acc_buf.data();
  const size_t group_len = c.nb * kGroupStride;
  const size_t tail = 8 * c.nb;
  // Output group g's weights from block k0 on, and where its outputs end. A
  // short last group repeats its last output; the copies are dropped.
  const auto group_weights = [&](size_t g, size_t k0, const float** w) {
    const size_t first = g * kGroupOuts, end = std::min(m.out_f, first + kGroupOuts);
    if (panel != nullptr) {
      const float* at = panel + ((g - g0) * c.nb + k0) * kPanelStep;
      for (size_t i = 0; i < kGroupOuts; ++i) w[i] = at + i * 8;
    } else {
      for (size_t i = 0; i < kGroupOuts; ++i)
        w[i] = m.w + (std::min(first + i, end - 1) - m.w_first) * c.in_f + 8 * k0;
    }
    return end;
  };
  if (panel == nullptr && c.nb <= c.k_block && tail == c.in_f) {
    // Short prompts read the weights in place. With one block of k, output
    // groups go outside: a group's rows come from memory once and serve
    // every row group at once, while the next group's rows (contiguous after
    // them) are fetched a part per row group. The tiles are those of the
    // loop below, in another order.
    const size_t nq = q1 - q0;
    for (size_t g = g0; g < g1; ++g) {
      const float* w[kGroupOuts];
      const size_t first = g * kGroupOuts, end = group_weights(g, 0, w);
      const size_t next_end = g + 1 < g1 ? std::min(m.out_f, end + kGroupOuts) : end;
      const char* next = reinterpret_cast<const char*>(m.w + (end - m.w_first) * c.in_f);
      const size_t next_bytes = (next_end - end) * c.in_f * sizeof(float);
      for (size_t q = q0; q < q1; ++q) {
        const size_t lo = next_bytes * (q - q0) / nq, hi = next_bytes * (q - q0 + 1) / nq;
        for (size_t b = lo & ~size_t{63}; b < hi; b += 64) _mm_prefetch(next + b, _MM_HINT_T0);
        const size_t r0 = q * kGroupRows, n_rows = std::min(kGroupRows, c.rows - r0);
        const TileOut out{m.y + r0 * m.ld_y + first, m.ld_y, n_rows, end - first};
        kTile512[(n_rows + 1) / 2 - 1](c.xg + q * group_len, w, 8, c.nb, acc, true, &out);
      }
    }
    return;
  }
  for (size_t q = q0; q < q1; ++q) {
    const size_t r0 = q * kGroupRows, n_rows = std::min(kGroupRows, c.rows - r0);
    const Tile512 tile = kTile512[(n_rows + 1) / 2 - 1];
    for (size_t k0 = 0; k0 == 0 || k0 < c.nb; k0 += c.k_block) {
      const size_t nk = std::min(c.k_block, c.nb - k0);
      const bool last = k0 + nk >= c.nb;
      for (size_t g = g0; g < g1; ++g) {
        const float* w[kGroupOuts];
        const size_t first = g * kGroupOuts, end = group_weights(g, k0, w);
        const TileOut out{m.y + r0 * m.ld_y + first, m.ld_y, n_rows, end - first};
        tile(c.xg + q * group_len + k0 * kGroupStride, w, panel ? kPanelStep : 8, nk,
             acc + (g - g0) * kTileLen, k0 == 0, last ? &out : nullptr);
      }
    }
    if (tail == c.in_f) continue;
    // The unfused tail, after the lane sums.
    const size_t o0 = g0 * kGroupOuts, o1 = std::min(m.out_f, g1 * kGroupOuts);
    for (size_t r = r0; r < r0 + n_rows; ++r) {
      const float* xr = c.x + r * c.in_f;
      float* yr = m.y + r * m.ld_y;
      for (size_t o = o0; o < o1; ++o) {
        const float* wr = m.w + (o - m.w_first) * c.in_f;
        yr[o] = add_unfused(yr[o], wr + tail, xr + tail, c.in_f - tail);
      }
    }
  }
}

// x (rows > 1) packed into this thread's buffer, and the blocking of k.
PackedRows pack_x(const float* x, size_t rows, size_t in_f) {
  const size_t nb = in_f / 8, nq = (rows + kGroupRows - 1) / kGroupRows;
  PackedRows c{};
  c.x = x;
  c.in_f = in_f;
  c.rows = rows;
  c.nb = nb;
  c.nq = nq;
  // K-blocks of up to 512 steps, as even as possible: each block costs a
  // store and a reload of the accumulators, which short blocks (64 steps)
  // measurably pay for, while x and the weights come from L2 either way.
  const size_t n_kb = std::max<size_t>(1, (nb + kMaxKBlock - 1) / kMaxKBlock);
  c.k_block = std::max<size_t>(1, (nb + n_kb - 1) / n_kb);
  auto& packed = per_thread<Scratch>().packed_x;
  if (packed.size() < nq * nb * kGroupStride + 16) packed.resize(nq * nb * kGroupStride + 16);
  // This thread's buffer (one named inside the tasks would be the
  // worker's own), on a cache line: no load of x straddles two.
  float* xg =
      packed.data() + (16 - (reinterpret_cast<uintptr_t>(packed.data()) / sizeof(float)) % 16) % 16;
  c.xg = xg;
  parallel::for_range(nq, std::max<size_t>(1, 2048 / (in_f + 1)),
                      [&c, xg](size_t q0, size_t q1) { pack_rows(c, xg, q0, q1); });
  return c;
}

// x (rows > 1) against each of n matrices ws[j] (out_fs[j] x in_f), or
// when srcs is set against srcs[j] (each with its own out_f), into ys[j]:
// x is packed once and all products share one pool batch, so the threads
// go from one matrix to the next without waiting.
void linear_avx512(const float* x, size_t rows, size_t in_f, const float* const* ws,
                   const RowSource* srcs, float* const* ys, const size_t* out_fs, size_t n) {
  Tiled c{};
  static_cast<PackedRows&>(c) = pack_x(x, rows, in_f);
  const size_t nq = c.nq;
  // Tasks of up to 8 output groups (48 outputs) whose weights (at most
  // 512 KB) stay in L2 while the task's rows pass. Long prompts: every row
  // in one task, which first copies its weights into a panel (the copy is
  // then paid once per matrix); short ones: 8 row groups (64 rows) per task
  // and the weights read in place. Fewer outputs per task when that leaves
  // too few tasks to share out evenly.
  // (Made rows always take panels: a block is made once, for all rows.)
  c.panel = nq >= kPanelGroups || srcs != nullptr;
  c.q_block = c.panel ? nq : std::min(nq, kShortTaskGroups);
  c.n_qb = (nq + c.q_block - 1) / c.q_block;
  size_t total_ng = 0;
  const auto out_f_of = [&](size_t j) { return srcs ? srcs[j].out_f : out_fs[j]; };
  for (size_t j = 0; j < n; ++j) total_ng += (out_f_of(j) + kGroupOuts - 1) / kGroupOuts;
  const size_t want = kTasksPerThread * parallel::pool_size();
  size_t g_block = std::clamp<size_t>(kTaskWeightBytes / sizeof(float) / (kGroupOuts * in_f), 1,
                                      kMaxTaskGroups);
  while (g_block > 1 && c.n_qb * ((total_ng + g_block - 1) / g_block) < want)
    g_block = (g_block + 1) / 2;
  std::array<Part, 4> parts_small;
  std::vector<Part> parts_big(n > parts_small.size() ? n : 0);
  Part* parts = n > parts_small.size() ? parts_big.data() : parts_small.data();
  size_t n_tasks = 0;
  for (size_t j = 0; j < n; ++j) {
    Part& m = parts[j];
    m.w = srcs ? nullptr : ws[j];
    m.src = srcs ? &srcs[j] : nullptr;
    m.w_first = 0;
    m.y = ys[j];
    m.out_f = out_f_of(j);
    m.ld_y = m.out_f;
    m.ng = (m.out_f + kGroupOuts - 1) / kGroupOuts;
    m.g_block = std::max<size_t>(1, std::min(m.ng, g_block));
    // A short last block is a small one of g_block groups, cut at ng.
    m.n_big = m.ng / m.g_block;
    m.g_small = m.g_block;
    if (j + 1 == n && m.g_block >= kTailSplit) {
      // The batch ends in smaller tasks: the threads run out of work at
      // about the same time even when a core is slower than the others
      // (a shared host's cores are, from moment to moment).
      const size_t tail = std::min(m.ng, parallel::pool_size() * m.g_block / 2);
      m.n_big = (m.ng - tail) / m.g_block;
      m.g_small = m.g_block / kTailSplit;
    }
    m.first_task = n_tasks;
    const size_t rest = m.ng - m.n_big * m.g_block;
    n_tasks += c.n_qb * (m.n_big + (rest + m.g_small - 1) / m.g_small);
  }
  c.parts = parts;
  c.n_parts = n;
  // Consecutive tasks share a block of weights.
  parallel::run_tasks(
      n_tasks,
      [](void* p, size_t t) {
        const auto& c = *static_cast<const Tiled*>(p);
        size_t j = c.n_parts - 1;
        while (c.parts[j].first_task > t) --j;
        const Part& m = c.parts[j];
        t -= m.first_task;
        const size_t gb = t / c.n_qb, qb = t % c.n_qb;
        const size_t g0 =
            gb < m.n_big ? gb * m.g_block : m.n_big * m.g_block + (gb - m.n_big) * m.g_small;
        const size_t g1 = std::min(m.ng, g0 + (gb < m.n_big ? m.g_block : m.g_small));
        const size_t q0 = qb * c.q_block, q1 = std::min(c.nq, q0 + c.q_block);
        if (!c.panel) {
          tiled_block(c, m, q0, q1, g0, g1);
          return;
        }
        if (m.src == nullptr) {
          tiled_block(c, m, q0, q1, g0, g1, thread_panel(m, c.in_f, g0, g1));
          return;
        }
        // This task's rows made into a buffer of the worker's, then paneled.
        std::vector<float>& made = per_thread<Scratch>().made;
        const size_t first = g0 * kGroupOuts, n_made = std::min(m.out_f, g1 * kGroupOuts) - first;
        if (made.size() < n_made * c.in_f) made.resize(n_made * c.in_f);
        m.src->fill(m.src->ctx, first, n_made, made.data());
        Part mm = m;
        mm.w = made.data();
        mm.w_first = first;
        tiled_block(c, mm, q0, q1, g0, g1, thread_panel(mm, c.in_f, g0, g1));
      },
      &c);
}

}  // namespace

void linear_block_avx2(const float* x, const float* w, float* y, size_t in_f, size_t ld_y,
                       size_t r0, size_t r1, size_t o0, size_t o1) {
  block_avx2(x, w, y, in_f, ld_y, r0, r1, o0, o1);
}

void linear_wide_sources(const float* x, size_t rows, size_t in_f, std::span<const RowSource> srcs,
                         std::span<float* const> ys) {
  if (srcs.empty() || rows == 0) return;
  linear_avx512(x, rows, in_f, nullptr, srcs.data(), ys.data(), nullptr, srcs.size());
}

float dot_scalar(const float* a, const float* b, size_t n) {
  float s = 0.0f;
  for (size_t i = 0; i < n; ++i) s = s + a[i] * b[i];
  return s;
}

__attribute__((target("avx2,fma"))) float dot_avx2(const float* a, const float* b, size_t n) {
  __m256 acc = _mm256_setzero_ps();
  const size_t nb = n / 8;
  for (size_t k = 0; k < nb; ++k)
    acc = _mm256_fmadd_ps(_mm256_loadu_ps(a + 8 * k), _mm256_loadu_ps(b + 8 * k), acc);
  return finish(acc, a, b, 8 * nb, n);
}

float dot(const float* a, const float* b, size_t n) {
  return vector_path() ? dot_avx2(a, b, n) : dot_scalar(a, b, n);
}

Result<std::vector<float>> linear(std::span<const float> x, std::span<const float> w, size_t out_f,
                                  size_t in_f) {
  ORVO_CHECK(check_linear(x.size(), w.size(), out_f, in_f));
  const size_t rows = x.size() / in_f;
  std::vector<float> y(rows * out_f, 0.0f);
  for (size_t r = 0; r < rows; ++r)
    for (size_t o = 0; o < out_f; ++o)
      y[r * out_f + o] = dot_scalar(w.data() + o * in_f, x.data() + r * in_f, in_f);
  return y;
}

Result<void> check_output(size_t got, size_t rows, size_t out_f) {
  if (got != rows * out_f)
    return fail(EngineError::shape("linear output length mismatch: got " + std::to_string(got) +
                                   " want rows*out_f=" + std::to_string(rows) + "*" +
                                   std::to_string(out_f) + "=" + std::to_string(rows * out_f)));
  return {};
}

Result<void> linear_cpu_into(std::span<const float> x, std::span<const float> w, size_t out_f,
                             size_t in_f, std::span<float> y) {
  ORVO_CHECK(check_linear(x.size(), w.size(), out_f, in_f));
  const size_t rows = x.size() / in_f;
  ORVO_CHECK(check_output(y.size(), rows, out_f));
  if (rows == 0 || out_f == 0) return {};
  const float* xp = x.data();
  const float* wp = w.data();
  float* yp = y.data();

  if (!vector_path()) {
    parallel::for_each(y, [&](float& v, size_t idx) {
      const size_t o = idx % out_f, r = idx / out_f;
      v = dot_scalar(wp + o * in_f, xp + r * in_f, in_f);
    });
    return {};
  }

  if (rows > 1 && wide_path()) {
    linear_avx512(xp, rows, in_f, &wp, nullptr, &yp, &out_f, 1);
    return {};
  }

  if (rows == 1) {
    // Memory-bound: each thread streams its own contiguous slice of weight rows.
    parallel::for_range(out_f, row_grain(in_f),
                        [&](size_t o0, size_t o1) { row_avx2(xp, wp, yp, in_f, o0, o1); });
    return {};
  }

  // Several rows: blocks of outputs whose weights stay in L2 while blocks of
  // rows pass over them.
  const size_t out_block = std::max<size_t>(
      kTileOuts, (kBlockWeightBytes / sizeof(float) / in_f) / kTileOuts * kTileOuts);
  const size_t row_block = kBlockRows;
  const size_t n_ob = (out_f + out_block - 1) / out_block;
  const size_t n_rb = (rows + row_block - 1) / row_block;
  struct Ctx {
    const float *x, *w;
    float* y;
    size_t in_f, out_f, rows, out_block, row_block, n_rb;
  } ctx{xp, wp, yp, in_f, out_f, rows, out_block, row_block, n_rb};
  parallel::run_tasks(
      n_ob * n_rb,
      [](void* p, size_t t) {
        const auto& c = *static_cast<const Ctx*>(p);
        const size_t ob = t / c.n_rb, rb = t % c.n_rb;
        const size_t o0 = ob * c.out_block, o1 = std::min(c.out_f, o0 + c.out_block);
        const size_t r0 = rb * c.row_block, r1 = std::min(c.rows, r0 + c.row_block);
        block_avx2(c.x, c.w, c.y, c.in_f, c.out_f, r0, r1, o0, o1);
      },
      &ctx);
  return {};
}

Result<std::vector<float>> linear_cpu(std::span<const float> x, std::span<const float> w,
                                      size_t out_f, size_t in_f) {
  ORVO_CHECK(check_linear(x.size(), w.size(), out_f, in_f));
  std::vector<float> y(x.size() / in_f * out_f);
  ORVO_CHECK(linear_cpu_into(x, w, out_f, in_f, y));
  return y;
}

Result<void> linear_cpu_shared_into(std::span<const float> x,
                                    std::span<const std::span<const float>> ws, size_t in_f,
                                    std::span<const std::span<float>> ys) {
  if (ys.size() != ws.size())
    return fail(EngineError::shape("linear shared output count mismatch: got " +
                                   std::to_string(ys.size()) + " want " +
                                   std::to_string(ws.size())));
  // Every check before any output is written.
  for (size_t j = 0; j < ws.size(); ++j) {
    const size_t out_f = in_f == 0 ? 0 : ws[j].size() / in_f;
    ORVO_CHECK(check_linear(x.size(), ws[j].size(), out_f, in_f));
    ORVO_CHECK(check_output(ys[j].size(), x.size() / in_f, out_f));
  }
  if (ws.empty()) return {};
  const size_t rows = x.size() / in_f;
  if (rows > 1 && wide_path()) {
    // Matrices without outputs (or with no rows to fill) drop out.
    std::vector<const float*> wps;
    std::vector<float*> yps;
    std::vector<size_t> outs;
    for (size_t j = 0; j < ws.size(); ++j) {
      if (ws[j].empty()) continue;
      wps.push_back(ws[j].data());
      yps.push_back(ys[j].data());
      outs.push_back(ws[j].size() / in_f);
    }
    if (!wps.empty())
      linear_avx512(x.data(), rows, in_f, wps.data(), nullptr, yps.data(), outs.data(), wps.size());
    return {};
  }
  if (!vector_path() || rows != 1) {
    for (size_t j = 0; j < ws.size(); ++j)
      ORVO_CHECK(linear_cpu_into(x, ws[j], ws[j].size() / in_f, in_f, ys[j]));
    return {};
  }
  // Outputs of all matrices as one index range: the threads stream the
  // weights back to back with a single wait at the end.
  std::vector<size_t> first(ws.size() + 1, 0);
  for (size_t j = 0; j < ws.size(); ++j) first[j + 1] = first[j] + ws[j].size() / in_f;
  const size_t total = first.back();
  const float* xp = x.data();
  parallel::for_range(total, row_grain(in_f), [&](size_t b, size_t e) {
    size_t j =
        static_cast<size_t>(std::upper_bound(first.begin(), first.end(), b) - first.begin()) - 1;
    while (b < e) {
      const size_t seg_end = std::min(e, first[j + 1]);
      row_avx2(xp, ws[j].data(), ys[j].data(), in_f, b - first[j], seg_end - first[j]);
      b = seg_end;
      ++j;
    }
  });
  return {};
}

Result<std::vector<std::vector<float>>> linear_cpu_shared(
    std::span<const float> x, std::span<const std::span<const float>> ws, size_t in_f) {
  std::vector<std::vector<float>> out;
  out.reserve(ws.size());
  if (in_f == 0 || x.size() % in_f != 0) {
    // The first matrix reports the shape error, as linear_cpu would.
    for (const auto& w : ws)
      out.push_back(ORVO_TRY(linear_cpu(x, w, in_f == 0 ? 0 : w.size() / in_f, in_f)));
    return out;
  }
  for (const auto& w : ws) {
    ORVO_CHECK(check_linear(x.size(), w.size(), w.size() / in_f, in_f));
    out.emplace_back(x.size() / in_f * (w.size() / in_f));
  }
  std::vector<std::span<float>> ys(out.begin(), out.end());
  ORVO_CHECK(linear_cpu_shared_into(x, ws, in_f, ys));
  return out;
}

}  // namespace orvo::ops
