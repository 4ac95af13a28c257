// How the worker pool meets its host: the descriptors it keeps, the CPUs the
// host gives it or takes away, a fork, a thread limit.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "cpu_load.h"
#include "ops/linear.h"
#include "parallel.h"
#include "pool_size.h"
#include "pool_test_util.h"

namespace orvo::parallel {
namespace {

using namespace pool_test;

// All of the process's threads on one CPU, as when other programs keep the
// rest busy: the workers find themselves taking turns with each other, and
// fewer take part, every unit still run once. (More take part again only
// once the machine has CPUs to spare, which depends on other programs: that
// rule is tested from its inputs, in cpu_load_test.)
[[noreturn]] void share_one_cpu() {
  int bad = 0;
  // Bounded, so that a fault fails instead of hanging the suite.
  const auto batches_until = [&](auto done) {
    const size_t sizes[] = {4096, 3, 1000};
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (!done() && std::chrono::steady_clock::now() < limit) {
      run_every_unit_once(sizes, 30, [](int round) { return round % 3 != 0; });
      bad += ::testing::Test::HasFailure();
    }
    return done();
  };
  // All the pool's threads (started by the test's check) moved.
  cpu_set_t all, one;
  if (sched_getaffinity(0, sizeof(all), &all) != 0) std::_Exit(2);
  CPU_ZERO(&one);
  for (int c = 0; c < CPU_SETSIZE; ++c)
    if (CPU_ISSET(c, &all)) {
      CPU_SET(c, &one);
      break;
    }
  for_each_thread([&](pid_t tid) { sched_setaffinity(tid, sizeof(one), &one); });
  const size_t full = testing::threads_taking_part();
  const bool fewer = batches_until([&] { return testing::threads_taking_part() < full; });
  std::fprintf(stderr, "taking part: %zu, on one cpu %zu; bad=%d\n", full,
               testing::threads_taking_part(), bad);
  std::_Exit(fewer && bad == 0 ? 0 : 1);
}

TEST(Parallel, FewerThreadsTakePartWhileTheyTakeTurnsOnTheCpus) {
  // Two workers at least: a lone worker shares a CPU with the caller only.
  if (pool_workers() < 2) GTEST_SKIP() << "fewer than two worker threads";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(share_one_cpu(), ::testing::ExitedWithCode(0), "bad=0");
}

// The descriptors of this process that name a file whose path contains `part`.
size_t open_files_named(const std::string& part) {
  size_t n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    const auto target = std::filesystem::read_symlink(e.path(), ec);
    n += !ec && target.string().find(part) != std::string::npos;
  }
  return n;
}

// Batches for `how_long` with every thread on one CPU and all taking part:
// the workers then share their CPU, and read their scheduler statistics
// after their part of a batch, every few milliseconds.
void batches_on_one_cpu(std::chrono::milliseconds how_long) {
  const cpu_set_t all = mask_of(0);
  cpu_set_t one;
  CPU_ZERO(&one);
  for (int c = 0; c < CPU_SETSIZE && CPU_COUNT(&one) == 0; ++c)
    if (CPU_ISSET(c, &all)) CPU_SET(c, &one);
  const TakingPart forced(pool_workers() + 1);
  for_each_thread([&](pid_t tid) { sched_setaffinity(tid, sizeof(one), &one); });
  const size_t sizes[] = {4096, 1000};
  const auto until = std::chrono::steady_clock::now() + how_long;
  while (std::chrono::steady_clock::now() < until)
    run_every_unit_once(sizes, 5, [](int round) { return round % 2 == 0; });
  for_each_thread([&](pid_t tid) { sched_setaffinity(tid, sizeof(all), &all); });
}

// A host may close every descriptor it does not own between calls and open
// files of its own under the same numbers: the pool keeps none. Its workers
// read their scheduler statistics while they share CPUs, a moment at a time,
// after their part of a batch: a look at a quiet moment finds none open.
[[noreturn]] void keep_no_descriptor() {
  int bad = !all_threads_meet();
  // Long enough for every worker to sample its statistics several times.
  batches_on_one_cpu(std::chrono::milliseconds(50));
  size_t least = SIZE_MAX;
  for (int look = 0; look < 50 && least != 0; ++look) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    least = std::min(least, open_files_named("schedstat"));
  }
  bad += least != 0 || ::testing::Test::HasFailure();
  std::fprintf(stderr, "%zu open; bad=%d\n", least, bad);
  std::_Exit(bad == 0 ? 0 : 1);
}

// A worker's read may still be going on after the batch, and so after the
// library call, it came from: settle(), which every call makes as it
// returns, waits for it and lets no worker open a file until the next batch.
// Here each read holds its file 20 ms, so that some are open at the end.
[[noreturn]] void settle_leaves_no_file_open() {
  int bad = !all_threads_meet();
  load::testing::hold_run_delay_file(20'000'000);
  int open_before = 0, open_after = 0;
  for (int round = 0; round < 10; ++round) {
    batches_on_one_cpu(std::chrono::milliseconds(30));
    open_before += open_files_named("schedstat") != 0;
    settle();
    open_after += open_files_named("schedstat") != 0;
  }
  load::testing::hold_run_delay_file(0);
  // open_before shows that the workers did hold files as the batches ended.
  bad += open_before == 0 || open_after != 0 || ::testing::Test::HasFailure();
  std::fprintf(stderr, "rounds with a file open: %d before settle, %d after; bad=%d\n", open_before,
               open_after, bad);
  std::_Exit(bad == 0 ? 0 : 1);
}

TEST(Parallel, SettleLeavesNoWorkerFileOpen) {
  if (pool_workers() == 0) GTEST_SKIP() << "no worker threads";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(settle_leaves_no_file_open(), ::testing::ExitedWithCode(0), "bad=0");
}

TEST(Parallel, WorkersKeepNoDescriptor) {
  if (pool_workers() == 0) GTEST_SKIP() << "no worker threads";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(keep_no_descriptor(), ::testing::ExitedWithCode(0), "bad=0");
}

// A worker that kept off a CPU while contended gives it back when the
// contention ends, but never against the host: once the host has narrowed
// every thread to a set without that CPU, no thread runs there again.
[[noreturn]] void give_back_cpu(bool host_narrows) {
  int bad = 0;
  if (!all_threads_meet()) std::_Exit(2);
  const cpu_set_t all = mask_of(0);
  int off = -1;
  for (int c = 0; c < CPU_SETSIZE; ++c)
    if (CPU_ISSET(c, &all)) off = c;
  cpu_set_t without = all;
  CPU_CLR(off, &without);
  testing::contend_off_cpu(off);
  bad += !all_threads_meet();
  for (const pid_t tid : testing::worker_threads()) {
    const cpu_set_t m = mask_of(tid);
    bad += CPU_ISSET(off, &m);
  }
  if (host_narrows)
    for_each_thread([&](pid_t tid) { sched_setaffinity(tid, sizeof(without), &without); });
  testing::contend_off_cpu(-1);
  bad += !all_threads_meet();
  const cpu_set_t want = host_narrows ? without : all;
  for_each_thread([&](pid_t tid) {
    const cpu_set_t m = mask_of(tid);
    bad += !CPU_EQUAL(&m, &want);
  });
  std::fprintf(stderr, "kept off cpu %d; bad=%d\n", off, bad);
  std::_Exit(bad == 0 ? 0 : 1);
}

TEST(Parallel, AContendedWorkerGivesBackOnlyTheCpusTheHostLeftIt) {
  if (pool_workers() == 0 || usable_cpus() < 2) GTEST_SKIP() << "no worker threads";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (bool host_narrows : {false, true})
    EXPECT_EXIT(give_back_cpu(host_narrows), ::testing::ExitedWithCode(0), "bad=0")
        << (host_narrows ? "narrowed by the host" : "left alone");
}

// The pool is sized from the process's CPUs, not from the thread that
// happens to call first: a host thread pinned to one CPU starts a pool of
// every CPU, whose workers run on all of them.
[[noreturn]] void first_call_from_a_pinned_thread() {
  const cpu_set_t all = mask_of(0);
  size_t size = 0, workers = 0;
  pid_t pinned = 0;
  std::thread([&] {
    cpu_set_t one;
    CPU_ZERO(&one);
    for (int c = 0; c < CPU_SETSIZE && CPU_COUNT(&one) == 0; ++c)
      if (CPU_ISSET(c, &all)) CPU_SET(c, &one);
    if (sched_setaffinity(0, sizeof(one), &one) != 0) std::_Exit(2);
    pinned = static_cast<pid_t>(::syscall(SYS_gettid));
    workers = pool_workers();
    size = pool_size();
  }).join();
  const size_t want =
      sizing::pool_size_for(static_cast<size_t>(CPU_COUNT(&all)), sizing::cgroup_cpus(),
                            sizing::omp_threads(std::getenv("OMP_NUM_THREADS")));
  int bad = (size != want) + (workers + 1 != want);
  for_each_thread([&](pid_t tid) {
    const cpu_set_t m = mask_of(tid);
    bad += tid != pinned && !CPU_EQUAL(&m, &all);
  });
  std::fprintf(stderr, "pool %zu of %zu, %zu workers; bad=%d\n", size, want, workers, bad);
  std::_Exit(bad == 0 ? 0 : 1);
}

TEST(Parallel, FirstCallFromAPinnedThreadSizesThePoolFromTheProcess) {
  if (usable_cpus() < 2) GTEST_SKIP() << "one CPU";
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // a fresh process: the pool not yet started
  EXPECT_EXIT(first_call_from_a_pinned_thread(), ::testing::ExitedWithCode(0), "bad=0");
}

// A forked child has none of its parent's workers (only the thread that
// forked goes on): it makes a pool of its own, as large, whose threads all
// take part in its batches. Also when the parent forks while another of its
// threads runs a batch.
TEST(Parallel, AForkedChildHasAPoolOfItsOwn) {
  if (pool_workers() == 0) GTEST_SKIP() << "no worker threads";
#ifdef __SANITIZE_THREAD__
  GTEST_SKIP() << "the thread sanitizer does not start threads after a fork";
#endif
  ASSERT_TRUE(all_threads_meet());
  const size_t workers = pool_workers();
  std::atomic<bool> stop{false};
  // Batches that allocate nothing: a sanitizer's allocator may be left
  // locked in the child by a thread that allocated as the process forked.
  std::vector<std::atomic<int>> hits(4096);
  std::thread busy([&] {
    while (!stop.load())
      run_tasks(
          hits.size(), [](void* p, size_t i) { static_cast<std::atomic<int>*>(p)[i].fetch_add(1); },
          hits.data());
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  const pid_t child = fork();
  if (child == 0) {
    alarm(120);  // a pool waiting for the parent's threads would hang
    int bad = 0;
    bad += pool_workers() != workers;
    bad += !all_threads_meet();
    size_t threads = 0;
    for_each_thread([&](pid_t) { ++threads; });
    bad += threads != workers + 1;
    const size_t sizes[] = {4096, 3, 1000};
    run_every_unit_once(sizes, 20, [](int round) { return round % 2 == 0; });
    bad += ::testing::Test::HasFailure();
    std::fprintf(stderr, "child: %zu workers, %zu threads; bad=%d\n", pool_workers(), threads, bad);
    std::_Exit(bad == 0 ? 0 : 1);
  }
  stop.store(true);
  busy.join();
  ASSERT_GT(child, 0);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << "child ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_TRUE(all_threads_meet());  // the parent's pool goes on
}

// Caps the threads this process may own at `nproc` (counting itself). Root is
// exempt from the limit, so it first becomes an unprivileged user.
bool limit_threads(rlim_t nproc) {
  const rlimit lim{nproc, nproc};
  if (setrlimit(RLIMIT_NPROC, &lim) != 0) return false;
  if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) return false;
  return true;
}

// Whether a child limited to one thread is really refused a second one.
bool thread_limit_works() {
  const pid_t pid = fork();
  if (pid == 0) {
    pthread_t t;
    if (!limit_threads(1)) _exit(2);
    if (pthread_create(
            &t, nullptr, [](void*) -> void* { return nullptr; }, nullptr) == 0)
      _exit(3);
    _exit(0);
  }
  int status = 0;
  return pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) &&
         WEXITSTATUS(status) == 0;
}

// In a fresh process under a thread limit: the pool starts what it can and
// every result is the one of a pool that got all its threads.
[[noreturn]] void work_under_thread_limit(rlim_t nproc) {
  setenv("OMP_NUM_THREADS", "8", 1);
  if (!limit_threads(nproc)) {
    std::fprintf(stderr, "could not limit threads\n");
    std::_Exit(1);
  }
  int bad = 0;
  const size_t workers = pool_workers();
  const size_t want = sizing::pool_size_for(usable_cpus(), sizing::cgroup_cpus(), 8);
  if (workers >= nproc || pool_size() != want) {
    std::fprintf(stderr, "%zu workers of %zu under a limit of %zu\n", workers, pool_size(),
                 static_cast<size_t>(nproc));
    ++bad;
  }
  std::vector<size_t> out(100003, 0);
  for_each(std::span<size_t>(out), [](size_t& v, size_t i) { v = i * 3 + 1; });
  for (size_t i = 0; i < out.size(); ++i) bad += out[i] != i * 3 + 1;
  auto m = map<int>(1000, [](size_t i) -> Result<int> {
    if (i == 37 || i == 999) return fail(EngineError::quant("bad " + std::to_string(i)));
    return static_cast<int>(i);
  });
  bad += m.has_value() || m.error().to_string() != "quant: bad 37";
  // A product over the pool against one element at a time (which never
  // reaches the pool): the same bits.
  const size_t out_f = 67, in_f = 45, rows = 3;
  std::vector<float> w(out_f * in_f), x(rows * in_f);
  for (size_t i = 0; i < w.size(); ++i) w[i] = static_cast<float>((i * 7919) % 113) / 37.0f - 1.3f;
  for (size_t i = 0; i < x.size(); ++i) x[i] = static_cast<float>((i * 104729) % 89) / 29.0f - 1.1f;
  auto y = ops::linear_cpu(x, w, out_f, in_f);
  bad += !y.has_value();
  for (size_t r = 0; y && r < rows; ++r) {
    for (size_t o = 0; o < out_f; ++o) {
      auto one = ops::linear_cpu(std::span<const float>(x).subspan(r * in_f, in_f),
                                 std::span<const float>(w).subspan(o * in_f, in_f), 1, in_f);
      bad += !one || std::memcmp(&(*one)[0], &(*y)[r * out_f + o], sizeof(float)) != 0;
    }
  }
  std::fprintf(stderr, "bad=%d\n", bad);
  std::_Exit(bad == 0 ? 0 : 1);
}

TEST(Parallel, RunsWithTheThreadsTheSystemGrants) {
  if (!thread_limit_works()) GTEST_SKIP() << "cannot impose a thread limit here";
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // a fresh process: the pool not yet started
  // One thread: no worker at all; three: some, never more than two.
  EXPECT_EXIT(work_under_thread_limit(1), ::testing::ExitedWithCode(0), "bad=0");
  EXPECT_EXIT(work_under_thread_limit(3), ::testing::ExitedWithCode(0), "bad=0");
}

}  // namespace
}  // namespace orvo::parallel
