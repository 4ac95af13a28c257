#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <set>
#include <string>

#include "model_bundle.h"
#include "ops/linear.h"
#include "profile/profile.h"
#include "session/session.h"
#include "standin.h"

namespace orvo {
namespace {

// Every distinct non-empty weight buffer of the model.
std::set<const float*> weight_buffers(const ModelWeights& w) {
  // A set, so a buffer reached through two fields, such as an embedding tied to the head, counts
  // once; the tests expect that many uploads.
  std::set<const float*> out;
  auto add = [&](const MatWeight& m) {
    // Matrices with no address add nothing, so absent optional weights do not inflate the count.
    if (m.address()) out.insert(m.address());
  };
  add(w.embed);
  add(w.lm_head);
  // The PLE embedding is a plain float vector rather than a MatWeight, so its data pointer is
  // added directly, and only when it is non-empty.
  if (w.ple && w.ple->embed && !w.ple->embed->empty()) out.insert(w.ple->embed->data());
  if (w.ple) add(w.ple->proj);
  for (const auto& m : w.altup_projections) add(m);
  for (const auto& m : w.altup_unembed_projections) add(m);
  for (const auto& l : w.layers) {
    if (const auto* a = std::get_if<AttentionOp>(&l.op)) {
      add(a->q_proj);
      add(a->o_proj);
      // K and V are optional, so a layer that reuses another layer's K/V contributes only Q and O.
      if (a->k_proj) add(*a->k_proj);
      if (a->v_proj) add(*a->v_proj);
    } else if (const auto* c = std::get_if<ShortConvOp>(&l.op)) {
      add(c->in_proj);
      add(c->out_proj);
    }
    if (const auto* d = std::get_if<DenseFfn>(&l.ffn)) {
      add(d->gate);
      add(d->up);
      add(d->down);
    }
    if (l.ple) {
      add(l.ple->gate);
      add(l.ple->proj);
    }
  }
  return out;
}

class GpuSessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and test name keep concurrent runs and separate tests in separate
    // directories; TearDown removes the directory.
    root_ = std::filesystem::temp_directory_path() /
            ("orvo_gpu_session_" + std::to_string(::getpid()) + "_" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // An unset PATH is saved as empty, so TearDown restores it as an empty variable.
    old_path_ = getenv("PATH") ? getenv("PATH") : "";
    setenv("PATH", "/nonexistent-orvo-bin", 1);  // no nvidia-smi
    standin_reset();
  }
  void TearDown() override {
    setenv("PATH", old_path_.c_str(), 1);
    std::filesystem::remove_all(root_);
  }

  Result<Session> open(const std::string& id, bool codebook = false) {
    testkit::ModelBundleSpec recipe = testkit::family_preset(id);
    if (codebook) recipe.quant = testkit::Quant::Codebook;
    recipe.layers = 3;
    // With three layers and layer 1 having no KV of its own, the bundle contains the reused K/V
    // case that the buffer set must deduplicate.
    recipe.layers_without_kv = {1};
    auto m = ORVO_TRY(testkit::write_model_bundle(testkit::model_bundle_dir(root_, id), recipe));
    SessionBuilder b;
    b.bundle_dir = m.dir;
    b.compute = ComputePreference::Cuda;
    return SessionBuilder::build(std::move(b));
  }

  std::filesystem::path root_;
  std::string old_path_;
};

TEST_F(GpuSessionTest, UploadsEveryBufferOnce) {
  auto s = open("qwen/qwen3-0.6b");  // tied head, one reused K/V
  ASSERT_TRUE(s) << s.error();
  ASSERT_TRUE(s->use_cuda);
  ASSERT_TRUE(s->cuda);
  EXPECT_EQ(s->compute_label, "cuda 1 device(s)");
  const auto buffers = weight_buffers(s->weights);
  EXPECT_EQ(s->cuda->resident_weights(), buffers.size());
  // Each distinct buffer crosses to the device exactly once.
  EXPECT_EQ(standin_counts().h2d_copies, static_cast<int>(buffers.size()));
  EXPECT_GT(profile::LOAD.cuda_upload_ms, 0.0);

  // Products now run on the device.
  const size_t H = s->config.hidden_size;
  std::vector<float> x(H, 0.25f);
  const int before = standin_counts().sgemm_calls;
  // The row count is the head's length divided by H, so a [vocab, H] head yields vocab outputs.
  auto y = s->wmm(s->weights.lm_head, x, s->weights.lm_head.len() / H, H, MatmulTimer::LmHead);
  ASSERT_TRUE(y) << y.error();
  // Exactly one sgemm shows that the product ran on the device, not on the CPU.
  EXPECT_EQ(standin_counts().sgemm_calls, before + 1);
  auto want = ops::linear_cpu(x, s->weights.lm_head.values(), s->weights.lm_head.len() / H, H);
  ASSERT_TRUE(want);
  ASSERT_EQ(y->size(), want->size());
  for (size_t i = 0; i < y->size(); ++i) EXPECT_NEAR((*y)[i], (*want)[i], 1e-5f);
}

// Packed codebook matrices are expanded for their upload only: one copy per
// matrix, keyed by an address that stays the same, and the device products
// agree with the CPU product of the expanded values.
TEST_F(GpuSessionTest, PackedWeightsUploadExpandedOnce) {
  auto s = open("qwen/qwen3-0.6b", true);
  ASSERT_TRUE(s) << s.error();
  ASSERT_TRUE(s->cuda);
  ASSERT_TRUE(s->weights.embed.is_packed());
  const auto buffers = weight_buffers(s->weights);
  EXPECT_EQ(s->cuda->resident_weights(), buffers.size());
  const int copies = standin_counts().h2d_copies;
  EXPECT_EQ(copies, static_cast<int>(buffers.size()));

  const size_t H = s->config.hidden_size;
  std::vector<float> x(H, 0.25f);
  for (const MatWeight* w : {&s->weights.lm_head, &s->weights.embed}) {
    auto y = s->wmm(*w, x, w->len() / H, H, MatmulTimer::LmHead);
    ASSERT_TRUE(y) << y.error();
    auto want = ops::linear_cpu(x, w->values(), w->len() / H, H);
    ASSERT_TRUE(want);
    ASSERT_EQ(y->size(), want->size());
    for (size_t i = 0; i < y->size(); ++i) EXPECT_NEAR((*y)[i], (*want)[i], 1e-5f);
  }
  // Only x was copied for the products: no weight went up again.
  EXPECT_EQ(standin_counts().h2d_copies, copies + 2);
}

// Opening and closing models loads and unloads no library: the probe's are kept.
TEST_F(GpuSessionTest, ReopeningLoadsNothingAgain) {
  ASSERT_TRUE(open("qwen/qwen3-0.6b"));
  // The first open ran the probe that loads the libraries; resetting here leaves only the
  // reopenings' events to inspect.
  standin_reset();
  for (int i = 0; i < 3; ++i) {
    auto s = open("qwen/qwen3-0.6b");
    ASSERT_TRUE(s) << s.error();
    EXPECT_TRUE(s->use_cuda);
  }
  for (size_t i = 0; i < standin_event_count(); ++i) {
    const std::string e = standin_event_at(i);
    // rfind with position 0 is a prefix test, so no event may begin with "open " or "close ".
    EXPECT_TRUE(e.rfind("open ", 0) != 0 && e.rfind("close ", 0) != 0) << e;
  }
}

TEST_F(GpuSessionTest, FailedUploadReleasesTheContext) {
  standin_fail("cudaMemcpy", 3, 2);
  auto s = open("qwen/qwen3-0.6b");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().to_string(), "unsupported: cudaMemcpy H2D: out of memory");
  // A failed upload records no upload time, frees every device buffer and destroys the context
  // exactly once.
  EXPECT_EQ(profile::LOAD.cuda_upload_ms, 0.0);
  EXPECT_EQ(standin_counts().live_buffers, 0);
  EXPECT_EQ(standin_counts().destroy_calls, 1);
}

}  // namespace
}  // namespace orvo
