// Deterministic inputs for kernel and session tests and benchmarks.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <random>
#include <vector>

namespace orvo::test_data {

// n values in [-amp, amp] (steps of amp / 1000) from a linear congruential
// stream; salt keeps each test's stream its own.
inline std::vector<float> noise(size_t n, uint32_t seed, uint32_t salt, float amp = 1.0f) {
  std::vector<float> x(n);
  uint32_t s = seed * 2654435761u + salt;
  for (auto& v : x) {
    s = s * 1664525u + 1013904223u;
    v = amp * (static_cast<float>(static_cast<int32_t>(s >> 8) % 2001) / 1000.0f - 1.0f);
  }
  return x;
}

// n values uniform in [lo, hi) from a Mersenne Twister seeded with seed.
inline std::vector<float> random_values(size_t n, uint32_t seed, float lo = -1.0f,
                                        float hi = 1.0f) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> d(lo, hi);
  std::vector<float> v(n);
  for (auto& x : v) x = d(rng);
  return v;
}

// n values in [-0.5, 0.5] that are exact half floats, as codebooks read from
// a bundle are: multiples of 2^-11.
inline std::vector<float> half_exact_values(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> d(-1024, 1024);
  std::vector<float> v(n);
  for (auto& x : v) x = std::ldexp(static_cast<float>(d(rng)), -11);
  return v;
}

}  // namespace orvo::test_data
