// Blocked, sign-randomised Walsh-Hadamard rotation and codebook lookup.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "error.h"

namespace orvo::ops {

// The set bits of k from the most significant down: 11 -> [8, 2, 1].
Result<std::vector<size_t>> pow2_tile_sizes(size_t k);

// Normalised fast Walsh-Hadamard transform in place (length a power of two).
Result<void> fwht(std::span<float> x);

// Transforms every column of each tile of rows in place. Forward computes
// H(D v), inverse D(H v), D the seed's signs for the tile's start row.
Result<void> hadamard_blocked_rows_tiles(std::span<float> data, size_t rows, size_t cols,
                                         std::optional<int64_t> seed, bool inverse,
                                         std::span<const size_t> tiles);

// Product with a weight whose output rows are still rotated: ops::linear, then
// the inverse transform of each output row.
Result<std::vector<float>> hdm_linear(std::span<const float> x, std::span<const float> w,
                                      size_t out_f, size_t in_f, std::optional<int64_t> seed);

// out[j] = codebook[g*kc + idx[j]], g the group of group_rows rows holding j;
// the result is cut to min(rows*row_len, idx.size()) values.
Result<std::vector<float>> dequant_lookup_group(std::span<const uint8_t> idx,
                                                std::span<const float> codebook, size_t groups,
                                                size_t group_rows, size_t row_len, size_t kc,
                                                size_t rows);

// The +1/-1 signs of a tile of n rows starting at row r0 (SplitMix64 of seed).
std::vector<float> hadamard_signs(int64_t seed, size_t r0, size_t n);

}  // namespace orvo::ops
