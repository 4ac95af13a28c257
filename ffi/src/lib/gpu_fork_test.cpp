// Forks around the GPU, through liborvo.so as a host uses it, against the
// stand-in CUDA runtime and cuBLAS (first on the loader path; ctest puts them
// there). Like CUDA, the stand-ins refuse every call from a process other
// than the one that first called them. The test process itself never opens a
// model: each case runs in a forked child of it, whose GPU probe has not run,
// and that child forks further as the case needs. Children report through a
// pipe and are bounded by alarm() and the parent's kill.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "../../tests/host_bundle.h"
#include "../../tests/host_child.h"
#include "orvo.h"
#include "standin.h"

namespace fs = std::filesystem;

namespace {

using orvo_host::await_child;
using orvo_host::Child;
using orvo_host::complete;
using orvo_host::embed;
using orvo_host::last_error;
using orvo_host::Pipe;

constexpr const char* kOnGpu =
    "model was opened on the GPU before the process forked, and a forked child cannot use CUDA; "
    "open it again";
// A scenario's own process, and the children it forks, which are bounded
// more tightly so that the scenario still reports which of them hung.
constexpr unsigned kScenarioLimitS = 100;
constexpr unsigned kChildLimitS = 30;

// Every stand-in counter, so that any call at all shows as a difference.
std::string counts_text(const StandinCounts& c) {
  return "malloc=" + std::to_string(c.malloc_calls) + " free=" + std::to_string(c.free_calls) +
         " h2d=" + std::to_string(c.h2d_copies) + " d2h=" + std::to_string(c.d2h_copies) +
         " create=" + std::to_string(c.create_calls) +
         " destroy=" + std::to_string(c.destroy_calls) + " sgemm=" + std::to_string(c.sgemm_calls) +
         " foreign=" + std::to_string(c.foreign_calls);
}

struct Answers {
  std::string complete, embed;
};

// m's answers, checked to have come from the stand-in GPU exactly when `gpu`.
Answers answers_of(Child& c, OrvoModel* m, bool gpu, const std::string& what) {
  const int sgemm = standin_counts().sgemm_calls;
  Answers a{complete(m), embed(m)};
  const bool ran_on_gpu = standin_counts().sgemm_calls > sgemm;
  c.expect_eq(ran_on_gpu ? "GPU" : "CPU", gpu ? "GPU" : "CPU", "where " + what + " ran");
  return a;
}

// Checks m's answers against `want`, and where they came from (answers_of).
void expect_answers(Child& c, OrvoModel* m, const Answers& want, bool gpu,
                    const std::string& what) {
  const Answers got = answers_of(c, m, gpu, what);
  c.expect_eq(got.complete, want.complete, "complete on " + what);
  c.expect_eq(got.embed, want.embed, "embed on " + what);
}

// Runs `body` in a forked child of the test process (which never opens a
// model, so the child's probe has not run) and returns the child's report.
std::string in_fresh_process(const std::function<void(Child&)>& body) {
  return orvo_host::run_in_child(kScenarioLimitS, [&](Child& child) {
    child.expect_eq(std::to_string(standin_owner()), "0", "stand-in owner at the start");
    body(child);
  });
}

class GpuFork : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    cpu_ = new Answers;
    gpu_ = new Answers;
#ifndef __SANITIZE_THREAD__  // otherwise every test is skipped
    ASSERT_TRUE(standins_first_on_the_loader_path())
        << "the stand-in CUDA libraries are not first on the loader path; run through ctest";
    dir_ = new fs::path(orvo_host::small_bundle(orvo_host::scratch_dir("orvo_gpu_fork_test_")));
    setenv("PATH", "/nonexistent-orvo-bin", 1);  // no nvidia-smi
    *cpu_ = reference(false);
    *gpu_ = reference(true);
#endif
  }
  static void TearDownTestSuite() {
    if (dir_ != nullptr) {
      std::error_code ec;
      fs::remove_all(dir_->parent_path(), ec);
    }
    delete dir_;
    delete cpu_;
    delete gpu_;
    dir_ = nullptr;
    cpu_ = gpu_ = nullptr;
  }
  void SetUp() override {
#ifdef __SANITIZE_THREAD__
    GTEST_SKIP() << "the thread sanitizer does not start threads after a fork";
#endif
    ASSERT_EQ(cpu_->complete.rfind("{\"cloud_handoff\":false", 0), 0u) << cpu_->complete;
    ASSERT_EQ(cpu_->embed.rfind("{\"data\":", 0), 0u) << cpu_->embed;
    ASSERT_EQ(gpu_->complete.rfind("{\"cloud_handoff\":false", 0), 0u) << gpu_->complete;
    ASSERT_EQ(gpu_->embed.rfind("{\"data\":", 0), 0u) << gpu_->embed;
  }

  // The library finds the stand-ins only through LD_LIBRARY_PATH (this
  // binary would also through its run path). Loading them runs no entry
  // point, so the test process stays unclaimed.
  static bool standins_first_on_the_loader_path() {
    const char* path = getenv("LD_LIBRARY_PATH");
    if (path == nullptr) return false;
    std::string entries(":");
    entries.append(path).append(":");
    if (entries.find(":" ORVO_STANDIN_DIR ":") == std::string::npos) return false;
    void* h = dlopen("libcudart.so.12", RTLD_LAZY | RTLD_LOCAL);
    if (h == nullptr) return false;
    using ErrorString = const char* (*)(int);
    auto text = reinterpret_cast<ErrorString>(dlsym(h, "cudaGetErrorString"));
    const bool standin = text != nullptr && text(2) != nullptr &&
                         std::string(text(2)) == "out of memory" && standin_owner() == 0;
    dlclose(h);
    return standin;
  }

  // The answers of a fresh process: on the stand-in GPU, or with no device
  // at all, exactly as a CPU-only process.
  static Answers reference(bool gpu) {
    Pipe report, data;
    const pid_t pid = fork();
    if (pid == 0) {
      Child child(report, kChildLimitS);
      if (!gpu) standin_set_devices(100, 0);
      child.step(gpu ? "GPU reference" : "CPU reference");
      OrvoModel* m = orvo_model_init(dir_->c_str());
      if (child.check(m != nullptr, "open: " + last_error())) {
        const Answers a =
            answers_of(child, m, gpu, gpu ? "the GPU reference" : "the CPU reference");
        child.check(orvo_host::write_all(data.fd[1], a.complete + '\0' + a.embed),
                    "sending the answers");
        orvo_model_destroy(m);
      }
      child.end();
    }
    EXPECT_GT(pid, 0);
    if (pid <= 0) return {};
    close(data.fd[1]);
    data.fd[1] = -1;
    bool eof = false;
    const std::string sent = orvo_host::read_until_eof(data.fd[0], eof);
    EXPECT_EQ(await_child(pid, report), "") << (gpu ? "GPU" : "CPU") << " reference";
    const size_t nul = sent.find('\0');
    if (nul == std::string::npos) return {};
    return {sent.substr(0, nul), sent.substr(nul + 1)};
  }

  // Opens the bundle and checks its answers (expect_answers); null when the
  // open failed.
  static OrvoModel* open_checked(Child& c, const Answers& want, bool gpu, const std::string& what) {
    c.step("open " + what);
    OrvoModel* m = orvo_model_init(dir_->c_str());
    if (c.check(m != nullptr, "open " + what + ": " + last_error()))
      expect_answers(c, m, want, gpu, what);
    return m;
  }

  // Runs body in a forked child, bounded more tightly than the scenario, whose
  // problems the scenario reports as `what`.
  static void in_child(Child& p, const std::string& what, const std::function<void(Child&)>& body) {
    p.step("fork for " + what);
    p.expect_eq(orvo_host::run_in_child(kChildLimitS, body), "", what);
  }

  // Runs body and checks that it made no stand-in call at all.
  static void without_cuda(Child& c, const std::function<void()>& body) {
    const StandinCounts before = standin_counts();
    body();
    c.expect_eq(counts_text(standin_counts()), counts_text(before), "stand-in calls");
  }

  static fs::path* dir_;
  static Answers* cpu_;
  static Answers* gpu_;
};
fs::path* GpuFork::dir_ = nullptr;
Answers* GpuFork::cpu_ = nullptr;
Answers* GpuFork::gpu_ = nullptr;

// A thread is inside the process's first probe, held in cudaGetDeviceCount,
// when the process forks. The child neither waits for the probe nor touches
// CUDA: it opens on the CPU, and so does a child of its own. In the parent
// the held open ends on the GPU.
TEST_F(GpuFork, ForkInsideTheFirstProbe) {
  const auto scenario = [](Child& p) {
    standin_hold_device_count(1);
    OrvoModel* held_open = nullptr;
    std::string open_error;
    std::thread opener([&] {
      held_open = orvo_model_init(dir_->c_str());
      if (held_open == nullptr) open_error = last_error();
    });
    // From here the thread only sleeps in the hold: under a sanitizer no
    // thread may be allocating as the process forks.
    if (p.check(orvo_host::eventually([] { return standin_held() == 1; }),
                "the first open never reached cudaGetDeviceCount")) {
      in_child(p, "child forked inside the probe", [](Child& child) {
        without_cuda(child, [&] {
          OrvoModel* m = open_checked(child, *cpu_, false, "the child's handle");
          orvo_model_destroy(m);
        });
        in_child(child, "grandchild", [](Child& grandchild) {
          without_cuda(grandchild, [&] {
            orvo_model_destroy(open_checked(grandchild, *cpu_, false, "the grandchild's handle"));
          });
        });
      });
    }
    standin_hold_device_count(0);
    p.step("the held open");
    opener.join();
    if (p.check(held_open != nullptr, "the held open: " + open_error)) {
      expect_answers(p, held_open, *gpu_, true, "the held open");
      orvo_model_destroy(held_open);
    }
  };
  EXPECT_EQ(in_fresh_process(scenario), "");
}

// A process that uses the stand-in GPU forks. In the child a fresh handle
// opens on the CPU, the parent's handle fails every call at once, and no
// CUDA call is made at all, not even to release the parent's handle. The
// parent's handle goes on working in the parent.
TEST_F(GpuFork, GpuHandleOfTheParentInTheChild) {
  const auto scenario = [](Child& p) {
    OrvoModel* gpu = open_checked(p, *gpu_, true, "the parent's handle");
    if (gpu == nullptr) return;
    in_child(p, "child of a GPU process", [gpu](Child& child) {
      without_cuda(child, [&] {
        OrvoModel* fresh = open_checked(child, *cpu_, false, "the fresh handle");
        orvo_host::expect_every_call_fails(child, gpu, kOnGpu, "the parent's handle");
        child.step("destroy of the parent's handle");
        orvo_model_destroy(gpu);
        child.expect_eq(last_error(), "<null>", "destroy of the parent's handle");
        orvo_model_destroy(fresh);
      });
    });
    expect_answers(p, gpu, *gpu_, true, "the parent's handle after the child ended");
    orvo_model_destroy(gpu);
  };
  EXPECT_EQ(in_fresh_process(scenario), "");
}

// A call on a GPU handle forks from its streaming callback. In the child
// that call still returns the answer it had computed, but the handle is the
// parent's GPU handle: calls made on it from the callback and after fail,
// and destroying it (from the callback) makes no CUDA call.
TEST_F(GpuFork, ForkFromTheCallbackOfAGpuCall) {
  const auto scenario = [](Child& p) {
    struct Ctx {
      OrvoModel* m = nullptr;
      Pipe pipe;
      pid_t pid = -1;
      std::optional<Child> child;
      StandinCounts before{};
    } ctx;
    ctx.m = open_checked(p, *gpu_, true, "the parent's handle");
    if (ctx.m == nullptr) return;
    auto fork_inside = [](const char*, void* user) {
      auto* c = static_cast<Ctx*>(user);
      c->pid = fork();
      if (c->pid != 0) return;
      c->child.emplace(c->pipe, kChildLimitS);
      c->before = standin_counts();
      orvo_host::expect_every_call_fails(*c->child, c->m, kOnGpu, "the handle inside its call");
      c->child->step("destroy from the callback");
      orvo_model_destroy(c->m);
    };
    std::string out(1 << 16, '\0');
    const int rc = orvo_complete_stream(ctx.m, orvo_host::kMessages, orvo_host::kOptions, nullptr,
                                        out.data(), out.size(), fork_inside, &ctx);
    const std::string got = std::to_string(rc) + " " + out.c_str();
    if (ctx.pid == 0) {
      Child& child = *ctx.child;
      child.expect_eq(got, "0 " + gpu_->complete, "the call the fork was made in");
      child.expect_eq(counts_text(standin_counts()), counts_text(ctx.before), "stand-in calls");
      child.end();
    }
    p.expect_eq(got, "0 " + gpu_->complete, "the call the fork was made in, in the parent");
    if (p.check(ctx.pid > 0, "fork"))
      p.expect_eq(await_child(ctx.pid, ctx.pipe), "", "child forked from the callback");
    expect_answers(p, ctx.m, *gpu_, true, "the parent's handle afterwards");
    orvo_model_destroy(ctx.m);
  };
  EXPECT_EQ(in_fresh_process(scenario), "");
}

// A child forked before any probe finds the GPU itself.
TEST_F(GpuFork, ForkBeforeAnyProbe) {
  const auto scenario = [](Child& p) {
    in_child(p, "child forked before any probe", [](Child& child) {
      orvo_model_destroy(open_checked(child, *gpu_, true, "the child's handle"));
    });
  };
  EXPECT_EQ(in_fresh_process(scenario), "");
}

// A process whose probe found no device forks: the child stays on the CPU,
// with a fresh handle and with the inherited one, and makes no CUDA call.
TEST_F(GpuFork, ForkAfterAProbeWithoutDevice) {
  const auto scenario = [](Child& p) {
    standin_set_devices(100, 0);
    OrvoModel* cpu = open_checked(p, *cpu_, false, "the parent's handle");
    if (cpu == nullptr) return;
    in_child(p, "child of a process without a device", [cpu](Child& child) {
      without_cuda(child, [&] {
        orvo_model_destroy(open_checked(child, *cpu_, false, "the child's handle"));
        expect_answers(child, cpu, *cpu_, false, "the inherited handle");
        orvo_model_destroy(cpu);
      });
    });
    orvo_model_destroy(cpu);
  };
  EXPECT_EQ(in_fresh_process(scenario), "");
}

}  // namespace
