#include "per_thread.h"

#include <mutex>
#include <vector>

#include "fork_handlers.h"

namespace orvo::detail {
namespace {

struct Owner {
  std::vector<void (*)()> releases;
  ~Owner();
};

// A plain flag: it outlives the owner's destructor.
thread_local bool t_owner_gone = false;

Owner::~Owner() {
  t_owner_gone = true;
  // Newest first, as destructors run.
  for (auto it = releases.rbegin(); it != releases.rend(); ++it) (*it)();
}

// Objects made after their thread's owner ended: still referenced from the
// process, never freed (there is nobody left on that thread to free them).
// Plain words, constant-initialised: nothing to destroy at exit, and no
// one-time set-up a fork could interrupt; the lock is held across a fork.
constinit std::mutex g_kept_mu;
constinit std::vector<void*>* g_kept = nullptr;  // made on first use, under g_kept_mu
const fork_handlers::Registration g_fork(fork_handlers::Stage::KeptPerThread,
                                         fork_handlers::kHeldAcross<g_kept_mu>);

void keep_for_process(void* obj) {
  std::lock_guard<std::mutex> lock(g_kept_mu);
  if (g_kept == nullptr) g_kept = new std::vector<void*>;
  g_kept->push_back(obj);
}

}  // namespace

void adopt_per_thread(void* obj, void (*release)()) {
  if (t_owner_gone) {
    keep_for_process(obj);
    return;
  }
  // Made on first use. When that is during the main thread's exit, after its
  // thread_local objects were destroyed, the owner is never destroyed: its
  // objects stay with the process, which is ending.
  thread_local Owner owner;
  owner.releases.push_back(release);
}

}  // namespace orvo::detail
