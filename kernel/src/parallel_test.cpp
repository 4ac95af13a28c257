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

#include "pool_test_util.h"

namespace orvo::parallel {
namespace {

using namespace pool_test;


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

// A task that throws on the calling thread: the exception reaches the
// caller once every task another thread had claimed has ended (they may use
// the caller's stack), and the caller is no longer marked as inside a task,
// so that its next calls use the pool again.
TEST(Parallel, ATaskThrowingOnTheCallerLeavesThePoolAsItWas) {
  struct Ctx {
    std::thread::id caller;
    std::atomic<size_t> started{0}, finished{0};
    static void work(void* p) {
      auto* c = static_cast<Ctx*>(p);
      c->started.fetch_add(1);
      if (std::this_thread::get_id() == c->caller) throw std::bad_alloc();
      std::this_thread::sleep_for(std::chrono::microseconds(100));
      c->finished.fetch_add(1);
    }
  };
  for (bool ranges : {false, true}) {
    SCOPED_TRACE(ranges ? "ranges" : "tasks");
    const TakingPart all(pool_workers() + 1);
    Ctx ctx{std::this_thread::get_id()};
    bool thrown = false;
    try {
      if (ranges) {
        run_range(4096, [](void* p, size_t, size_t) { Ctx::work(p); }, &ctx);
      } else {
        run_tasks(4096, [](void* p, size_t) { Ctx::work(p); }, &ctx);
      }
    } catch (const std::bad_alloc&) {
      thrown = true;
    }
    EXPECT_TRUE(thrown);
    // Only the caller's own task is left unfinished.
    EXPECT_EQ(ctx.started.load(), ctx.finished.load() + 1);
    EXPECT_FALSE(testing::inside_task());
    const size_t sizes[] = {4096, 3, 1000};
    run_every_unit_once(sizes, 10, [](int round) { return round % 2 == 0; });
  }
}

}  // namespace
}  // namespace orvo::parallel
