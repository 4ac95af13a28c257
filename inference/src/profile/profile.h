// Per-thread load timings: where the time of opening a model went. The record
// belongs to the thread, not to a model: it holds whatever was last built here.
#pragma once

#include <chrono>

namespace orvo::profile {

// Durations in milliseconds.
struct LoadProfile {
  double bundle_ms = 0.0;
  double dequant_ms = 0.0;
  double hadamard_ms = 0.0;
  double materialize_ms = 0.0;
  double cuda_upload_ms = 0.0;
};

// The calling thread's record and profiling switch; the switch gates only the
// per-tensor sums (dequant_ms, hadamard_ms).
inline thread_local LoadProfile LOAD{};
inline thread_local bool LOAD_ON = false;

void load_profile_reset();
void load_profile_set_bundle(double ms);
void load_profile_add_dequant(double ms);
void load_profile_add_hadamard(double ms);
void load_profile_set_materialize(double ms);
void load_profile_set_cuda_upload(double ms);
// A copy; the record is not reset.
LoadProfile load_profile_take();

// Monotonic timing of one step.
struct Stopwatch {
  std::chrono::steady_clock::time_point start;

  static Stopwatch now() { return {std::chrono::steady_clock::now()}; }
  double elapsed_ms() const;
};

// (whole seconds + nanoseconds / 1e9) * 1000, as the profile records durations.
double duration_ms(std::chrono::nanoseconds d);

}  // namespace orvo::profile

namespace orvo {
using profile::LOAD;
using profile::LOAD_ON;
using profile::LoadProfile;
}  // namespace orvo
