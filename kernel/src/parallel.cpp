#include "parallel.h"

#include <immintrin.h>
#include <sched.h>

#include <atomic>
#include <condition_variable>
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

// One batch of tasks. Threads claim task indices from `next`; the caller
// waits only for claimed tasks, so a worker that wakes late (a busy machine)
// finds nothing left and never holds the caller up. Workers keep the job
// alive through their own reference, whatever the caller has returned.
struct Job {
  void (*task)(void*, size_t);
  void* ctx;
  size_t n;
  std::atomic<size_t> next{0};
  std::atomic<size_t> done{0};

  // True when this call finished the last task.
  bool work() {
    size_t finished = 0;
    for (size_t i = next.fetch_add(1, std::memory_order_relaxed); i < n;
         i = next.fetch_add(1, std::memory_order_relaxed)) {
      task(ctx, i);
      ++finished;
    }
    return finished != 0 && done.fetch_add(finished, std::memory_order_acq_rel) + finished == n;
  }
};

thread_local bool t_in_task = false;

class Pool {
 public:
  explicit Pool(size_t workers) {
    threads_.reserve(workers);
    for (size_t i = 0; i < workers; ++i) threads_.emplace_back([this] { worker(); });
  }

  ~Pool() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      stop_ = true;
      generation_.fetch_add(1, std::memory_order_release);
    }
    wake_.notify_all();
    for (auto& t : threads_) t.join();
  }

  // false when another thread's batch holds the pool.
  bool run(void (*task)(void*, size_t), void* ctx, size_t n) {
    std::unique_lock<std::mutex> busy(run_mu_, std::try_to_lock);
    if (!busy.owns_lock()) return false;
    auto job = std::make_shared<Job>();
    job->task = task;
    job->ctx = ctx;
    job->n = n;
    {
      std::lock_guard<std::mutex> lock(mu_);
      job_ = job;
      generation_.fetch_add(1, std::memory_order_release);
    }
    wake_.notify_all();
    t_in_task = true;
    job->work();
    t_in_task = false;
    // Claimed tasks run on threads that are awake: spin a little, then sleep.
    for (int spin = 0; spin < 4000 && job->done.load(std::memory_order_acquire) != n; ++spin) _mm_pause();
    if (job->done.load(std::memory_order_acquire) != n) {
      std::unique_lock<std::mutex> lock(done_mu_);
      done_cv_.wait(lock, [&] { return job->done.load(std::memory_order_acquire) == n; });
    }
    {
      std::lock_guard<std::mutex> lock(mu_);
      job_.reset();
    }
    return true;
  }

 private:
  void worker() {
    t_in_task = true;
    uint64_t seen = 0;
    for (;;) {
      // The batches of a decode step come tens of microseconds apart: spin
      // ~0.1 ms before sleeping, as a futex wake of every worker costs more.
      for (int spin = 0; spin < 10000 && generation_.load(std::memory_order_acquire) == seen; ++spin) _mm_pause();
      std::shared_ptr<Job> job;
      {
        std::unique_lock<std::mutex> lock(mu_);
        wake_.wait(lock, [&] { return stop_ || generation_.load(std::memory_order_relaxed) != seen; });
        if (stop_) return;
        seen = generation_.load(std::memory_order_relaxed);
        job = job_;
      }
      if (job && job->work()) {
        { std::lock_guard<std::mutex> lock(done_mu_); }
        done_cv_.notify_all();
      }
    }
  }

  std::vector<std::thread> threads_;
  std::mutex run_mu_;            // one batch at a time
  std::mutex mu_;                // job_, generation_ changes, stop_
  std::condition_variable wake_;
  std::shared_ptr<Job> job_;
  bool stop_ = false;
  std::atomic<uint64_t> generation_{0};
  std::mutex done_mu_;
  std::condition_variable done_cv_;
};

Pool& pool() {
  static Pool p(pool_size() - 1);
  return p;
}

}  // namespace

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
  if (n_tasks > 1 && pool_size() > 1 && !t_in_task && pool().run(task, ctx, n_tasks)) return;
  for (size_t i = 0; i < n_tasks; ++i) task(ctx, i);
}

}  // namespace orvo::parallel
