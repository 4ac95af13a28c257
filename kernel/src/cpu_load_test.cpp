#include "cpu_load.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace orvo::parallel::load {
namespace {

constexpr int64_t kTickNs = 10'000'000;  // 100 ticks a second
constexpr int64_t kMs = 1'000'000;

// /proc/stat's text with the given idle ticks per CPU (iowait a tenth of
// them), after the summary line and before the lines that follow the CPUs.
std::string proc_stat(const std::vector<uint64_t>& idle) {
  std::string t = "cpu  100 0 50 999999 10 0 0 0 0 0\n";
  for (size_t c = 0; c < idle.size(); ++c)
    t += "cpu" + std::to_string(c) + " 7 0 3 " + std::to_string(idle[c] - idle[c] / 10) + " " +
         std::to_string(idle[c] / 10) + " 0 1 0 0 0\n";
  return t + "intr 12345 0 0\nctxt 999\nbtime 1700000000\n";
}

cpu_set_t first_cpus(int n) {
  cpu_set_t s;
  CPU_ZERO(&s);
  for (int c = 0; c < n; ++c) CPU_SET(c, &s);
  return s;
}

TEST(CpuLoad, IdleTicksOfTheSetsCpus) {
  const std::string text = proc_stat({100, 200, 300, 400});
  EXPECT_EQ(idle_ticks(text, first_cpus(4)), 1000u);
  EXPECT_EQ(idle_ticks(text, first_cpus(2)), 300u);
  cpu_set_t odd;
  CPU_ZERO(&odd);
  CPU_SET(1, &odd);
  CPU_SET(3, &odd);
  CPU_SET(9, &odd);  // not listed
  EXPECT_EQ(idle_ticks(text, odd), 600u);
  cpu_set_t none;
  CPU_ZERO(&none);
  CPU_SET(9, &none);
  EXPECT_EQ(idle_ticks(text, none), std::nullopt);
  EXPECT_EQ(idle_ticks("", first_cpus(4)), std::nullopt);
  EXPECT_EQ(idle_ticks("cpu0 1 2 3\ncpu1 x y z a b c\n", first_cpus(4)), std::nullopt);
}

// The rule for taking one more thread in: two looks 200 ms apart over the
// CPUs of the process, with the idle time of each CPU and the process's own
// CPU time between them. The idle ticks of a CPU are 20 for a CPU idle all
// along.
TEST(CpuLoad, OneMoreThreadTakesPartOnceThereIsRoom) {
  struct Case {
    const char* what;
    int cpus;
    std::vector<uint64_t> idle;  // ticks each CPU was idle between the looks
    int64_t own_ms;              // the process's CPU time between them
    size_t taking_part, most;
    size_t want;
  };
  const Case cases[] = {
      {"idle machine, after a shrink", 8, {20, 20, 20, 20, 20, 20, 0, 0}, 400, 2, 8, 3},
      {"every CPU busy with others", 8, {0, 0, 0, 0, 0, 0, 0, 0}, 400, 2, 8, 2},
      {"two CPUs busy with others", 8, {0, 0, 0, 0, 0, 0, 0, 0}, 1200, 6, 8, 6},
      {"one of them free again", 8, {20, 0, 0, 0, 0, 0, 0, 0}, 1200, 6, 8, 7},
      {"room just enough", 8, {13, 0, 0, 0, 0, 0, 0, 0}, 1200, 6, 8, 7},   // 6.65
      {"room just short", 8, {11, 0, 0, 0, 0, 0, 0, 0}, 1200, 6, 8, 6},    // 6.55
      {"the pool's own pause is no room", 8, {10, 10, 10, 10, 0, 0, 0, 0}, 400, 4, 8, 4},
      {"all take part already", 8, {20, 20, 20, 20, 20, 20, 20, 20}, 0, 8, 8, 8},
      {"idle CPUs outside the set", 4, {0, 0, 0, 0, 20, 20, 20, 20}, 400, 2, 8, 2},
      {"one CPU idle: no room for a second thread", 1, {20}, 0, 1, 8, 1},
      {"two CPUs idle, one of them the caller's", 2, {0, 20}, 200, 1, 8, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CpuRoom room(kTickNs);
    std::vector<uint64_t> idle(c.idle.size(), 1000);
    const cpu_set_t cpus = first_cpus(c.cpus);
    const int64_t t0 = 5'000 * kMs, own0 = 77 * kMs;
    EXPECT_EQ(room.look(proc_stat(idle), cpus, own0, t0), std::nullopt);  // nothing to compare
    for (size_t i = 0; i < idle.size(); ++i) idle[i] += c.idle[i];
    const std::optional<double> r =
        room.look(proc_stat(idle), cpus, own0 + c.own_ms * kMs, t0 + 200 * kMs);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(taking_part_after_look(r, c.taking_part, c.most, false), c.want) << *r;
  }
}

TEST(CpuLoad, NoRoomIsKnownWithoutTwoGoodLooks) {
  const cpu_set_t cpus = first_cpus(2);
  CpuRoom room(kTickNs);
  EXPECT_EQ(room.look(proc_stat({100, 100}), cpus, 0, 1'000 * kMs), std::nullopt);
  // Text without the CPUs: no look at all (the one before still counts).
  EXPECT_EQ(room.look("garbage", cpus, 0, 1'100 * kMs), std::nullopt);
  EXPECT_EQ(room.look(proc_stat({120, 120}), cpus, 0, 1'200 * kMs), 2.0);
  // The clock standing still, or idle time going back: no room known.
  EXPECT_EQ(room.look(proc_stat({140, 140}), cpus, 0, 1'200 * kMs), std::nullopt);
  EXPECT_EQ(room.look(proc_stat({10, 10}), cpus, 0, 1'400 * kMs), std::nullopt);
  // Unknown room: one more only when there is nothing to look at.
  EXPECT_EQ(taking_part_after_look(std::nullopt, 3, 8, false), 3u);
  EXPECT_EQ(taking_part_after_look(std::nullopt, 3, 8, true), 4u);
  EXPECT_EQ(taking_part_after_look(std::nullopt, 8, 8, true), 8u);
}

TEST(CpuLoad, OneFewerOnlyWhileThereIsTooLittleRoom) {
  struct Case {
    std::optional<double> room;
    size_t taking_part;
    bool want;
  };
  const Case cases[] = {{std::nullopt, 8, true}, {8.0, 8, false}, {7.5, 8, false},
                        {7.4, 8, true},          {5.9, 8, true},  {0.3, 1, true}};
  for (const Case& c : cases)
    EXPECT_EQ(too_little_room(c.room, c.taking_part), c.want)
        << (c.room ? std::to_string(*c.room) : "unknown") << " for " << c.taking_part;
}

TEST(CpuLoad, RunDelayFromSchedstat) {
  EXPECT_EQ(run_delay_of("123 456 7\n"), 456);
  EXPECT_EQ(run_delay_of("0 0 0"), 0);
  EXPECT_EQ(run_delay_of(""), -1);
  EXPECT_EQ(run_delay_of("123"), -1);
  EXPECT_EQ(run_delay_of("1 x 2"), -1);
  EXPECT_EQ(run_delay_of("1 -5 2"), -1);
  EXPECT_GE(run_delay_ns(), 0);  // this thread's, where /proc has it
}

// A worker's samples: at most one per period, each telling whether it waited
// for its CPU more than a quarter of the time since the last one.
TEST(CpuLoad, RunDelaySamples) {
  struct Step {
    int64_t now_ms;
    int64_t delay_us;  // the delay read, if read (-1: unreadable)
    int want;
    bool read;  // whether the delay is read at all
  };
  const Step steps[] = {
      {10, 0, -1, true},         // the first: no interval
      {11, 0, -1, false},        // not due
      {12, 600, 1, true},        // waited 0.6 of 2 ms
      {14, 1000, 0, true},       // 0.4 of 2 ms: not more than a quarter
      {16, 1501, 1, true},       // just over a quarter
      {18, -1, -1, true},        // unreadable
      {19, 1600, -1, false},     // not due: tried a period after the failure
      {20, 1600, -1, true},      // no interval after a failure
      {22, 1700, 0, true},
  };
  RunDelay d;
  for (const Step& s : steps) {
    bool read = false;
    const int got = d.sample(s.now_ms * kMs, [&] {
      read = true;
      return s.delay_us < 0 ? -1 : s.delay_us * 1000;
    });
    EXPECT_EQ(got, s.want) << "at " << s.now_ms << " ms";
    EXPECT_EQ(read, s.read) << "at " << s.now_ms << " ms";
  }
  EXPECT_EQ(d.previous_ns(), 20 * kMs);
  d.restart();  // after a sleep: due at once, no interval
  EXPECT_TRUE(d.due(22 * kMs + 1));
  EXPECT_EQ(d.sample(23 * kMs, [] { return int64_t{9'000'000}; }), -1);
  EXPECT_EQ(d.sample(25 * kMs, [] { return int64_t{9'000'000}; }), 0);
  // A sample passed over: the next is due a period later, with no interval.
  EXPECT_FALSE(d.due(26 * kMs));
  d.skip(27 * kMs);
  EXPECT_FALSE(d.due(28 * kMs));
  EXPECT_EQ(d.sample(29 * kMs, [] { return int64_t{9'900'000}; }), -1);
  EXPECT_EQ(d.sample(31 * kMs, [] { return int64_t{10'500'001}; }), 1);
}

}  // namespace
}  // namespace orvo::parallel::load
