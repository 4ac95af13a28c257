// Bundles written by the test kit read back, through load_bundle and the
// tensor expansion, as exactly the values the writer reports.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "bundle/bundle.h"
#include "bundle/expand.h"
#include "bundle_writer.h"
#include "model_bundle.h"
#include "test_util.h"

namespace orvo {
namespace {

using testkit::BundleWriter;
using testkit::TensorEncoding;

struct TempDir : testkit::TempDir {
  TempDir() : testkit::TempDir("orvo_expand_") {}
};

// Bitwise equality, so that -0.0 and NaN payloads count too.
::testing::AssertionResult same_bits(std::span<const float> got, std::span<const float> want) {
  if (got.size() != want.size())
    return ::testing::AssertionFailure() << "size " << got.size() << " != " << want.size();
  for (size_t i = 0; i < got.size(); ++i)
    if (std::memcmp(&got[i], &want[i], sizeof(float)) != 0)
      return ::testing::AssertionFailure() << "value " << i << ": " << got[i] << " != " << want[i];
  return ::testing::AssertionSuccess();
}

Result<Bundle> write_and_load(const BundleWriter& w, const TempDir& dir) {
  ORVO_CHECK(w.write(dir.path));
  return load_bundle(dir.path);
}

// The bundle w writes loads tensor "t" as exactly want.
void expect_reads_back(const BundleWriter& w, std::span<const float> want) {
  TempDir dir;
  auto bd = write_and_load(w, dir);
  ASSERT_TRUE(bd) << bd.error();
  auto got = bd->weight_loaded("t");
  ASSERT_TRUE(got) << got.error();
  EXPECT_TRUE(same_bits(got->values(), want));
}

TEST(ExpandRoundTrip, RawTensorsAreExact) {
  const std::vector<float> v = {1.0f, -2.0f, 0.1f, 65504.0f, 1e-7f, -0.0f, 3.14159f, 1e30f};
  BundleWriter w;
  w.set_sizes(4, 0, 1, 1, 4, 2, 8);
  auto f32 = w.add_tensor("f32", {2, 4}, v, TensorEncoding::f32());
  auto f16 = w.add_tensor("f16", {8}, v, TensorEncoding::f16());
  ASSERT_TRUE(f32 && f16);
  EXPECT_TRUE(same_bits(*f32, v));  // f32 is stored bit for bit
  EXPECT_EQ((*f16)[2], testkit::round_f16(0.1f));
  EXPECT_TRUE(std::isinf((*f16)[7]));  // beyond the f16 range
  TempDir dir;
  auto bd = write_and_load(w, dir);
  ASSERT_TRUE(bd) << bd.error();
  for (const char* name : {"f32", "f16"}) {
    auto got = bd->weight_loaded(name);
    ASSERT_TRUE(got) << got.error();
    EXPECT_TRUE(same_bits(got->values(), *w.expected(name))) << name;
  }
}

// Every width, both codebook layouts, partial last groups, with and without
// rotation (seeded, unseeded, explicit tiles, bundle-wide seed).
TEST(ExpandRoundTrip, CodebookTensorsExpandToTheWrittenValues) {
  struct Rot {
    const char* what;
    bool on;
    std::optional<int64_t> seed;
    std::vector<size_t> blocks;
    bool bundle_wide;
  };
  const Rot rots[] = {
      {"plain", false, std::nullopt, {}, false}, {"seeded", true, 42, {}, false},
      {"negative seed", true, -3, {}, false},    {"unseeded", true, std::nullopt, {}, false},
      {"blocks 4+8", true, 7, {4, 8}, false},    {"bundle seed", true, 99, {}, true},
  };
  const size_t K = 12, N = 5;
  const auto src = testkit::random_values(K * N, 11, 0.5f);
  for (uint8_t bits : {1, 2, 3, 4, 8}) {
    for (bool per_channel : {false, true}) {
      for (size_t gs : {size_t{0}, size_t{5}}) {
        for (const Rot& rot : rots) {
          SCOPED_TRACE(std::string(rot.what) + " bits " + std::to_string(bits) +
                       (per_channel ? " channel" : " group") + " gs " + std::to_string(gs));
          TensorEncoding enc = TensorEncoding::codebook(bits, gs, per_channel);
          if (rot.on) {
            enc = enc.rotated(rot.seed, rot.blocks);
            enc.rotation->record_seed = !rot.bundle_wide;
          }
          BundleWriter w;
          w.set_sizes(N, 0, 1, 1, 4, 2, 8);
          if (rot.bundle_wide) w.set_top("hadamard_seed", static_cast<long long>(*rot.seed));
          auto dense = w.add_tensor("t", {K, N}, src, enc);
          ASSERT_TRUE(dense) << dense.error();
          ASSERT_EQ(dense->size(), K * N);
          ASSERT_NO_FATAL_FAILURE(expect_reads_back(w, *dense));
          if (bits == 8) {
            // Fine codebooks reproduce the source closely, rotated or not.
            for (size_t i = 0; i < src.size(); ++i) ASSERT_NEAR((*dense)[i], src[i], 0.01f) << i;
          }
        }
      }
    }
  }
}

TEST(ExpandRoundTrip, GroupSizeFromTheBundleDefault) {
  BundleWriter w;
  w.set_sizes(4, 0, 1, 1, 4, 2, 8);
  w.set_top("group_size_default", 2);
  TensorEncoding enc = TensorEncoding::codebook(2, 2);
  enc.write_group_size = false;
  const auto src = testkit::random_values(16, 3, 1.0f);
  auto dense = w.add_tensor("t", {4, 4}, src, enc);
  ASSERT_TRUE(dense);
  expect_reads_back(w, *dense);
}

// Hostile tensor-table entries: every failure is a clean error, never a read
// or write outside a buffer (the sanitizer build checks the latter).
TEST(ExpandRoundTrip, DamagedCodebookEntriesFailCleanly) {
  const std::string huge = "4611686018427387904";  // 2^62
  struct Case {
    const char* what;
    std::string fields;  // shape, bits, group size, share, hadamard
    ErrorKind kind;
    std::string msg;
  };
  const Case cases[] = {
      {"rows*cols overflow, rotated",
       "\"shape\":[" + huge +
           ",8],\"bits\":1,\"group_size\":1,"
           "\"hadamard\":{\"applied\":true}",
       ErrorKind::ShapeMismatch, "dequant t len 16 != shape " + huge + "*8"},
      {"groups*group_size*cols overflow", "\"shape\":[2,8],\"bits\":1,\"group_size\":" + huge,
       ErrorKind::ShapeMismatch, "codebook index count 2*" + huge + "*8 overflows"},
      {"channel overflow",
       "\"shape\":[2," + huge + "],\"bits\":1,\"group_size\":8,\"codebook_share\":\"c\"",
       ErrorKind::ShapeMismatch, "bad channel codebook size"},
      {"packed data short", "\"shape\":[64,8],\"bits\":1,\"group_size\":32",
       ErrorKind::ShapeMismatch, "packed data length 2 < required 64"},
      {"huge group, short data",
       "\"shape\":[2,8],\"bits\":4,\"group_size\":" + std::string("576460752303423488"),
       ErrorKind::ShapeMismatch, "packed data length 2 < required 4611686018427387904"},
  };
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.what);
    BundleWriter w;
    w.set_sizes(4, 0, 1, 1, 4, 2, 8);
    // Two bytes of indices (16 one-bit indices) and a codebook of two tables of
    // two f16 values (or four for 4 bits: two groups are expected then too).
    const uint8_t packed[] = {0x5A, 0xC3};
    const uint8_t cb[] = {0x00, 0x3C, 0x00, 0xBC, 0x00, 0x40, 0x00, 0xC0};
    uint64_t p = w.append_blob(packed);
    uint64_t c = w.append_blob(cb);
    const bool four = cs.fields.find("\"bits\":4") != std::string::npos;
    std::vector<uint8_t> cb16;
    if (four) {
      cb16.assign(64, 0);  // 2 groups of 16 f16 zeros
      c = w.append_blob(cb16);
    }
    w.put_entry("t", "{\"kind\":\"codebook\"," + cs.fields + ",\"offsets\":{\"packed_indices\":[" +
                         std::to_string(p) + ",2],\"codebook\":[" + std::to_string(c) + "," +
                         std::to_string(four ? 64 : 8) + "]}}");
    TempDir dir;
    auto bd = write_and_load(w, dir);
    Result<LoadedWeight> got = bd ? bd->weight_loaded("t") : fail(std::move(bd.error()));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind(), cs.kind) << got.error();
    EXPECT_EQ(got.error().message(), cs.msg);
  }
}

// Every tensor of every family preset reads back as the values the model
// writer reports, under both naming styles.
TEST(ExpandRoundTrip, ModelBundlesReadBack) {
  const char* ids[] = {"qwen/qwen3-0.6b",       "qwen/qwen3.5-0.8b",    "gemma/gemma-3-1b-it",
                       "gemma/gemma-3n-e2b-it", "gemma/gemma-4-e2b-it", "lfm/lfm2-350m",
                       "lfm/lfm2-8b-a1b",       "lfm/lfm2-vl-450m",     "openvla/openvla-7b"};
  for (const char* id : ids) {
    for (auto quant : {testkit::Quant::F16, testkit::Quant::Codebook}) {
      SCOPED_TRACE(std::string(id) + (quant == testkit::Quant::F16 ? " f16" : " cb"));
      auto recipe = testkit::family_preset(id);
      recipe.quant = quant;
      recipe.bits = 3;
      recipe.group_size = 4;
      recipe.rotation_seed = 5;
      recipe.naming =
          quant == testkit::Quant::F16 ? testkit::Naming::Gguf : testkit::Naming::HuggingFace;
      recipe.hf_prefix = 1;
      TempDir root;
      auto model = testkit::write_model_bundle(testkit::model_bundle_dir(root.path, id), recipe);
      ASSERT_TRUE(model) << model.error();
      auto bd = load_bundle(model->dir);
      ASSERT_TRUE(bd) << bd.error();
      EXPECT_EQ(bd->tensors.size(), model->tensors.size());
      for (const auto& [name, want] : model->tensors) {
        auto got = bd->weight_loaded(name);
        ASSERT_TRUE(got) << name << ": " << got.error();
        ASSERT_TRUE(same_bits(got->values(), want)) << name;
      }
    }
  }
}

}  // namespace
}  // namespace orvo
