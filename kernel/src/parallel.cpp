#include "parallel.h"

#include <immintrin.h>
#include <linux/futex.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "per_thread.h"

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
// At most this much of a next batch's memory is fetched by one worker.
constexpr size_t kMaxNextShare = size_t{512} << 10;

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
  bool run(void (*task)(void*, size_t), void* ctx, size_t n, const NextReads* next) {
    std::unique_lock<std::mutex> busy(run_mu_, std::try_to_lock);
    if (!busy.owns_lock()) return false;
    const size_t slots = n_slots_.load(std::memory_order_relaxed);
    // The fields first, then the counters (release: a valid claim sees the
    // fields), then the generation that wakes the workers.
    task_.store(task, std::memory_order_relaxed);
    ctx_.store(ctx, std::memory_order_relaxed);
    const uint32_t g = gen_.load(std::memory_order_relaxed) + 1;
    if (next != nullptr) {
      const size_t n_next = std::min(next->n, NextReads::kMax);
      for (size_t i = 0; i < n_next; ++i) {
        next_at_[i].store(reinterpret_cast<uintptr_t>(next->at[i]), std::memory_order_relaxed);
        next_bytes_[i].store(next->bytes[i], std::memory_order_relaxed);
      }
      next_n_.store(n_next, std::memory_order_relaxed);
      next_id_.store(g, std::memory_order_relaxed);
    }
    // The workers' completions before any task of this batch can be claimed
    // (the last batch's are all in: the caller saw their sum).
    uint64_t want = completed(slots);
    for (size_t s = 0; s < slots; ++s) {
      const uint64_t count = s < n ? (n - s + slots - 1) / slots : 0;
      slots_[s].claim.store(count << 32, std::memory_order_release);
    }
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

  // A worker's share of the last NextReads given (it holds over batches
  // without one), fetched toward L2 a page at a time until a batch arrives;
  // `fetched` carries on from there the next time. The fields may already
  // hold a newer batch's ranges, or a mix: they are only prefetched, never
  // read.
  struct Fetched {
    uint32_t id = 0;
    size_t upto = 0;
  };
  void fetch_next(size_t self, size_t slots, uint32_t g, Fetched& fetched) {
    const uint32_t id = next_id_.load(std::memory_order_relaxed);
    if (id != fetched.id) fetched = Fetched{id, 0};
    const size_t n = std::min(next_n_.load(std::memory_order_relaxed), NextReads::kMax);
    if (n == 0) return;
    uintptr_t at[NextReads::kMax];
    size_t bytes[NextReads::kMax], total = 0;
    for (size_t i = 0; i < n; ++i) {
      at[i] = next_at_[i].load(std::memory_order_relaxed);
      bytes[i] = next_bytes_[i].load(std::memory_order_relaxed);
      total += bytes[i];
    }
    // The share for_range_streaming gives this slot first.
    const size_t share = streaming_share(total, slots);
    const size_t first = self * share;
    const size_t hi = first + std::min(share, kMaxNextShare);
    size_t lo = std::max(first, fetched.upto);
    for (size_t i = 0, base = 0; i < n && lo < hi; base += bytes[i++]) {
      const size_t end = std::min(hi, base + bytes[i]);
      while (lo < end) {
        const size_t stop = std::min(end, (lo + 4096) & ~size_t{4095});
        for (size_t b = (lo - base) & ~size_t{63}; b < stop - base; b += 64)
          _mm_prefetch(reinterpret_cast<const char*>(at[i] + b), _MM_HINT_T1);
        lo = fetched.upto = stop;
        if (gen_.load(std::memory_order_relaxed) != g) return;
      }
    }
    fetched.upto = hi;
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
    Fetched fetched;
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
      const size_t slots = n_slots_.load(std::memory_order_relaxed);
      work(self, slots, &done);
      fetch_next(self, slots, g, fetched);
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
  // The last NextReads given, kept over batches without one. (Addresses as
  // integers: a mixed read may pair a length with no address.)
  alignas(64) std::array<std::atomic<uintptr_t>, NextReads::kMax> next_at_{};
  std::array<std::atomic<size_t>, NextReads::kMax> next_bytes_{};
  std::atomic<size_t> next_n_{0};
  std::atomic<uint32_t> next_id_{0};  // the generation of the batch that gave them
};

// Never destroyed: a host may still call in from an exit handler, after the
// process's static objects are gone. The workers sleep until the process ends.
Pool& pool() {
  static Pool* const p = new Pool(pool_size() - 1);
  return *p;
}

}  // namespace

const NextReads* repeating_next(const NextReads& reads) {
  // Each batch remembers the batch that followed it, by the first address it
  // reads.
  struct Successors {
    std::unordered_map<const void*, NextReads> after;
    const void* last = nullptr;
  };
  // Bounded: the weights of models long closed would otherwise stay.
  constexpr size_t kMaxBatches = 4096;
  Successors& t = per_thread<Successors>();
  const void* key = reads.n == 0 ? nullptr : reads.at[0];
  if (key == nullptr) return nullptr;
  if (t.last != nullptr) {
    if (t.after.size() >= kMaxBatches && t.after.find(t.last) == t.after.end()) t.after.clear();
    // Token after token the successor is the same one: copied only when new.
    const auto [it, fresh] = t.after.try_emplace(t.last, reads);
    if (!fresh && it->second.at[0] != key) it->second = reads;
  }
  t.last = key;
  const auto it = t.after.find(key);
  return it == t.after.end() ? nullptr : &it->second;
}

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

void run_tasks(size_t n_tasks, void (*task)(void* ctx, size_t i), void* ctx,
               const NextReads* next) {
  if (n_tasks == 0) return;
  // Nested calls, single tasks and a pool of one stay on the calling thread.
  // Task indices are claimed as 32-bit counts; a larger batch (never made
  // by the engine) runs here.
  if (n_tasks > 1 && n_tasks < (size_t{1} << 31) && pool_size() > 1 && !t_in_task &&
      pool().workers() > 0 && pool().run(task, ctx, n_tasks, next))
    return;
  for (size_t i = 0; i < n_tasks; ++i) task(ctx, i);
}

}  // namespace orvo::parallel
