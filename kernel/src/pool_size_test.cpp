/*
 * Checks the pool-size rule of pool_size.h in two ways. The text-fed functions (the size rule,
 * OMP_NUM_THREADS, the quota files, the cgroup directory) are run over case tables. Death tests
 * then check, each in a fresh process, that the pool actually started has the rule's size and that
 * the process's CPUs are the union of its threads' masks. The "threadsafe" death-test style
 * re-executes the test binary, so the pool starts only inside the child, after the child has set
 * its own affinity and environment. Each child reports through its exit code and a stderr line
 * matched by EXPECT_EXIT.
 */
#include "pool_size.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "parallel.h"
#include "pool_test_util.h"

namespace orvo::parallel {
namespace {

using pool_test::usable_cpus;

// The pool-size rule: the usable CPUs, capped by a quota, lowered (never
// raised) by OMP_NUM_THREADS.
TEST(PoolSize, RuleCapsAtTheCpusAndTheQuota) {
  struct Case {
    size_t cpus;
    std::optional<size_t> quota;
    size_t omp, want;
  };
  // Traced through pool_size_for: {8, 3, 2, 2} goes 8, then capped by the quota to 3, then lowered
  // by omp to 2. {4, 0, 0, 1}: a zero quota counts as 1, so min(4, 1) = 1. {0, nullopt, 0, 1}:
  // zero CPUs is raised to 1.
  const Case cases[] = {
      {8, std::nullopt, 0, 8},
      {8, std::nullopt, 4, 4},
      {2, std::nullopt, 8, 2},
      {8, 3, 0, 3},
      {8, 3, 16, 3},
      {8, 3, 2, 2},
      {2, 6, 0, 2},
      {4, 0, 0, 1},
      {0, std::nullopt, 0, 1},
      {1, std::nullopt, 1, 1},
  };
  for (const Case& c : cases)
    EXPECT_EQ(sizing::pool_size_for(c.cpus, c.quota, c.omp), c.want)
        << c.cpus << " cpus, quota " << (c.quota ? std::to_string(*c.quota) : "none") << ", omp "
        << c.omp;
}

TEST(PoolSize, OmpNumThreadsIsItsFirstPositiveEntry) {
  struct Case {
    const char* value;
    size_t want;
  };
  // Only the text before the first comma is read, and it is trimmed. Anything above 4096,
  // including a number too long to parse, gives 0, the same as unset.
  const Case cases[] = {{nullptr, 0}, {"", 0},     {"4", 4},       {"4,2", 4},
                        {" 3 ", 3},   {"0", 0},    {"-1", 0},      {"x", 0},
                        {"2x", 0},    {"5000", 0}, {"4096", 4096}, {"99999999999999999999999", 0}};
  for (const Case& c : cases)
    EXPECT_EQ(sizing::omp_threads(c.value), c.want) << (c.value ? c.value : "(unset)");
}

TEST(PoolSize, QuotaFilesParseToWholeCpusOrNone) {
  struct Case {
    std::string_view text;
    std::optional<size_t> want;
  };
  // The quota is rounded up to whole CPUs: "150000 100000" gives (150000 + 99999) / 100000 = 2. A
  // zero quota or a zero period gives nullopt through cpus_of. Any field count other than two is
  // rejected.
  const Case v2[] = {{"max 100000\n", std::nullopt},
                     {"200000 100000\n", 2},
                     {"150000 100000", 2},
                     {"50000 100000\n", 1},
                     {"100000 100000\n", 1},
                     {"800000 100000\n", 8},
                     {"", std::nullopt},
                     {"garbage", std::nullopt},
                     {"100000", std::nullopt},
                     {"100000 0\n", std::nullopt},
                     {"0 100000\n", std::nullopt},
                     {"-1 100000\n", std::nullopt},
                     {"1e5 100000\n", std::nullopt},
                     {"100000 100000 7\n", std::nullopt}};
  for (const Case& c : v2) EXPECT_EQ(sizing::cpus_of_cpu_max(c.text), c.want) << c.text;
  struct Cfs {
    std::string_view quota, period;
    std::optional<size_t> want;
  };
  // "250000" over "100000" rounds up to 3. The "-1" of an unlimited v1 quota is expected to give
  // nullopt.
  const Cfs v1[] = {{"-1\n", "100000\n", std::nullopt}, {"300000\n", "100000\n", 3},
                    {"250000\n", "100000\n", 3},        {"", "100000\n", std::nullopt},
                    {"200000\n", "", std::nullopt},     {"abc", "100000", std::nullopt}};
  for (const Cfs& c : v1)
    EXPECT_EQ(sizing::cpus_of_cfs(c.quota, c.period), c.want) << c.quota << " / " << c.period;
}

TEST(PoolSize, CgroupDirectoryFromProcFiles) {
  const std::string v2_only =
      "36 25 0:30 / /sys/fs/cgroup rw,nosuid,nodev,noexec,relatime shared:4 - cgroup2 cgroup2 "
      "rw,nsdelegate\n";
  // For v1, the line and the mount chosen are those whose controller lists include cpu. The tmpfs
  // and cpuset mounts are passed over, and the cgroup2 mount serves the v2 cases.
  const std::string hybrid =
      "31 22 0:28 / /sys/fs/cgroup rw,relatime - tmpfs tmpfs rw,mode=755\n"
      "32 31 0:29 / /sys/fs/cgroup/cpu,cpuacct rw,relatime - cgroup cgroup rw,cpu,cpuacct\n"
      "33 31 0:30 / /sys/fs/cgroup/cpuset rw,relatime - cgroup cgroup rw,cpuset\n"
      "41 31 0:38 / /sys/fs/cgroup/unified rw,relatime - cgroup2 cgroup2 rw\n";
  // A container that sees its own part of the hierarchy mounted as the top.
  const std::string inside =
      "700 690 0:30 /docker/abc /sys/fs/cgroup ro,nosuid - cgroup2 cgroup2 rw\n"
      "701 690 0:29 /docker/abc /sys/fs/cgroup/cpu ro,nosuid - cgroup cgroup rw,cpu\n";
  struct Case {
    std::string_view cgroup;
    const std::string* mountinfo;
    bool v2;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"0::/user.slice/app.scope\n", &v2_only, true, "/sys/fs/cgroup/user.slice/app.scope"},
      {"0::/\n", &v2_only, true, "/sys/fs/cgroup"},
      {"0::/user.slice/app.scope\n", &v2_only, false, std::nullopt},
      {"4:cpu,cpuacct:/batch\n3:cpuset:/\n0::/batch\n", &hybrid, false,
       "/sys/fs/cgroup/cpu,cpuacct/batch"},
      {"4:cpu,cpuacct:/batch\n3:cpuset:/\n0::/batch\n", &hybrid, true,
       "/sys/fs/cgroup/unified/batch"},
      {"3:cpuset:/x\n2:cpuacct:/x\n", &hybrid, false, std::nullopt},
      {"0::/docker/abc\n", &inside, true, "/sys/fs/cgroup"},
      {"0::/docker/abc/inner\n", &inside, true, "/sys/fs/cgroup/inner"},
      {"0::/docker/abcdef\n", &inside, true, "/sys/fs/cgroup"},
      {"5:cpu:/docker/abc\n", &inside, false, "/sys/fs/cgroup/cpu"},
      {"0::/../..\n", &v2_only, true, "/sys/fs/cgroup"},
      {"", &v2_only, true, std::nullopt},
      {"0::relative\n", &v2_only, true, std::nullopt},
      {"garbage\n", &v2_only, true, std::nullopt},
  };
  // With no mountinfo no mount matches, so every case must give nullopt, even those whose cgroup
  // line parses.
  const std::string none;
  for (const Case& c : cases) {
    EXPECT_EQ(sizing::cgroup_dir(c.cgroup, *c.mountinfo, c.v2), c.want)
        << c.cgroup << (c.v2 ? " (v2)" : " (v1)");
    EXPECT_EQ(sizing::cgroup_dir(c.cgroup, none, c.v2), std::nullopt) << c.cgroup;
  }
}

// In a fresh process limited to `cpus` of its CPUs, with OMP_NUM_THREADS set
// to `omp` (null: unset): the pool has the rule's size and that many threads.
[[noreturn]] void size_pool_in(size_t cpus, const char* omp) {
  // Takes the first `cpus` allowed CPUs of the current mask and pins the only thread to them,
  // before anything here can start the pool.
  cpu_set_t have, want;
  CPU_ZERO(&want);
  size_t n = 0;
  if (sched_getaffinity(0, sizeof(have), &have) == 0)
    for (int c = 0; c < CPU_SETSIZE && n < cpus; ++c)
      if (CPU_ISSET(c, &have)) {
        CPU_SET(c, &want);
        ++n;
      }
  if (n != cpus || sched_setaffinity(0, sizeof(want), &want) != 0) {
    std::fprintf(stderr, "could not limit to %zu cpus\n", cpus);
    std::_Exit(1);
  }
  if (omp) {
    setenv("OMP_NUM_THREADS", omp, 1);
  } else {
    unsetenv("OMP_NUM_THREADS");
  }
  // The same OMP_NUM_THREADS text goes through omp_threads, so "junk" counts as unset, and "8"
  // cannot raise the size above `cpus`.
  const size_t want_size =
      sizing::pool_size_for(cpus, sizing::cgroup_cpus(), sizing::omp_threads(omp));
  std::fprintf(stderr, "pool %zu of %zu, %zu workers\n", pool_size(), want_size, pool_workers());
  // The caller counts as one of the pool's threads, so a pool of size n has n - 1 workers.
  std::_Exit(pool_size() == want_size && pool_workers() + 1 == want_size ? 0 : 1);
}

TEST(PoolSize, FollowsTheRuleInAFreshProcess) {
  // Two CPUs at most, or one on a single-CPU machine; size_pool_in fails if it cannot find that
  // many.
  const size_t cpus = std::min<size_t>(2, usable_cpus());
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // a fresh process: the pool not yet started
  const char* omps[] = {nullptr, "8", "1", "junk"};
  for (const char* omp : omps)
    EXPECT_EXIT(size_pool_in(cpus, omp), ::testing::ExitedWithCode(0), "pool")
        << (omp ? omp : "(unset)");
}

// The process's CPUs are those of all its threads: a thread pinned to one
// CPU does not stand for the others, and the threads left out (the pool's
// own, whose masks the pool changes) count for nothing.
[[noreturn]] void union_of_threads() {
  cpu_set_t all;
  if (sched_getaffinity(0, sizeof(all), &all) != 0) std::_Exit(2);
  int a = -1, b = -1;
  // a and b become the first two allowed CPUs; the loop stops as soon as b is set.
  for (int c = 0; c < CPU_SETSIZE && b < 0; ++c)
    if (CPU_ISSET(c, &all)) (a < 0 ? a : b) = c;
  cpu_set_t only_a, only_b;
  CPU_ZERO(&only_a);
  CPU_SET(a, &only_a);
  CPU_ZERO(&only_b);
  CPU_SET(b, &only_b);
  if (sched_setaffinity(0, sizeof(only_a), &only_a) != 0) std::_Exit(2);
  std::atomic<pid_t> other{0};
  std::atomic<bool> done{false};
  // The second thread pins itself to b, publishes its kernel thread id, then stays alive until
  // done so that its mask can be read.
  std::thread t([&] {
    sched_setaffinity(0, sizeof(only_b), &only_b);
    other.store(static_cast<pid_t>(::syscall(SYS_gettid)));
    while (!done.load()) std::this_thread::yield();
  });
  while (other.load() == 0) std::this_thread::yield();
  const pid_t skip[] = {other.load()};
  cpu_set_t both = only_a;
  CPU_SET(b, &both);
  // Unskipped, the union is {a, b}. With the other thread skipped, only the main thread's {a}
  // remains.
  const cpu_set_t got = sizing::process_cpus(), got_skip = sizing::process_cpus(skip);
  int bad = 0;
  bad += !CPU_EQUAL(&got, &both);
  bad += !CPU_EQUAL(&got_skip, &only_a);
  bad += !sizing::process_may_use(b, {});
  // Only the skipped thread may run on b. Its mask is read but left out, so the answer is false
  // rather than the true given when nothing can be read.
  bad += sizing::process_may_use(b, skip);
  bad += !sizing::process_may_use(a, skip);
  done.store(true);
  t.join();
  std::fprintf(stderr, "bad=%d\n", bad);
  std::_Exit(bad == 0 ? 0 : 1);
}

TEST(PoolSize, ProcessCpusAreThoseOfAllItsThreads) {
  if (usable_cpus() < 2) GTEST_SKIP() << "one CPU";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(union_of_threads(), ::testing::ExitedWithCode(0), "bad=0");
}

}  // namespace
}  // namespace orvo::parallel
