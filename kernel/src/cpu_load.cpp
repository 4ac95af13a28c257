/*
 * Reads the scheduler's run delay of the calling thread and the idle time of a set of CPUs from
 * /proc, and turns them into the pool's load signals. run_delay_ns reads the thread's schedstat
 * text and hands it to run_delay_of, and RunDelay::take compares the delay's growth with the time
 * between samples. CpuRoom::look keeps the previous idle sum, CPU time and clock, so each look
 * gives room only relative to the look before it.
 */
#include "cpu_load.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "proc_files.h"

namespace orvo::parallel::load {

using proc_files::parse_u64;
using proc_files::read_file;
using proc_files::split;

int64_t run_delay_of(std::string_view schedstat) {
  // The second field, found in place: a worker reads it between batches,
  // where it allocates nothing (an allocator a fork may catch held).
  std::string_view rest = proc_files::trim(schedstat);
  const size_t first_end = rest.find(' ');
  if (first_end == std::string_view::npos) return -1;
  rest.remove_prefix(first_end + 1);
  const auto v = parse_u64(rest.substr(0, rest.find(' ')));
  return v ? static_cast<int64_t>(*v) : -1;
}

namespace {
std::atomic<int64_t> g_test_hold_ns{0};
}  // namespace

void testing::hold_run_delay_file(int64_t ns) {
  g_test_hold_ns.store(ns, std::memory_order_relaxed);
}

int64_t run_delay_ns() {
  // Opened for each read: a descriptor kept between reads could be closed
  // by the host and its number given to one of the host's files.
  const int fd = ::open("/proc/thread-self/schedstat", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  if (const int64_t hold = g_test_hold_ns.load(std::memory_order_relaxed); hold > 0) [[unlikely]]
    std::this_thread::sleep_for(std::chrono::nanoseconds(hold));
  char buf[96];
  const ssize_t k = ::read(fd, buf, sizeof(buf));
  ::close(fd);
  return k > 0 ? run_delay_of(std::string_view(buf, static_cast<size_t>(k))) : -1;
}

int RunDelay::take(int64_t now, int64_t delay) {
  const int64_t since = sampled_ns_;
  const bool had = have_;
  sampled_ns_ = now;
  // The sample time moves even on a failed read, so the retry waits a full period, and a failed
  // read clears have_, so the next good read only sets a baseline.
  have_ = delay >= 0;
  if (delay < 0) return -1;
  const int64_t waited = delay - delay_ns_;
  previous_ns_ = since;
  delay_ns_ = delay;
  if (!had) return -1;  // the first: no interval yet
  // Example: the delay went from 1000 µs to 1501 µs over 2 ms; 501 µs × 4 = 2004 µs exceeds 2000
  // µs, so this gives 1.
  return waited * kWaitShare > now - since ? 1 : 0;
}

std::optional<uint64_t> idle_ticks(std::string_view proc_stat, const cpu_set_t& cpus) {
  uint64_t sum = 0;
  bool any = false;
  for (std::string_view line : split(proc_stat, '\n')) {
    // Only per-CPU lines ("cpu" and then a digit) count; the summary line and the other lines are
    // skipped.
    if (line.size() < 4 || line.substr(0, 3) != "cpu" || line[3] < '0' || line[3] > '9') continue;
    const auto f = split(line, ' ');
    const auto cpu = parse_u64(f[0].substr(3));
    if (f.size() < 6 || !cpu || *cpu >= CPU_SETSIZE || !CPU_ISSET(*cpu, &cpus)) continue;
    // Fields 4 and 5 are idle and iowait, and both count as idle time.
    const auto idle = parse_u64(f[4]), iowait = parse_u64(f[5]);
    if (!idle || !iowait) continue;
    sum += *idle + *iowait;
    any = true;
  }
  if (!any) return std::nullopt;
  return sum;
}

std::optional<double> CpuRoom::look(std::string_view proc_stat, const cpu_set_t& cpus,
                                    int64_t own_ns, int64_t now_ns) {
  const std::optional<uint64_t> idle = idle_ticks(proc_stat, cpus);
  if (!idle) return std::nullopt;
  std::optional<double> room;
  // Room is known only after an earlier look, with the clock moved on and the idle sum not gone
  // back; otherwise this gives nullopt, but this look still becomes the baseline.
  if (last_ns_ > 0 && now_ns > last_ns_ && *idle >= last_idle_) {
    const double idle_ns = static_cast<double>(*idle - last_idle_) * static_cast<double>(tick_ns_);
    // Example: 13 idle ticks of 10 ms are 130 ms, plus 1200 ms of own CPU time, over 200 ms: 1330
    // / 200 = 6.65 CPUs.
    room = (idle_ns + static_cast<double>(own_ns - last_own_ns_)) /
           static_cast<double>(now_ns - last_ns_);
  }
  last_ns_ = now_ns;
  last_idle_ = *idle;
  last_own_ns_ = own_ns;
  return room;
}

std::optional<double> CpuRoom::look_now(const cpu_set_t& cpus, int64_t now_ns) {
  rusage ru{};
  if (getrusage(RUSAGE_SELF, &ru) != 0) return std::nullopt;
  const int64_t own = (int64_t{ru.ru_utime.tv_sec} + ru.ru_stime.tv_sec) * 1'000'000'000 +
                      (int64_t{ru.ru_utime.tv_usec} + ru.ru_stime.tv_usec) * 1000;
  return look(read_file("/proc/stat"), cpus, own, now_ns);
}

bool CpuRoom::readable() {
  return !read_file("/proc/stat").empty();
}

int64_t CpuRoom::system_tick_ns() {
  const long hz = ::sysconf(_SC_CLK_TCK);
  // Falls back to 100 ticks a second when sysconf gives no answer.
  return 1'000'000'000 / (hz > 0 ? hz : 100);
}

}  // namespace orvo::parallel::load
