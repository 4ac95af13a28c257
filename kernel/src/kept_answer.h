// A value every thread would compute alike (a CPU feature, a page size, a
// kernel chosen from them), kept in one atomic word. Whichever thread asks
// first computes it; two that ask at once both do. No thread ever waits for
// another here, so neither can a forked child (see fork_handlers.h).
#pragma once

#include <atomic>

namespace orvo {

template <class T, T kUnknown>
class KeptAnswer {
 public:
  // The kept value, or make() kept now; make() must not give kUnknown.
  template <class Make>
  T get(Make&& make) {
    T v = v_.load(std::memory_order_acquire);
    if (v == kUnknown) [[unlikely]] {
      v = make();
      v_.store(v, std::memory_order_release);
    }
    return v;
  }

 private:
  std::atomic<T> v_{kUnknown};
};

}  // namespace orvo
