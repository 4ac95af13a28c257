// Helpers of the worker pool's tests.
#pragma once

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/types.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "parallel.h"

namespace orvo::parallel::pool_test {

// The CPUs this process may run on.
inline size_t usable_cpus() {
  cpu_set_t set;
  return sched_getaffinity(0, sizeof(set), &set) == 0 ? static_cast<size_t>(CPU_COUNT(&set)) : 1;
}

inline cpu_set_t mask_of(pid_t tid) {
  cpu_set_t m;
  CPU_ZERO(&m);
  sched_getaffinity(tid, sizeof(m), &m);
  return m;
}

// Calls f(tid) for every thread of the process.
template <class F>
void for_each_thread(F&& f) {
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/task"))
    f(static_cast<pid_t>(std::stoi(e.path().filename().string())));
}

// For a scope: exactly n threads take part in the batches, whatever the
// machine's load.
struct TakingPart {
  explicit TakingPart(size_t n) { testing::force_threads_taking_part(n); }
  ~TakingPart() { testing::force_threads_taking_part(0); }
  TakingPart(const TakingPart&) = delete;
  TakingPart& operator=(const TakingPart&) = delete;
};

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

// Runs one batch in which every thread of the pool holds a task until all
// have come (all forced to take part): each has started a batch, and done
// what it does after its last one. False when they do not all come within a
// minute.
inline bool all_threads_meet() {
  const size_t n = pool_workers() + 1;
  const TakingPart all(n);
  struct Ctx {
    size_t n;
    std::atomic<size_t> came{0};
    std::atomic<bool> gave_up{false};
  } ctx{n};
  // Twice: after the first, every worker has also finished what it does
  // after a batch.
  for (int round = 0; round < 2; ++round) {
    ctx.came.store(0);
    run_tasks(
        n,
        [](void* p, size_t) {
          auto* c = static_cast<Ctx*>(p);
          c->came.fetch_add(1);
          const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
          while (c->came.load() < c->n && !c->gave_up.load()) {
            if (std::chrono::steady_clock::now() > limit) c->gave_up.store(true);
            std::this_thread::yield();
          }
        },
        &ctx);
  }
  return !ctx.gave_up.load();
}

}  // namespace orvo::parallel::pool_test
