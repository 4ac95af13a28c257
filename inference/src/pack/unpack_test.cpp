#include "pack/unpack.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace orvo::pack {
namespace {

using Bytes = std::vector<uint8_t>;

TEST(UnpackIndices, WorkedExamples) {
  struct Case {
    Bytes packed;
    size_t n;
    uint8_t bits;
    Bytes want;
  };
  const Case cases[] = {
      {{0xE4}, 4, 2, {0, 1, 2, 3}},
      {{0x21}, 2, 4, {1, 2}},
      {{0xD1, 0x58}, 5, 3, {1, 2, 3, 4, 5}},
      {{0x06}, 4, 1, {0, 1, 1, 0}},
      {{0x07, 0xFF, 0x09}, 3, 8, {7, 255, 9}},
      {{0xFF, 0xAA}, 0, 4, {}},         // nothing asked, nothing read
      {{0xE4, 0x99}, 3, 2, {0, 1, 2}},  // extra bytes and bits ignored
  };
  for (const auto& c : cases) {
    auto got = unpack_indices(c.packed, c.n, c.bits);
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(*got, c.want) << "bits " << int(c.bits);
  }
}

// Against a bit-by-bit reading of the stream, across lengths that end inside a
// byte and inside a 3-bit group.
TEST(UnpackIndices, MatchesBitStreamForEveryWidth) {
  Bytes packed(64);
  uint32_t s = 12345;
  for (auto& b : packed) {
    s = s * 1664525u + 1013904223u;
    b = static_cast<uint8_t>(s >> 24);
  }
  for (uint8_t bits : {1, 2, 3, 4, 8}) {
    for (size_t n : {size_t{0}, size_t{1}, size_t{7}, size_t{8}, size_t{13}, size_t{512} / bits}) {
      auto got = unpack_indices(packed, n, bits);
      ASSERT_TRUE(got) << got.error();
      ASSERT_EQ(got->size(), n);
      for (size_t k = 0; k < n; ++k) {
        unsigned want = 0;
        for (unsigned i = 0; i < bits; ++i) {
          size_t bit = k * bits + i;
          if ((packed[bit / 8] >> (bit % 8)) & 1) want |= 1u << i;
        }
        ASSERT_EQ((*got)[k], want) << "bits " << int(bits) << " k " << k;
      }
    }
  }
}

TEST(UnpackIndices, RejectsBadWidthAndShortData) {
  for (uint8_t bits : {0, 5, 7, 16}) {
    auto r = unpack_indices(Bytes{1, 2, 3}, 1, bits);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ErrorKind::Quant);
    EXPECT_EQ(r.error().message(), "bits must be 1-4 or 8, got " + std::to_string(bits));
  }
  auto r = unpack_indices(Bytes{0xD1}, 5, 3);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::ShapeMismatch);
  EXPECT_EQ(r.error().message(), "packed data length 1 < required 2");
}

// A count whose bit total does not fit in 64 bits must be refused, not wrapped
// into a small requirement.
TEST(UnpackIndices, HugeCountIsRejectedWithoutWrapping) {
  Bytes packed(16, 0xFF);
  for (uint8_t bits : {1, 2, 3, 4, 8}) {
    auto r = unpack_indices(packed, SIZE_MAX, bits);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ErrorKind::ShapeMismatch);
  }
  auto r = unpack_indices(packed, (SIZE_MAX / 3) + 2, 3);  // n*3 wraps to a tiny number
  ASSERT_FALSE(r);
  EXPECT_EQ(packed_bytes_needed(SIZE_MAX, 8), SIZE_MAX);
}

}  // namespace
}  // namespace orvo::pack
