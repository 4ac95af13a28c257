// The project's own blocked Hadamard transform, as the writer applies it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "error.h"

namespace orvo::testkit::detail {

Result<std::vector<size_t>> pow2_tiles(size_t k);
Result<void> rotate_rows(std::span<float> data, size_t rows, size_t cols,
                         std::optional<int64_t> seed, bool inverse, std::span<const size_t> tiles);

}  // namespace orvo::testkit::detail
