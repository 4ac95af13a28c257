#include "large_pages.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace orvo {
namespace {

// Small and large blocks, growth across the threshold and back: contents
// survive every move between the heap and a mapping of its own.
TEST(LargePages, VectorsKeepTheirValuesAcrossTheThreshold) {
  std::vector<float, LargePageAllocator<float>> v;
  const size_t large = kLargeBuffer / sizeof(float) + 3;
  for (size_t n : {size_t{10}, large, 3 * large + 1}) {
    const size_t old = v.size();
    v.resize(n);
    for (size_t i = 0; i < old; ++i) ASSERT_EQ(v[i], static_cast<float>(i)) << n;
    for (size_t i = old; i < n; ++i) {
      ASSERT_EQ(v[i], 0.0f);
      v[i] = static_cast<float>(i);
    }
    if (kMapLarge && n >= large) {
      EXPECT_EQ(reinterpret_cast<uintptr_t>(v.data()) % kHugePage, 0u) << n;
    }
  }
  v.resize(5);
  v.shrink_to_fit();
  for (size_t i = 0; i < 5; ++i) EXPECT_EQ(v[i], static_cast<float>(i));
}

TEST(LargePages, MappedLengthCoversTheBlockInWholePages) {
  for (size_t bytes : {size_t{1}, size_t{4096}, size_t{4097}, size_t{3} << 20}) {
    const size_t len = large_mapped_len(bytes);
    EXPECT_GE(len, bytes);
    EXPECT_EQ(len % 4096, 0u);
    EXPECT_LT(len - bytes, 4096u);
    void* p = map_large(bytes);
    ASSERT_NE(p, nullptr);
    static_cast<unsigned char*>(p)[len - 1] = 1;  // the last byte is ours
    unmap_large(p, bytes);
  }
  EXPECT_EQ(map_large(0), nullptr);
  EXPECT_EQ(map_large(SIZE_MAX), nullptr);
}

}  // namespace
}  // namespace orvo
