// The process-wide data-parallel pool.
//
// Every entry point blocks until all its tasks are done; the calling thread
// works on them too. The pool size is read on first use (see pool_size.h):
// the CPUs the process may use, lowered by OMP_NUM_THREADS. The worker
// threads start on first use, on the process's CPUs; when the system refuses
// some of them, the pool runs with those it got (none: everything on the
// calling thread). While other programs keep some of the CPUs busy, so that
// the pool's threads find themselves taking turns on the rest, fewer of them
// take part in the work, and more again once there is room (see cpu_load.h).
// A call made from inside a running task, or while another thread's batch
// occupies the pool, runs on the calling thread. A forked child makes a pool
// of its own on its first use.
#pragma once

#include <sys/types.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstddef>
#include <optional>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

#include "error.h"

namespace orvo::parallel {

// Number of threads the pool runs parallel work on (at least 1). Starts the
// pool.
size_t pool_size();

// Worker threads actually running (at most pool_size() - 1; fewer when the
// system refused to start some). Starts the pool.
size_t pool_workers();

// Waits until no worker has a file of its own open, and keeps them from
// opening one until the next batch. Called as a library call returns, so
// that between calls the library holds no descriptor that a host closing
// every descriptor it does not own could close or reuse. Cheap: a worker
// holds a file for microseconds, at most every few milliseconds.
void settle();

namespace testing {

// Exactly n threads (the caller and the first n - 1 workers) take part in
// the batches that follow, whether or not they are found sharing CPUs; 0: as
// found again.
void force_threads_taking_part(size_t n);

// The threads taking part in the batches now (the caller included).
size_t threads_taking_part();

// For tests in a process of their own. With cpu >= 0, every worker counts as
// contended from its next batch on and keeps off `cpu` as it keeps off the
// caller's CPU; with -1, every worker's contention ends at its next batch
// and none is found after that.
void contend_off_cpu(int cpu);

// The thread ids of the pool's workers that have started.
std::vector<pid_t> worker_threads();

// Whether the calling thread counts as running a task (its calls to the pool
// then run on it alone).
bool inside_task();

}  // namespace testing

// Memory the batch after this one is expected to read: up to kMax byte
// ranges, taken as one span in order and split into shares as run_range
// splits its range. A worker done with its tasks prefetches the start of its
// own share of it while the others finish, until the next batch arrives.
// Only a hint: addresses are never dereferenced, so a stale or wrong one
// costs reads.
struct NextReads {
  static constexpr size_t kMax = 8;
  std::array<const void*, kMax> at{};
  std::array<size_t, kMax> bytes{};
  size_t n = 0;
};

// For batches that come again and again in the same order, as the weight
// products of a decode step do token after token: given what this batch
// reads, what the batch after it read the last time on this thread (null
// the first time), to pass as its `next`. Valid until the thread's next call.
const NextReads* repeating_next(const NextReads& reads);

// Runs task(i) for every i in [0, n_tasks) on the pool; returns when all have
// run. With one task (or a pool of one) everything runs on the calling thread.
// `next` (may be null) is the hint above.
void run_tasks(size_t n_tasks, void (*task)(void* ctx, size_t i), void* ctx,
               const NextReads* next = nullptr);

// Runs body(begin, end) over [0, n) split into contiguous chunks of at least
// `grain` indices (a few per pool thread, so that a busy core's share is taken
// over by the others; fewer when n is small).
template <class F>
void for_range(size_t n, size_t grain, F&& body) {
  if (n == 0) return;
  if (grain == 0) grain = 1;
  size_t chunks = pool_size() == 1 ? 1 : pool_size() * 8;
  size_t max_chunks = (n + grain - 1) / grain;
  if (chunks > max_chunks) chunks = max_chunks;
  if (chunks <= 1) {
    body(size_t{0}, n);
    return;
  }
  struct Ctx {
    std::remove_reference_t<F>* body;
    size_t n, chunks;
  } ctx{&body, n, chunks};
  run_tasks(
      chunks,
      [](void* p, size_t c) {
        auto* k = static_cast<Ctx*>(p);
        size_t b = k->n * c / k->chunks;
        size_t e = k->n * (c + 1) / k->chunks;
        if (b < e) (*k->body)(b, e);
      },
      &ctx);
}

// Runs body(ctx, b, e) over [0, units) in contiguous pieces; returns when
// all have run. Each pool thread owns a share (the thread's equal part of the
// range, in order) and takes half of what is left of it from its front at a
// time; a thread done with its own takes small pieces from the back of the
// others' shares, so the end of a share that a descheduled thread has not
// reached is never waited for. `next` as for run_tasks.
void run_range(size_t units, void (*body)(void* ctx, size_t b, size_t e), void* ctx,
               const NextReads* next = nullptr);

// for_range for memory-bound loops, on run_range: each thread streams through
// its own contiguous share (one stream of reads, each claim on a line of its
// own), and the others take over the end of a slow thread's share. Pieces
// are whole grains but for the range's end. `next` as for run_tasks.
template <class F>
void for_range_streaming(size_t n, size_t grain, F&& body, const NextReads* next = nullptr) {
  if (n == 0) return;
  if (grain == 0) grain = 1;
  const size_t units = n / grain + (n % grain != 0);
  if (pool_size() == 1 || units <= 1) {
    body(size_t{0}, n);
    return;
  }
  struct Ctx {
    std::remove_reference_t<F>* body;
    size_t n, grain;
  } ctx{&body, n, grain};
  run_range(
      units,
      [](void* q, size_t b, size_t e) {
        const auto* k = static_cast<const Ctx*>(q);
        (*k->body)(b * k->grain, std::min(k->n, e * k->grain));
      },
      &ctx, next);
}

// Parallel for-each over a mutable output buffer: f(element, index) for every
// element, each element handed to exactly one task.
template <class T, class F>
void for_each(std::span<T> out, F&& f) {
  for_range(out.size(), 1, [&](size_t b, size_t e) {
    for (size_t i = b; i < e; ++i) f(out[i], i);
  });
}

// Parallel map over [0, n): f(i) returns Result<T>. On success the values come
// back in index order; otherwise the error of the lowest failing index (tasks
// above a known failure are skipped).
template <class T, class F>
Result<std::vector<T>> map(size_t n, F&& f) {
  std::vector<std::optional<T>> vals(n);
  std::vector<std::optional<EngineError>> errs(n);
  std::atomic<size_t> first_bad{n};
  for_range(n, 1, [&](size_t b, size_t e) {
    for (size_t i = b; i < e; ++i) {
      if (i > first_bad.load(std::memory_order_relaxed)) return;
      Result<T> r = f(i);
      if (r) {
        vals[i].emplace(std::move(*r));
      } else {
        errs[i].emplace(std::move(r.error()));
        size_t cur = first_bad.load(std::memory_order_relaxed);
        while (i < cur && !first_bad.compare_exchange_weak(cur, i, std::memory_order_relaxed)) {
        }
        return;
      }
    }
  });
  size_t bad = first_bad.load();
  if (bad < n) return fail(std::move(*errs[bad]));
  std::vector<T> out;
  out.reserve(n);
  for (auto& v : vals) out.push_back(std::move(*v));
  return out;
}

}  // namespace orvo::parallel
