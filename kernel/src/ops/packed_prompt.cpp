// Products of more input rows than the decode kernels take: weight rows
// expanded once per tile into a panel that every input row reuses, on the
// 8-lane tiles; on the AVX-512 level the dense product's wide tiles take the
// rows made a block at a time instead.
#include <algorithm>
#include <vector>

#include "ops/packed_kernels.h"
#include "per_thread.h"

namespace orvo::ops::packed_impl {

namespace {

// Input rows per pass over a panel.
constexpr size_t kPanelRowBlock = 64;

// Rows [o0, o0+n) of w expanded row-major into this thread's scratch, kept
// between calls so that a prefill does not fault in fresh pages every tile.
const float* expand_panel(const PackedWeight& w, size_t o0, size_t n) {
  struct Panel {
    std::vector<float> v;
  };
  std::vector<float>& panel = per_thread<Panel>().v;
  if (panel.size() < n * w.cols) panel.resize(n * w.cols);
  const ExpandFn ex = kExpand[format_of(w)];
  for (size_t i = 0; i < n; ++i) ex(w, o0 + i, 0, w.cols, panel.data() + i * w.cols);
  return panel.data();
}

// Row r of a 4-bit matrix with group tables whose rows start on a byte: 16
// values per step, their 8 stream bytes spread one index per lane and
// looked up in the table held in a register (the same floats as
// expand_span).
__attribute__((target("avx512f"))) void expand_row4_avx512(const PackedWeight& w, size_t r,
                                                           float* out) {
  const size_t cols = w.cols;
  const bool in_pair = r < paired_rows(w);
  const uint8_t* p =
      w.packed.data() + (in_pair ? (r & ~size_t{1}) * cols / 2 + (r & 1) * 4 : r * cols / 2);
  const __m512 tab = _mm512_loadu_ps(w.codebook.data() + (r / w.group_rows) * 16);
  const __m512i pick = _mm512_setr_epi32(0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 1, 1, 1, 1);
  const __m512i sh = lane_shifts16<4>();
  size_t j = 0;
  for (; j + 16 <= cols; j += 16) {
    uint64_t v;
    if (in_pair) {
      // Two blocks, 8 bytes apart.
      uint32_t b0, b1;
      std::memcpy(&b0, p + j, sizeof b0);
      std::memcpy(&b1, p + j + 8, sizeof b1);
      v = b0 | uint64_t{b1} << 32;
    } else {
      std::memcpy(&v, p + j / 2, sizeof v);
    }
    const __m512i both = _mm512_castsi128_si512(_mm_cvtsi64_si128(static_cast<long long>(v)));
    const __m512i idx = _mm512_srlv_epi32(_mm512_permutexvar_epi32(pick, both), sh);
    _mm512_storeu_ps(out + j, _mm512_permutexvar_ps(idx, tab));
  }
  if (j < cols) expand_span<4, false>(w, r, j, cols, out + j);
}

}  // namespace

// The rows of w as today's expansion makes them, for products that take
// their weights a block at a time (on the AVX-512 path).
RowSource expanded_rows(const PackedWeight& w) {
  return RowSource{[](const void* ctx, size_t first, size_t n, float* out) {
                     const auto& pw = *static_cast<const PackedWeight*>(ctx);
                     const bool four = pw.bits == 4 && !pw.per_channel && pw.cols % 2 == 0;
                     const ExpandFn ex = kExpand[format_of(pw)];
                     for (size_t i = 0; i < n; ++i) {
                       float* row = out + i * pw.cols;
                       if (four) {
                         expand_row4_avx512(pw, first + i, row);
                       } else {
                         ex(pw, first + i, 0, pw.cols, row);
                       }
                     }
                   },
                   &w, w.rows};
}

// Tile of weight rows [o0, o1) against every input row: the panel serves
// blocks of input rows on the dense product's 8-lane tiles.
void tile_avx2(const Job& J, size_t o0, size_t o1) {
  const PackedWeight& w = *J.w;
  const float* panel = expand_panel(w, o0, o1 - o0);
  for (size_t r0 = 0; r0 < J.n_rows; r0 += kPanelRowBlock)
    linear_block_avx2(J.x, panel, J.y + o0, w.cols, w.rows, r0,
                      std::min(J.n_rows, r0 + kPanelRowBlock), 0, o1 - o0);
}

}  // namespace orvo::ops::packed_impl
