// The GPU path against the stand-in CUDA runtime and cuBLAS of this directory
// (found first through LD_LIBRARY_PATH, which ctest sets).
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "compute.h"
#include "cuda_rt.h"
#include "ops/linear.h"
#include "standin.h"
#include "testing/gpu_probe_hook.h"

namespace orvo {
namespace {

// Copies the event log into strings so tests can compare whole sequences at once. After
// standin_reset the log holds only what came later.
std::vector<std::string> events() {
  std::vector<std::string> out;
  for (size_t i = 0; i < standin_event_count(); ++i) out.emplace_back(standin_event_at(i));
  return out;
}

class StandinGpu : public ::testing::Test {
 protected:
  // The order matters here. The library check runs first, so nothing after it reaches a real
  // runtime. The probe is dropped before standin_reset, so its close events never reach the fresh
  // log. PATH is emptied last, so each test decides whether a GPU name script exists.
  void SetUp() override {
    // Make sure the stand-ins, not a real runtime, are what the loader finds.
    void* h = dlopen(cuda_rt::CUDART_CANDIDATES[0], RTLD_LAZY | RTLD_LOCAL | RTLD_NOLOAD);
    // RTLD_NOLOAD returns the library only if the process already has it. Otherwise it is loaded
    // here, through the same loader path the code under test uses.
    if (!h) h = dlopen(cuda_rt::CUDART_CANDIDATES[0], RTLD_LAZY | RTLD_LOCAL);
    ASSERT_NE(h, nullptr) << "stand-ins not on the loader path; run through ctest or set "
                             "LD_LIBRARY_PATH=" ORVO_STANDIN_DIR;
    // The test accepts the library only if cudaGetErrorString(2) answers "out of memory". A
    // missing symbol or any other text fails the assertion below.
    const bool standin = dlsym(h, "cudaGetErrorString") != nullptr &&
                         std::string(reinterpret_cast<cuda_rt::CudaGetErrorStringFn>(
                             dlsym(h, "cudaGetErrorString"))(2)) == "out of memory";
    dlclose(h);
    ASSERT_TRUE(standin) << "a real CUDA runtime was found before the stand-in";
    // Each test probes afresh (a kept probe holds both libraries open).
    compute::testing::forget_gpu_probe();
    standin_reset();
    // No nvidia-smi unless a test puts one there.
    old_path_ = getenv("PATH") ? getenv("PATH") : "";
    // No program is found through PATH until fake_smi points it at its own directory.
    setenv("PATH", "/nonexistent-orvo-bin", 1);
  }
  void TearDown() override {
    setenv("PATH", old_path_.c_str(), 1);
    // The marker file that a script's touch may leave must go as well, or rmdir fails on a
    // non-empty directory.
    if (!bin_dir_.empty()) {
      unlink((bin_dir_ + "/nvidia-smi").c_str());
      unlink((bin_dir_ + "/nvidia-smi.ran").c_str());
      rmdir(bin_dir_.c_str());
    }
  }
  // Writes `body` as a shell script under the name the probe runs. It goes in a temporary
  // directory, made on first use, which then becomes the whole PATH. Only programs named by
  // absolute path, such as /usr/bin/touch, still run from inside the script.
  void fake_smi(const std::string& body) {
    if (bin_dir_.empty()) {
      char tmpl[] = "/tmp/orvo_smi_XXXXXX";
      ASSERT_NE(mkdtemp(tmpl), nullptr);
      bin_dir_ = tmpl;
      setenv("PATH", bin_dir_.c_str(), 1);
    }
    const std::string path = bin_dir_ + "/nvidia-smi";
    FILE* f = fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fputs(("#!/bin/sh\n" + body + "\n").c_str(), f);
    fclose(f);
    // Mode 0755 lets the probe execute the file, and the #!/bin/sh line runs it through the shell.
    chmod(path.c_str(), 0755);
  }
  // Used by tests that check only the calls after create. A failed create is reported and gives
  // null, which the caller's ASSERT_TRUE(ctx) stops on. The reset keeps create's own events and
  // calls out of the counts.
  std::unique_ptr<CudaContext> context() {
    auto ctx = CudaContext::create();
    EXPECT_TRUE(ctx) << ctx.error();
    standin_reset();
    return ctx ? std::move(*ctx) : nullptr;
  }

  std::string old_path_;
  std::string bin_dir_;
};

TEST_F(StandinGpu, ProbeFindsTheGpuAndKeepsBothLibrariesLoaded) {
  fake_smi("printf 'Stand-in GPU A\\nStand-in GPU B\\n'");
  // Each preference, the unnamed value 7 included, starts from a forgotten probe, so each one
  // opens both libraries again.
  for (auto pref : {ComputePreference::Auto, ComputePreference::Cuda, ComputePreference{7}}) {
    compute::testing::forget_gpu_probe();
    standin_reset();
    auto choice = compute::resolve_compute(pref);
    ASSERT_TRUE(choice) << choice.error();
    EXPECT_TRUE(choice->use_cuda);
    // The label is "cuda " followed by the first line the script prints; the second line is
    // ignored.
    EXPECT_EQ(choice->compute_label, "cuda Stand-in GPU A");
    EXPECT_EQ(events(), (std::vector<std::string>{"open cudart", "open cublas"}));
    // The probe creates no handle and allocates nothing.
    EXPECT_EQ(standin_counts().create_calls, 0);
    EXPECT_EQ(standin_counts().malloc_calls, 0);
    // Dropping the kept answer closes cuBLAS, then the runtime.
    standin_reset();
    // The reset comes first so the log holds only what forgetting the probe does.
    compute::testing::forget_gpu_probe();
    EXPECT_EQ(events(), (std::vector<std::string>{"close cublas", "close cudart"}));
  }
}

// Later choices reuse the first answer: nothing is loaded, unloaded or run again.
TEST_F(StandinGpu, ProbeRunsOncePerProcess) {
  // The script leaves a marker file each time it runs. The first resolve makes it, and removing it
  // lets any later run show.
  fake_smi("/usr/bin/touch \"$0.ran\"; echo 'Stand-in GPU'");
  ASSERT_TRUE(compute::resolve_compute(ComputePreference::Auto));
  ASSERT_EQ(unlink((bin_dir_ + "/nvidia-smi.ran").c_str()), 0);
  standin_reset();
  for (int i = 0; i < 5; ++i) {
    for (auto pref : {ComputePreference::Auto, ComputePreference::Cuda}) {
      auto choice = compute::resolve_compute(pref);
      ASSERT_TRUE(choice) << choice.error();
      EXPECT_EQ(choice->compute_label, "cuda Stand-in GPU");
    }
    auto ctx = CudaContext::create();  // opens the kept libraries again, loads nothing
    ASSERT_TRUE(ctx) << ctx.error();
  }
  // Only each context's handle create and destroy may appear. Nothing is opened or closed again,
  // so the kept libraries are reused.
  for (const auto& e : events()) EXPECT_TRUE(e == "cublasCreate" || e == "cublasDestroy") << e;
  // The marker is absent, so none of the later choices ran the script.
  EXPECT_NE(access((bin_dir_ + "/nvidia-smi.ran").c_str(), F_OK), 0);
  // A failed probe is kept as well, for both choices.
  compute::testing::forget_gpu_probe();
  // Devices are set to status 0 and count 0, so the fresh probe fails. That failure is then kept
  // for Auto and for Cuda alike.
  standin_set_devices(0, 0);
  ASSERT_FALSE(compute::resolve_compute(ComputePreference::Auto)->use_cuda);
  ASSERT_FALSE(compute::resolve_compute(ComputePreference::Cuda));
  standin_reset();
  // Set again after the reset, so a probe that ran again would still find no device. Only the
  // empty log at the end shows that no probe ran.
  standin_set_devices(0, 0);
  for (int i = 0; i < 5; ++i) {
    EXPECT_FALSE(compute::resolve_compute(ComputePreference::Auto)->use_cuda);
    auto req = compute::resolve_compute(ComputePreference::Cuda);
    ASSERT_FALSE(req);
    EXPECT_EQ(req.error().to_string(),
              "unsupported: compute=cuda requested but CUDA/cuBLAS is unavailable: unsupported: "
              "cudaGetDeviceCount status=0 count=0");
  }
  EXPECT_TRUE(events().empty());
}

TEST_F(StandinGpu, ProbeWithoutGpuNameLabelsTheDeviceCount) {
  // Status 0 with two devices: the label falls back to the device count.
  standin_set_devices(0, 2);
  // No script, a failing exit, blank output, and output with a failing exit: none of these gives a
  // name.
  for (const char* smi : {"", "exit 3", "printf ' \\t\\n'", "echo 'GPU'; exit 1"}) {
    SCOPED_TRACE(smi);
    compute::testing::forget_gpu_probe();
    // The empty case runs first, while PATH still names no directory. Each later case overwrites
    // the one script.
    if (*smi) fake_smi(smi);
    auto choice = compute::resolve_compute(ComputePreference::Auto);
    ASSERT_TRUE(choice) << choice.error();
    EXPECT_TRUE(choice->use_cuda);
    EXPECT_EQ(choice->compute_label, "cuda 2 device(s)");
  }
}

TEST_F(StandinGpu, NoDeviceFallsBackOrFailsWithTheCount) {
  struct Case {
    int status, count;
    const char* text;
  } cases[] = {
      {0, 0, "cudaGetDeviceCount status=0 count=0"},
      {100, 0, "cudaGetDeviceCount status=100 count=0"},
      {0, -1, "cudaGetDeviceCount status=0 count=-1"},
      {35, 1, "cudaGetDeviceCount status=35 count=1"},
  };
  // Auto's fallback label is "cpu simd=" followed by the detected level.
  const std::string cpu = "cpu simd=" + compute::cpu_simd_label();
  for (const auto& c : cases) {
    compute::testing::forget_gpu_probe();
    standin_reset();
    // Each case counts as no device: a zero count, a nonzero status, a negative count, or a
    // nonzero status with a count of one. The message repeats both numbers.
    standin_set_devices(c.status, c.count);
    auto autoc = compute::resolve_compute(ComputePreference::Auto);
    ASSERT_TRUE(autoc) << autoc.error();
    EXPECT_FALSE(autoc->use_cuda);
    EXPECT_EQ(autoc->compute_label, cpu);
    // Without a device, Auto never loads cuBLAS.
    EXPECT_EQ(events(), (std::vector<std::string>{"open cudart", "close cudart"}));
    standin_reset();
    standin_set_devices(c.status, c.count);
    // Cuda and the unnamed value 7 both require a GPU here and fail with the same text.
    for (auto pref : {ComputePreference::Cuda, ComputePreference{7}}) {
      auto req = compute::resolve_compute(pref);
      ASSERT_FALSE(req);
      EXPECT_EQ(req.error().kind(), ErrorKind::Unsupported);
      EXPECT_EQ(req.error().to_string(),
                std::string("unsupported: compute=cuda requested but CUDA/cuBLAS is unavailable: "
                            "unsupported: ") +
                    c.text);
    }
    // A required GPU ran the whole probe once, for both requests, and closed
    // what it opened, cuBLAS first.
    EXPECT_EQ(events(), (std::vector<std::string>{"open cudart", "open cublas", "close cublas",
                                                  "close cudart"}));
    // After a refused requirement, Auto still falls back to the CPU instead of failing.
    EXPECT_FALSE(compute::resolve_compute(ComputePreference::Auto)->use_cuda);
  }
}

TEST_F(StandinGpu, CpuPreferenceOpensNothing) {
  fake_smi("/usr/bin/touch \"$0.ran\"");
  auto choice = compute::resolve_compute(ComputePreference::Cpu);
  ASSERT_TRUE(choice);
  EXPECT_FALSE(choice->use_cuda);
  EXPECT_EQ(choice->compute_label, "cpu simd=" + compute::cpu_simd_label());
  EXPECT_TRUE(events().empty());
  // The marker is absent, so choosing the CPU never ran the script.
  EXPECT_NE(access((bin_dir_ + "/nvidia-smi.ran").c_str(), F_OK), 0);
}

TEST_F(StandinGpu, CreateMakesOneHandleAndReleaseUndoesEverythingInOrder) {
  {
    auto ctx = CudaContext::create();
    ASSERT_TRUE(ctx) << ctx.error();
    EXPECT_EQ(events(), (std::vector<std::string>{"open cudart", "open cublas", "cublasCreate"}));
    std::vector<std::vector<float>> weights;
    // Ten vectors of lengths 4 to 13 live at ten addresses, so each upload makes its own buffer.
    for (int i = 0; i < 10; ++i) weights.emplace_back(4 + i, float(i));
    for (auto& w : weights) ASSERT_TRUE((*ctx)->upload(w));
    EXPECT_EQ((*ctx)->resident_weights(), 10u);
    EXPECT_EQ(standin_counts().live_buffers, 10);
    // Resetting inside the scope leaves the log below holding only what destroying the context
    // does.
    standin_reset();
  }
  std::vector<std::string> expected(10, "cudaFree");
  // Release order: every buffer, then the handle, then the runtime closes before cuBLAS. The probe
  // closes the two libraries in the other order.
  expected.insert(expected.end(), {"cublasDestroy", "close cudart", "close cublas"});
  EXPECT_EQ(events(), expected);
  EXPECT_EQ(standin_counts().free_calls, 10);
  EXPECT_EQ(standin_counts().destroy_calls, 1);
  // The count is -10 because the ten buffers were made before the reset and freed after it.
  EXPECT_EQ(standin_counts().live_buffers, -10);  // counted from the reset above
}

TEST_F(StandinGpu, FailedHandleCreationClosesBothLibraries) {
  struct Case {
    int status;
    bool null_handle;
    const char* text;
  } cases[] = {
      {7, false, "unsupported: cublasCreate_v2 status=7"},
      {-3, false, "unsupported: cublasCreate_v2 status=-3"},
      {0, true, "unsupported: cublasCreate_v2 status=0"},
  };
  for (const auto& c : cases) {
    standin_reset();
    // The null-handle case queues no failure. Create succeeds with a null handle, which
    // CudaContext::create still refuses, reporting status 0.
    if (c.status) standin_fail("cublasCreate_v2", 1, c.status);
    standin_null_handle(c.null_handle);
    auto ctx = CudaContext::create();
    ASSERT_FALSE(ctx);
    EXPECT_EQ(ctx.error().to_string(), c.text);
    EXPECT_EQ(events(), (std::vector<std::string>{"open cudart", "open cublas", "cublasCreate",
                                                  "close cublas", "close cudart"}));
    // No handle was made, so destroy is never called, yet both libraries still close, cuBLAS
    // first.
    EXPECT_EQ(standin_counts().destroy_calls, 0);
  }
}

TEST_F(StandinGpu, UploadIsOncePerAddressAndReplacedOnSizeChange) {
  auto ctx = context();
  ASSERT_TRUE(ctx);
  std::vector<float> w(12, 1.5f);
  ASSERT_TRUE(ctx->upload(w));
  // The same address and length neither allocates nor copies again.
  ASSERT_TRUE(ctx->upload(w));
  EXPECT_EQ(standin_counts().malloc_calls, 1);
  EXPECT_EQ(standin_counts().h2d_copies, 1);
  // Same address, other length: a new copy, the old buffer freed.
  ASSERT_TRUE(ctx->upload(std::span<const float>(w).first(6)));
  EXPECT_EQ(standin_counts().malloc_calls, 2);
  EXPECT_EQ(standin_counts().free_calls, 1);
  EXPECT_EQ(standin_counts().live_buffers, 1);
  EXPECT_EQ(ctx->resident_weights(), 1u);
  // Empty: nothing at all.
  ASSERT_TRUE(ctx->upload(std::span<const float>()));
  EXPECT_EQ(standin_counts().malloc_calls, 2);
  EXPECT_EQ(ctx->resident_weights(), 1u);
}

TEST_F(StandinGpu, LinearPassesTheColumnMajorArguments) {
  auto ctx = context();
  ASSERT_TRUE(ctx);
  // Worked: y row 0 = (1-2, 3-4, 5-6) = (-1, -1, -1), and y row 1 = (0.5+4, 1.5+8, 2.5+12) = (4.5,
  // 9.5, 14.5).
  const std::vector<float> w = {1, 2, 3, 4, 5, 6};  // out_f = 3 rows of in_f = 2
  const std::vector<float> x = {1, -1, 0.5f, 2};    // two rows
  auto y = ctx->linear(x, w, 3, 2);
  ASSERT_TRUE(y) << y.error();
  EXPECT_EQ(*y, (std::vector<float>{-1, -1, -1, 4.5f, 9.5f, 14.5f}));
  const StandinSgemm s = standin_last_sgemm();
  EXPECT_NE(s.handle, nullptr);
  // Row-major w read column-major with lda = in_f is w transposed, so transa = 1 gives back w as
  // op(A). That makes m = out_f = 3, n = rows = 2 and k = in_f = 2. ldc = out_f then puts each row
  // of y contiguous in C.
  EXPECT_EQ(s.transa, 1);
  EXPECT_EQ(s.transb, 0);
  EXPECT_EQ(s.m, 3);
  EXPECT_EQ(s.n, 2);
  EXPECT_EQ(s.k, 2);
  EXPECT_EQ(s.alpha, 1.0f);
  EXPECT_EQ(s.beta, 0.0f);
  EXPECT_EQ(s.lda, 2);
  EXPECT_EQ(s.ldb, 2);
  EXPECT_EQ(s.ldc, 3);
  EXPECT_NE(s.a, w.data());  // the resident device copy, not the host buffer
  // The weight went up once (implicitly); x up, y down, both freed.
  const StandinCounts c = standin_counts();
  // Three mallocs: the weight, x and y. Two uploads: the weight and x. One download: y. The
  // weight's buffer is the one still live.
  EXPECT_EQ(c.malloc_calls, 3);
  EXPECT_EQ(c.h2d_copies, 2);
  EXPECT_EQ(c.d2h_copies, 1);
  EXPECT_EQ(c.free_calls, 2);
  EXPECT_EQ(c.live_buffers, 1);
  EXPECT_EQ(c.sgemm_calls, 1);
  // A second product reuses the resident weight.
  ASSERT_TRUE(ctx->linear(x, w, 3, 2));
  // Only x goes up again, so there are three uploads in all, and the weight buffer is still the
  // only live one.
  EXPECT_EQ(standin_counts().h2d_copies, 3);
  EXPECT_EQ(standin_counts().live_buffers, 1);
}

TEST_F(StandinGpu, LinearMatchesTheCpuProduct) {
  auto ctx = context();
  ASSERT_TRUE(ctx);
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
  struct Shape {
    size_t rows, out_f, in_f;
  } shapes[] = {{1, 1, 1}, {2, 3, 2}, {5, 17, 33}, {3, 64, 130}, {0, 4, 8}};
  for (const auto& sh : shapes) {
    std::vector<float> w(sh.out_f * sh.in_f), x(sh.rows * sh.in_f);
    for (auto& v : w) v = dist(rng);
    for (auto& v : x) v = dist(rng);
    auto y = ctx->linear(x, w, sh.out_f, sh.in_f);
    ASSERT_TRUE(y) << y.error();
    auto ref = ops::linear_cpu(x, w, sh.out_f, sh.in_f);
    ASSERT_TRUE(ref) << ref.error();
    ASSERT_EQ(y->size(), ref->size());
    // Only the order of summation differs.
    for (size_t i = 0; i < ref->size(); ++i) EXPECT_NEAR((*y)[i], (*ref)[i], 1e-5f) << i;
  }
}

TEST_F(StandinGpu, LinearRejectsShapesBeforeAnyCudaCall) {
  auto ctx = context();
  ASSERT_TRUE(ctx);
  // Each case breaks one rule: in_f of 0, x not a whole number of rows, w shorter than out_f·in_f,
  // or w of 6 where out_f 2 and in_f 2 need 4.
  const std::vector<float> w(6, 1.0f), x(4, 1.0f);
  struct Case {
    std::span<const float> x, w;
    size_t out_f, in_f;
    const char* text;
  } cases[] = {
      {x, w, 3, 0, "shape mismatch: cuda linear x"},
      {std::span<const float>(x).first(3), w, 3, 2, "shape mismatch: cuda linear x"},
      {x, std::span<const float>(w).first(5), 3, 2, "shape mismatch: cuda linear w"},
      {x, w, 2, 2, "shape mismatch: cuda linear w"},
  };
  for (const auto& c : cases) {
    auto y = ctx->linear(c.x, c.w, c.out_f, c.in_f);
    ASSERT_FALSE(y);
    EXPECT_EQ(y.error().to_string(), c.text);
  }
  const StandinCounts n = standin_counts();
  // Every shape check comes before any CUDA work: no allocation, copy or product happened.
  EXPECT_EQ(n.malloc_calls + n.h2d_copies + n.sgemm_calls, 0);
  // An empty weight is never uploaded, so its product has nothing to use.
  auto y = ctx->linear(x, std::span<const float>(), 0, 2);
  ASSERT_FALSE(y);
  EXPECT_EQ(y.error().to_string(), "unsupported: cuda weight not uploaded");
  EXPECT_EQ(standin_counts().malloc_calls, 0);
}

TEST_F(StandinGpu, FailuresFreeWhatTheCallAllocatedAndLeaveTheContextUsable) {
  auto ctx = context();
  ASSERT_TRUE(ctx);
  const std::vector<float> w = {1, 2, 3, 4, 5, 6};
  const std::vector<float> x = {1, 1, 1, 1};
  struct Case {
    const char* fn;
    int nth, status;
    bool upload_only;  // a fresh weight, failing inside its upload
    const char* text;
  } cases[] = {
      {"cudaMalloc", 1, 2, true, "unsupported: cudaMalloc: out of memory"},
      {"cudaMemcpy", 1, 2, true, "unsupported: cudaMemcpy H2D: out of memory"},
      {"cudaMalloc", 1, 2, false, "unsupported: cudaMalloc x: out of memory"},
      {"cudaMalloc", 2, 2, false, "unsupported: cudaMalloc y: out of memory"},
      {"cudaMemcpy", 1, 4, false, "unsupported: cudaMemcpy x: unknown error"},
      {"cublasSgemm_v2", 1, 13, false, "unsupported: cublasSgemm_v2 status=13"},
      {"cudaMemcpy", 2, 999, false, "unsupported: cudaMemcpy y cuda status=999"},
      {"cudaMemcpy", 2, 998, false, "unsupported: cudaMemcpy y: bad \xEF\xBF\xBD byte"},
      {"cudaMemcpy", 2, -1, false, "unsupported: cudaMemcpy y: unknown error"},
  };
  // The weight is made resident first, so the linear cases can fail only in x, y or the product.
  // The upload-only cases use a fresh vector so they fail inside its upload.
  ASSERT_TRUE(ctx->upload(w));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const std::vector<float> fresh(6, 2.0f);
    const long live = standin_counts().live_buffers;
    const size_t resident = ctx->resident_weights();
    // In the cudaMalloc cases, the first call is x's allocation and the second is y's, so nth
    // picks which step of linear fails.
    standin_fail(c.fn, c.nth, c.status);
    std::string text = "no error";
    if (c.upload_only) {
      if (auto r = ctx->upload(fresh); !r) text = r.error().to_string();
    } else {
      if (auto r = ctx->linear(x, w, 3, 2); !r) text = r.error().to_string();
    }
    EXPECT_EQ(text, c.text);
    // Equal live buffers and resident weights mean whatever the failing call allocated was freed,
    // and a failed upload left no entry.
    EXPECT_EQ(standin_counts().live_buffers, live);
    EXPECT_EQ(ctx->resident_weights(), resident);
    auto ok = ctx->linear(x, w, 3, 2);
    ASSERT_TRUE(ok) << ok.error();
    // With x all ones, each output is a row sum of w: 1+2, 3+4 and 5+6, for both rows.
    EXPECT_EQ(*ok, (std::vector<float>{3, 7, 11, 3, 7, 11}));
  }
}

// The missing-symbol paths need a library without that entry point, which the
// loader can only be pointed at from a fresh process.
class StandinVariant : public StandinGpu {
 protected:
  void SetUp() override {
    StandinGpu::SetUp();
    // The threadsafe style re-runs the test binary for each EXPECT_EXIT. The child therefore
    // starts afresh and loads libraries through the LD_LIBRARY_PATH set before it.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
  }
  // Puts the variant directory ahead of the current path. Only a process started after this, such
  // as a death test's re-run, loads from it.
  static void use_variant(const char* subdir) {
    const char* old = getenv("LD_LIBRARY_PATH");
    std::string path = std::string(ORVO_STANDIN_DIR "/") + subdir;
    if (old && *old) path += std::string(":") + old;
    setenv("LD_LIBRARY_PATH", path.c_str(), 1);
  }
};

// Prints the error text and the event log, then exits 0 on error.
template <class R>
[[noreturn]] void report(const R& r) {
  // Success exits 1 with "no error", so EXPECT_EXIT fails. _Exit skips static destructors, so no
  // unload events are logged after the report is printed.
  if (r) {
    std::fprintf(stderr, "no error\n");
    std::_Exit(1);
  }
  std::string ev;
  for (const auto& e : events()) ev += e + ";";
  // Matched by the tests' patterns as "[error] {event;event;...}".
  std::fprintf(stderr, "[%s] {%s}\n", r.error().to_string().c_str(), ev.c_str());
  std::_Exit(0);
}

TEST_F(StandinVariant, MissingRuntimeSymbolFailsCreate) {
  use_variant("no_malloc");
  // The pattern allows any path before the variant's library name. It expects both libraries
  // opened and closed, cuBLAS first.
  EXPECT_EXIT(report(CudaContext::create()), ::testing::ExitedWithCode(0),
              "\\[unsupported: [^]]*no_malloc/libcudart\\.so\\.12: undefined symbol: cudaMalloc\\] "
              "\\{open cudart;open cublas;close cublas;close cudart;\\}");
}

TEST_F(StandinVariant, MissingBlasSymbolFailsCreate) {
  use_variant("no_sgemm");
  EXPECT_EXIT(report(CudaContext::create()), ::testing::ExitedWithCode(0),
              "\\[unsupported: [^]]*undefined symbol: cublasSgemm_v2\\] "
              "\\{open cudart;open cublas;close cublas;close cudart;\\}");
}

TEST_F(StandinVariant, MissingProbeSymbolsFailTheProbe) {
  use_variant("no_count");
  // The probe alone fails when the runtime has no cudaGetDeviceCount.
  EXPECT_EXIT(report(cuda_rt::device_info()), ::testing::ExitedWithCode(0),
              "\\[unsupported: [^]]*undefined symbol: cudaGetDeviceCount\\]");
}

TEST_F(StandinVariant, MissingCreateFailsTheProbeAndTheRequiredGpu) {
  use_variant("no_create");
  // A missing cublasCreate_v2 fails the probe itself, so the required GPU reports that loader
  // error inside its own message.
  EXPECT_EXIT(report(compute::resolve_compute(ComputePreference::Cuda)),
              ::testing::ExitedWithCode(0),
              "\\[unsupported: compute=cuda requested but CUDA/cuBLAS is unavailable: "
              "unsupported: [^]]*undefined symbol: cublasCreate_v2\\]");
}

// CUDA does not carry over a fork. Each case runs in a fresh process (the
// process's standing with CUDA never goes back), does something with the
// stand-in GPU, forks, and reports what the child found.
class StandinFork : public StandinVariant {};

constexpr const char* kForkedText =
    "unsupported: CUDA was initialised before the process forked, and a forked child cannot use it";
// What a child finds once CUDA started before its fork: Auto on the CPU, a
// required GPU and a new context refused.
const std::string kChildOffCuda =
    std::string("auto cpu; cuda unsupported: compute=cuda requested but CUDA/cuBLAS is "
                "unavailable: ") +
    kForkedText + "; create " + kForkedText;

// A first probe on another thread, held by `hold` (a stand-in switch) until
// let go: the process forks inside it.
std::thread* g_prober = nullptr;

void start_held_probe(void (*hold)(int)) {
  hold(1);
  g_prober = new std::thread([] { (void)compute::resolve_compute(ComputePreference::Auto); });
  for (int ms = 0; standin_held() == 0; ++ms) {
    if (ms == 60000) {
      std::fprintf(stderr, "the probe was never held\n");
      std::_Exit(1);
    }
    usleep(1000);
  }
}

// Releases both kinds of hold, whichever was set, so that join can return.
void let_the_probe_go() {
  if (g_prober == nullptr) return;
  standin_hold_load(0);
  standin_hold_device_count(0);
  g_prober->join();
}

// What a child forked after `before` finds: Auto's choice, the required
// GPU's error, a new context's error and, for a context the parent made, a
// product and the release; and whether it loaded or called the stand-ins at
// all. Prints "child: <report>" and exits 0.
[[noreturn]] void fork_after(void (*before)(std::unique_ptr<CudaContext>& ctx)) {
  std::unique_ptr<CudaContext> ctx;
  before(ctx);
  const std::vector<float> w = {1, 2, 3, 4, 5, 6}, x = {1, -1};
  const pid_t pid = fork();
  if (pid == 0) {
    // A hung child is killed by SIGALRM after a minute, which the parent then reports as not
    // ending well.
    alarm(60);
    // The baseline is taken after the fork, so nothing the parent did beforehand counts as the
    // child's.
    const size_t events_before = standin_event_count();
    const StandinCounts c0 = standin_counts();
    std::string r;
    auto autoc = compute::resolve_compute(ComputePreference::Auto);
    r += autoc ? (autoc->use_cuda ? "auto gpu" : "auto cpu") : "auto failed";
    auto req = compute::resolve_compute(ComputePreference::Cuda);
    r += "; cuda " + (req ? std::string("ok") : req.error().to_string());
    // Create is tried only when the required GPU was not granted.
    if (!req || !req->use_cuda) {
      auto made = CudaContext::create();
      r += "; create " + (made ? std::string("ok") : made.error().to_string());
    }
    if (ctx) {
      auto y = ctx->linear(x, w, 3, 2);
      r += "; linear " + (y ? std::string("ok") : y.error().to_string());
      // Releasing the parent's context here also counts as touching if it frees or destroys
      // anything.
      ctx.reset();
    }
    const StandinCounts c = standin_counts();
    const bool touched = c.malloc_calls != c0.malloc_calls || c.free_calls != c0.free_calls ||
                         c.create_calls != c0.create_calls || c.destroy_calls != c0.destroy_calls ||
                         c.sgemm_calls != c0.sgemm_calls || c.foreign_calls != c0.foreign_calls ||
                         standin_event_count() != events_before;
    r += touched ? "; touched the stand-ins" : "";
    std::fprintf(stderr, "child: %s\n", r.c_str());
    std::fflush(stderr);
    std::_Exit(0);
  }
  // A held probe is let go only after the fork, so the child was made while the probe was stopped
  // midway.
  let_the_probe_go();
  int status = 0;
  // A failed fork, a failed wait or a child killed by a signal all exit 1, which fails
  // EXPECT_EXIT.
  if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) {
    std::fprintf(stderr, "the child did not end well\n");
    std::_Exit(1);
  }
  // The parent's context goes on.
  if (ctx && !ctx->linear(x, w, 3, 2)) std::_Exit(1);
  std::_Exit(0);
}

TEST_F(StandinFork, AChildCallsNothingOfACudaStartedBeforeTheFork) {
  struct Case {
    const char* name;
    void (*before)(std::unique_ptr<CudaContext>& ctx);
    std::string report;
  } cases[] = {
      {"nothing: the child finds the GPU itself", [](std::unique_ptr<CudaContext>&) {},
       "auto gpu; cuda ok; touched the stand-ins"},
      // As before the fork: a required GPU asks again (and the stand-ins,
      // like CUDA, refuse a process other than the one that called first).
      {"a probe that found no device",
       [](std::unique_ptr<CudaContext>&) {
         standin_set_devices(0, 0);
         (void)compute::resolve_compute(ComputePreference::Auto);
       },
       "auto cpu; cuda unsupported: compute=cuda requested but CUDA/cuBLAS is unavailable: "
       "unsupported: cudaGetDeviceCount status=3 count=0; create unsupported: cublasCreate_v2 "
       "status=3; touched the stand-ins"},
      {"a probe that found the GPU",
       [](std::unique_ptr<CudaContext>&) {
         (void)compute::resolve_compute(ComputePreference::Auto);
       },
       kChildOffCuda},
      // A probe may start CUDA from its first step on: loading the runtime
      // (whose constructors run then), counting the devices.
      {"inside a first probe, loading the runtime",
       [](std::unique_ptr<CudaContext>&) { start_held_probe(standin_hold_load); },
       kChildOffCuda},
      {"inside a first probe, counting devices",
       [](std::unique_ptr<CudaContext>&) { start_held_probe(standin_hold_device_count); },
       kChildOffCuda},
      {"a context with a resident weight",
       [](std::unique_ptr<CudaContext>& ctx) {
         (void)compute::resolve_compute(ComputePreference::Auto);
         ctx = std::move(*CudaContext::create());
         static const std::vector<float> w = {1, 2, 3, 4, 5, 6};
         (void)ctx->upload(w);
       },
       kChildOffCuda + "; linear " + kForkedText},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string want;
    // Regex metacharacters are escaped so the report is matched literally. Iterating a std::string
    // includes no terminating NUL.
    for (char ch : "child: " + c.report) {
      if (std::string("\\^$.|?*+()[]{}").find(ch) != std::string::npos) want += '\\';
      want += ch;
    }
    // Each case is its own re-run process, so no case sees another's probe, context or fork.
    EXPECT_EXIT(fork_after(c.before), ::testing::ExitedWithCode(0), want);
  }
}

}  // namespace
}  // namespace orvo
