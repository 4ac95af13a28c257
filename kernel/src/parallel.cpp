#include "parallel.h"

#include <immintrin.h>
#include <linux/futex.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>

namespace orvo::parallel {

namespace {

size_t cpu_count() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof(set), &set) == 0) {
    int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<size_t>(n);
  }
  unsigned n = std::thread::hardware_concurrency();
  return n > 0 ? n : 1;
}

// OMP_NUM_THREADS may be a list ("4,2"); the first entry sizes the pool.
size_t env_threads() {
  const char* s = std::getenv("OMP_NUM_THREADS");
  if (s == nullptr) return 0;
  char* end = nullptr;
  unsigned long v = std::strtoul(s, &end, 10);
  if (end == s || v == 0 || v > 4096) return 0;
  return static_cast<size_t>(v);
}

thread_local bool t_in_task = false;

// Sleeps while *word == expected (spurious wake-ups are fine: callers loop).
void futex_wait(std::atomic<uint32_t>& word, uint32_t expected) {
  ::syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAIT_PRIVATE, expected, nullptr,
            nullptr, 0);
}

void futex_wake_all(std::atomic<uint32_t>& word) {
  ::syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAKE_PRIVATE, INT32_MAX, nullptr,
            nullptr, 0);
}

// Waits of a worker between batches: spin this many pauses (the batches of a
// decode step come microseconds apart), then sleep on the generation word so
// an oversubscribed machine gets its cores back.
constexpr int kWorkerSpin = 20000;
// The caller spins this long on claimed tasks before it yields its core
// (a preempted worker may need it), then sleeps.
constexpr int kCallerSpin = 4000;
constexpr int kCallerYields = 64;

// Batches are published without locks. Task i of a batch belongs to slot
// i % slots (slot 0 is the caller, slot s > 0 worker s-1): each slot has its
// own claim counter on its own cache line, so a thread claims its tasks
// without fighting the others for one line, and only a thread that is done
// with its own tasks takes from the others' counters. A counter word holds
// the slot's task count in its high half and the claims so far in the low
// half: a claim at or past the count is void (a late thread can make one,
// harmlessly); a valid claim holds its batch open, so the batch fields read
// after it belong to that batch. Completions are counted per thread too, and
// the caller waits only for claimed tasks, so a worker that wakes late never
// holds it up.
class Pool {
 public:
  // Starts as many of `workers` threads as the system allows (a process or
  // thread limit may refuse some or all); the caller covers the rest.
  explicit Pool(size_t workers) : slots_(std::make_unique<Slot[]>(workers + 1)) {
    threads_.reserve(workers);
    for (size_t i = 0; i < workers; ++i) {
      try {
        threads_.emplace_back([this, i] { worker(i + 1); });
      } catch (...) {
        break;
      }
    }
    n_slots_.store(threads_.size() + 1);
  }

  size_t workers() const { return threads_.size(); }

  ~Pool() {
    stop_.store(true);
    gen_.fetch_add(1);
    futex_wake_all(gen_);
    for (auto& t : threads_) t.join();
  }

  // false when another thread's batch holds the pool.
  bool run(void (*task)(void*, size_t), void* ctx, size_t n) {
    std::unique_lock<std::mutex> busy(run_mu_, std::try_to_lock);
    if (!busy.owns_lock()) return false;
    const size_t slots = n_slots_.load(std::memory_order_relaxed);
    // The fields first, then the counters (release: a valid claim sees the
    // fields), then the generation that wakes the workers.
    task_.store(task, std::memory_order_relaxed);
    ctx_.store(ctx, std::memory_order_relaxed);
    // The workers' completions before any task of this batch can be claimed
    // (the last batch's are all in: the caller saw their sum).
    uint64_t want = completed(slots);
    for (size_t s = 0; s < slots; ++s) {
      const uint64_t count = s < n ? (n - s + slots - 1) / slots : 0;
      slots_[s].claim.store(count << 32, std::memory_order_release);
    }
    const uint32_t g = gen_.load(std::memory_order_relaxed) + 1;
    gen_.store(g);  // seq_cst: ordered before the sleeper count read
    if (sleepers_.load() != 0) futex_wake_all(gen_);

    t_in_task = true;
    const uint64_t mine = work(0, slots, nullptr);
    t_in_task = false;
    want += n - mine;
    // Claimed tasks run on threads that are awake: spin a little, then give
    // the core away in case their thread is waiting for it, then sleep.
    for (int spin = 0; completed(slots) < want; ++spin) {
      if (spin < kCallerSpin) {
        _mm_pause();
      } else if (spin < kCallerSpin + kCallerYields) {
        sched_yield();
      } else {
        caller_waiting_.store(true);
        const uint32_t w = wake_.load();
        if (completed(slots) < want) futex_wait(wake_, w);
        caller_waiting_.store(false, std::memory_order_relaxed);
      }
    }
    return true;
  }

 private:
  struct Slot {
    alignas(64) std::atomic<uint64_t> claim{0};  // task count << 32 | claims
    alignas(64) std::atomic<uint64_t> done{0};   // tasks this thread ran, ever
  };

  // Tasks run by the workers so far.
  uint64_t completed(size_t slots) const {
    uint64_t sum = 0;
    for (size_t s = 1; s < slots; ++s) sum += slots_[s].done.load(std::memory_order_acquire);
    return sum;
  }

  // Runs the current batch's unclaimed tasks, those of slot `self` first;
  // returns how many this thread ran. A worker (done != nullptr) reports its
  // own slot's tasks before it looks at the others' lines, so that the
  // caller need not wait for that look.
  uint64_t work(size_t self, size_t slots, uint64_t* done) {
    uint64_t ran = 0, reported = 0;
    for (size_t k = 0; k < slots; ++k) {
      const size_t s = (self + k) % slots;
      std::atomic<uint64_t>& c = slots_[s].claim;
      // A look before the claim: exhausted counters of other slots are
      // passed over without taking their lines.
      for (uint64_t v = c.load(std::memory_order_relaxed); (v & 0xffffffffu) < (v >> 32);
           v = c.load(std::memory_order_relaxed)) {
        const uint64_t t = c.fetch_add(1, std::memory_order_acq_rel);
        const uint64_t i = t & 0xffffffffu;
        if (i >= (t >> 32)) break;
        auto* const task = task_.load(std::memory_order_relaxed);
        void* const ctx = ctx_.load(std::memory_order_relaxed);
        task(ctx, s + static_cast<size_t>(i) * slots);
        ++ran;
      }
      if (done != nullptr && (k == 0 || k + 1 == slots) && ran != reported) {
        *done += ran - reported;
        reported = ran;
        report(self, *done);
      }
    }
    return ran;
  }

  // Publishes a worker's completion count and wakes a sleeping caller.
  void report(size_t self, uint64_t done) {
    slots_[self].done.store(done);  // seq_cst: ordered before the waiting flag read
    if (caller_waiting_.load()) {
      wake_.fetch_add(1);
      futex_wake_all(wake_);
    }
  }

  void worker(size_t self) {
    t_in_task = true;
    uint32_t seen = 0;
    uint64_t done = 0;
    for (;;) {
      uint32_t g = gen_.load(std::memory_order_acquire);
      for (int spin = 0; g == seen; g = gen_.load(std::memory_order_acquire)) {
        if (++spin < kWorkerSpin) {
          _mm_pause();
          continue;
        }
        sleepers_.fetch_add(1);
        if (gen_.load() == seen) futex_wait(gen_, seen);
        sleepers_.fetch_sub(1);
        spin = 0;
      }
      if (stop_.load()) return;
      seen = g;
      work(self, n_slots_.load(std::memory_order_relaxed), &done);
    }
  }

  // The batch fields and the generation share the line the idle threads
  // spin on; each slot's counters have lines of their own.
  std::vector<std::thread> threads_;
  std::unique_ptr<Slot[]> slots_;
  std::mutex run_mu_;  // one batch at a time
  alignas(64) std::atomic<void (*)(void*, size_t)> task_{nullptr};
  std::atomic<void*> ctx_{nullptr};
  std::atomic<uint32_t> gen_{0};
  std::atomic<uint32_t> sleepers_{0};
  std::atomic<bool> stop_{false};
  std::atomic<size_t> n_slots_{1};
  alignas(64) std::atomic<uint32_t> wake_{0};
  std::atomic<bool> caller_waiting_{false};
};

Pool& pool() {
  static Pool p(pool_size() - 1);
  return p;
}

}  // namespace

size_t pool_workers() {
  return pool_size() > 1 ? pool().workers() : 0;
}

size_t pool_size() {
  static const size_t n = [] {
    size_t e = env_threads();
    return e > 0 ? e : cpu_count();
  }();
  return n;
}

void run_tasks(size_t n_tasks, void (*task)(void* ctx, size_t i), void* ctx) {
  if (n_tasks == 0) return;
  // Nested calls, single tasks and a pool of one stay on the calling thread.
  // Task indices are claimed as 32-bit counts; a larger batch (never made
  // by the engine) runs here.
  if (n_tasks > 1 && n_tasks < (size_t{1} << 31) && pool_size() > 1 && !t_in_task &&
      pool().workers() > 0 && pool().run(task, ctx, n_tasks))
    return;
  for (size_t i = 0; i < n_tasks; ++i) task(ctx, i);
}

}  // namespace orvo::parallel
