#include "fork_handlers.h"

#include <pthread.h>

#include <atomic>
#include <cstddef>

namespace orvo::fork_handlers {

namespace {

constexpr size_t kStages = static_cast<size_t>(Stage::kCount);

// Plain words, constant-initialised: set() may run from any initialiser, in
// any order, and the handlers outlive every static object.
struct Slot {
  std::atomic<void (*)()> prepare{nullptr};
  std::atomic<void (*)()> parent{nullptr};
  std::atomic<void (*)()> child{nullptr};
};
constinit Slot g_slots[kStages];

void run(std::atomic<void (*)()> Slot::*which, bool forward) {
  for (size_t k = 0; k < kStages; ++k) {
    Slot& s = g_slots[forward ? k : kStages - 1 - k];
    if (void (*f)() = (s.*which).load(std::memory_order_acquire)) f();
  }
}

void prepare() {
  run(&Slot::prepare, true);
}
void parent() {
  run(&Slot::parent, false);
}
void child() {
  run(&Slot::child, false);
}

// Registered as the library is loaded, before any of its calls can run.
[[maybe_unused]] const bool g_registered = pthread_atfork(prepare, parent, child) == 0;

}  // namespace

void set(Stage stage, Handlers h) {
  Slot& s = g_slots[static_cast<size_t>(stage)];
  s.prepare.store(h.prepare, std::memory_order_release);
  s.parent.store(h.parent, std::memory_order_release);
  s.child.store(h.child, std::memory_order_release);
}

}  // namespace orvo::fork_handlers
