/*
 * Forwards the testkit's tile split and row rotation to the ops Hadamard kernel when that header
 * is available. Otherwise pow2_tiles splits k itself and rotate_rows returns an unsupported error.
 */
#include "rotate.h"

#if __has_include("ops/hadamard.h")
#include "ops/hadamard.h"
#define ORVO_TESTKIT_HAVE_HADAMARD 1
#endif

namespace orvo::testkit::detail {

Result<std::vector<size_t>> pow2_tiles(size_t k) {
#ifdef ORVO_TESTKIT_HAVE_HADAMARD
  return ops::pow2_tile_sizes(k);
#else
  if (k == 0) return fail(EngineError::shape("pow2_tile_sizes expects k>=1"));
  std::vector<size_t> out;
  // Each set bit of k gives one tile, largest first: k=12 gives {8,4}, and a power of two gives a
  // single tile.
  for (int b = 63; b >= 0; --b)
    if ((k >> b) & 1) out.push_back(size_t{1} << b);
  return out;
#endif
}

Result<void> rotate_rows(std::span<float> data, size_t rows, size_t cols,
                         std::optional<int64_t> seed, bool inverse, std::span<const size_t> tiles) {
#ifdef ORVO_TESTKIT_HAVE_HADAMARD
  return ops::hadamard_blocked_rows_tiles(data, rows, cols, seed, inverse, tiles);
#else
  (void)data, (void)rows, (void)cols, (void)seed, (void)inverse, (void)tiles;
  return fail(EngineError::unsupported("testkit: hadamard kernel not built yet"));
#endif
}

}  // namespace orvo::testkit::detail
