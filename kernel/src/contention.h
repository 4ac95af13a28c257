// A pool worker that shares its CPU with another program.
//
// A worker that starts on a batch more than kLateNs after it was published
// was descheduled while it waited: another runnable thread shares its CPU,
// and the system hands the CPU back and forth in time slices of
// milliseconds. Spinning there, it would sooner or later be descheduled in
// the middle of a piece of work, which holds up the whole batch for a time
// slice. So for a while after each late start it naps between batches
// instead. A nap gives the CPU back, and a thread that has used less than its
// part of the CPU runs as soon as it wakes and is not descheduled within its
// slice: a nap that finds a batch starts a burst, shorter than a slice, in
// which the worker stays awake and takes the batches that come at once. Its
// naps are timed rather than woken by the caller: a wake-up costs the caller
// a system call per batch and would move the worker to the caller's CPU (the
// system places a woken thread there when no CPU is idle), where the two
// would only take turns; for the same reason a contended worker that finds
// itself on the caller's CPU keeps off it until the contention ends, and then
// gives it back only where the host has left it.
#pragma once

#include <sched.h>
#include <sys/types.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <vector>

#include "pool_size.h"
#include "wait.h"

namespace orvo::parallel {

class Contention {
 public:
  static constexpr int64_t kLateNs = 1'000'000;
  static constexpr int64_t kContendedNs = 200'000'000;
  static constexpr long kNapNs = 20'000;
  // Naps back off to this while no batch comes: well under kLateNs, so that
  // a nap never makes its worker late by itself.
  static constexpr long kMaxNapNs = 500'000;
  static constexpr int64_t kBurstNs = 500'000;

  // Whether the worker is contended at `t`.
  bool at(int64_t t) const { return t < until_; }

  // The worker started at `start` on a batch published at `published`: late,
  // and not for sharing its CPU with another worker (which the pool handles
  // by having fewer take part; `shares_with_a_worker()` tells, asked only
  // when late), it is contended for a while.
  template <class Shares>
  void started(int64_t start, int64_t published, Shares&& shares_with_a_worker) {
    if (start - published > kLateNs && !shares_with_a_worker()) until_ = start + kContendedNs;
  }
  // Tests: contended from `start` on, or no longer.
  void set(bool on, int64_t start) { until_ = on ? start + kContendedNs : 0; }

  // How long the worker spins for a batch before it naps or sleeps, with
  // `idle_spin_ns` its spin when not contended.
  int64_t spin_ns(int64_t t, int64_t idle_spin_ns) const {
    return at(t) ? burst_end_ - t : idle_spin_ns;
  }

  // While contended: naps until a batch has come on `gen` after `seen` (each
  // nap twice as long as the last one that found none, up to kMaxNapNs),
  // which starts the next burst; true then. False once the contention is
  // over with no batch come.
  bool nap_for_batch(std::atomic<uint32_t>& gen, uint32_t seen) {
    while (at(wait::now_ns())) {
      wait::futex_wait(gen, seen, nap_ns_);
      if (gen.load(std::memory_order_acquire) != seen) {
        burst_end_ = wait::now_ns() + kBurstNs;
        nap_ns_ = kNapNs;
        return true;
      }
      nap_ns_ = std::min(2 * nap_ns_, kMaxNapNs);
    }
    return false;
  }

  // The CPU the worker keeps off (-1: none).
  int avoiding() const { return avoiding_; }

  // Moves the worker off `cpu` (the caller's), giving back the one it kept
  // off before. `workers()` lists the pool's workers' thread ids (read only
  // when needed). Masks are read afresh each time: the host may have
  // changed them.
  template <class Workers>
  void keep_off(int cpu, Workers&& workers) {
    cpu_set_t mask;
    if (cpu < 0 || cpu >= CPU_SETSIZE || sched_getaffinity(0, sizeof(mask), &mask) != 0 ||
        CPU_COUNT(&mask) < 2 || !CPU_ISSET(cpu, &mask))
      return;
    if (may_give_back(mask, workers)) CPU_SET(avoiding_, &mask);
    CPU_CLR(cpu, &mask);
    avoiding_ = -1;
    if (sched_setaffinity(0, sizeof(mask), &mask) == 0) {
      avoiding_ = cpu;
      set_mask_ = mask;
    }
  }

  // Gives back the CPU the worker kept off, once the contention is over.
  template <class Workers>
  void give_back(Workers&& workers) {
    cpu_set_t mask;
    if (sched_getaffinity(0, sizeof(mask), &mask) == 0 && may_give_back(mask, workers)) {
      CPU_SET(avoiding_, &mask);
      sched_setaffinity(0, sizeof(mask), &mask);
    }
    avoiding_ = -1;
  }

 private:
  // Whether the worker, with `mask` its mask now, may run on the CPU it kept
  // off again: only while the host has left the mask as the worker set it
  // and one of the host's threads may still use that CPU. A host that
  // narrowed the process's threads meanwhile keeps the CPUs it set.
  template <class Workers>
  bool may_give_back(const cpu_set_t& mask, Workers&& workers) const {
    if (avoiding_ < 0 || !CPU_EQUAL(&mask, &set_mask_)) return false;
    return sizing::process_may_use(avoiding_, workers());
  }

  int64_t until_ = 0;
  int64_t burst_end_ = 0;
  long nap_ns_ = kNapNs;
  int avoiding_ = -1;
  cpu_set_t set_mask_{};
};

}  // namespace orvo::parallel
