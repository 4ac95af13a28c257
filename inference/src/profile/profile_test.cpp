/*
 * Tests the per-thread load profile: a new thread starts with a zero record and the switch off,
 * LOAD_ON gates only the add functions, take leaves the record intact, reset clears the fields but
 * not the switch, and duration_ms returns milliseconds.
 */
#include "profile/profile.h"

#include <gtest/gtest.h>

#include <thread>

namespace orvo::profile {
namespace {

// Exact comparison of every field suits here because each field is either untouched or written
// with an exact value.
bool all_zero(const LoadProfile& p) {
  return p.bundle_ms == 0.0 && p.dequant_ms == 0.0 && p.hadamard_ms == 0.0 &&
         p.materialize_ms == 0.0 && p.cuda_upload_ms == 0.0;
}

// Each test runs on a fresh thread so the per-thread record starts untouched.
template <class F>
void on_fresh_thread(F f) {
  // The thread's LOAD and LOAD_ON begin as their zero initialisers, whatever the test thread has
  // already written.
  std::thread t(f);
  t.join();
}

TEST(LoadProfile, FreshThreadStartsAtZeroAndOff) {
  on_fresh_thread([] {
    EXPECT_TRUE(all_zero(load_profile_take()));
    EXPECT_FALSE(LOAD_ON);
  });
}

TEST(LoadProfile, SwitchGatesOnlyPerTensorSums) {
  on_fresh_thread([] {
    LOAD_ON = false;
    load_profile_reset();
    load_profile_set_bundle(1.5);
    load_profile_add_dequant(2.0);
    load_profile_add_hadamard(3.0);
    load_profile_set_materialize(4.0);
    load_profile_set_cuda_upload(5.0);
    // With the switch off both add calls were dropped, while all three set calls still took
    // effect.
    LoadProfile p = load_profile_take();
    EXPECT_EQ(p.bundle_ms, 1.5);
    EXPECT_EQ(p.dequant_ms, 0.0);
    EXPECT_EQ(p.hadamard_ms, 0.0);
    EXPECT_EQ(p.materialize_ms, 4.0);
    EXPECT_EQ(p.cuda_upload_ms, 5.0);

    LOAD_ON = true;
    load_profile_add_dequant(2.0);
    // 2.0 + 0.25 is exactly 2.25 in binary floating point, so EXPECT_EQ can be used instead of a
    // tolerance.
    load_profile_add_dequant(0.25);
    load_profile_add_hadamard(3.0);
    load_profile_set_bundle(7.0);  // set, not added
    p = load_profile_take();
    EXPECT_EQ(p.dequant_ms, 2.25);
    EXPECT_EQ(p.hadamard_ms, 3.0);
    EXPECT_EQ(p.bundle_ms, 7.0);

    // Taking does not reset; reset clears every field but not the switch.
    EXPECT_EQ(load_profile_take().dequant_ms, 2.25);
    load_profile_reset();
    EXPECT_TRUE(all_zero(load_profile_take()));
    EXPECT_TRUE(LOAD_ON);
  });
}

TEST(LoadProfile, ThreadsKeepTheirOwnRecords) {
  on_fresh_thread([] {
    LOAD_ON = true;
    load_profile_set_bundle(9.0);
    load_profile_add_dequant(1.0);
    on_fresh_thread([] {
      EXPECT_TRUE(all_zero(load_profile_take()));
      EXPECT_FALSE(LOAD_ON);
      load_profile_set_bundle(3.0);
    });
    EXPECT_EQ(load_profile_take().bundle_ms, 9.0);
    EXPECT_EQ(load_profile_take().dequant_ms, 1.0);
  });
}

TEST(LoadProfile, DurationMilliseconds) {
  using namespace std::chrono;
  EXPECT_EQ(duration_ms(nanoseconds(0)), 0.0);
  EXPECT_EQ(duration_ms(milliseconds(1500)), 1500.0);
  EXPECT_DOUBLE_EQ(duration_ms(nanoseconds(2'000'250'000)), 2000.25);
  // Milliseconds, not seconds or microseconds: a 5 ms sleep reads at least 5.
  const Stopwatch w = Stopwatch::now();
  std::this_thread::sleep_for(milliseconds(5));
  // Only a lower bound is checked, because a sleep can overrun.
  EXPECT_GE(w.elapsed_ms(), 5.0);
}

}  // namespace
}  // namespace orvo::profile
