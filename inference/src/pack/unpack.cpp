#include "pack/unpack.h"

#include <cstring>
#include <string>

namespace orvo::pack {

size_t packed_bytes_needed(size_t n, uint8_t bits) {
  // Split so that n*bits never has to be formed: (n/8)*bits <= n for bits <= 8.
  return (n / 8) * bits + ((n % 8) * bits + 7) / 8;
}

namespace {

// Indices that fit evenly in a byte (1, 2, 4 bits): whole bytes, then a tail.
template <unsigned Bits>
void unpack_even(const uint8_t* in, size_t n, uint8_t* out) {
  constexpr unsigned per = 8 / Bits;
  constexpr uint8_t mask = static_cast<uint8_t>((1u << Bits) - 1);
  size_t whole = n / per;
  for (size_t b = 0; b < whole; ++b) {
    uint8_t v = in[b];
    for (unsigned i = 0; i < per; ++i)
      out[b * per + i] = static_cast<uint8_t>((v >> (i * Bits)) & mask);
  }
  for (size_t k = whole * per; k < n; ++k)
    out[k] = static_cast<uint8_t>((in[k / per] >> ((k % per) * Bits)) & mask);
}

// 3-bit indices: eight per three bytes, then a bit-by-bit tail.
void unpack3(const uint8_t* in, size_t n, uint8_t* out) {
  size_t whole = n / 8;
  for (size_t g = 0; g < whole; ++g) {
    const uint8_t* p = in + g * 3;
    uint32_t v = static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
                 (static_cast<uint32_t>(p[2]) << 16);
    for (unsigned i = 0; i < 8; ++i) out[g * 8 + i] = static_cast<uint8_t>((v >> (3 * i)) & 7u);
  }
  for (size_t k = whole * 8; k < n; ++k) {
    uint8_t idx = 0;
    for (unsigned i = 0; i < 3; ++i) {
      size_t s = k * 3 + i;
      if ((in[s / 8] >> (s % 8)) & 1u) idx = static_cast<uint8_t>(idx | (1u << i));
    }
    out[k] = idx;
  }
}

}  // namespace

Result<std::vector<uint8_t>> unpack_indices(std::span<const uint8_t> packed, size_t n,
                                            uint8_t bits) {
  if (bits != 1 && bits != 2 && bits != 3 && bits != 4 && bits != 8)
    return fail(EngineError::quant("bits must be 1-4 or 8, got " + std::to_string(bits)));
  size_t needed = packed_bytes_needed(n, bits);
  if (packed.size() < needed)
    return fail(EngineError::shape("packed data length " + std::to_string(packed.size()) +
                                   " < required " + std::to_string(needed)));
  // n <= 8 * packed.size() here, so the allocation is bounded by the input.
  std::vector<uint8_t> out(n);
  if (n == 0) return out;
  switch (bits) {
    case 8: std::memcpy(out.data(), packed.data(), n); break;
    case 4: unpack_even<4>(packed.data(), n, out.data()); break;
    case 2: unpack_even<2>(packed.data(), n, out.data()); break;
    case 1: unpack_even<1>(packed.data(), n, out.data()); break;
    default: unpack3(packed.data(), n, out.data()); break;
  }
  return out;
}

}  // namespace orvo::pack
