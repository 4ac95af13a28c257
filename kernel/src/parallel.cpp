#include "parallel.h"

#include <pthread.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

#include "contention.h"
#include "fork_handlers.h"
#include "next_reads.h"
#include "pool_size.h"
#include "taking_part.h"
#include "wait.h"

namespace orvo::parallel {

namespace {

using wait::futex_wait;
using wait::futex_wake_all;
using wait::now_ns;
using wait::spin_until;

thread_local bool t_in_task = false;

// Waits. A worker between batches spins this long (the batches of a decode
// step come microseconds apart), then sleeps on the generation word; the
// caller spins on claimed work this long, then sleeps.
constexpr int64_t kWorkerSpinNs = 500'000;
constexpr int64_t kCallerSpinNs = 300'000;
// The timer slack of the workers' naps (the default, 50 us, would stretch
// them several times over).
constexpr long kNapSlackNs = 1'000;
// run_range: pieces per share (fewer when a share has fewer units).
constexpr size_t kPiecesPerShare = 16;

// Batches are published without locks, in one of two forms, each with a
// word per slot (slot 0 is the caller, slot s > 0 worker s-1) on its own
// cache line, so that a thread claims its own work without fighting the
// others for one line, and only a thread done with its own takes from the
// others' words.
//
// Not every worker need take part (see TakingPart): a batch's work is split
// among the threads taking part, its owners, slots 0 to owners - 1.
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
  // A pool of `size` threads, the caller included: starts as many of the
  // size - 1 workers as the system allows (a process or thread limit may
  // refuse some or all), each on the process's `cpus`; the caller covers the
  // rest. The pool is never destroyed (see pool()), so the threads are never
  // joined.
  Pool(size_t size, const cpu_set_t& cpus)
      : size_(size), slots_(std::make_unique<Slot[]>(size)), cpus_(cpus) {
    taking_part_.start(size);
    while (n_workers_ + 1 < size_ && start_worker(n_workers_ + 1)) ++n_workers_;
    n_slots_.store(n_workers_ + 1);
    taking_part_.start(n_workers_ + 1);
  }

  size_t size() const { return size_; }
  size_t workers() const { return n_workers_; }
  // The thread ids of the workers that have started.
  std::vector<pid_t> worker_tids() const {
    std::vector<pid_t> tids;
    for (size_t s = 1; s < size_; ++s)
      if (const pid_t tid = slots_[s].tid.load(std::memory_order_relaxed)) tids.push_back(tid);
    return tids;
  }
  TakingPart& taking_part() { return taking_part_; }
  // Tests: see testing::contend_off_cpu.
  void contend_off_cpu(int cpu) { test_off_.store(cpu); }

  // See parallel::settle.
  void settle() {
    files_ok_.store(false);  // seq_cst: ordered before the users are read
    while (file_users_.load() != 0) std::this_thread::yield();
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
    const size_t owners = take_part(t);
    const uint32_t g = begin_batch(next);
    // The workers' completions before any task of this batch can be claimed
    // (the last batch's are all in: the caller saw their sum).
    const uint64_t before = completed(slots);
    for (size_t s = 0; s < slots; ++s) {
      const uint64_t count = s < std::min(owners, n) ? (n - s + owners - 1) / owners : 0;
      slots_[s].claim.store(count << 32, std::memory_order_release);
    }
    publish(g, t);
    callers_part([&](uint64_t& mine) { work_tasks(0, slots, mine, nullptr); }, &Slot::claim, slots,
                 before + n);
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
    const size_t owners = take_part(t);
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
    callers_part([&](uint64_t& mine) { work_ranges(0, slots, mine, nullptr); }, &Slot::range, slots,
                 before + units);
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
  // more when it is time. Stored before the words, so that a valid claim
  // sees it.
  size_t take_part(int64_t t) {
    const size_t owners = taking_part_.for_batch(t);
    owners_.store(owners, std::memory_order_relaxed);
    return owners;
  }

  // The next-reads hint, stored before the batch is published; returns the
  // batch's generation. A batch lets the workers open files again (see
  // settle).
  uint32_t begin_batch(const NextReads* next) {
    if (!files_ok_.load(std::memory_order_relaxed)) [[unlikely]]
      files_ok_.store(true, std::memory_order_relaxed);
    const uint32_t g = gen_.load(std::memory_order_relaxed) + 1;
    if (next != nullptr) next_.give(*next, g);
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

  // A worker's licence to open a file (its scheduler statistics, the list of
  // the process's threads) for a moment: refused from settle() until the
  // next batch, so that no file a worker opens is open once a library call
  // has returned. Taken after the worker's part of a batch, which may end
  // after the batch, and so after the call.
  class FileUse {
   public:
    explicit FileUse(Pool& p) : p_(p) {
      p_.file_users_.fetch_add(1);  // seq_cst: ordered before the licence is read
      ok_ = p_.files_ok_.load();
      if (!ok_) p_.file_users_.fetch_sub(1);
    }
    ~FileUse() {
      if (ok_) p_.file_users_.fetch_sub(1);
    }
    FileUse(const FileUse&) = delete;
    FileUse& operator=(const FileUse&) = delete;
    explicit operator bool() const { return ok_; }

   private:
    Pool& p_;
    bool ok_;
  };

  // Marks the calling thread as inside a task while it works on its batch
  // (a call from a task runs on that thread), whichever way it leaves.
  struct InTask {
    InTask() { t_in_task = true; }
    ~InTask() { t_in_task = false; }
    InTask(const InTask&) = delete;
    InTask& operator=(const InTask&) = delete;
  };

  // The caller's part of the batch it published (`work` counts what it
  // claims), then the wait for the workers' part: until their completions
  // reach `all` less the caller's (`word`: the batch's kind of slot word).
  template <class Work>
  void callers_part(Work&& work, std::atomic<uint64_t> Slot::*word, size_t slots, uint64_t all) {
    uint64_t mine = 0;
    try {
      const InTask in;
      work(mine);
    } catch (...) {
      abandon(word, slots, all - mine);
      throw;
    }
    wait_for(slots, all - mine);
  }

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

  // Publishes a worker's completion count and wakes a sleeping caller.
  void report(size_t self, uint64_t done) {
    slots_[self].done.store(done);  // seq_cst: ordered before the waiting flag read
    if (caller_waiting_.load()) {
      wake_.fetch_add(1);
      futex_wake_all(wake_);
    }
  }

  // Where a worker stands: the CPU it started its last batch on, whether it
  // shares that CPU with another program, and whether it waits for it.
  struct WorkerState {
    int cpu = -1;
    Contention contention;
    TakingPart::Watch watch;
  };

  // Waits for a batch after `seen`: spins, then sleeps until woken (a
  // contended worker spins to the end of its burst, then naps; see
  // Contention).
  void wait_batch(uint32_t seen, WorkerState& w) {
    const auto arrived = [&] { return gen_.load(std::memory_order_acquire) != seen; };
    if (spin_until(arrived, w.contention.spin_ns(now_ns(), kWorkerSpinNs))) return;
    if (w.contention.nap_for_batch(gen_, seen)) return;
    while (!arrived()) {
      sleepers_.fetch_add(1);
      if (gen_.load() == seen) futex_wait(gen_, seen);
      sleepers_.fetch_sub(1);
    }
  }

  // Whether another worker taking part started its last batch on `cpu`.
  bool shares_cpu(size_t self, int cpu) const {
    if (cpu < 0) return false;  // where the system does not say
    const size_t active = taking_part_.count(std::memory_order_relaxed);
    for (size_t s = 1; s < active; ++s)
      if (s != self && slots_[s].cpu.load(std::memory_order_relaxed) == cpu) return true;
    return false;
  }

  // Called as a worker starts on a batch at `start`. A worker that started
  // late shares its CPU: with another program, it is contended (with
  // another worker, see TakingPart), and keeps off the caller's CPU.
  void track_contention(size_t self, int64_t start, WorkerState& w) {
    const int cpu = sched_getcpu();
    if (cpu != w.cpu) slots_[self].cpu.store(w.cpu = cpu, std::memory_order_relaxed);
    Contention& c = w.contention;
    int off = published_cpu_.load(std::memory_order_relaxed);
    if (const int test = test_off_.load(std::memory_order_relaxed); test != kNoTest) [[unlikely]] {
      c.set(test >= 0, start);
      off = test;
    } else {
      // The time read after the generation is this batch's or a newer
      // one's (a smaller delay).
      c.started(start, published_ns_.load(std::memory_order_relaxed),
                [&] { return shares_cpu(self, cpu); });
      if (cpu != off) return;
    }
    if (c.at(start) && off != c.avoiding()) {
      // Retried at the next batch when files may not be opened now.
      if (const FileUse use(*this); use) c.keep_off(off, [this] { return worker_tids(); });
    }
  }

  // Starts worker `self` on the process's CPUs, not on those of the thread
  // that happened to start the pool (it may be pinned to one); false when
  // the system refuses the thread.
  bool start_worker(size_t self) {
    struct Start {
      Pool* pool;
      size_t self;
    };
    auto* start = new Start{this, self};
    const auto entry = [](void* p) -> void* {
      const Start s = *static_cast<Start*>(p);
      delete static_cast<Start*>(p);
      s.pool->worker(s.self);
    };
    pthread_attr_t attr;
    pthread_t thread;
    int rc = pthread_attr_init(&attr);
    if (rc == 0) {
      if (CPU_COUNT(&cpus_) > 0) pthread_attr_setaffinity_np(&attr, sizeof(cpus_), &cpus_);
      rc = pthread_create(&thread, &attr, entry, start);
      pthread_attr_destroy(&attr);
    }
    // CPUs the system no longer allows: as the starting thread's, then.
    if (rc == EINVAL) rc = pthread_create(&thread, nullptr, entry, start);
    if (rc != 0) {
      delete start;
      return false;
    }
    pthread_detach(thread);
    return true;
  }

  [[noreturn]] void worker(size_t self) {
    t_in_task = true;
    prctl(PR_SET_TIMERSLACK, kNapSlackNs);
    slots_[self].tid.store(static_cast<pid_t>(::syscall(SYS_gettid)), std::memory_order_relaxed);
    WorkerState c;
    uint32_t seen = 0;
    uint64_t done = 0;
    NextReadsHint::Fetched fetched;
    for (;;) {
      // Out of the batches while the pool runs on fewer threads.
      if (taking_part_.wait_to_take_part(self)) c.watch.delay.restart();
      wait_batch(seen, c);
      const uint32_t g = gen_.load(std::memory_order_acquire);
      seen = g;
      if (self >= taking_part_.count(std::memory_order_relaxed)) continue;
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
      // A sample reads a file: when it may not now, it is due at the next batch.
      if (c.watch.delay.due(start)) {
        if (const FileUse use(*this); use)
          taking_part_.watch(start, c.watch, [&] { return shares_cpu(self, c.cpu); });
      }
      // A contended worker naps at once: the hint's reads would only delay it.
      if (!c.contention.at(start)) {
        if (c.contention.avoiding() >= 0) {
          if (const FileUse use(*this); use)
            c.contention.give_back([this] { return worker_tids(); });
        }
        next_.fetch(self, owners_.load(std::memory_order_relaxed), gen_, g, fetched);
      }
    }
  }

  // The batch fields and the generation share the line the idle threads
  // spin on; each slot's words have lines of their own.
  const size_t size_;
  size_t n_workers_ = 0;
  std::unique_ptr<Slot[]> slots_;
  const cpu_set_t cpus_;  // where the workers start
  std::mutex run_mu_;     // one batch at a time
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
  // Tests: the CPU every worker keeps off as if contended (-1: no worker is
  // contended; kNoTest: as found).
  static constexpr int kNoTest = INT32_MIN;
  std::atomic<int> test_off_{kNoTest};
  TakingPart taking_part_;
  // Workers may open files (see FileUse), and how many have one open now.
  alignas(64) std::atomic<bool> files_ok_{true};
  std::atomic<uint32_t> file_users_{0};
  alignas(64) std::atomic<uint32_t> wake_{0};
  std::atomic<bool> caller_waiting_{false};
  // The last NextReads given, kept over batches without one.
  alignas(64) NextReadsHint next_;
};

// The process's pool, made on first use. Never destroyed: a host may still
// call in from an exit handler, after the process's static objects are gone
// (so these are plain words, constant-initialised). The workers sleep until
// the process ends.
//
// Its size is read as it is made, from the CPUs of the process's threads
// (see pool_size.h). A forked child has none of the parent's workers: only
// the thread that forked goes on. So the child reads its size and makes a
// pool of its own on its next use. The parent's pool is left as the child got
// it: a batch it was running when the process forked never ends there.
pthread_mutex_t g_making = PTHREAD_MUTEX_INITIALIZER;
std::atomic<Pool*> g_pool{nullptr};

// In a forked child, where a thread of the parent may have held the lock.
void forget_parent_pool() {
  g_making = PTHREAD_MUTEX_INITIALIZER;
  g_pool.store(nullptr, std::memory_order_relaxed);
}
constexpr fork_handlers::Handlers kForkHandlers{.child = forget_parent_pool};
const fork_handlers::Registration g_fork(fork_handlers::Stage::Pool, kForkHandlers);

Pool& pool() {
  if (Pool* p = g_pool.load(std::memory_order_acquire)) [[likely]]
    return *p;
  pthread_mutex_lock(&g_making);
  Pool* p = g_pool.load(std::memory_order_relaxed);
  if (p == nullptr) {
    const cpu_set_t cpus = sizing::process_cpus();
    p = new Pool(sizing::pool_size_of(cpus), cpus);
    g_pool.store(p, std::memory_order_release);
  }
  pthread_mutex_unlock(&g_making);
  return *p;
}

}  // namespace

namespace testing {

void force_threads_taking_part(size_t n) {
  pool().taking_part().force(n);
}

size_t threads_taking_part() {
  return pool().taking_part().count();
}

void contend_off_cpu(int cpu) {
  pool().contend_off_cpu(cpu);
}

std::vector<pid_t> worker_threads() {
  return pool().worker_tids();
}

bool inside_task() {
  return t_in_task;
}

}  // namespace testing

size_t pool_size() {
  return pool().size();
}

size_t pool_workers() {
  return pool().workers();
}

void settle() {
  // A process that made no pool has no worker to wait for.
  if (Pool* p = g_pool.load(std::memory_order_acquire)) p->settle();
}

void run_tasks(size_t n_tasks, void (*task)(void* ctx, size_t i), void* ctx,
               const NextReads* next) {
  if (n_tasks == 0) return;
  // Nested calls, single tasks and a pool of one stay on the calling thread.
  // Task indices are claimed as 32-bit counts; a larger batch (never made
  // by the engine) runs here.
  if (n_tasks > 1 && n_tasks < (size_t{1} << 31) && !t_in_task && pool().workers() > 0 &&
      pool().run(task, ctx, n_tasks, next))
    return;
  for (size_t i = 0; i < n_tasks; ++i) task(ctx, i);
}

void run_range(size_t units, void (*body)(void* ctx, size_t b, size_t e), void* ctx,
               const NextReads* next) {
  if (units == 0) return;
  // As run_tasks: units are claimed as 32-bit positions.
  if (units > 1 && units < (size_t{1} << 31) && !t_in_task && pool().workers() > 0 &&
      pool().run_range(body, ctx, units, next))
    return;
  body(ctx, 0, units);
}

}  // namespace orvo::parallel
