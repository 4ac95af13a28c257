// Dense products of input rows with the transpose of a weight matrix.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

#include "error.h"

namespace orvo::ops {

// y[r*out_f + o] = dot(w row o, x row r). Parallel on the pool, with the
// AVX-512 or AVX2/FMA kernels when the dispatch level allows (both give the
// bits of dot_avx2), else scalar dots. Bit-identical whatever the number of
// rows or threads.
Result<std::vector<float>> linear_cpu(std::span<const float> x, std::span<const float> w,
                                      size_t out_f, size_t in_f);

// linear_cpu writing into y, which must hold rows*out_f values (every one is
// written; y is never read).
Result<void> linear_cpu_into(std::span<const float> x, std::span<const float> w, size_t out_f,
                             size_t in_f, std::span<float> y);

// Input rows against several weight matrices of in_f columns, in one pool
// batch: out[j] has rows*ws[j].size()/in_f values, bit for bit linear_cpu(x,
// ws[j], ...). Several rows on the AVX-512 path also share one packed copy
// of x; on the other paths they take one linear_cpu per matrix.
Result<std::vector<std::vector<float>>> linear_cpu_shared(
    std::span<const float> x, std::span<const std::span<const float>> ws, size_t in_f);

// linear_cpu_shared writing into ys[j] (ws[j].size()/in_f values each, one
// buffer per matrix; each is fully written, never read).
Result<void> linear_cpu_shared_into(std::span<const float> x,
                                    std::span<const std::span<const float>> ws, size_t in_f,
                                    std::span<const std::span<float>> ys);

// Weight rows made on demand, a block at a time (a packed codebook matrix
// expands them): fill(ctx, first, n, out) writes the dense rows [first,
// first+n) of an out_f x in_f matrix row-major into out. Called from pool
// threads at once, for different rows.
struct RowSource {
  void (*fill)(const void* ctx, size_t first, size_t n, float* out);
  const void* ctx;
  size_t out_f;
};

// x (rows of in_f) against each source into ys[j] (rows x srcs[j].out_f),
// bit for bit linear_cpu with the dense matrices, all in one pool batch on
// the widest tiles: every block of rows is made once, for all input rows.
// Only while the AVX-512 level is in force.
void linear_wide_sources(const float* x, size_t rows, size_t in_f, std::span<const RowSource> srcs,
                         std::span<float* const> ys);

// Rows [r0, r1) x outputs [o0, o1) of y (row stride ld_y) on the 8-lane
// register tiles: the bits of dot_avx2 for every element. x and w are rows
// of in_f. Only call when has_avx2_fma().
void linear_block_avx2(const float* x, const float* w, float* y, size_t in_f, size_t ld_y,
                       size_t r0, size_t r1, size_t o0, size_t o1);

// Same checks and layout, sequential scalar dot products on the calling thread.
Result<std::vector<float>> linear(std::span<const float> x, std::span<const float> w, size_t out_f,
                                  size_t in_f);

// s = +0 then s += a[i]*b[i] in index order, every step rounded.
float dot_scalar(const float* a, const float* b, size_t n);

// One 8-lane FMA accumulator over whole blocks, lanes summed left to right,
// then the tail added unfused. Only call when has_avx2_fma().
float dot_avx2(const float* a, const float* b, size_t n);

// dot_avx2 when the dispatch level has AVX2 and FMA, else dot_scalar: the
// per-element product of linear_cpu.
float dot(const float* a, const float* b, size_t n);

}  // namespace orvo::ops
