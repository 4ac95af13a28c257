/*
 * Write the calling thread's LOAD record. The set functions overwrite their field whatever LOAD_ON
 * is, the add functions sum only while LOAD_ON is true, and take returns a copy that leaves the
 * record as it was.
 */
#include "profile/profile.h"

namespace orvo::profile {

void load_profile_reset() {
  LOAD = LoadProfile{};
}
void load_profile_set_bundle(double ms) {
  LOAD.bundle_ms = ms;
}
void load_profile_add_dequant(double ms) {
  if (LOAD_ON) LOAD.dequant_ms += ms;
}
void load_profile_add_hadamard(double ms) {
  if (LOAD_ON) LOAD.hadamard_ms += ms;
}
void load_profile_set_materialize(double ms) {
  LOAD.materialize_ms = ms;
}
void load_profile_set_cuda_upload(double ms) {
  LOAD.cuda_upload_ms = ms;
}
LoadProfile load_profile_take() {
  return LOAD;
}

double duration_ms(std::chrono::nanoseconds d) {
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(d);
  // Splitting off whole seconds keeps the sub-second part exact before it becomes a double. For
  // example, 2,000,250,000 ns is 2 s plus 250,000 ns, giving (2 + 0.00025) * 1000 = 2000.25.
  const auto nanos = d - secs;
  return (static_cast<double>(secs.count()) + static_cast<double>(nanos.count()) / 1e9) * 1000.0;
}

double Stopwatch::elapsed_ms() const {
  return duration_ms(std::chrono::duration_cast<std::chrono::nanoseconds>(
      std::chrono::steady_clock::now() - start));
}

}  // namespace orvo::profile
