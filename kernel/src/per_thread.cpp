#include "per_thread.h"

#include <mutex>
#include <vector>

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
void keep_for_process(void* obj) {
  static std::mutex* mu = new std::mutex;
  static std::vector<void*>* kept = new std::vector<void*>;
  std::lock_guard<std::mutex> lock(*mu);
  kept->push_back(obj);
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
