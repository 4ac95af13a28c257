// The worker pool's ways of waiting: a monotonic clock, spinning on a
// condition for a bounded time, and sleeping on a 32-bit word (futex).
#pragma once

#include <immintrin.h>
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstdint>
#include <ctime>

namespace orvo::parallel::wait {

inline int64_t now_ns() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t{ts.tv_sec} * 1000000000 + ts.tv_nsec;
}

// Pauses between looks at the clock while spinning.
constexpr int kPausesPerLook = 32;

// Spins until done() or for about spin_ns; returns done().
template <class Done>
bool spin_until(Done&& done, int64_t spin_ns) {
  if (done()) return true;
  if (spin_ns <= 0) return false;
  const int64_t start = now_ns();
  for (int i = 1;; ++i) {
    _mm_pause();
    if (done()) return true;
    if (i % kPausesPerLook == 0 && now_ns() - start > spin_ns) return false;
  }
}

// Sleeps while *word == expected, for at most `ns` when given (spurious
// wake-ups are fine: callers loop).
inline void futex_wait(std::atomic<uint32_t>& word, uint32_t expected, long ns = -1) {
  const timespec limit{0, ns};
  ::syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAIT_PRIVATE, expected,
            ns < 0 ? nullptr : &limit, nullptr, 0);
}

inline void futex_wake_all(std::atomic<uint32_t>& word) {
  ::syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr,
            nullptr, 0);
}

}  // namespace orvo::parallel::wait
