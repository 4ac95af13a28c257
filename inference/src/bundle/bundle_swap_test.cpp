// A bundle directory replaced while models open: the path is a symbolic link
// that an updater switches between two versions with rename(2). Every open
// must read one version whole, never config.json of one and weight.bin or
// tokenizer.json of the other.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <span>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "bundle/bundle.h"
#include "model_bundle.h"
#include "test_util.h"

namespace orvo {
namespace {

namespace fs = std::filesystem;

constexpr char kModelId[] = "qwen/qwen3-0.6b";

// Opens go on until this much time has passed (or a fault shows): enough for
// many swaps in the middle of an open, short enough for every run.
constexpr auto kRaceFor = std::chrono::milliseconds(1500);
constexpr size_t kMinOpens = 20;

struct Version {
  std::string name;    // directory name beside the link
  std::string marker;  // a special token only this version's tokenizer has
  testkit::GeneratedModel model;
  std::vector<float> logits;  // first step of token 5, opened without any swap
  size_t hidden = 0;
};

// The version an open read, or what was wrong with it.
using Opened = std::variant<const Version*, std::string>;

class BundleSwap : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(tmp_.path.empty());
    // Different sizes, weights and vocabulary markers: a mix either fails to
    // open or differs from both versions somewhere.
    ASSERT_NO_FATAL_FAILURE(make_version(versions_[0], "va", "<|version_a|>", 32, 1));
    ASSERT_NO_FATAL_FAILURE(make_version(versions_[1], "vb", "<|version_b|>", 48, 2));
    link_ = tmp_.path / "current";
    ASSERT_EQ(::symlink("va", link_.c_str()), 0);
  }

  void make_version(Version& v, const std::string& name, const std::string& marker, size_t hidden,
                    uint64_t seed) {
    testkit::ModelBundleSpec shape = testkit::family_preset(kModelId);
    shape.hidden = hidden;
    shape.seed = seed;
    auto built = testkit::build_model_bundle(shape);
    ASSERT_TRUE(built) << built.error();
    std::vector<std::string> specials = testkit::family_special_tokens(kModelId);
    specials.push_back(marker);
    built->first.set_tokenizer_json(testkit::tiny_tokenizer_json(specials));
    auto written = built->first.write(tmp_.path / name);
    ASSERT_TRUE(written) << written.error();
    v.name = name;
    v.marker = marker;
    v.model = std::move(built->second);
    v.hidden = hidden;
    auto s = testkit::open_cpu_session(tmp_.path / name, kModelId);
    ASSERT_TRUE(s) << s.error();
    s->decode_state = s->fresh_decode_state();
    auto logits = s->forward_step(5);
    ASSERT_TRUE(logits) << logits.error();
    v.logits = std::move(*logits);
  }

  const Version* version_of(size_t hidden) const {
    for (const Version& v : versions_)
      if (v.hidden == hidden) return &v;
    return nullptr;
  }

  // Runs `open_once` until the time is up (and at least kMinOpens times) or
  // it reports a fault, with a thread switching the link meanwhile.
  // `open_once` returns the version it opened, or a fault.
  template <typename F>
  void race(F&& open_once) {
    std::atomic<bool> stop{false};
    std::atomic<size_t> swaps{0};
    std::thread swapper([&] {
      const fs::path tmp_link = tmp_.path / "current.tmp";
      for (size_t i = 0; !stop.load(std::memory_order_relaxed); ++i) {
        ::unlink(tmp_link.c_str());
        if (::symlink(versions_[i % 2 == 0 ? 1 : 0].name.c_str(), tmp_link.c_str()) != 0) break;
        if (::rename(tmp_link.c_str(), link_.c_str()) != 0) break;
        swaps.store(i + 1, std::memory_order_relaxed);
      }
    });
    std::string fault;
    size_t opens = 0, seen[2] = {0, 0};
    const auto until = std::chrono::steady_clock::now() + kRaceFor;
    while (opens < kMinOpens || std::chrono::steady_clock::now() < until) {
      ++opens;
      const Opened r = open_once();
      if (const auto* f = std::get_if<std::string>(&r)) {
        fault = *f;
        break;
      }
      ++seen[std::get<const Version*>(r) == &versions_[0] ? 0 : 1];
    }
    stop = true;
    swapper.join();
    EXPECT_EQ(fault, "") << "open " << opens << " of a bundle switched " << swaps << " times";
    // Both versions opened: the link did switch under the opens.
    if (fault.empty()) {
      EXPECT_GT(seen[0], 0u) << opens << " opens";
      EXPECT_GT(seen[1], 0u) << opens << " opens";
    }
  }

  testkit::TempDir tmp_{"orvo_swap_"};
  Version versions_[2];
  fs::path link_;
};

TEST_F(BundleSwap, EachBundleLoadReadsOneVersion) {
  race([&]() -> Opened {
    auto b = load_bundle(link_);
    if (!b) return "load failed: " + b.error().to_string();
    const Version* v = version_of(b->config.hidden_size);
    if (v == nullptr) return "hidden size " + std::to_string(b->config.hidden_size);
    if (b->tensors.size() != v->model.tensors.size())
      return v->name + ": " + std::to_string(b->tensors.size()) + " tensors";
    for (const auto& [name, want] : v->model.tensors) {
      auto w = b->weight_loaded(name);
      if (!w) return v->name + ": " + name + ": " + w.error().to_string();
      const std::span<const float> got = w->values();
      if (!std::equal(got.begin(), got.end(), want.begin(), want.end()))
        return v->name + ": values of " + name + " differ";
    }
    return v;
  });
}

TEST_F(BundleSwap, EachSessionOpensOneVersion) {
  race([&]() -> Opened {
    auto s = testkit::open_cpu_session(link_, kModelId);
    if (!s) return "open failed: " + s.error().to_string();
    const Version* v = version_of(s->config.hidden_size);
    if (v == nullptr) return "hidden size " + std::to_string(s->config.hidden_size);
    if (!s->tokenizer) return v->name + ": no tokenizer";
    for (const Version& other : versions_) {
      const bool has = s->tokenizer->inner->token_to_id(other.marker).has_value();
      if (has != (&other == v)) return v->name + ": tokenizer of the other version";
    }
    s->decode_state = s->fresh_decode_state();
    auto logits = s->forward_step(5);
    if (!logits) return v->name + ": " + logits.error().to_string();
    if (*logits != v->logits) return v->name + ": logits differ";
    return v;
  });
}

}  // namespace
}  // namespace orvo
