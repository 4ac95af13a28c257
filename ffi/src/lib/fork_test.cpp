// Model handles in a child forked while calls were running, through
// liborvo.so as a host uses it. The child runs its checks and reports them
// through a pipe; a child that hangs is ended by alarm() and, failing that,
// killed by the parent.
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "../../tests/host_bundle.h"
#include "../../tests/host_child.h"
#include "orvo.h"

namespace fs = std::filesystem;

namespace {

using orvo_host::await_child;
using orvo_host::Child;
using orvo_host::complete;
using orvo_host::embed;
using orvo_host::kMessages;
using orvo_host::kOptions;
using orvo_host::last_error;
using orvo_host::Pipe;

constexpr const char* kLost = "model was in use when the process forked; open it again";

// Waits until thread tid sleeps in a futex wait, which is where a call
// queued behind another on the same handle waits.
bool wait_until_blocked(pid_t tid) {
  const std::string path = "/proc/self/task/" + std::to_string(tid) + "/syscall";
  const std::string futex = std::to_string(SYS_futex) + " ";
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < deadline) {
    std::ifstream f(path);
    std::string line;
    if (!std::getline(f, line)) return false;
    if (line.rfind(futex, 0) == 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

// A thread whose call on a handle queues behind the running one.
struct QueuedCall {
  std::atomic<pid_t> tid{0};
  std::string result;
  std::thread thread;

  explicit QueuedCall(OrvoModel* m) {
    thread = std::thread([this, m] {
      tid = gettid();
      result = complete(m);
    });
  }
  bool queued() {
    while (tid.load() == 0) std::this_thread::yield();
    return wait_until_blocked(tid.load());
  }
};

class ForkedChild : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new fs::path(orvo_host::small_bundle(orvo_host::scratch_dir("orvo_fork_test_")));
    OrvoModel* m = orvo_model_init(dir_->c_str());
    ASSERT_NE(m, nullptr) << last_error();
    want_complete_ = new std::string(complete(m));
    want_embed_ = new std::string(embed(m));
    orvo_model_destroy(m);
    ASSERT_EQ(want_complete_->rfind("{\"cloud_handoff\":false", 0), 0u) << *want_complete_;
    ASSERT_EQ(want_embed_->rfind("{\"data\":", 0), 0u) << *want_embed_;
  }
  static void TearDownTestSuite() {
    std::error_code ec;
    fs::remove_all(dir_->parent_path(), ec);
    delete dir_;
    delete want_complete_;
    delete want_embed_;
  }
  static fs::path* dir_;
  static std::string* want_complete_;
  static std::string* want_embed_;
};
fs::path* ForkedChild::dir_ = nullptr;
std::string* ForkedChild::want_complete_ = nullptr;
std::string* ForkedChild::want_embed_ = nullptr;

// Holds a streaming callback inside its call until the test lets it go.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool inside = false;
  bool open = false;

  static void hold(const char*, void* user) {
    auto* g = static_cast<Gate*>(user);
    std::unique_lock<std::mutex> lock(g->mu);
    g->inside = true;
    g->cv.notify_all();
    g->cv.wait(lock, [g] { return g->open; });
  }
  void wait_inside() {
    std::unique_lock<std::mutex> lock(mu);
    cv.wait(lock, [this] { return inside; });
  }
  void release() {
    std::lock_guard<std::mutex> lock(mu);
    open = true;
    cv.notify_all();
  }
};

// Another thread is inside a call on A (and a third is queued behind it)
// when the process forks. In the child A fails at once with a message and
// its destroy returns; an idle inherited handle, a fresh one and embedding
// work as in the parent, whose calls are unaffected.
TEST_F(ForkedChild, HandleInUseOnAnotherThread) {
  OrvoModel* a = orvo_model_init(dir_->c_str());
  OrvoModel* b = orvo_model_init(dir_->c_str());
  ASSERT_NE(a, nullptr) << last_error();
  ASSERT_NE(b, nullptr) << last_error();

  Gate gate;
  std::vector<char> out(1 << 16, '\0');
  int rc = -2;
  std::thread running([&] {
    rc = orvo_complete_stream(a, kMessages, kOptions, nullptr, out.data(), out.size(), Gate::hold,
                              &gate);
  });
  gate.wait_inside();
  QueuedCall queued(a);
  const bool is_queued = queued.queued();

  Pipe p;
  const pid_t pid = fork();
  if (pid == 0) {
    Child child(p);
    orvo_host::expect_every_call_fails(child, a, kLost, "A");
    child.step("destroy of A");
    orvo_model_destroy(a);
    child.expect_eq(last_error(), "<null>", "destroy of A");

    child.step("idle inherited handle");
    child.expect_eq(complete(b), *want_complete_, "complete on the idle inherited handle");
    child.expect_eq(embed(b), *want_embed_, "embed on the idle inherited handle");
    orvo_model_destroy(b);
    child.step("fresh handle");
    OrvoModel* fresh = orvo_model_init(dir_->c_str());
    child.expect_eq(fresh != nullptr ? "open" : last_error(), "open", "open in the child");
    if (fresh != nullptr) {
      child.expect_eq(complete(fresh), *want_complete_, "complete on the fresh handle");
      child.expect_eq(embed(fresh), *want_embed_, "embed on the fresh handle");
      orvo_model_destroy(fresh);
    }
    child.end();
  }
  gate.release();
  running.join();
  queued.thread.join();
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(is_queued) << "the queued call was never seen waiting";
  EXPECT_EQ(rc, 0) << last_error();
  EXPECT_EQ(std::string(out.data()), *want_complete_);
  EXPECT_EQ(queued.result, *want_complete_);
  EXPECT_EQ(await_child(pid, p), "");
  EXPECT_EQ(complete(a), *want_complete_);
  orvo_model_destroy(a);
  orvo_model_destroy(b);
}

// The forking thread is itself inside the call (the fork is made from the
// streaming callback) while another thread is queued behind it. In the
// child that call goes on and returns the parent's answer; the handle stays
// usable and its destroy does not wait for the queued thread, which the
// child does not have.
TEST_F(ForkedChild, ForkFromInsideTheCall) {
  struct Ctx {
    OrvoModel* m = nullptr;
    QueuedCall* queued = nullptr;
    bool is_queued = false;
    Pipe pipe;
    pid_t pid = -1;
    std::optional<Child> child;
  } ctx;
  ctx.m = orvo_model_init(dir_->c_str());
  ASSERT_NE(ctx.m, nullptr) << last_error();
  auto fork_inside = [](const char*, void* user) {
    auto* c = static_cast<Ctx*>(user);
    c->queued = new QueuedCall(c->m);
    c->is_queued = c->queued->queued();
    c->pid = fork();
    if (c->pid == 0) {
      c->child.emplace(c->pipe);
      c->child->step("the call the fork was made in");
    }
  };
  std::vector<char> out(1 << 16, '\0');
  const int rc = orvo_complete_stream(ctx.m, kMessages, kOptions, nullptr, out.data(), out.size(),
                                      fork_inside, &ctx);
  if (ctx.pid == 0) {
    Child& child = *ctx.child;
    child.expect_eq(std::to_string(rc) + " " + out.data(), "0 " + *want_complete_,
                    "the call the fork was made in");
    child.step("the same handle afterwards");
    child.expect_eq(complete(ctx.m), *want_complete_, "complete on the same handle afterwards");
    child.expect_eq(embed(ctx.m), *want_embed_, "embed on the same handle afterwards");
    child.step("destroy");
    orvo_model_destroy(ctx.m);
    child.expect_eq(last_error(), "<null>", "destroy");
    child.end();
  }
  ASSERT_NE(ctx.queued, nullptr);
  ctx.queued->thread.join();
  ASSERT_GT(ctx.pid, 0);
  EXPECT_TRUE(ctx.is_queued) << "the queued call was never seen waiting";
  EXPECT_EQ(rc, 0) << last_error();
  EXPECT_EQ(std::string(out.data()), *want_complete_);
  EXPECT_EQ(ctx.queued->result, *want_complete_);
  delete ctx.queued;
  EXPECT_EQ(await_child(ctx.pid, ctx.pipe), "");
  orvo_model_destroy(ctx.m);
}

}  // namespace
