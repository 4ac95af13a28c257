// Read-only runs of 32-bit floats for weights: owned buffers that are never
// zero-filled before they are written, and floats borrowed in place from the
// mapped weight.bin.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

namespace orvo {

// An owned buffer of floats whose contents start undefined: the writer fills
// every value. Allocated with LargePageAllocator: large buffers are mapped
// 2 MiB-aligned with huge pages advised, so the first touch faults in few
// large pages (and no memset runs first).
class FloatArray {
 public:
  FloatArray() = default;
  static FloatArray uninit(size_t n);
  FloatArray(FloatArray&& o) noexcept;
  FloatArray& operator=(FloatArray&& o) noexcept;
  FloatArray(const FloatArray&) = delete;
  FloatArray& operator=(const FloatArray&) = delete;
  ~FloatArray();

  float* data() { return p_; }
  const float* data() const { return p_; }
  size_t size() const { return n_; }
  std::span<float> span() { return {p_, n_}; }

 private:
  void reset();
  float* p_ = nullptr;
  size_t n_ = 0;
};

// Room for byte streams copied out of the mapping: one 2 MiB-aligned
// reservation with huge pages advised, the streams one after another so that
// neighbours share pages. Pages are backed ahead of the copies, in windows
// whose first touches (each zeroes a page) can be spread over threads.
class ByteArena {
 public:
  // An arena of `capacity` bytes; null when the address space is refused.
  static std::shared_ptr<ByteArena> reserve(size_t capacity);
  ByteArena(const ByteArena&) = delete;
  ByteArena& operator=(const ByteArena&) = delete;
  ~ByteArena();
  // `n` bytes, 64-byte aligned; null when there is no room left. `unbacked`
  // gets the range whose pages the caller must touch before the copy: up to
  // `window` bytes past the taken ones, none if they are already backed.
  uint8_t* take(size_t n, size_t window, std::span<uint8_t>& unbacked);

 private:
  ByteArena() = default;
  void* raw_ = nullptr;  // the reservation; base_ is its first huge-page boundary
  uint8_t* base_ = nullptr;
  size_t cap_ = 0, used_ = 0, backed_ = 0, mapped_ = 0;
  std::mutex mu_;
};

// Bytes of memory the system reports as available (free plus reclaimable);
// 0 when it does not say.
size_t available_memory_bytes();

// A read-only run of floats: an owned buffer, or floats borrowed from memory
// that `owner` keeps alive (the file mapping).
class Floats {
 public:
  Floats() = default;
  explicit Floats(std::vector<float> v) : vec_(std::move(v)), p_(vec_.data()), n_(vec_.size()) {}
  explicit Floats(FloatArray a) : arr_(std::move(a)), p_(arr_.data()), n_(arr_.size()) {}
  Floats(const float* p, size_t n, std::shared_ptr<const void> owner)
      : keep_(std::move(owner)), p_(p), n_(n) {}
  Floats(const Floats&) = delete;
  Floats& operator=(const Floats&) = delete;

  const float* data() const { return p_; }
  size_t size() const { return n_; }
  bool empty() const { return n_ == 0; }
  const float* begin() const { return p_; }
  const float* end() const { return p_ + n_; }
  float operator[](size_t i) const { return p_[i]; }
  std::span<const float> span() const { return {p_, n_}; }
  operator std::span<const float>() const { return span(); }
  // A copy, for code that wants a plain vector.
  operator std::vector<float>() const { return {begin(), end()}; }

 private:
  std::vector<float> vec_;
  FloatArray arr_;
  std::shared_ptr<const void> keep_;
  const float* p_ = nullptr;
  size_t n_ = 0;
};

// Shared by reference count; the values never change once shared.
using FloatBuffer = std::shared_ptr<const Floats>;

inline FloatBuffer make_floats(std::vector<float> v) {
  return std::make_shared<const Floats>(std::move(v));
}
inline FloatBuffer make_floats(FloatArray a) {
  return std::make_shared<const Floats>(std::move(a));
}

// Drops the resident pages wholly inside `bytes` of a read-only file mapping;
// a later touch reads them back from the file.
void release_mapped_pages(std::span<const uint8_t> bytes);

}  // namespace orvo
