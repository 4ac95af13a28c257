// Per-thread objects that stay usable while the thread is being torn down.
//
// A `thread_local std::vector` is destroyed by the thread's exit clean-up, and
// a host may still call in after that: from an atexit handler (the main
// thread's thread_local objects are gone by then), or from the destructor of
// one of its own static or thread_local objects. The next use of the vector
// would touch freed memory. Here the slot itself is a plain pointer, which
// has no destructor; one owner per thread deletes the thread's objects when
// the thread ends and empties their slots, so that a call after that starts
// from a fresh object. Such a late object is kept for the rest of the
// process (at most one per type and thread that calls in while it ends).
#pragma once

#include <utility>

namespace orvo {

namespace detail {

// Hands `obj` (just made with new) to this thread's owner; `release` deletes
// it and empties its slot when the thread ends.
void adopt_per_thread(void* obj, void (*release)());

template <class T>
struct PerThreadSlot {
  static inline thread_local T* p = nullptr;
};

}  // namespace detail

// This thread's T (value-initialised on first use). Each T is one slot, so
// give each set of buffers a type of its own (a struct in an unnamed
// namespace).
template <class T>
T& per_thread() {
  T*& p = detail::PerThreadSlot<T>::p;
  if (p == nullptr) [[unlikely]] {
    p = new T();
    detail::adopt_per_thread(p, [] { delete std::exchange(detail::PerThreadSlot<T>::p, nullptr); });
  }
  return *p;
}

}  // namespace orvo
