#include "pool_size.h"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <thread>

#include "proc_files.h"

namespace orvo::parallel::sizing {

using proc_files::parse_u64;
using proc_files::read_file;
using proc_files::split;
using proc_files::trim;

namespace {

std::optional<size_t> cpus_of(uint64_t quota, uint64_t period) {
  if (quota == 0 || period == 0) return std::nullopt;
  return static_cast<size_t>((quota + period - 1) / period);
}

// Calls `take(mask)` with the affinity mask of each thread of the process
// not in `skip` until it returns true; false when /proc/self/task cannot be
// listed or no mask could be read. Threads that end meanwhile are passed
// over.
template <class Take>
bool each_thread_mask(std::span<const pid_t> skip, Take&& take) {
  DIR* dir = ::opendir("/proc/self/task");
  if (dir == nullptr) return false;
  bool any = false;
  while (const dirent* e = ::readdir(dir)) {
    const auto tid = parse_u64(e->d_name);
    if (!tid || *tid == 0 || *tid > INT32_MAX) continue;
    if (std::find(skip.begin(), skip.end(), static_cast<pid_t>(*tid)) != skip.end()) continue;
    cpu_set_t mask;
    if (sched_getaffinity(static_cast<pid_t>(*tid), sizeof(mask), &mask) != 0) continue;
    any = true;
    if (take(mask)) break;
  }
  ::closedir(dir);
  return any;
}

}  // namespace

cpu_set_t process_cpus(std::span<const pid_t> skip) {
  cpu_set_t all;
  CPU_ZERO(&all);
  const long online = ::sysconf(_SC_NPROCESSORS_ONLN);
  // Usually the first thread read may use every CPU: no need to read more.
  const bool read = each_thread_mask(skip, [&](const cpu_set_t& mask) {
    CPU_OR(&all, &all, &mask);
    return online > 0 && CPU_COUNT(&all) >= online;
  });
  if (!read && sched_getaffinity(0, sizeof(all), &all) != 0) CPU_ZERO(&all);
  return all;
}

bool process_may_use(int cpu, std::span<const pid_t> skip) {
  if (cpu < 0 || cpu >= CPU_SETSIZE) return false;
  bool found = false;
  const bool read = each_thread_mask(skip, [&](const cpu_set_t& mask) {
    found = CPU_ISSET(cpu, &mask);
    return found;
  });
  return found || !read;
}

size_t pool_size_for(size_t cpus, std::optional<size_t> quota, size_t omp) {
  size_t n = std::max<size_t>(cpus, 1);
  if (quota) n = std::min(n, std::max<size_t>(*quota, 1));
  if (omp > 0) n = std::min(n, omp);
  return n;
}

size_t omp_threads(const char* value) {
  if (value == nullptr) return 0;
  const std::string_view s(value);
  const auto v = parse_u64(trim(s.substr(0, s.find(','))));
  if (!v || *v == 0 || *v > 4096) return 0;
  return static_cast<size_t>(*v);
}

std::optional<size_t> cpus_of_cpu_max(std::string_view text) {
  const auto fields = split(trim(text), ' ');
  if (fields.size() != 2) return std::nullopt;
  const auto quota = parse_u64(fields[0]), period = parse_u64(fields[1]);
  if (!quota || !period) return std::nullopt;  // "max": no limit
  return cpus_of(*quota, *period);
}

std::optional<size_t> cpus_of_cfs(std::string_view quota, std::string_view period) {
  const auto q = parse_u64(trim(quota)), p = parse_u64(trim(period));
  if (!q || !p) return std::nullopt;  // -1: no limit
  return cpus_of(*q, *p);
}

std::optional<std::string> cgroup_dir(std::string_view proc_cgroup, std::string_view mountinfo,
                                      bool v2) {
  // The process's path in the hierarchy: "0::/path" (v2), or
  // "ID:cpu,cpuacct:/path" (v1, the line whose controllers include cpu).
  const auto has_cpu = [](std::string_view list) {
    for (std::string_view c : split(list, ','))
      if (c == "cpu") return true;
    return false;
  };
  std::optional<std::string_view> path;
  for (std::string_view line : split(proc_cgroup, '\n')) {
    const size_t a = line.find(':'), b = a == std::string_view::npos ? a : line.find(':', a + 1);
    if (b == std::string_view::npos) continue;
    const std::string_view id = line.substr(0, a), ctl = line.substr(a + 1, b - a - 1);
    if (v2 ? (id == "0" && ctl.empty()) : has_cpu(ctl)) {
      path = line.substr(b + 1);
      break;
    }
  }
  if (!path || path->empty() || path->front() != '/') return std::nullopt;
  // Its mount: "ID PARENT MAJ:MIN ROOT POINT OPTIONS [TAGS] - TYPE SOURCE SUPER".
  for (std::string_view line : split(mountinfo, '\n')) {
    const auto f = split(line, ' ');
    size_t dash = 0;
    while (dash < f.size() && f[dash] != "-") ++dash;
    if (dash < 6 || dash + 3 >= f.size()) continue;
    const std::string_view type = f[dash + 1], super = f[dash + 3];
    if (v2 ? type != "cgroup2" : (type != "cgroup" || !has_cpu(super))) continue;
    const std::string_view root = f[3], point = f[4];
    // The path as seen from the mount's root (a container may see only its
    // own part of the hierarchy); outside that root, the mount's top.
    std::string_view rel = *path;
    if (root != "/") {
      if (rel.substr(0, root.size()) == root &&
          (rel.size() == root.size() || rel[root.size()] == '/')) {
        rel.remove_prefix(root.size());
      } else {
        rel = "";
      }
    }
    while (!rel.empty() && rel.back() == '/') rel.remove_suffix(1);
    if (rel.find("/..") != std::string_view::npos) rel = "";
    return std::string(point) + std::string(rel);
  }
  return std::nullopt;
}

std::optional<size_t> cgroup_cpus() {
  const std::string proc_cgroup = read_file("/proc/self/cgroup");
  const std::string mountinfo = read_file("/proc/self/mountinfo");
  std::optional<size_t> best;
  const auto take = [&best](std::optional<size_t> q) {
    if (q && (!best || *q < *best)) best = q;
  };
  for (bool v2 : {true, false}) {
    const auto dir = cgroup_dir(proc_cgroup, mountinfo, v2);
    if (!dir) continue;
    // The process's cgroup and the ones above it, up to the mount's top.
    const auto top = cgroup_dir("0::/\n1:cpu:/\n", mountinfo, v2);
    std::string d = *dir;
    for (int depth = 0; depth < 64; ++depth) {
      if (v2) {
        take(cpus_of_cpu_max(read_file(d + "/cpu.max")));
      } else {
        take(cpus_of_cfs(read_file(d + "/cpu.cfs_quota_us"), read_file(d + "/cpu.cfs_period_us")));
      }
      if (top && d.size() <= top->size()) break;
      const size_t slash = d.rfind('/');
      if (slash == std::string::npos || slash == 0) break;
      d.resize(slash);
    }
  }
  return best;
}

size_t pool_size_of(const cpu_set_t& cpus) {
  size_t n = static_cast<size_t>(CPU_COUNT(&cpus));
  if (n == 0) n = std::max(1u, std::thread::hardware_concurrency());
  return pool_size_for(n, cgroup_cpus(), omp_threads(std::getenv("OMP_NUM_THREADS")));
}

}  // namespace orvo::parallel::sizing
