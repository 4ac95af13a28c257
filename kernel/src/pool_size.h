// How big the worker pool is: the CPUs the process may use (the affinity of
// its threads, and a cgroup CPU quota where one is set), lowered, never
// raised, by OMP_NUM_THREADS. Each rule is split from the files it reads, so
// that tests can feed it texts.
#pragma once

#include <sched.h>
#include <sys/types.h>

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace orvo::parallel::sizing {

// The pool size for `cpus` usable CPUs, a CPU quota (nullopt: none) and
// OMP_NUM_THREADS's value (0: unset), which may lower the size, never raise it.
size_t pool_size_for(size_t cpus, std::optional<size_t> quota, size_t omp);

// OMP_NUM_THREADS's first entry (it may be a list, "4,2"); 0 when unset or
// not a positive number.
size_t omp_threads(const char* value);

// CPUs a cgroup v2 cpu.max allows ("QUOTA PERIOD" -> ceil(QUOTA/PERIOD);
// "max PERIOD" or text that does not parse -> nullopt).
std::optional<size_t> cpus_of_cpu_max(std::string_view text);

// The same from cgroup v1's cpu.cfs_quota_us and cpu.cfs_period_us (a quota
// of -1 is none).
std::optional<size_t> cpus_of_cfs(std::string_view quota, std::string_view period);

// The directory of the process's cgroup, from /proc/self/cgroup and
// /proc/self/mountinfo: the unified (v2) hierarchy's, or with v2 false the v1
// hierarchy that has the cpu controller. nullopt when not found.
std::optional<std::string> cgroup_dir(std::string_view proc_cgroup, std::string_view mountinfo,
                                      bool v2);

// The CPU quota of this process: the smallest over its cgroup and the
// cgroups above it, in either hierarchy (nullopt: none).
std::optional<size_t> cgroup_cpus();

// The CPUs the process may use: the union of its threads' affinity masks, so
// that a host thread pinned to one CPU, or the thread that happens to call
// first, does not stand for the process. Threads in `skip` (the pool's own
// workers, whose masks the pool changes) are left out. Without
// /proc/self/task, the calling thread's mask. Empty only when no mask could
// be read.
cpu_set_t process_cpus(std::span<const pid_t> skip = {});

// The pool size of this process when it may use `cpus` (none: as many as
// the machine has): capped by its cgroup quota, lowered by OMP_NUM_THREADS.
size_t pool_size_of(const cpu_set_t& cpus);

// Whether a thread of the process other than those in `skip` may run on
// `cpu` (true when that cannot be read).
bool process_may_use(int cpu, std::span<const pid_t> skip);

}  // namespace orvo::parallel::sizing
