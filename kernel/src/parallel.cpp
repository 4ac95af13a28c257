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

// Batches are published without locks. Threads claim task indices from
// `ticket_`, which holds the batch's generation in its high half: a thread
// that read the batch late, when another one is already out, cannot claim
// anything from it. The caller waits only for claimed tasks, so a worker
// that wakes late never holds it up.
class Pool {
 public:
  // Starts as many of `workers` threads as the system allows (a process or
  // thread limit may refuse some or all); the caller covers the rest.
  explicit Pool(size_t workers) {
    threads_.reserve(workers);
    for (size_t i = 0; i < workers; ++i) {
      try {
        threads_.emplace_back([this] { worker(); });
      } catch (...) {
        break;
      }
    }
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
    const uint32_t g = gen_.load(std::memory_order_relaxed) + 1;
    // The new generation goes into the ticket before the fields change: a
    // late thread that reads any new field then fails its claim on the old
    // generation (each release store pairs with an acquire load in work();
    // on x86 both are plain moves, and the thread sanitizer follows them,
    // which it does not do for fences).
    ticket_.store(uint64_t{g} << 32, std::memory_order_relaxed);
    task_.store(task, std::memory_order_release);
    ctx_.store(ctx, std::memory_order_release);
    n_.store(n, std::memory_order_release);
    done_.store(0, std::memory_order_release);
    gen_.store(g);  // seq_cst: publishes the fields, ordered before the sleeper count read
    if (sleepers_.load() != 0) futex_wake_all(gen_);

    t_in_task = true;
    work(g);
    t_in_task = false;
    // Claimed tasks run on threads that are awake: spin a little, then give
    // the core away in case their thread is waiting for it, then sleep.
    const uint32_t want = static_cast<uint32_t>(n);
    for (int spin = 0; done_.load(std::memory_order_acquire) != want; ++spin) {
      if (spin < kCallerSpin) {
        _mm_pause();
      } else if (spin < kCallerSpin + kCallerYields) {
        sched_yield();
      } else {
        caller_waiting_.store(true);
        const uint32_t d = done_.load();
        if (d != want) futex_wait(done_, d);
        caller_waiting_.store(false, std::memory_order_relaxed);
      }
    }
    return true;
  }

 private:
  // Runs tasks of batch g while any are unclaimed.
  void work(uint32_t g) {
    auto* const task = task_.load(std::memory_order_acquire);
    void* const ctx = ctx_.load(std::memory_order_acquire);
    const size_t n = n_.load(std::memory_order_acquire);
    uint64_t t = ticket_.load(std::memory_order_acquire);
    uint32_t ran = 0;
    while ((t >> 32) == g && (t & 0xffffffffu) < n) {
      // A successful claim proves the fields above belong to batch g: the
      // next batch changes the ticket first, and only after all of g's tasks
      // are done.
      if (!ticket_.compare_exchange_weak(t, t + 1, std::memory_order_acq_rel,
                                         std::memory_order_acquire))
        continue;
      task(ctx, static_cast<size_t>(t & 0xffffffffu));
      ++ran;
      t = ticket_.load(std::memory_order_acquire);
    }
    if (ran != 0) {
      done_.fetch_add(ran);  // seq_cst: ordered before the waiting flag read
      if (caller_waiting_.load()) futex_wake_all(done_);
    }
  }

  void worker() {
    t_in_task = true;
    uint32_t seen = 0;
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
      work(g);
    }
  }

  // The claim counter, the completion count and the batch fields each get
  // their own cache line: claims and completions of a running batch would
  // otherwise steal the line the idle threads spin on.
  std::vector<std::thread> threads_;
  std::mutex run_mu_;  // one batch at a time
  alignas(64) std::atomic<void (*)(void*, size_t)> task_{nullptr};
  std::atomic<void*> ctx_{nullptr};
  std::atomic<size_t> n_{0};
  std::atomic<uint32_t> gen_{0};
  std::atomic<uint32_t> sleepers_{0};
  std::atomic<bool> stop_{false};
  alignas(64) std::atomic<uint64_t> ticket_{0};
  alignas(64) std::atomic<uint32_t> done_{0};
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
