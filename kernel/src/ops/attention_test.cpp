#include "ops/attention.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#include "cpu_features.h"
#include "testing/simd_levels.h"
#include "testing/test_data.h"

namespace orvo::ops {
namespace {

std::vector<float> noise(size_t n, uint32_t seed) {
  return test_data::noise(n, seed, 12345u);
}

bool same_bits(const std::vector<float>& a, const std::vector<float>& b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

// Plain double-precision attention of one position over rows [lo, hi).
std::vector<double> reference(const std::vector<float>& q, size_t q_off,
                              const std::vector<float>& k, const std::vector<float>& v, size_t lo,
                              size_t hi, size_t n_heads, size_t n_kv, size_t hd, double scale) {
  std::vector<double> out(n_heads * hd, 0.0);
  const size_t kv_dim = n_kv * hd;
  for (size_t h = 0; h < n_heads; ++h) {
    const size_t g = h / (n_heads / n_kv);
    std::vector<double> s;
    double m = -INFINITY;
    for (size_t t = lo; t < hi; ++t) {
      double d = 0;
      for (size_t i = 0; i < hd; ++i)
        d += double(q[q_off + h * hd + i]) * k[t * kv_dim + g * hd + i];
      s.push_back(d * scale);
      m = std::max(m, d * scale);
    }
    double tot = 0;
    for (auto& x : s) tot += (x = std::exp(x - m));
    for (size_t t = lo; t < hi; ++t)
      for (size_t i = 0; i < hd; ++i)
        out[h * hd + i] += s[t - lo] / tot * v[t * kv_dim + g * hd + i];
  }
  return out;
}

// One position in 32-bit floats, written out in the order the kernel must
// keep: dot from +0 then scale, NaN-skipping max, exp, total from +0,
// reciprocal times e, values summed over rows in order.
std::vector<float> stated_order(const std::vector<float>& q, const std::vector<float>& k,
                                const std::vector<float>& v, size_t n_heads, size_t n_kv, size_t hd,
                                float scale) {
  const size_t kv_dim = n_kv * hd, T = k.size() / kv_dim;
  std::vector<float> out(n_heads * hd, 0.0f);
  for (size_t h = 0; h < n_heads; ++h) {
    const size_t g = h / (n_heads / n_kv);
    std::vector<float> w(T);
    for (size_t t = 0; t < T; ++t) {
      float s = 0.0f;
      for (size_t d = 0; d < hd; ++d) {
        const float p = q[h * hd + d] * k[t * kv_dim + g * hd + d];
        s = s + p;
      }
      w[t] = s * scale;
    }
    float m = -INFINITY;
    for (float s : w)
      if (s > m) m = s;
    float total = 0.0f;
    for (float& e : w) {
      e = std::exp(e - m);
      total = total + e;
    }
    const float inv = total > 0.0f ? 1.0f / total : 0.0f;
    for (float& e : w) e = e * inv;
    for (size_t t = 0; t < T; ++t)
      for (size_t d = 0; d < hd; ++d) {
        const float p = w[t] * v[t * kv_dim + g * hd + d];
        out[h * hd + d] = out[h * hd + d] + p;
      }
  }
  return out;
}

TEST(KvSlidingView, KeepsTheLastWindowRows) {
  std::vector<float> k(20), v(20);
  for (size_t i = 0; i < 20; ++i) k[i] = v[i] = float(i);
  struct Case {
    std::optional<size_t> window;
    size_t first_row;
  };
  const Case cases[] = {{4, 6}, {0, 0}, {std::nullopt, 0}, {12, 0}, {10, 0}, {1, 9}};
  for (const auto& c : cases) {
    auto r = kv_sliding_view(k, v, 2, c.window);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->first.size(), (10 - c.first_row) * 2);
    EXPECT_EQ(r->first.data(), k.data() + c.first_row * 2);
    EXPECT_EQ(r->second.data(), v.data() + c.first_row * 2);
  }
}

TEST(KvSlidingView, RejectsBadShapes) {
  std::vector<float> k6(6), v6(6), v4(4), k5(5);
  decltype(kv_sliding_view(k6, v6, 2, 1)) results[] = {kv_sliding_view(k6, v4, 2, 1),
                                                       kv_sliding_view(k6, v6, 0, std::nullopt),
                                                       kv_sliding_view(k5, k5, 2, std::nullopt)};
  for (auto& r : results) {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ErrorKind::ShapeMismatch);
    EXPECT_EQ(r.error().message(), "sliding kv view shape");
  }
}

TEST(Attention, EmptyCacheGivesZerosAndOneRowGivesItsValues) {
  auto q = noise(8, 1);
  std::vector<float> none;
  auto z = attention_with_scale(q, none, none, 4, 2, 2, 0.5f);
  ASSERT_TRUE(z);
  EXPECT_EQ(*z, std::vector<float>(8, 0.0f));

  auto k = noise(4, 2), v = noise(4, 3);
  auto one = attention_with_scale(q, k, v, 4, 2, 2, 0.5f);
  ASSERT_TRUE(one);
  // Heads 0,1 read kv head 0; heads 2,3 read kv head 1.
  const std::vector<float> want = {v[0], v[1], v[0], v[1], v[2], v[3], v[2], v[3]};
  EXPECT_EQ(*one, want);
}

TEST(Attention, MatchesPlainReferenceWithGroupedHeads) {
  const size_t n_heads = 8, n_kv = 2, hd = 5, T = 13;
  auto q = noise(n_heads * hd, 4), k = noise(T * n_kv * hd, 5), v = noise(T * n_kv * hd, 6);
  auto a = attention_with_scale(q, k, v, n_heads, n_kv, hd, 0.7f);
  ASSERT_TRUE(a);
  auto ref = reference(q, 0, k, v, 0, T, n_heads, n_kv, hd, 0.7);
  for (size_t i = 0; i < ref.size(); ++i) EXPECT_NEAR((*a)[i], ref[i], 1e-5) << i;

  // Changing kv head 1 must not move heads 0..3 (they read head 0).
  auto k2 = k;
  for (size_t t = 0; t < T; ++t) k2[t * n_kv * hd + hd] += 3.0f;
  auto b = attention_with_scale(q, k2, v, n_heads, n_kv, hd, 0.7f);
  ASSERT_TRUE(b);
  for (size_t i = 0; i < 4 * hd; ++i) EXPECT_EQ((*a)[i], (*b)[i]);
  bool moved = false;
  for (size_t i = 4 * hd; i < 8 * hd; ++i) moved |= (*a)[i] != (*b)[i];
  EXPECT_TRUE(moved);
}

TEST(Attention, FollowsTheStatedOrderBitForBit) {
  struct Case {
    size_t n_heads, n_kv, hd, T;
    float scale;
  };
  // Ragged head sizes, several row chunks and value slices, the threaded
  // path, signed zeros and a negative scale; kv heads whose query heads are
  // split unevenly between tasks, and more query heads per kv head than one
  // pass over the value rows serves.
  const Case cases[] = {{1, 1, 1, 1, 1.0f},     {3, 1, 5, 33, 0.45f},     {6, 2, 7, 300, -0.3f},
                        {4, 4, 67, 41, 0.12f},  {16, 4, 64, 530, 0.125f}, {24, 3, 32, 400, 0.2f},
                        {12, 1, 64, 300, 0.1f}, {40, 1, 8, 20, 0.7f}};
  uint32_t seed = 40;
  for (const auto& c : cases) {
    auto q = noise(c.n_heads * c.hd, ++seed), k = noise(c.T * c.n_kv * c.hd, ++seed),
         v = noise(c.T * c.n_kv * c.hd, ++seed);
    for (size_t i = 0; i < v.size(); i += 7) v[i] = -0.0f;
    auto got = attention_with_scale(q, k, v, c.n_heads, c.n_kv, c.hd, c.scale);
    ASSERT_TRUE(got);
    EXPECT_TRUE(same_bits(*got, stated_order(q, k, v, c.n_heads, c.n_kv, c.hd, c.scale)))
        << c.n_heads << "/" << c.n_kv << " hd=" << c.hd << " T=" << c.T;
  }
}

TEST(Attention, LargeCacheRunsAcrossThreadsWithSameBits) {
  // Big enough to fan out; compare each head against a one-head call.
  const size_t n_heads = 16, n_kv = 4, hd = 64, T = 300;
  auto q = noise(n_heads * hd, 7), k = noise(T * n_kv * hd, 8), v = noise(T * n_kv * hd, 9);
  auto all = attention_with_scale(q, k, v, n_heads, n_kv, hd, 0.125f);
  ASSERT_TRUE(all);
  for (size_t h = 0; h < n_heads; h += 5) {
    const size_t g = h / 4;
    std::vector<float> qh(q.begin() + h * hd, q.begin() + (h + 1) * hd), kh, vh;
    for (size_t t = 0; t < T; ++t) {
      kh.insert(kh.end(), k.begin() + t * n_kv * hd + g * hd,
                k.begin() + t * n_kv * hd + (g + 1) * hd);
      vh.insert(vh.end(), v.begin() + t * n_kv * hd + g * hd,
                v.begin() + t * n_kv * hd + (g + 1) * hd);
    }
    auto one = attention_with_scale(qh, kh, vh, 1, 1, hd, 0.125f);
    ASSERT_TRUE(one);
    EXPECT_TRUE(
        same_bits(*one, std::vector<float>(all->begin() + h * hd, all->begin() + (h + 1) * hd)))
        << h;
  }
}

TEST(Attention, NanScorePoisonsOnlyItsHead) {
  auto q = noise(4, 10), k = noise(6, 11), v = noise(6, 12);
  k[2] = std::numeric_limits<float>::quiet_NaN();  // row 1 of the single kv head
  // Two query heads of 2 values over one kv head: both see the NaN row.
  auto a = attention_with_scale(q, k, v, 2, 1, 2, 1.0f);
  ASSERT_TRUE(a);
  for (float x : *a) EXPECT_TRUE(std::isnan(x));
}

TEST(Attention, ChecksComeInOrder) {
  std::vector<float> q8(8), q6(6), k4(4), k6(6), k3(3);
  struct Case {
    Result<std::vector<float>> r;
    const char* message;
  };
  Case cases[] = {
      {attention_with_scale(q8, k4, k4, 6, 4, 2, 1.0f), "attention invalid head configuration"},
      {attention_with_scale(q8, k4, k4, 4, 0, 2, 1.0f), "attention invalid head configuration"},
      {attention_with_scale(q8, k4, k4, 0, 1, 2, 1.0f), "attention invalid head configuration"},
      {attention_with_scale(q8, k4, k4, 4, 2, 0, 1.0f), "attention invalid head configuration"},
      {attention_with_scale(q6, k4, k3, 4, 2, 2, 1.0f), "attention q shape"},
      {attention_with_scale(q8, k4, k6, 4, 2, 2, 1.0f), "attention kv cache shape"},
      {attention_with_scale(q8, k6, k6, 4, 2, 2, 1.0f), "attention kv cache shape"},
      {attention_causal_with_scale(q6, k4, k4, 4, 2, 2, std::nullopt, 1.0f),
       "attention_causal q shape"},
      {attention_causal_with_scale(q8, k4, k4, 0, 2, 2, std::nullopt, 1.0f),
       "attention_causal q shape"},
      // One position: the strict cache view first, then the heads.
      {attention_causal_with_scale(q8, k4, k6, 4, 2, 2, std::nullopt, 1.0f),
       "sliding kv view shape"},
      {attention_causal_with_scale(q6, k4, k4, 3, 2, 2, std::nullopt, 1.0f),
       "attention invalid head configuration"},
      // Several positions: no kv width, then too few value rows, then the heads.
      {attention_causal_with_scale(q8, k4, k4, 2, 0, 2, std::nullopt, 1.0f),
       "sliding kv view shape"},
      {attention_causal_with_scale(q8, k6, k3, 2, 1, 2, std::nullopt, 1.0f),
       "sliding kv view shape"},
      {attention_causal_with_scale(q6, k6, k6, 1, 2, 3, std::nullopt, 1.0f),
       "attention invalid head configuration"},
  };
  for (auto& c : cases) {
    ASSERT_FALSE(c.r) << c.message;
    EXPECT_EQ(c.r.error().kind(), ErrorKind::ShapeMismatch);
    EXPECT_EQ(c.r.error().message(), c.message);
  }
}

// Row t of the causal form equals one-query attention over the rows t sees.
void expect_causal_matches_single(size_t tq, size_t rows, size_t n_heads, size_t n_kv, size_t hd,
                                  std::optional<size_t> window, uint32_t seed) {
  const size_t size = n_heads * hd, kv_dim = n_kv * hd;
  auto q = noise(tq * size, seed), k = noise(rows * kv_dim, seed + 1),
       v = noise(rows * kv_dim, seed + 2);
  const float scale = 1.0f / std::sqrt(float(hd));
  auto all = attention_causal_with_scale(q, k, v, n_heads, n_kv, hd, window, scale);
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), q.size());
  const size_t w = window.value_or(0);
  for (size_t i = 1; i <= tq; ++i) {
    const size_t hi = rows == tq ? i : rows;
    const size_t lo = (w > 0 && hi > w) ? hi - w : 0;
    std::span<const float> qi(q.data() + (i - 1) * size, size);
    auto one = attention_with_scale(qi, std::span(k).subspan(lo * kv_dim, (hi - lo) * kv_dim),
                                    std::span(v).subspan(lo * kv_dim, (hi - lo) * kv_dim), n_heads,
                                    n_kv, hd, scale);
    ASSERT_TRUE(one);
    std::vector<float> got(all->begin() + (i - 1) * size, all->begin() + i * size);
    ASSERT_TRUE(same_bits(got, *one)) << "tq=" << tq << " rows=" << rows << " i=" << i;
    if (i == tq || i == 1) {
      auto ref = reference(q, (i - 1) * size, k, v, lo, hi, n_heads, n_kv, hd, scale);
      for (size_t j = 0; j < size; ++j) EXPECT_NEAR(got[j], ref[j], 1e-5);
    }
  }
}

TEST(AttentionCausal, EveryPositionMatchesSingleQueryBitForBit) {
  struct Case {
    size_t tq, rows, heads, kv, hd;
    std::optional<size_t> window;
  };
  const Case cases[] = {
      {3, 3, 2, 1, 4, std::nullopt},
      {3, 3, 2, 1, 4, 2},
      {3, 5, 2, 1, 4, std::nullopt},
      {3, 5, 2, 1, 4, 2},
      {2, 2, 1, 1, 1, 0},
      {37, 37, 4, 2, 20, std::nullopt},
      {37, 37, 4, 2, 20, 7},
      {9, 40, 6, 3, 8, 5},
      {64, 64, 8, 8, 64, 100},
      // Groups of 4 and 8 heads: query heads of different positions share
      // the value rows, each with its own window.
      {13, 13, 8, 2, 40, 5},
      {30, 30, 8, 1, 33, std::nullopt},
      // Value rows taken in several blocks; with a window, each position's
      // first row falls inside a block.
      {300, 300, 4, 2, 16, std::nullopt},
      {290, 290, 4, 1, 16, 150},
  };
  uint32_t seed = 100;
  for (const auto& c : cases)
    expect_causal_matches_single(c.tq, c.rows, c.heads, c.kv, c.hd, c.window, seed += 7);
}

TEST(AttentionCausal, ShapeLeniencyWithSeveralPositions) {
  const size_t hd = 2;
  auto q = noise(3 * hd, 20), k = noise(3 * hd, 21), v = noise(3 * hd, 22);
  auto base = attention_causal_with_scale(q, k, v, 1, 1, hd, std::nullopt, 1.0f);
  ASSERT_TRUE(base);
  // Extra value rows and a trailing partial key row are ignored.
  auto v_long = v;
  v_long.insert(v_long.end(), {9.0f, 9.0f, 9.0f});
  auto k_tail = k;
  k_tail.push_back(5.0f);
  auto r = attention_causal_with_scale(q, k_tail, v_long, 1, 1, hd, std::nullopt, 1.0f);
  ASSERT_TRUE(r);
  EXPECT_TRUE(same_bits(*r, *base));
  // One position is strict about the same caches.
  std::span<const float> q1(q.data(), hd);
  auto strict = attention_causal_with_scale(q1, k_tail, v_long, 1, 1, hd, std::nullopt, 1.0f);
  ASSERT_FALSE(strict);
  EXPECT_EQ(strict.error().message(), "sliding kv view shape");

  std::vector<float> empty;
  auto e = attention_causal_with_scale(empty, k, v, 1, 1, hd, std::nullopt, 1.0f);
  ASSERT_TRUE(e);
  EXPECT_TRUE(e->empty());
  // Several positions over an empty cache see nothing: zeros.
  auto z = attention_causal_with_scale(q, empty, empty, 1, 1, hd, std::nullopt, 1.0f);
  ASSERT_TRUE(z);
  EXPECT_EQ(*z, std::vector<float>(q.size(), 0.0f));
}

// The _into forms write every value of a caller buffer (pre-filled with NaN)
// and refuse one of the wrong size.
TEST(AttentionCausal, IntoFormsFillCallerBuffers) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const size_t hd = 8, heads = 4, kv = 2, tq = 5;
  auto q = noise(tq * heads * hd, 40), k = noise(tq * kv * hd, 41), v = noise(tq * kv * hd, 42);
  std::vector<float> empty;
  struct Case {
    size_t positions, rows;
  };
  for (const Case c : {Case{tq, tq}, Case{1, tq}, Case{tq, 0}, Case{1, 0}}) {
    std::span<const float> qs(q.data(), c.positions * heads * hd);
    std::span<const float> ks(k.data(), c.rows * kv * hd), vs(v.data(), c.rows * kv * hd);
    auto want = attention_causal_with_scale(qs, ks, vs, heads, kv, hd, std::nullopt, 0.3f);
    ASSERT_TRUE(want);
    std::vector<float> out(qs.size(), nan);
    ASSERT_TRUE(
        attention_causal_with_scale_into(qs, ks, vs, heads, kv, hd, std::nullopt, 0.3f, out));
    EXPECT_TRUE(same_bits(out, *want)) << c.positions << " " << c.rows;
    std::vector<float> wrong(qs.size() + 1, nan);
    auto r = attention_causal_with_scale_into(qs, ks, vs, heads, kv, hd, std::nullopt, 0.3f, wrong);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ErrorKind::ShapeMismatch);
  }
  std::span<const float> q1(q.data(), heads * hd);
  std::vector<float> out(heads * hd, nan);
  ASSERT_TRUE(attention_with_scale_into(q1, k, v, heads, kv, hd, 0.3f, out));
  auto want = attention_with_scale(q1, k, v, heads, kv, hd, 0.3f);
  ASSERT_TRUE(want);
  EXPECT_TRUE(same_bits(out, *want));
  std::vector<float> small(heads * hd - 1);
  EXPECT_FALSE(attention_with_scale_into(q1, k, v, heads, kv, hd, 0.3f, small));
}

// Every kernel level (forced; levels the CPU lacks are skipped) gives the
// same bits, for one position and for several, with head sizes below, at
// and between the vector widths and caches that end inside a tile.
TEST(AttentionCausal, EveryKernelLevelGivesTheSameBits) {
  struct Case {
    size_t tq, rows, heads, kv, hd;
    std::optional<size_t> window;
  };
  const Case cases[] = {{1, 1, 2, 1, 3, std::nullopt},
                        {1, 33, 4, 2, 20, std::nullopt},
                        {1, 300, 8, 2, 128, 100},
                        {1, 600, 16, 8, 128, std::nullopt},  // scored by blocks of rows
                        {5, 5, 2, 1, 7, std::nullopt},
                        {17, 17, 4, 2, 15, std::nullopt},
                        {33, 33, 6, 3, 16, 9},
                        {20, 50, 2, 2, 64, std::nullopt},
                        {70, 70, 16, 8, 128, std::nullopt},
                        {290, 290, 4, 1, 16, 150},  // value rows in several blocks
                        {9, 9, 3, 3, 1023, 4}};
  const SimdLevel detected = detected_simd_level();
  uint32_t seed = 500;
  for (const auto& c : cases) {
    const size_t size = c.heads * c.hd, kv_dim = c.kv * c.hd;
    auto q = noise(c.tq * size, seed++), k = noise(c.rows * kv_dim, seed++),
         v = noise(c.rows * kv_dim, seed++);
    std::vector<float> first;
    for (int l = 0; l <= static_cast<int>(detected); ++l) {
      const SimdLevel before = force_simd_level(static_cast<SimdLevel>(l));
      std::vector<float> out(q.size(), std::numeric_limits<float>::quiet_NaN());
      auto r =
          attention_causal_with_scale_into(q, k, v, c.heads, c.kv, c.hd, c.window, 0.125f, out);
      force_simd_level(before);
      ASSERT_TRUE(r) << r.error().message();
      if (l == 0) {
        first = out;
      } else {
        EXPECT_TRUE(same_bits(out, first))
            << "level " << l << " tq=" << c.tq << " rows=" << c.rows << " hd=" << c.hd;
      }
    }
    // One position: every level follows the stated order.
    if (c.tq == 1 && !c.window) {
      EXPECT_TRUE(same_bits(first, stated_order(q, k, v, c.heads, c.kv, c.hd, 0.125f)));
    }
  }
}

// Non-finite scores in the batched form (whose softmax runs partly in
// vectors) act as in the single-position form: a NaN never wins the maximum
// and poisons only its head, an infinite score takes all the weight.
TEST(AttentionCausal, NonFiniteScoresMatchTheSinglePositionForm) {
  const size_t heads = 2, kv = 1, hd = 4, tq = 40, size = heads * hd;
  auto q = noise(tq * size, 61), k = noise(tq * kv * hd, 62), v = noise(tq * kv * hd, 63);
  q[30 * size + 1] = std::numeric_limits<float>::quiet_NaN();  // position 31, head 0
  k[5 * hd + 2] = std::numeric_limits<float>::infinity();      // row 5
  for (int l = 0; l <= static_cast<int>(detected_simd_level()); ++l) {
    const testing::ForcedLevel forced(static_cast<SimdLevel>(l));
    auto all = attention_causal_with_scale(q, k, v, heads, kv, hd, std::nullopt, 0.5f);
    ASSERT_TRUE(all);
    for (size_t i = 1; i <= tq; ++i) {
      auto one = attention_with_scale(std::span(q).subspan((i - 1) * size, size),
                                      std::span(k).first(i * hd), std::span(v).first(i * hd), heads,
                                      kv, hd, 0.5f);
      ASSERT_TRUE(one);
      for (size_t j = 0; j < size; ++j) {
        const float a = (*all)[(i - 1) * size + j], b = (*one)[j];
        EXPECT_TRUE((std::isnan(a) && std::isnan(b)) || std::memcmp(&a, &b, sizeof a) == 0)
            << "level " << l << " position " << i << " value " << j;
      }
    }
  }
}

TEST(AttentionCausal, SinglePositionUsesTheWindowedView) {
  const size_t hd = 3;
  auto q = noise(hd, 30), k = noise(6 * hd, 31), v = noise(6 * hd, 32);
  auto r = attention_causal_with_scale(q, k, v, 1, 1, hd, 2, 0.5f);
  ASSERT_TRUE(r);
  auto want = attention_with_scale(q, std::span(k).subspan(4 * hd), std::span(v).subspan(4 * hd), 1,
                                   1, hd, 0.5f);
  ASSERT_TRUE(want);
  EXPECT_TRUE(same_bits(*r, *want));
}

}  // namespace
}  // namespace orvo::ops
