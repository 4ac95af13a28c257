#include "parallel.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <numeric>
#include <optional>
#include <string>
#include <span>
#include <thread>

#include "ops/linear.h"

namespace orvo::parallel {
namespace {

// The CPUs this process may run on.
size_t usable_cpus() {
  cpu_set_t set;
  return sched_getaffinity(0, sizeof(set), &set) == 0 ? static_cast<size_t>(CPU_COUNT(&set)) : 1;
}

// The pool-size rule: the usable CPUs, capped by a quota, lowered (never
// raised) by OMP_NUM_THREADS.
TEST(PoolSize, RuleCapsAtTheCpusAndTheQuota) {
  struct Case {
    size_t cpus;
    std::optional<size_t> quota;
    size_t omp, want;
  };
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
  const size_t want_size =
      sizing::pool_size_for(cpus, sizing::cgroup_cpus(), sizing::omp_threads(omp));
  std::fprintf(stderr, "pool %zu of %zu, %zu workers\n", pool_size(), want_size, pool_workers());
  std::_Exit(pool_size() == want_size && pool_workers() + 1 == want_size ? 0 : 1);
}

TEST(PoolSize, FollowsTheRuleInAFreshProcess) {
  const size_t cpus = std::min<size_t>(2, usable_cpus());
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // a fresh process: the pool not yet started
  const char* omps[] = {nullptr, "8", "1", "junk"};
  for (const char* omp : omps)
    EXPECT_EXIT(size_pool_in(cpus, omp), ::testing::ExitedWithCode(0), "pool")
        << (omp ? omp : "(unset)");
}

TEST(Parallel, ForEachWritesEveryElementOnceWithItsIndex) {
  for (size_t n : {0u, 1u, 7u, 1000u, 100003u}) {
    std::vector<size_t> out(n, 0);
    std::vector<std::atomic<int>> hits(n);
    for_each(std::span<size_t>(out), [&](size_t& v, size_t i) {
      v = i * 3 + 1;
      hits[i].fetch_add(1);
    });
    for (size_t i = 0; i < n; ++i) {
      ASSERT_EQ(out[i], i * 3 + 1);
      ASSERT_EQ(hits[i].load(), 1);
    }
  }
}

TEST(Parallel, ForRangeCoversTheRangeInDisjointChunks) {
  std::vector<std::atomic<int>> hits(5000);
  auto body = [&](size_t b, size_t e) {
    EXPECT_LT(b, e);
    for (size_t i = b; i < e; ++i) hits[i].fetch_add(1);
  };
  for_range(hits.size(), 100, body);  // a named body works as well as a temporary
  for (auto& h : hits) ASSERT_EQ(h.load(), 1);
}

// The streaming split: every index once, chunks start on a grain and are
// whole grains but for the range's end; ranges below one grain per thread,
// ragged ends and a grain of 0 (taken as 1).
TEST(Parallel, ForRangeStreamingCoversTheRangeInWholeGrains) {
  struct Case {
    size_t n, grain;
  };
  const Case cases[] = {{0, 16}, {1, 16},    {15, 16},     {16, 16},    {17, 16}, {100, 16},
                        {7, 1},  {4096, 16}, {151936, 16}, {100003, 7}, {50, 0}};
  for (const Case& c : cases) {
    const size_t g = c.grain == 0 ? 1 : c.grain;
    std::vector<std::atomic<int>> hits(c.n);
    std::atomic<bool> ragged{false};
    for_range_streaming(c.n, c.grain, [&](size_t b, size_t e) {
      if (b >= e || b % g != 0 || (e % g != 0 && e != c.n)) ragged.store(true);
      for (size_t i = b; i < e; ++i) hits[i].fetch_add(1);
    });
    EXPECT_FALSE(ragged.load()) << c.n << "/" << c.grain;
    size_t once = 0;
    for (auto& h : hits) once += h.load() == 1;
    EXPECT_EQ(once, c.n) << c.n << "/" << c.grain;
  }
}

// run_range hands out every unit once, in non-empty pieces inside the range,
// for ranges below, at and above a few pieces per thread.
TEST(Parallel, RunRangeRunsEveryUnitOnce) {
  const size_t threads = pool_size();
  const size_t cases[] = {
      1,    2,    3,     7, threads, threads + 1, 16 * threads - 1, 16 * threads, 16 * threads + 1,
      1000, 9496, 100003};
  for (size_t units : cases) {
    struct Ctx {
      std::vector<std::atomic<int>> hits;
      std::atomic<int> bad{0};
    } ctx{std::vector<std::atomic<int>>(units)};
    run_range(
        units,
        [](void* p, size_t b, size_t e) {
          auto* c = static_cast<Ctx*>(p);
          if (b >= e || e > c->hits.size()) {
            c->bad.fetch_add(1);
            return;
          }
          for (size_t i = b; i < e; ++i) c->hits[i].fetch_add(1);
        },
        &ctx);
    EXPECT_EQ(ctx.bad.load(), 0) << units << " units";
    size_t once = 0;
    for (auto& h : ctx.hits) once += h.load() == 1;
    EXPECT_EQ(once, units) << units << " units";
  }
}

// For a scope: exactly n threads take part in the batches, whatever the
// machine's load.
struct TakingPart {
  explicit TakingPart(size_t n) { testing::force_threads_taking_part(n); }
  ~TakingPart() { testing::force_threads_taking_part(0); }
  TakingPart(const TakingPart&) = delete;
  TakingPart& operator=(const TakingPart&) = delete;
};

// A thread stalled in a piece of its share, until every other unit is done:
// the rest of its share must be taken by the others (it holds up the batch by
// that piece alone). Stalled at the start of the caller's share, at the start
// of the first worker's (stalled there when the worker takes its first piece,
// or in whichever thread takes the share's last piece), and in the last unit.
TEST(Parallel, AStalledThreadsShareIsTakenByTheOthers) {
  if (pool_workers() == 0) GTEST_SKIP() << "no worker threads";
  // Every thread owns a share, whatever the load of the machine.
  const TakingPart all(pool_workers() + 1);
  const size_t slots = pool_workers() + 1, share = 64;
  const size_t units = share * slots;
  for (size_t stalled : {size_t{0}, share, units - 1}) {
    struct Ctx {
      size_t stalled;
      std::vector<std::atomic<int>> hits;
      std::atomic<size_t> finished{0}, stalled_piece{0};
      std::atomic<bool> gave_up{false};
    } ctx{stalled, std::vector<std::atomic<int>>(units)};
    run_range(
        units,
        [](void* p, size_t b, size_t e) {
          auto* c = static_cast<Ctx*>(p);
          if (b <= c->stalled && c->stalled < e) {
            c->stalled_piece.store(e - b);
            // Bounded, so that a fault fails instead of hanging the suite.
            const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
            while (c->finished.load() != c->hits.size() - (e - b)) {
              if (std::chrono::steady_clock::now() > limit) {
                c->gave_up.store(true);
                break;
              }
              std::this_thread::yield();
            }
          }
          for (size_t i = b; i < e; ++i) c->hits[i].fetch_add(1);
          c->finished.fetch_add(e - b);
        },
        &ctx);
    EXPECT_FALSE(ctx.gave_up.load()) << "stalled at " << stalled;
    EXPECT_LT(ctx.stalled_piece.load(), share) << "stalled at " << stalled;
    size_t once = 0;
    for (auto& h : ctx.hits) once += h.load() == 1;
    EXPECT_EQ(once, units) << "stalled at " << stalled;
  }
}

// Runs `rounds` batches of the given sizes back to back, ranges on the
// rounds use_range picks and tasks on the others, and checks that each ran
// every unit below its size exactly once and nothing else.
template <class UseRange>
void run_every_unit_once(std::span<const size_t> sizes, int rounds, UseRange use_range) {
  struct Ctx {
    std::vector<std::atomic<int>> hits;
    size_t n = 0;
    std::atomic<int> bad{0};
  } ctx;
  ctx.hits = std::vector<std::atomic<int>>(*std::max_element(sizes.begin(), sizes.end()));
  for (int round = 0; round < rounds && !::testing::Test::HasFailure(); ++round) {
    ctx.n = sizes[round % sizes.size()];
    if (use_range(round)) {
      run_range(
          ctx.n,
          [](void* p, size_t b, size_t e) {
            auto* c = static_cast<Ctx*>(p);
            if (b >= e || e > c->n) {
              c->bad.fetch_add(1);
              return;
            }
            for (size_t i = b; i < e; ++i) c->hits[i].fetch_add(1);
          },
          &ctx);
    } else {
      run_tasks(
          ctx.n,
          [](void* p, size_t i) {
            auto* c = static_cast<Ctx*>(p);
            if (i >= c->n) {
              c->bad.fetch_add(1);
              return;
            }
            c->hits[i].fetch_add(1);
          },
          &ctx);
    }
    EXPECT_EQ(ctx.bad.load(), 0) << "round " << round;
    for (size_t i = 0; i < ctx.hits.size(); ++i)
      if (ctx.hits[i].exchange(0) != (i < ctx.n ? 1 : 0)) {
        ADD_FAILURE() << "round " << round << " unit " << i;
        break;
      }
  }
}

// Batches of tasks and of ranges back to back, of changing sizes: a thread
// late for one batch must never claim from it, nor take the next batch's
// words for its own kind's (a unit run twice, or never, or out of range).
TEST(Parallel, BackToBackTasksAndRangesRunEveryUnitOnce) {
  const size_t sizes[] = {64, 2, 7, 1000, 3, 130};
  run_every_unit_once(sizes, 3000, [](int round) { return round % 4 < 2; });
}

// The same with the CPUs shared: as many spinning threads as the pool has
// CPUs, so that the pool's threads are descheduled while they wait or work
// and take the contended ways of waiting (naps, keeping off the caller's
// CPU). The results must not depend on it.
TEST(Parallel, BatchesRunEveryUnitOnceWhileOtherThreadsShareTheCpus) {
  if (pool_workers() == 0) GTEST_SKIP() << "no worker threads";
  std::atomic<bool> stop{false};
  std::vector<std::thread> busy;
  for (size_t i = 0; i < pool_size(); ++i)
    busy.emplace_back([&] {
      while (!stop.load(std::memory_order_relaxed)) {
      }
    });
  const size_t sizes[] = {4096, 3, 64, 1000};
  run_every_unit_once(sizes, 1000, [](int round) { return round % 3 != 0; });
  stop.store(true);
  for (auto& t : busy) t.join();
}

// Fewer threads taking part than the pool has (as while other programs keep
// CPUs busy): the batches are split among those, and the others sleep. The
// caller alone, two threads, all but one; and changing between batches.
TEST(Parallel, FewerThreadsTakingPartStillRunEveryUnitOnce) {
  if (pool_workers() == 0) GTEST_SKIP() << "no worker threads";
  const size_t sizes[] = {4096, 3, 64, 1000, 2};
  for (size_t n : {size_t{1}, size_t{2}, pool_workers()}) {
    SCOPED_TRACE(std::to_string(n) + " taking part");
    const TakingPart forced(n);
    run_every_unit_once(sizes, 500, [](int round) { return round % 3 != 0; });
  }
  const size_t one[] = {1000};
  for (int round = 0; round < 200 && !HasFailure(); ++round) {
    const TakingPart forced(1 + round % (pool_workers() + 1));
    run_every_unit_once(one, 1, [round](int) { return round % 2 == 0; });
  }
}

// All of the process's threads on one CPU, as when other programs keep the
// rest busy: the workers find themselves taking turns with each other, and
// fewer take part (every unit still run once); with the CPUs back, more take
// part again.
[[noreturn]] void share_one_cpu() {
  int bad = 0;
  // Bounded, so that a fault fails instead of hanging the suite; long, as
  // more threads take part again only once the machine has CPUs to spare,
  // which a suite running beside this test may not leave it for a while.
  const auto batches_until = [&](auto done) {
    const size_t sizes[] = {4096, 3, 1000};
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (!done() && std::chrono::steady_clock::now() < limit) {
      run_every_unit_once(sizes, 30, [](int round) { return round % 3 != 0; });
      bad += ::testing::Test::HasFailure();
    }
    return done();
  };
  // The pool's threads first, then all of them moved.
  batches_until([] { return true; });
  cpu_set_t all, one;
  if (sched_getaffinity(0, sizeof(all), &all) != 0) std::_Exit(2);
  CPU_ZERO(&one);
  for (int c = 0; c < CPU_SETSIZE; ++c)
    if (CPU_ISSET(c, &all)) {
      CPU_SET(c, &one);
      break;
    }
  const auto move_all = [](const cpu_set_t& set) {
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/task"))
      sched_setaffinity(std::stoi(e.path().filename().string()), sizeof(set), &set);
  };
  move_all(one);
  const size_t full = testing::threads_taking_part();
  const bool fewer = batches_until([&] { return testing::threads_taking_part() < full; });
  const size_t low = testing::threads_taking_part();
  move_all(all);
  size_t most = low;
  const bool more = batches_until([&] {
    most = std::max(most, testing::threads_taking_part());
    return most > low;
  });
  std::fprintf(stderr, "taking part: %zu, on one cpu %zu, after %zu; bad=%d\n", full, low, most,
               bad);
  std::_Exit(fewer && more && bad == 0 ? 0 : 1);
}

TEST(Parallel, FewerThreadsTakePartWhileTheyTakeTurnsOnTheCpus) {
  // Two workers at least: a lone worker shares a CPU with the caller only.
  if (pool_workers() < 2) GTEST_SKIP() << "fewer than two worker threads";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(share_one_cpu(), ::testing::ExitedWithCode(0), "bad=0");
}

// A batch's NextReads are only ever prefetched: hints naming no memory, or
// memory unmapped since, change nothing, also for the batches after them
// (which keep the last hint), and with callers on two threads.
TEST(Parallel, NextReadsAreOnlyPrefetched) {
  const size_t big = size_t{4} << 20;
  void* gone = ::mmap(nullptr, big, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(gone, MAP_FAILED);
  ASSERT_EQ(::munmap(gone, big), 0);
  std::vector<float> real(size_t{1} << 18, 1.0f);
  std::vector<NextReads> hints(4);
  hints[0].at[0] = nullptr;
  hints[0].bytes[0] = big;
  hints[0].n = 1;
  hints[1].at[0] = gone;
  hints[1].bytes[0] = big;
  hints[1].n = 1;
  hints[2].at[0] = real.data();
  hints[2].bytes[0] = real.size() * sizeof(float);
  hints[2].n = 1;
  for (size_t i = 0; i < NextReads::kMax; ++i) {
    hints[3].at[i] = i % 2 == 0 ? gone : static_cast<const void*>(real.data());
    hints[3].bytes[i] = i % 2 == 0 ? big : real.size() * sizeof(float);
  }
  hints[3].n = NextReads::kMax;
  auto caller = [&](size_t offset) {
    std::vector<std::atomic<int>> hits(4096);
    for (int round = 0; round < 400; ++round) {
      const NextReads* next = round % 3 == 2 ? nullptr : &hints[(round + offset) % hints.size()];
      for_range_streaming(
          hits.size(), 16,
          [&](size_t b, size_t e) {
            for (size_t i = b; i < e; ++i) hits[i].fetch_add(1);
          },
          next);
      for (auto& h : hits) ASSERT_EQ(h.exchange(0), 1) << "round " << round;
    }
  };
  std::thread other(caller, 1);
  caller(0);
  other.join();
}

// Each batch of a repeating sequence learns its successor from the last
// round; a batch that was followed by another one since learns the new one.
TEST(Parallel, RepeatingNextNamesWhatFollowedLastTime) {
  static const char mem[4][64] = {};
  auto reads = [](size_t i) {
    NextReads r;
    r.at[0] = mem[i];
    r.bytes[0] = 64 + i;
    r.n = 1;
    return r;
  };
  auto next_of = [&](size_t i) {
    const NextReads* n = repeating_next(reads(i));
    return n == nullptr ? std::string("none")
                        : std::to_string(static_cast<const char(*)[64]>(n->at[0]) - mem) + "/" +
                              std::to_string(n->bytes[0]);
  };
  std::thread([&] {
    const size_t order[] = {0, 1, 2, 0, 1, 2, 0, 3, 0, 1};
    const char* want[] = {"none", "none", "none", "1/65", "2/66",
                          "0/64", "1/65", "none", "3/67", "2/66"};
    for (size_t k = 0; k < std::size(order); ++k)
      EXPECT_EQ(next_of(order[k]), want[k]) << "step " << k;
  }).join();
}

TEST(Parallel, MapCollectsInIndexOrder) {
  auto r = map<std::string>(500, [](size_t i) -> Result<std::string> { return std::to_string(i); });
  ASSERT_TRUE(r.has_value());
  ASSERT_EQ(r->size(), 500u);
  for (size_t i = 0; i < 500; ++i) EXPECT_EQ((*r)[i], std::to_string(i));
  auto empty = map<int>(0, [](size_t) -> Result<int> { return 1; });
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());
}

TEST(Parallel, MapReturnsTheErrorOfTheLowestFailingIndex) {
  // Indices 37, 300 and 999 fail; whatever the scheduling, 37 wins.
  for (int round = 0; round < 20; ++round) {
    auto r = map<int>(1000, [](size_t i) -> Result<int> {
      if (i == 37 || i == 300 || i == 999)
        return fail(EngineError::quant("bad " + std::to_string(i)));
      return static_cast<int>(i);
    });
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().to_string(), "quant: bad 37");
  }
}

TEST(Parallel, NestedCallsRunAndComplete) {
  std::vector<long> sums(64, 0);
  for_each(std::span<long>(sums), [](long& s, size_t i) {
    std::vector<long> inner(100, 0);
    for_each(std::span<long>(inner), [&](long& v, size_t j) { v = static_cast<long>(i + j); });
    s = std::accumulate(inner.begin(), inner.end(), 0L);
  });
  for (size_t i = 0; i < sums.size(); ++i) EXPECT_EQ(sums[i], static_cast<long>(100 * i + 4950));
}

TEST(Parallel, CallersOnSeveralThreadsAllComplete) {
  // While one thread's batch holds the pool, another's runs on its own thread.
  std::vector<std::thread> callers;
  std::atomic<int> bad{0};
  for (int t = 0; t < 4; ++t) {
    callers.emplace_back([&, t] {
      for (int round = 0; round < 50; ++round) {
        std::vector<int> out(3000, 0);
        for_each(std::span<int>(out), [&](int& v, size_t i) { v = static_cast<int>(i) + t; });
        for (size_t i = 0; i < out.size(); ++i)
          if (out[i] != static_cast<int>(i) + t) bad.fetch_add(1);
      }
    });
  }
  for (auto& c : callers) c.join();
  EXPECT_EQ(bad.load(), 0);
}

// Back-to-back batches of changing sizes: a thread that is late for one
// batch must never claim from it once the next is being published (an extra
// claim runs a task twice or out of range and the count never matches).
TEST(Parallel, BackToBackBatchesRunEveryTaskExactlyOnce) {
  std::vector<std::atomic<int>> hits(64);
  for (int round = 0; round < 3000; ++round) {
    const size_t n = round % 3 == 0 ? 64 : (round % 3 == 1 ? 2 : 7);
    struct Ctx {
      std::vector<std::atomic<int>>* hits;
      size_t n;
      std::atomic<int> bad{0};
    } ctx{&hits, n};
    run_tasks(
        n,
        [](void* p, size_t i) {
          auto* c = static_cast<Ctx*>(p);
          if (i >= c->n) {
            c->bad.fetch_add(1);
            return;
          }
          (*c->hits)[i].fetch_add(1);
        },
        &ctx);
    ASSERT_EQ(ctx.bad.load(), 0) << "round " << round;
    for (size_t i = 0; i < hits.size(); ++i) {
      ASSERT_EQ(hits[i].exchange(0), i < n ? 1 : 0) << "round " << round << " task " << i;
    }
  }
}

// A task that cannot finish before every other task of its batch has: the
// tasks its thread would otherwise run next must be taken over by the other
// threads (a thread that sits in one task must never hold up the batch).
TEST(Parallel, TasksOfABusyThreadAreTakenOverByTheOthers) {
  if (pool_workers() == 0) GTEST_SKIP() << "no worker threads";
  for (size_t blocked : {size_t{0}, size_t{1}}) {
    const size_t n = 4 * pool_size();
    struct Ctx {
      size_t n, blocked;
      std::atomic<size_t> finished{0};
      std::atomic<bool> gave_up{false};
    } ctx{n, blocked};
    run_tasks(
        n,
        [](void* p, size_t i) {
          auto* c = static_cast<Ctx*>(p);
          if (i == c->blocked) {
            // Bounded, so that a fault fails instead of hanging the suite.
            const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
            while (c->finished.load() != c->n - 1) {
              if (std::chrono::steady_clock::now() > limit) {
                c->gave_up.store(true);
                break;
              }
              std::this_thread::yield();
            }
          }
          c->finished.fetch_add(1);
        },
        &ctx);
    EXPECT_FALSE(ctx.gave_up.load()) << "blocked task " << blocked;
    EXPECT_EQ(ctx.finished.load(), n);
  }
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
