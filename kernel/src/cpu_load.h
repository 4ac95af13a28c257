// How the worker pool watches the machine's load: whether its threads wait
// for their CPUs (the scheduler's run delay of a thread), and how many CPUs
// the process could have had lately (the idle time of its CPUs plus its own
// CPU time). The pool takes fewer threads into its batches while they take
// turns on the CPUs that other programs leave free, and more again once there
// is room. The rules take the texts and clocks they decide from as inputs, so
// that tests can feed them.
#pragma once

#include <sched.h>

#include <cstdint>
#include <optional>
#include <string_view>

namespace orvo::parallel::load {

// A thread's run delay from the text of its /proc schedstat ("RUN WAIT
// SLICES", in ns): the time it was ready to run but waited for a CPU; -1
// when the text does not parse.
int64_t run_delay_of(std::string_view schedstat);

// The calling thread's run delay, read afresh (no descriptor is kept between
// reads); -1 when unreadable.
int64_t run_delay_ns();

namespace testing {
// Tests: each read keeps its file open `ns` longer (0: no longer).
void hold_run_delay_file(int64_t ns);
}  // namespace testing

// A worker's samples of its run delay, at most one every kSampleNs: whether
// it waited for its CPU more than 1/kWaitShare of the time since the last.
class RunDelay {
 public:
  static constexpr int64_t kSampleNs = 2'000'000;
  static constexpr int64_t kWaitShare = 4;

  // At `now`, with `delay` the thread's run delay (-1: unreadable): 1 when
  // it waited more than its share since the last sample, 0 when not, -1 when
  // no sample was due or there is no interval yet. `read` gives the delay
  // and is called only when a sample is due.
  template <class Read>
  int sample(int64_t now, Read&& read) {
    return due(now) ? take(now, read()) : -1;
  }
  int take(int64_t now, int64_t delay);

  // Whether a sample is due at `now`.
  bool due(int64_t now) const { return sampled_ns_ == 0 || now - sampled_ns_ >= kSampleNs; }
  // Passes over the sample due at `now`: the next one is due a period
  // later, and measures no interval.
  void skip(int64_t now) {
    sampled_ns_ = now;
    have_ = false;
  }

  // Forgets the samples (after a sleep, the next interval starts afresh).
  void restart() {
    sampled_ns_ = 0;
    have_ = false;
  }
  // When the sample before the last one was taken.
  int64_t previous_ns() const { return previous_ns_; }

 private:
  // The last try (a failed read is tried again a sample period later), and
  // whether it read a delay to measure the next interval from.
  int64_t sampled_ns_ = 0, previous_ns_ = 0, delay_ns_ = 0;
  bool have_ = false;
};

// The idle time (idle and iowait, in clock ticks) of the CPUs of `cpus`,
// summed from /proc/stat's "cpuN" lines; nullopt when none is listed.
std::optional<uint64_t> idle_ticks(std::string_view proc_stat, const cpu_set_t& cpus);

// How many CPUs the process could have had between two looks: the idle time
// of its CPUs and the process's own CPU time, over the time passed. A CPU kept
// busy by another program counts in neither; the process's own threads count
// whether they ran or slept, so the pool's own pauses between requests are
// no room (their idle time is offset by the CPU time they did not use).
class CpuRoom {
 public:
  explicit CpuRoom(int64_t tick_ns) : tick_ns_(tick_ns) {}

  // The room since the last look, at `now_ns` with `own_ns` of the process's
  // CPU time used in all and /proc/stat's text; nullopt on the first look or
  // when the text has none of `cpus`.
  std::optional<double> look(std::string_view proc_stat, const cpu_set_t& cpus, int64_t own_ns,
                             int64_t now_ns);

  // The same from this machine's files and clocks.
  std::optional<double> look_now(const cpu_set_t& cpus, int64_t now_ns);

  // Whether /proc/stat could be read when the pool started.
  static bool readable();
  // The length of a clock tick of /proc/stat, in ns.
  static int64_t system_tick_ns();

 private:
  int64_t tick_ns_;
  int64_t last_ns_ = 0, last_own_ns_ = 0;
  uint64_t last_idle_ = 0;
};

// How far the room must exceed the threads taking part before one more takes
// part, and how far below it must be before one fewer may. (The idle ticks of
// /proc/stat are 10 ms each: a look over eight CPUs 200 ms apart may be off
// by 0.4 of a CPU.)
constexpr double kRoom = 0.6;

// How many threads take part after a look that found `room` (nullopt: not
// known), with `taking_part` of the pool's `most` taking part before it: one
// more once there is room for it; with no /proc/stat to look at (`blind`),
// one more at every look.
inline size_t taking_part_after_look(std::optional<double> room, size_t taking_part, size_t most,
                                     bool blind) {
  if (taking_part >= most) return taking_part;
  const bool more = blind || (room && *room >= static_cast<double>(taking_part) + kRoom);
  return more ? taking_part + 1 : taking_part;
}

// Whether one fewer may take part: not while the last look found room for
// all that take part (the system will spread them again).
inline bool too_little_room(std::optional<double> room, size_t taking_part) {
  return !room || *room <= static_cast<double>(taking_part) - kRoom;
}

}  // namespace orvo::parallel::load
