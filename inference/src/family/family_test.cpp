/*
 * Checks the model registry and the helpers built on it. It covers the order and distinctness of
 * entries and path-to-id inference over a table of accepted and rejected directory names. It also
 * checks that the inferred id lives in the registry's own storage, and how the rotary-base
 * correction behaves for near, NaN and infinite values.
 */
#include "family/family.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <set>
#include <string>

namespace orvo::family {
namespace {

TEST(Registry, TwentyEightDistinctEntriesInOrder) {
  ASSERT_EQ(MODEL_REGISTRY.size(), 28u);
  EXPECT_EQ(MODEL_REGISTRY.front().model_id, "qwen/qwen3-0.6b");
  EXPECT_EQ(MODEL_REGISTRY[8].model_id, "gemma/gemma-4-e2b-it");
  EXPECT_EQ(MODEL_REGISTRY[14].model_id, "lfm/lfm2-8b-a1b");
  EXPECT_EQ(MODEL_REGISTRY[22].hub_id, "prism-ml/Bonsai-27B-unpacked");
  EXPECT_EQ(MODEL_REGISTRY.back().model_id, "lingbot/lingbot-vla-v2-6b");
  std::set<std::string_view> shorts;
  int moe = 0;
  for (const ModelSpec& s : MODEL_REGISTRY) {
    shorts.insert(s.model_id.substr(s.model_id.rfind('/') + 1));
    if (s.model_class == ModelClass::MixtureOfExperts) ++moe;
  }
  // Distinct short names matter because infer_family_path matches on the short name and takes the
  // first hit.
  EXPECT_EQ(shorts.size(), 28u);
  EXPECT_EQ(moe, 2);
  EXPECT_EQ(find_model_spec("inkling/inkling-small")->model_class, ModelClass::MixtureOfExperts);
  EXPECT_EQ(find_model_spec("openpi/openpi-pi0.5-3b")->model_class,
            ModelClass::VisionLanguageAction);
  // Lookup needs the full "owner/name" id; a short name alone finds nothing.
  EXPECT_EQ(find_model_spec("gemma-3-1b-it"), nullptr);
}

TEST(Registry, InferFamilyPath) {
  struct Case {
    std::string path;
    std::optional<std::string_view> want;
  };
  // Accepted names may carry a quantisation suffix of digits and dots, optionally followed by
  // "_channel" or "_group", and a trailing "_tiny". Rejected cases cover wrong case, malformed
  // suffixes, "_tiny" before the suffix, empty names and paths ending in "..".
  const Case cases[] = {
      {"/models/gemma-3-1b-it_q4", "gemma/gemma-3-1b-it"},
      {"qwen3-0.6b_q4_group", "qwen/qwen3-0.6b"},
      {"lfm2-8b-a1b_q4_channel_tiny", "lfm/lfm2-8b-a1b"},
      {"qwen3.5-2b_q2.5", "qwen/qwen3.5-2b"},
      {"openvla-7b", "openvla/openvla-7b"},
      {"models/gemma-3-1b-it_q4/", "gemma/gemma-3-1b-it"},
      {"models/gemma-3-1b-it_q4//.", "gemma/gemma-3-1b-it"},
      {"a/./lfm2-350m", "lfm/lfm2-350m"},
      {"./lfm2-350m_q8", "lfm/lfm2-350m"},
      {"Qwen3-0.6B_q4", std::nullopt},
      {"gemma-3-1b-it_q4x", std::nullopt},
      {"gemma-3-1b-it_q", std::nullopt},
      {"gemma-3-1b-it_q_group", std::nullopt},
      {"gemma-3-1b-it_qat_q4", std::nullopt},
      {"gemma-3-1b-it_tiny_q4", std::nullopt},
      {"gemma-3-1b-it_tiny", "gemma/gemma-3-1b-it"},
      {"_q4", std::nullopt},
      {"_tiny", std::nullopt},
      {"", std::nullopt},
      {"/", std::nullopt},
      {".", std::nullopt},
      {"gemma-3-1b-it_q4/..", std::nullopt},
      {"gemma/gemma-3-1b-it", "gemma/gemma-3-1b-it"},
      {"bonsai-27b_q1_channel", "bonsai/bonsai-27b"},
      {"lfm2.5-vl-1.6b_q3", "lfm/lfm2.5-vl-1.6b"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(infer_family_path(c.path), c.want) << "path " << c.path;
  }
}

TEST(Registry, InferredIdPointsIntoRegistry) {
  std::string path = "/x/gemma-3n-e4b-it_q4";
  auto id = infer_family_path(path);
  ASSERT_TRUE(id);
  path.assign(path.size(), 'z');  // the result must not depend on the input's storage
  EXPECT_EQ(*id, "gemma/gemma-3n-e4b-it");
  // Index 7 is the gemma-3n e4b entry, so the returned view shares its bytes.
  EXPECT_EQ(id->data(), MODEL_REGISTRY[7].model_id.data());
}

TEST(Registry, EffectiveRopeTheta) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    const char* model;
    float in;
    float want;  // NaN means NaN
  };
  // The boundary is strict: 9999.6 is 0.4 away and gets replaced, while 9999.5 and 10000.5 are
  // exactly 0.5 away and stay. Infinity is never near 10000, and a NaN for a non-qwen id passes
  // through unchanged.
  const Case cases[] = {
      {"qwen/qwen3.5-0.8b", 10000.0f, 1e7f},
      {"qwen/qwen3-1.7b", 10000.0f, 1e6f},
      {"QWEN3-XL", 10000.2f, 1e6f},
      {"qwen/qwen3-1.7b", 10000.5f, 10000.5f},
      {"qwen/qwen3-1.7b", 9999.5f, 9999.5f},
      {"qwen/qwen3-1.7b", 9999.6f, 1e6f},
      {"qwen/qwen3-1.7b", nan, 1e6f},
      {"gemma/gemma-3-1b-it", nan, nan},
      {"gemma/gemma-3-1b-it", 10000.0f, 10000.0f},
      {"qwen/qwen3-0.6b", 1000000.0f, 1000000.0f},
      {"qwen/qwen3.5-2b", inf, inf},
      {"bonsai/bonsai-27b", 10000.0f, 10000.0f},
  };
  for (const Case& c : cases) {
    const float got = effective_rope_theta(c.model, c.in);
    // NaN compares unequal to itself, so it is checked with isnan instead of EXPECT_EQ.
    if (std::isnan(c.want)) {
      EXPECT_TRUE(std::isnan(got)) << c.model;
    } else {
      EXPECT_EQ(got, c.want) << c.model << " " << c.in;
    }
  }
}

}  // namespace
}  // namespace orvo::family
