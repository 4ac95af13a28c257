// What a fork does with each process-wide lock and once-state that a library
// call can hold. A forked child has only the thread that forked: a lock
// another thread held at the fork is never released there, and a one-time
// set-up it was inside never ends. So every such lock is listed here, and the
// one set of fork handlers of the library runs them in this order (prepare)
// and in the reverse order (after, in the parent and in the child).
//
// Held across the fork: taken before it, released after it on both sides, so
// the fork waits for the holder. A holder of one of these never waits for
// another thread, takes none of the others, and calls nothing that registers
// fork handlers (the C library holds its handler list through the fork).
//   Handles        the list of live model handles, then each handle's lock
//                  (ffi); the child marks the handles it cannot use
//   RegexSetUp     the regex engine's one-time set-up (inference)
//   KeptPerThread  objects kept for the process after their thread ended
//                  (kernel)
//
// Made anew in the child. Their holders wait for what a fork must not wait
// for: a device driver starting (up to seconds), libraries whose
// constructors register fork handlers of their own, threads being started.
// Their state is published whole, by one atomic store, or not at all, so the
// child finds it either done or not begun.
//   GpuProbe       the GPU probe's lock. A probe may start CUDA from its
//                  first step, so a child forked while one runs leaves CUDA
//                  alone (CudaState) and never asks for this lock (kernel)
//   CudaState      CUDA started (or maybe being started) before the fork:
//                  unusable in the child and its descendants (kernel)
//   Pool           the worker pool and the lock that makes it (kernel)
//
// One-time values computed without a lock (the CPU's features and the
// kernels chosen from them, the page size, the tokenizer's byte tables) are
// made by whichever thread comes first and published by one atomic store:
// no thread ever waits for them, in the parent or in a child.
#pragma once

#include <cstdint>
#include <mutex>

namespace orvo::fork_handlers {

enum class Stage : uint8_t {
  Handles,
  RegexSetUp,
  KeptPerThread,
  GpuProbe,
  CudaState,
  Pool,
  kCount,
};

struct Handlers {
  void (*prepare)() = nullptr;  // before the fork, on the forking thread
  void (*parent)() = nullptr;   // after it, in the parent
  void (*child)() = nullptr;    // after it, in the child (the forking thread alone)
};

// Sets the handlers of `stage`, kept by address (a constant of the owner's).
void set(Stage stage, const Handlers& h);
void set(Stage stage, const Handlers&& h) = delete;

// Each owner sets its handlers with a namespace-scope Registration, as the
// library is loaded: before its lock or state is first used.
struct Registration {
  Registration(Stage stage, const Handlers& h) { set(stage, h); }
  Registration(Stage stage, const Handlers&& h) = delete;
};

// The handlers of a lock held across the fork: taken before it, released
// after it in the parent and in the child.
template <std::mutex& M>
inline constexpr Handlers kHeldAcross = {[] { M.lock(); }, [] { M.unlock(); }, [] { M.unlock(); }};

}  // namespace orvo::fork_handlers
