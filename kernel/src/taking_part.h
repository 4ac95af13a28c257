// How many of the pool's threads take part in its batches.
//
// The system spreads the pool's threads over the CPUs that other programs
// leave free, and when there are fewer of those than threads, the threads
// take turns on them in slices of milliseconds: with two of eight CPUs kept
// busy, decode ran at under half its idle speed on eight threads and at about
// 0.85 of it on six. So a worker that keeps waiting for its CPU while another
// worker uses it (kShrinkStreak samples in a row, all after the last change)
// sends one thread to sleep, unless the process could have had CPUs for all
// that take part; the caller looks at that every kLookNs, and one more thread
// takes part again once there is room (the rules are in cpu_load.h). Without
// /proc/stat, one more is tried every kBlindLookNs. Threads taking part are
// the caller (0) and workers 1 to count - 1; the others sleep.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "cpu_load.h"

namespace orvo::parallel {

class TakingPart {
 public:
  static constexpr int kShrinkStreak = 3;
  static constexpr int64_t kLookNs = 200'000'000;
  static constexpr int64_t kBlindLookNs = 500'000'000;

  // All of the pool's `threads` take part.
  void start(size_t threads) {
    threads_ = threads;
    count_.store(static_cast<uint32_t>(threads));
  }

  size_t count(std::memory_order order = std::memory_order_seq_cst) const {
    return count_.load(order);
  }

  // Worker `self` sleeps while it takes no part; true when it slept.
  bool wait_to_take_part(size_t self) {
    if (self < count_.load(std::memory_order_acquire)) [[likely]]
      return false;
    return sleep_while_out(self);
  }

  // The threads taking part in a batch the caller publishes at `t` (one
  // batch at a time): one more when it is time.
  size_t for_batch(int64_t t) {
    if (forced_.load(std::memory_order_relaxed) ||
        t - last_look_ns_ < (readable_ ? kLookNs : kBlindLookNs)) [[likely]]
      return count_.load(std::memory_order_relaxed);
    return look(t);
  }

  // Tests: exactly n take part from now on, whatever the machine's load (0:
  // as found again).
  void force(size_t n);

  // A worker's samples of its waits for its CPU.
  struct Watch {
    load::RunDelay delay;
    int streak = 0;  // samples in a row that found the CPU shared with a worker
  };

  // Called after a worker's part of the batch it started at `start`, off the
  // batch's way; `shares()` tells whether another worker taking part started
  // its last batch on the same CPU.
  template <class Shares>
  void watch(int64_t start, Watch& w, Shares&& shares) {
    if (!w.delay.due(start)) return;
    // Only a worker on the same CPU as another counts: the others need not
    // read their run delay (a file opened and read each time).
    if (!shares()) {
      w.delay.skip(start);
      w.streak = 0;
      return;
    }
    const int waited = w.delay.sample(start, [] { return load::run_delay_ns(); });
    if (waited < 0) return;
    // Counted from the last change in the threads taking part: the system
    // needs a moment to spread them anew.
    const bool counts = waited == 1 &&
                        w.delay.previous_ns() >= last_change_ns_.load(std::memory_order_relaxed);
    w.streak = counts ? w.streak + 1 : 0;
    if (w.streak >= kShrinkStreak) {
      fewer(start);
      w.streak = 0;
    }
  }

 private:
  bool sleep_while_out(size_t self);
  size_t look(int64_t t);
  void fewer(int64_t t);

  // A futex word: the threads taking no part sleep on it.
  alignas(64) std::atomic<uint32_t> count_{1};
  std::atomic<int64_t> last_change_ns_{0};
  std::atomic<bool> forced_{false};
  size_t threads_ = 1;
  // The CPUs the process could have had at the last look (-1: not known),
  // and the caller's looks.
  std::atomic<double> room_{-1};
  const bool readable_ = load::CpuRoom::readable();
  load::CpuRoom look_{load::CpuRoom::system_tick_ns()};
  int64_t last_look_ns_ = 0;
};

}  // namespace orvo::parallel
