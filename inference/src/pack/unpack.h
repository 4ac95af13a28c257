// Bit-packed codebook indices: one stream, least significant bit first.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "error.h"

namespace orvo::pack {

// The first n indices of `bits` bits each (1, 2, 3, 4 or 8), one byte per index.
// Quant for another width; ShapeMismatch when packed holds fewer than
// ceil(n*bits/8) bytes (extra bytes are ignored).
Result<std::vector<uint8_t>> unpack_indices(std::span<const uint8_t> packed, size_t n,
                                            uint8_t bits);

// ceil(n*bits/8) without overflow for bits <= 8.
size_t packed_bytes_needed(size_t n, uint8_t bits);

}  // namespace orvo::pack

namespace orvo {
using pack::unpack_indices;
}  // namespace orvo
