#include "fork_handlers.h"

#include <pthread.h>

#include <atomic>
#include <cstddef>

namespace orvo::fork_handlers {

namespace {

constexpr size_t kStages = static_cast<size_t>(Stage::kCount);

// Constant-initialised: set() may run from any initialiser, in any order.
// One pointer a stage, so a stage's handlers come in whole.
constinit std::atomic<const Handlers*> g_stages[kStages] = {};
// The stages whose prepare ran, for the handlers after this fork: a stage
// set meanwhile (by a library still loading) runs neither. Only the forking
// thread reads or writes it, and the C library runs one fork's handlers at
// a time.
constinit const Handlers* g_this_fork[kStages] = {};

void prepare() {
  for (size_t k = 0; k < kStages; ++k) {
    g_this_fork[k] = g_stages[k].load(std::memory_order_acquire);
    if (g_this_fork[k] != nullptr && g_this_fork[k]->prepare != nullptr) g_this_fork[k]->prepare();
  }
}

void after(void (*Handlers::*which)()) {
  for (size_t k = kStages; k-- > 0;) {
    if (g_this_fork[k] != nullptr && g_this_fork[k]->*which != nullptr) (g_this_fork[k]->*which)();
  }
}

void parent() {
  after(&Handlers::parent);
}
void child() {
  after(&Handlers::child);
}

// Registered as the library is loaded, before any of its calls can run.
[[maybe_unused]] const bool g_registered = pthread_atfork(prepare, parent, child) == 0;

}  // namespace

void set(Stage stage, const Handlers& h) {
  g_stages[static_cast<size_t>(stage)].store(&h, std::memory_order_release);
}

}  // namespace orvo::fork_handlers
