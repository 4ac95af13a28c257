#include "parallel.h"

#include <immintrin.h>
#include <linux/futex.h>
#include <pthread.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "cpu_load.h"
#include "large_pages.h"
#include "per_thread.h"
#include "pool_size.h"

namespace orvo::parallel {

namespace {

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

// Waits. A worker between batches spins this long (the batches of a decode
// step come microseconds apart), then sleeps on the generation word; the
// caller spins on claimed work this long, then sleeps.
constexpr int64_t kWorkerSpinNs = 500'000;
constexpr int64_t kCallerSpinNs = 300'000;
// A worker that starts on a batch this late was descheduled while it
// waited: another runnable thread shares its CPU, and the system hands the
// CPU back and forth in time slices of milliseconds. Spinning there, it
// would sooner or later be descheduled in the middle of a piece of work,
// which holds up the whole batch for a time slice. So for a while after
// each late start it naps between batches instead. A nap gives the CPU
// back, and a thread that has used less than its part of the CPU runs as
// soon as it wakes and is not descheduled within its slice: a nap that
// finds a batch starts a burst, shorter than a slice, in which the worker
// stays awake and takes the batches that come at once. Its naps are timed
// rather than woken by the caller: a wake-up costs the caller a system call
// per batch and would move the worker to the caller's CPU (the system
// places a woken thread there when no CPU is idle), where the two would only
// take turns; for the same reason a contended worker that finds itself on
// the caller's CPU keeps off it until the contention ends.
constexpr int64_t kLateNs = 1'000'000;
constexpr int64_t kContendedNs = 200'000'000;
constexpr long kNapNs = 20'000;
// Naps back off to this while no batch comes: well under kLateNs, so that a
// nap never makes its worker late by itself.
constexpr long kMaxNapNs = 500'000;
constexpr int64_t kBurstNs = 500'000;
// The timer slack of the workers' naps (the default, 50 us, would stretch
// them several times over).
constexpr long kNapSlackNs = 1'000;
// Pauses between looks at the clock while spinning.
constexpr int kPausesPerLook = 32;
// Workers found waiting for their CPUs while another worker is on them (see
// load::RunDelay) in this many samples in a row (all after the last change):
// one fewer takes part in the batches, unless the process could have had CPUs
// for all that take part (load::too_little_room). The caller looks at that
// every kLookNs (load::CpuRoom), and while fewer threads take part, one more
// does once there is room (load::room_for_more). Without /proc/stat, one more
// is tried every kBlindLookNs.
constexpr int kShrinkStreak = 3;
constexpr int64_t kLookNs = 200'000'000;
constexpr int64_t kBlindLookNs = 500'000'000;
// At most this much of a next batch's memory is fetched by one worker.
constexpr size_t kMaxNextShare = size_t{512} << 10;
// run_range: pieces per share (fewer when a share has fewer units).
constexpr size_t kPiecesPerShare = 16;

int64_t now_ns() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t{ts.tv_sec} * 1000000000 + ts.tv_nsec;
}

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

// Batches are published without locks, in one of two forms, each with a
// word per slot (slot 0 is the caller, slot s > 0 worker s-1) on its own
// cache line, so that a thread claims its own work without fighting the
// others for one line, and only a thread done with its own takes from the
// others' words.
//
// Not every worker need take part. The system spreads the pool's threads
// over the CPUs that other programs leave free, and when there are fewer of
// those than threads, the threads take turns on them in slices of
// milliseconds: with two of eight CPUs kept busy, decode ran at under half
// its idle speed on eight threads and at about 0.85 of it on six. So a
// worker that keeps waiting for its CPU while another worker uses it sends
// one thread to sleep (see watch_sharing), and one more takes part again
// once the process could have had more CPUs (grow_active).
//
// A batch's work is split among the threads taking part, its owners: slots
// 0 to owners - 1.
//
// Tasks (run_tasks): task i belongs to slot i % owners. The slot's word
// holds its task count in its high half and the claims so far in the low
// half: a claim at or past the count is void (a late thread can make one,
// harmlessly, also on the words of a batch of ranges, whose task words are
// all used up).
//
// Ranges (run_range): the slot's word holds the end of its unclaimed units in
// its high half and their start in its low half. The owner claims half of
// what is left (at least a piece) from the start, the others a piece from the
// end, each by a compare-exchange, so a unit is claimed once; an empty range
// (start == end) is left behind by every batch, so that a late look at it
// finds nothing.
//
// A valid claim holds its batch open, so the batch fields read after it
// belong to that batch. Completions (tasks, or units) are counted per thread
// too, and the caller waits only for claimed work, so a worker that wakes
// late never holds it up.
class Pool {
 public:
  // Starts as many of `workers` threads as the system allows (a process or
  // thread limit may refuse some or all), each on the process's `cpus`; the
  // caller covers the rest. The pool is never destroyed (see pool()), so the
  // threads are never joined.
  Pool(size_t workers, const cpu_set_t& cpus)
      : slots_(std::make_unique<Slot[]>(workers + 1)), max_workers_(workers), cpus_(cpus) {
    active_.store(static_cast<uint32_t>(workers + 1));
    threads_.reserve(workers);
    for (size_t i = 0; i < workers; ++i) {
      try {
        threads_.emplace_back([this, i] { worker(i + 1); });
      } catch (...) {
        break;
      }
    }
    n_slots_.store(threads_.size() + 1);
    active_.store(static_cast<uint32_t>(threads_.size() + 1));
  }

  size_t workers() const { return threads_.size(); }

  // Tests: see testing::contend_off_cpu.
  void contend_off_cpu(int cpu) { test_off_.store(cpu); }
  size_t taking_part() const { return active_.load(); }

  // Tests: exactly n threads take part from now on, whatever the machine's
  // load (0: as found again).
  void force_taking_part(size_t n) {
    forced_.store(n != 0);
    if (n != 0) {
      active_.store(static_cast<uint32_t>(std::clamp<size_t>(n, 1, n_slots_.load())));
      futex_wake_all(active_);
    }
  }

  // false when another thread's batch holds the pool.
  bool run(void (*task)(void*, size_t), void* ctx, size_t n, const NextReads* next) {
    std::unique_lock<std::mutex> busy(run_mu_, std::try_to_lock);
    if (!busy.owns_lock()) return false;
    const size_t slots = n_slots_.load(std::memory_order_relaxed);
    task_.store(task, std::memory_order_relaxed);
    ctx_.store(ctx, std::memory_order_relaxed);
    ranges_.store(false, std::memory_order_relaxed);
    const int64_t t = now_ns();
    const size_t owners = take_part(slots, t);
    const uint32_t g = begin_batch(next);
    // The workers' completions before any task of this batch can be claimed
    // (the last batch's are all in: the caller saw their sum).
    const uint64_t before = completed(slots);
    for (size_t s = 0; s < slots; ++s) {
      const uint64_t count = s < std::min(owners, n) ? (n - s + owners - 1) / owners : 0;
      slots_[s].claim.store(count << 32, std::memory_order_release);
    }
    publish(g, t);
    uint64_t mine = 0;
    try {
      const InTask in;
      work_tasks(0, slots, mine, nullptr);
    } catch (...) {
      abandon(&Slot::claim, slots, before + n - mine);
      throw;
    }
    wait_for(slots, before + (n - mine));
    return true;
  }

  // false when another thread's batch holds the pool.
  bool run_range(void (*body)(void*, size_t, size_t), void* ctx, size_t units,
                 const NextReads* next) {
    std::unique_lock<std::mutex> busy(run_mu_, std::try_to_lock);
    if (!busy.owns_lock()) return false;
    const size_t slots = n_slots_.load(std::memory_order_relaxed);
    body_.store(body, std::memory_order_relaxed);
    ctx_.store(ctx, std::memory_order_relaxed);
    ranges_.store(true, std::memory_order_relaxed);
    const int64_t t = now_ns();
    const size_t owners = take_part(slots, t);
    piece_.store(std::max<size_t>(1, units / (owners * kPiecesPerShare)),
                 std::memory_order_relaxed);
    const uint32_t g = begin_batch(next);
    const uint64_t before = completed(slots);
    for (size_t s = 0; s < slots; ++s) {
      // A share of nothing for a worker not taking part.
      const uint64_t b = s < owners ? share_begin(units, owners, s) : 0;
      const uint64_t e = s < owners ? share_begin(units, owners, s + 1) : 0;
      slots_[s].range.store(e << 32 | b, std::memory_order_release);
    }
    publish(g, t);
    uint64_t mine = 0;
    try {
      const InTask in;
      work_ranges(0, slots, mine, nullptr);
    } catch (...) {
      abandon(&Slot::range, slots, before + units - mine);
      throw;
    }
    wait_for(slots, before + (units - mine));
    return true;
  }

 private:
  struct Slot {
    alignas(64) std::atomic<uint64_t> claim{0};  // tasks: count << 32 | claims
    alignas(64) std::atomic<uint64_t> range{0};  // ranges: end << 32 | start
    alignas(64) std::atomic<uint64_t> done{0};   // tasks or units this thread ran, ever
    // Where the worker started its last batch, written when it changes (see
    // track_contention); like done, written by the worker alone.
    std::atomic<int> cpu{-1};
    std::atomic<pid_t> tid{0};  // the worker's thread id, once it runs
  };

  // The owners of a batch published at `t`: the threads taking part, one
  // more when it is time (see grow_active). Stored before the words, so that
  // a valid claim sees it.
  size_t take_part(size_t slots, int64_t t) {
    const size_t owners = forced_.load(std::memory_order_relaxed)
                              ? active_.load(std::memory_order_relaxed)
                              : grow_active(slots, t);
    owners_.store(owners, std::memory_order_relaxed);
    return owners;
  }

  // The threads taking part in batches (the caller and workers 1 to
  // active - 1), after one more is tried when it is time; called by the
  // caller as it publishes a batch at `t`.
  size_t grow_active(size_t slots, int64_t t) {
    uint32_t active = active_.load(std::memory_order_relaxed);
    if (t - last_look_ns_ < (room_readable_ ? kLookNs : kBlindLookNs)) return active;
    last_look_ns_ = t;
    // Looked at also while all take part, so that a worker can tell passing
    // from lasting contention (see watch_sharing). The calling thread's CPUs
    // as they are now: the host may have changed them.
    cpu_set_t cpus;
    std::optional<double> room;
    if (sched_getaffinity(0, sizeof(cpus), &cpus) == 0) room = cpu_room_.look_now(cpus, t);
    room_.store(room.value_or(-1), std::memory_order_relaxed);
    if (load::taking_part_after_look(room, active, slots, !room_readable_) > active) {
      if (active_.compare_exchange_strong(active, active + 1)) {
        last_change_ns_.store(t, std::memory_order_relaxed);
        futex_wake_all(active_);
        return active + 1;
      }
    }
    return active;
  }

  // One thread fewer takes part (not below the caller alone, nor while the
  // last look found CPUs enough for all that take part: the system will
  // spread them); called by a worker that found another worker on its CPU at
  // `t`.
  void shrink_active(int64_t t) {
    uint32_t active = active_.load(std::memory_order_relaxed);
    const double room = room_.load(std::memory_order_relaxed);
    if (!load::too_little_room(room >= 0 ? std::optional(room) : std::nullopt, active)) return;
    if (active <= 1 || forced_.load(std::memory_order_relaxed) ||
        !active_.compare_exchange_strong(active, active - 1))
      return;
    last_change_ns_.store(t, std::memory_order_relaxed);
  }

  // Where share s of `units` split `slots` ways begins.
  static uint64_t share_begin(size_t units, size_t slots, size_t s) {
    return static_cast<uint64_t>(units * s / slots);
  }

  // The next-reads hint, stored before the batch is published; returns the
  // batch's generation.
  uint32_t begin_batch(const NextReads* next) {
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
    return g;
  }

  // The generation that wakes the workers, after the fields and the words
  // (whose release stores a valid claim synchronises with).
  void publish(uint32_t g, int64_t t) {
    published_ns_.store(t, std::memory_order_relaxed);
    published_cpu_.store(sched_getcpu(), std::memory_order_relaxed);
    gen_.store(g);  // seq_cst: ordered before the sleeper count read
    if (sleepers_.load() != 0) futex_wake_all(gen_);
  }

  // Waits until the workers have completed `want` in all. The claimed work
  // runs on threads that are awake, or that the system has descheduled: the
  // caller spins a little, then sleeps (its CPU free for another thread)
  // until a worker reports.
  void wait_for(size_t slots, uint64_t want) {
    const auto done = [&] { return completed(slots) >= want; };
    while (!spin_until(done, kCallerSpinNs)) {
      caller_waiting_.store(true);
      const uint32_t seen = wake_.load();
      if (!done()) futex_wait(wake_, seen);
      caller_waiting_.store(false, std::memory_order_relaxed);
    }
  }

  // Tasks or units run by the workers so far.
  uint64_t completed(size_t slots) const {
    uint64_t sum = 0;
    for (size_t s = 1; s < slots; ++s) sum += slots_[s].done.load(std::memory_order_acquire);
    return sum;
  }

  // Marks the calling thread as inside a task while it works on its batch
  // (a call from a task runs on that thread), whichever way it leaves.
  struct InTask {
    InTask() { t_in_task = true; }
    ~InTask() { t_in_task = false; }
    InTask(const InTask&) = delete;
    InTask& operator=(const InTask&) = delete;
  };

  // A task of the caller's threw: the work no thread has claimed yet is
  // taken off the batch, and the caller waits for the claimed work to end
  // before the exception leaves, as that work may use the caller's stack.
  // `want`: the workers' completions to wait for had the batch run whole.
  // Both kinds of word hold a limit in their high half and how far the claims
  // have come in their low half; a word is emptied by moving the one to the
  // other.
  void abandon(std::atomic<uint64_t> Slot::*word, size_t slots, uint64_t want) {
    for (size_t s = 0; s < slots; ++s) {
      std::atomic<uint64_t>& w = slots_[s].*word;
      for (uint64_t v = w.load(); (v & 0xffffffffu) < (v >> 32);) {
        const uint64_t limit = v >> 32;
        if (w.compare_exchange_weak(v, limit << 32 | limit)) {
          want -= limit - (v & 0xffffffffu);
          break;
        }
      }
    }
    wait_for(slots, want);
  }

  // Runs the current batch's unclaimed tasks, those of slot `self` first,
  // counting in `ran` each task this thread claims. A worker
  // (done != nullptr) reports its own slot's tasks before it looks at the
  // others' lines, so that the caller need not wait for that look.
  void work_tasks(size_t self, size_t slots, uint64_t& ran, uint64_t* done) {
    uint64_t reported = 0;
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
        const size_t owners = owners_.load(std::memory_order_relaxed);
        ++ran;  // before: a task that throws was claimed all the same
        task(ctx, s + static_cast<size_t>(i) * owners);
      }
      if (done != nullptr && (k == 0 || k + 1 == slots) && ran != reported) {
        *done += ran - reported;
        reported = ran;
        report(self, *done);
      }
    }
  }

  // Runs the current batch's unclaimed units: pieces from the front of slot
  // `self`'s range, then pieces from the back of the others', counting in
  // `ran` the units this thread claims. Reports as work_tasks does.
  void work_ranges(size_t self, size_t slots, uint64_t& ran, uint64_t* done) {
    uint64_t reported = 0;
    for (size_t k = 0; k < slots; ++k) {
      const bool own = k == 0;
      std::atomic<uint64_t>& r = slots_[(self + k) % slots].range;
      uint64_t v = r.load(std::memory_order_relaxed);
      for (;;) {
        const uint64_t b = v & 0xffffffffu, e = v >> 32;
        if (b >= e) break;
        // The owner takes half of what is left (fewer, longer streams), the
        // others a piece; the piece size may be a newer batch's: any size
        // claims validly.
        const uint64_t piece = piece_.load(std::memory_order_relaxed);
        const uint64_t n = std::min<uint64_t>(e - b, own ? std::max(piece, (e - b) / 2) : piece);
        const uint64_t want = own ? v + n : (e - n) << 32 | b;
        if (!r.compare_exchange_weak(v, want, std::memory_order_acq_rel, std::memory_order_relaxed))
          continue;
        auto* const body = body_.load(std::memory_order_relaxed);
        void* const ctx = ctx_.load(std::memory_order_relaxed);
        const uint64_t lo = own ? b : e - n;
        ran += n;
        body(ctx, static_cast<size_t>(lo), static_cast<size_t>(lo + n));
        v = r.load(std::memory_order_relaxed);
      }
      if (done != nullptr && (k == 0 || k + 1 == slots) && ran != reported) {
        *done += ran - reported;
        reported = ran;
        report(self, *done);
      }
    }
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
  void fetch_next(size_t self, uint32_t g, Fetched& fetched) {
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
    // The start of the share run_range gave this slot last time (none when
    // it owned none).
    const size_t owners = owners_.load(std::memory_order_relaxed);
    if (self >= owners) return;
    const size_t first = share_begin(total, owners, self);
    const size_t hi =
        first + std::min<size_t>(share_begin(total, owners, self + 1) - first, kMaxNextShare);
    size_t lo = std::max(first, fetched.upto);
    for (size_t i = 0, base = 0; i < n && lo < hi; base += bytes[i++]) {
      const size_t end = std::min(hi, base + bytes[i]);
      while (lo < end) {
        const size_t stop = std::min(end, (lo + kSmallPage) & ~(kSmallPage - 1));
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

  // Where a worker stands: contended until when, awake until when (its
  // burst), its next nap, the CPU it started its last batch on, and which CPU
  // it keeps off (the caller's, while contended; -1: none) with the mask it
  // set to do so.
  struct Contention {
    int64_t until = 0;
    int64_t burst_end = 0;
    long nap_ns = kNapNs;
    int cpu = -1;
    int avoiding = -1;
    cpu_set_t set_mask{};
    load::RunDelay delay;
    // Samples in a row that found the CPU shared with another worker.
    int streak = 0;
  };

  // Waits for a batch after `seen`: spins, then sleeps until woken. A
  // contended worker spins to the end of its burst, then naps until a batch
  // has come (each nap twice as long as the last one that found none, up to
  // kMaxNapNs), which starts its next burst; and sleeps once the contention
  // ends.
  void wait_batch(uint32_t seen, Contention& c) {
    const auto arrived = [&] { return gen_.load(std::memory_order_acquire) != seen; };
    const int64_t t = now_ns();
    const bool contended = t < c.until;
    if (spin_until(arrived, contended ? c.burst_end - t : kWorkerSpinNs)) return;
    while (contended && now_ns() < c.until) {
      const timespec nap{0, c.nap_ns};
      ::syscall(SYS_futex, reinterpret_cast<uint32_t*>(&gen_), FUTEX_WAIT_PRIVATE, seen, &nap,
                nullptr, 0);
      if (arrived()) {
        c.burst_end = now_ns() + kBurstNs;
        c.nap_ns = kNapNs;
        return;
      }
      c.nap_ns = std::min(2 * c.nap_ns, kMaxNapNs);
    }
    while (!arrived()) {
      sleepers_.fetch_add(1);
      if (gen_.load() == seen) futex_wait(gen_, seen);
      sleepers_.fetch_sub(1);
    }
  }

  // Whether another worker taking part started its last batch on `cpu`.
  bool shares_cpu(size_t self, int cpu) const {
    if (cpu < 0) return false;  // where the system does not say
    const size_t active = active_.load(std::memory_order_relaxed);
    for (size_t s = 1; s < active; ++s)
      if (s != self && slots_[s].cpu.load(std::memory_order_relaxed) == cpu) return true;
    return false;
  }

  // Called as a worker starts on a batch at `start`. A worker that started
  // late shares its CPU: with another program, it is contended (with
  // another worker, see watch_sharing).
  void track_contention(size_t self, int64_t start, Contention& c) {
    const int cpu = sched_getcpu();
    if (cpu != c.cpu) slots_[self].cpu.store(c.cpu = cpu, std::memory_order_relaxed);
    // The time read after the generation is this batch's or a newer one's
    // (a smaller delay).
    if (const int test = test_off_.load(std::memory_order_relaxed); test != kNoTest) [[unlikely]] {
      c.until = test >= 0 ? start + kContendedNs : 0;
      if (test >= 0 && test != c.avoiding) keep_off(test, c);
      return;
    }
    if (start - published_ns_.load(std::memory_order_relaxed) > kLateNs && !shares_cpu(self, cpu))
      c.until = start + kContendedNs;
    const int caller = published_cpu_.load(std::memory_order_relaxed);
    if (start < c.until && cpu == caller && caller != c.avoiding) keep_off(caller, c);
  }

  // Moves the worker off the caller's CPU. Masks are read afresh each time:
  // the host may have changed them.
  void keep_off(int caller, Contention& c) {
    cpu_set_t mask;
    if (caller < 0 || caller >= CPU_SETSIZE || sched_getaffinity(0, sizeof(mask), &mask) != 0 ||
        CPU_COUNT(&mask) < 2 || !CPU_ISSET(caller, &mask))
      return;
    if (may_give_back(mask, c)) CPU_SET(c.avoiding, &mask);
    CPU_CLR(caller, &mask);
    c.avoiding = -1;
    if (sched_setaffinity(0, sizeof(mask), &mask) == 0) {
      c.avoiding = caller;
      c.set_mask = mask;
    }
  }

  // Gives back the CPU the worker kept off, once the contention is over.
  void give_back(Contention& c) {
    cpu_set_t mask;
    if (sched_getaffinity(0, sizeof(mask), &mask) == 0 && may_give_back(mask, c)) {
      CPU_SET(c.avoiding, &mask);
      sched_setaffinity(0, sizeof(mask), &mask);
    }
    c.avoiding = -1;
  }

  // Whether the worker, with `mask` its mask now, may run on the CPU it kept
  // off again: only while the host has left the mask as the worker set it
  // and one of the host's threads may still use that CPU. A host that
  // narrowed the process's threads meanwhile keeps the CPUs it set.
  bool may_give_back(const cpu_set_t& mask, const Contention& c) const {
    if (c.avoiding < 0 || !CPU_EQUAL(&mask, &c.set_mask)) return false;
    std::vector<pid_t> workers;
    for (size_t s = 1; s <= max_workers_; ++s)
      if (const pid_t tid = slots_[s].tid.load(std::memory_order_relaxed)) workers.push_back(tid);
    return sizing::process_may_use(c.avoiding, workers);
  }

  // Called after a worker's part of the batch it started at `start`, off
  // the batch's way: a worker that keeps waiting for its CPU while another
  // worker is on it makes one thread fewer take part, once that has held for
  // kShrinkStreak samples in a row.
  void watch_sharing(size_t self, int64_t start, Contention& c) {
    const int waited = c.delay.sample(start, [] { return load::run_delay_ns(); });
    if (waited < 0) return;
    // Counted from the last change in the threads taking part: the system
    // needs a moment to spread them anew.
    const bool counts = waited == 1 && shares_cpu(self, c.cpu) &&
                        c.delay.previous_ns() >= last_change_ns_.load(std::memory_order_relaxed);
    c.streak = counts ? c.streak + 1 : 0;
    if (c.streak >= kShrinkStreak) {
      shrink_active(start);
      c.streak = 0;
    }
  }

  [[noreturn]] void worker(size_t self) {
    t_in_task = true;
    prctl(PR_SET_TIMERSLACK, kNapSlackNs);
    slots_[self].tid.store(static_cast<pid_t>(::syscall(SYS_gettid)), std::memory_order_relaxed);
    // The process's CPUs, not those of the thread that happened to start the
    // pool (it may be pinned to one).
    if (CPU_COUNT(&cpus_) > 0) sched_setaffinity(0, sizeof(cpus_), &cpus_);
    Contention c;
    uint32_t seen = 0;
    uint64_t done = 0;
    Fetched fetched;
    for (;;) {
      // Out of the batches while the pool runs on fewer threads.
      for (uint32_t active; self >= (active = active_.load(std::memory_order_acquire));) {
        futex_wait(active_, active);
        c.delay.restart();
      }
      wait_batch(seen, c);
      const uint32_t g = gen_.load(std::memory_order_acquire);
      seen = g;
      if (self >= active_.load(std::memory_order_relaxed)) continue;
      const int64_t start = now_ns();
      track_contention(self, start, c);
      const size_t slots = n_slots_.load(std::memory_order_relaxed);
      // The kind read after the generation is this batch's or a newer one's;
      // either way the claims below are checked against the words.
      uint64_t ran = 0;
      if (ranges_.load(std::memory_order_relaxed)) {
        work_ranges(self, slots, ran, &done);
      } else {
        work_tasks(self, slots, ran, &done);
      }
      watch_sharing(self, start, c);
      // A contended worker naps at once: the hint's reads would only delay it.
      if (start >= c.until) {
        if (c.avoiding >= 0) give_back(c);
        fetch_next(self, g, fetched);
      }
    }
  }

  // The batch fields and the generation share the line the idle threads
  // spin on; each slot's words have lines of their own.
  std::vector<std::thread> threads_;
  std::unique_ptr<Slot[]> slots_;
  const size_t max_workers_;
  const cpu_set_t cpus_;  // where the workers start
  std::mutex run_mu_;  // one batch at a time
  alignas(64) std::atomic<void (*)(void*, size_t)> task_{nullptr};
  std::atomic<void (*)(void*, size_t, size_t)> body_{nullptr};
  std::atomic<void*> ctx_{nullptr};
  std::atomic<size_t> piece_{1};
  std::atomic<size_t> owners_{1};
  std::atomic<bool> ranges_{false};
  std::atomic<uint32_t> gen_{0};
  std::atomic<int64_t> published_ns_{0};  // when the last batch was published
  std::atomic<int> published_cpu_{-1};    // and on which CPU
  std::atomic<uint32_t> sleepers_{0};
  std::atomic<size_t> n_slots_{1};
  std::atomic<bool> forced_{false};
  // Tests: the CPU every worker keeps off as if contended (-1: no worker is
  // contended; kNoTest: as found).
  static constexpr int kNoTest = INT32_MIN;
  std::atomic<int> test_off_{kNoTest};
  // The threads taking part in batches (a futex word: the others sleep on
  // it), and when that last changed; see grow_active.
  alignas(64) std::atomic<uint32_t> active_{0};
  std::atomic<int64_t> last_change_ns_{0};
  // The CPUs the process could have had at the last look (-1: not known),
  // and the caller's looks, under run_mu_.
  std::atomic<double> room_{-1};
  const bool room_readable_ = load::CpuRoom::readable();
  load::CpuRoom cpu_room_{load::CpuRoom::system_tick_ns()};
  int64_t last_look_ns_ = 0;
  alignas(64) std::atomic<uint32_t> wake_{0};
  std::atomic<bool> caller_waiting_{false};
  // The last NextReads given, kept over batches without one. (Addresses as
  // integers: a mixed read may pair a length with no address.)
  alignas(64) std::array<std::atomic<uintptr_t>, NextReads::kMax> next_at_{};
  std::array<std::atomic<size_t>, NextReads::kMax> next_bytes_{};
  std::atomic<size_t> next_n_{0};
  std::atomic<uint32_t> next_id_{0};  // the generation of the batch that gave them
};

// The process's pool and its size, both read on first use. Never destroyed:
// a host may still call in from an exit handler, after the process's static
// objects are gone (so these are plain words, constant-initialised). The
// workers sleep until the process ends.
//
// A forked child has none of the parent's workers: only the thread that
// forked goes on. So the child reads its size and makes its pool anew on its
// next batch. The parent's pool is left as the child got it: a batch it was
// running when the process forked never ends there.
pthread_mutex_t g_making = PTHREAD_MUTEX_INITIALIZER;
std::atomic<size_t> g_size{0};  // 0: not read yet
std::atomic<Pool*> g_pool{nullptr};
cpu_set_t g_cpus;             // the process's CPUs when the size was read; under g_making
bool g_fork_handled = false;  // under g_making

struct Making {
  Making() { pthread_mutex_lock(&g_making); }
  ~Making() { pthread_mutex_unlock(&g_making); }
  Making(const Making&) = delete;
  Making& operator=(const Making&) = delete;
};

// Runs in a forked child, where a thread of the parent may have held the lock.
void forget_parent_pool() {
  g_making = PTHREAD_MUTEX_INITIALIZER;
  g_pool.store(nullptr, std::memory_order_relaxed);
  g_size.store(0, std::memory_order_relaxed);
}

Pool& pool() {
  if (Pool* p = g_pool.load(std::memory_order_acquire)) [[likely]]
    return *p;
  const size_t n = pool_size();
  const Making making;
  Pool* p = g_pool.load(std::memory_order_relaxed);
  if (p == nullptr) {
    p = new Pool(n - 1, g_cpus);
    g_pool.store(p, std::memory_order_release);
  }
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

namespace testing {

void force_threads_taking_part(size_t n) {
  if (pool_size() > 1) pool().force_taking_part(n);
}

size_t threads_taking_part() {
  return pool_size() > 1 ? pool().taking_part() : 1;
}

void contend_off_cpu(int cpu) {
  if (pool_size() > 1) pool().contend_off_cpu(cpu);
}

bool inside_task() {
  return t_in_task;
}

}  // namespace testing

size_t pool_workers() {
  return pool_size() > 1 ? pool().workers() : 0;
}

size_t pool_size() {
  size_t n = g_size.load(std::memory_order_acquire);
  if (n != 0) [[likely]]
    return n;
  const Making making;
  n = g_size.load(std::memory_order_relaxed);
  if (n == 0) {
    g_cpus = sizing::process_cpus();
    size_t cpus = static_cast<size_t>(CPU_COUNT(&g_cpus));
    if (cpus == 0) cpus = std::max(1u, std::thread::hardware_concurrency());
    n = sizing::pool_size_for(cpus, sizing::cgroup_cpus(),
                              sizing::omp_threads(std::getenv("OMP_NUM_THREADS")));
    if (!g_fork_handled) g_fork_handled = pthread_atfork(nullptr, nullptr, forget_parent_pool) == 0;
    g_size.store(n, std::memory_order_release);
  }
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

void run_range(size_t units, void (*body)(void* ctx, size_t b, size_t e), void* ctx,
               const NextReads* next) {
  if (units == 0) return;
  // As run_tasks: units are claimed as 32-bit positions.
  if (units > 1 && units < (size_t{1} << 31) && pool_size() > 1 && !t_in_task &&
      pool().workers() > 0 && pool().run_range(body, ctx, units, next))
    return;
  body(ctx, 0, units);
}

}  // namespace orvo::parallel
