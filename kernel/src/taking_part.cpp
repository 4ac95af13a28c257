#include "taking_part.h"

#include <sched.h>

#include <algorithm>
#include <optional>

#include "wait.h"

namespace orvo::parallel {

bool TakingPart::sleep_while_out(size_t self) {
  bool slept = false;
  for (uint32_t n; self >= (n = count_.load(std::memory_order_acquire));) {
    wait::futex_wait(count_, n);
    slept = true;
  }
  return slept;
}

size_t TakingPart::look(int64_t t) {
  uint32_t n = count_.load(std::memory_order_relaxed);
  last_look_ns_ = t;
  // Looked at also while all take part, so that a worker can tell passing
  // from lasting contention. The calling thread's CPUs as they are now: the
  // host may have changed them.
  cpu_set_t cpus;
  std::optional<double> room;
  if (sched_getaffinity(0, sizeof(cpus), &cpus) == 0) room = look_.look_now(cpus, t);
  room_.store(room.value_or(-1), std::memory_order_relaxed);
  if (load::taking_part_after_look(room, n, threads_, !readable_) > n &&
      count_.compare_exchange_strong(n, n + 1)) {
    last_change_ns_.store(t, std::memory_order_relaxed);
    wait::futex_wake_all(count_);
    return n + 1;
  }
  return n;
}

// One thread fewer takes part (not below the caller alone, nor while the last
// look found CPUs enough for all that take part: the system will spread
// them); called by a worker that found another worker on its CPU at `t`.
void TakingPart::fewer(int64_t t) {
  uint32_t n = count_.load(std::memory_order_relaxed);
  const double room = room_.load(std::memory_order_relaxed);
  if (!load::too_little_room(room >= 0 ? std::optional(room) : std::nullopt, n)) return;
  if (n <= 1 || forced_.load(std::memory_order_relaxed) || !count_.compare_exchange_strong(n, n - 1))
    return;
  last_change_ns_.store(t, std::memory_order_relaxed);
}

void TakingPart::force(size_t n) {
  forced_.store(n != 0);
  if (n != 0) {
    count_.store(static_cast<uint32_t>(std::clamp<size_t>(n, 1, threads_)));
    wait::futex_wake_all(count_);
  }
}

}  // namespace orvo::parallel
