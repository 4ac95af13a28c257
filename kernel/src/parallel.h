// The process-wide data-parallel pool.
//
// Every entry point blocks until all its tasks are done; the calling thread
// works on them too. The pool size is read once: OMP_NUM_THREADS when it holds
// a positive number, else the CPU count; the worker threads start on first
// use; when the system refuses some of them, the pool runs with those it
// got (none: everything on the calling thread). A call made from inside a running task, or while
// another thread's batch occupies the pool, runs on the calling thread.
#pragma once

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

// Number of threads the pool runs parallel work on (at least 1).
size_t pool_size();

// Worker threads actually running (at most pool_size() - 1; fewer when the
// system refused to start some). Starts the pool.
size_t pool_workers();

// Memory the batch after this one is expected to read: up to kMax byte
// ranges, taken as one span in order and split as for_range_streaming
// splits its range. A worker done with its tasks prefetches its own share
// of it while the others finish, until the next batch arrives. Only a hint:
// addresses are never dereferenced, so a stale or wrong one costs reads.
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

// The share of `units` each of `threads` claims first in for_range_streaming.
inline size_t streaming_share(size_t units, size_t threads) {
  return units * 7 / 8 / threads;
}

// for_range for memory-bound loops: each pool thread first claims one large
// contiguous share (7/8 of the range between them, in whole grains), the
// rest goes in two small pieces per thread to whoever is done first. Each
// claim is a trip of the claim counter between cores and each chunk a fresh
// start of the memory stream, so this takes far fewer of both than for_range
// and still lets the others take over the tail of a slow thread. `next` as
// for run_tasks.
template <class F>
void for_range_streaming(size_t n, size_t grain, F&& body, const NextReads* next = nullptr) {
  if (n == 0) return;
  if (grain == 0) grain = 1;
  const size_t p = pool_size();
  const size_t units = n / grain + (n % grain != 0);
  if (p == 1 || units <= 1) {
    body(size_t{0}, n);
    return;
  }
  struct Ctx {
    std::remove_reference_t<F>* body;
    size_t n, grain, shares, share, rest, pieces;
  } ctx{&body, n, grain, 0, streaming_share(units, p), 0, 0};
  ctx.shares = ctx.share > 0 ? p : 0;
  ctx.rest = units - ctx.shares * ctx.share;
  ctx.pieces = std::min(ctx.rest, 2 * p);
  run_tasks(
      ctx.shares + ctx.pieces,
      [](void* q, size_t c) {
        const auto* k = static_cast<const Ctx*>(q);
        size_t b = c * k->share, e = b + k->share;  // in grains
        if (c >= k->shares) {
          const size_t i = c - k->shares, base = k->shares * k->share;
          b = base + k->rest * i / k->pieces;
          e = base + k->rest * (i + 1) / k->pieces;
        }
        b = std::min(k->n, b * k->grain);
        e = std::min(k->n, e * k->grain);
        if (b < e) (*k->body)(b, e);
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
