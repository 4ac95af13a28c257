#include "parallel.h"

#include <omp.h>
#include <sched.h>

#include <cstdlib>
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
  size_t threads = pool_size();
  // Nested calls and single tasks stay on the calling thread.
  if (n_tasks == 1 || threads <= 1 || omp_in_parallel()) {
    for (size_t i = 0; i < n_tasks; ++i) task(ctx, i);
    return;
  }
  if (threads > n_tasks) threads = n_tasks;
  const long long n = static_cast<long long>(n_tasks);
#pragma omp parallel for schedule(dynamic, 1) num_threads(static_cast<int>(threads))
  for (long long i = 0; i < n; ++i) task(ctx, static_cast<size_t>(i));
}

}  // namespace orvo::parallel
