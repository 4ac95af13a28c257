// For tests only: the GPU probe's answer is kept for the life of the process;
// tests that change what the probe would find start it afresh.
#pragma once

namespace orvo::compute::testing {

// Drops the kept answer (closing the libraries a successful probe kept
// loaded); the next backend choice probes again.
void forget_gpu_probe();

}  // namespace orvo::compute::testing
