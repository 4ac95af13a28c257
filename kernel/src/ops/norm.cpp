#include "ops/norm.h"

#include <cmath>
#include <bit>
#include <cstdint>

#include "parallel.h"

namespace orvo::ops {

namespace {

// Inputs of at least this many values (a batch of rows) go to the pool; a
// single token's vectors stay on the calling thread.
constexpr size_t kParallelValues = size_t{1} << 15;

// body(begin, end) over [0, n), in parallel when n is large.
template <class F>
void rows_of(size_t n, size_t values, F&& body) {
  if (values < kParallelValues) {
    body(size_t{0}, n);
    return;
  }
  parallel::for_range(n, 1, body);
}

template <bool kOffset>
Result<std::vector<float>> rms_rows(std::span<const float> x, std::span<const float> w, float eps,
                                    const char* msg) {
  const size_t d = w.size();
  if (d == 0 || x.size() % d != 0) return fail(EngineError::shape(msg));
  std::vector<float> y(x.size());
  const float fd = static_cast<float>(d);
  rows_of(x.size() / d, x.size(), [&](size_t r0, size_t r1) {
    for (size_t base = r0 * d; base < r1 * d; base += d) {
      const float* xr = x.data() + base;
      float s = 0.0f;
      for (size_t i = 0; i < d; ++i) s = s + xr[i] * xr[i];
      const float m = s / fd;
      const float inv = 1.0f / std::sqrt(m + eps);
      float* yr = y.data() + base;
      for (size_t i = 0; i < d; ++i) {
        if constexpr (kOffset) {
          yr[i] = (xr[i] * inv) * (w[i] + 1.0f);
        } else {
          yr[i] = (xr[i] * inv) * w[i];
        }
      }
    }
  });
  return y;
}

}  // namespace

Result<std::vector<float>> rms_norm(std::span<const float> x, std::span<const float> w, float eps) {
  return rms_rows<false>(x, w, eps, "rms_norm: x length must be multiple of weight len");
}

Result<std::vector<float>> rms_norm_gemma(std::span<const float> x, std::span<const float> w, float eps) {
  return rms_rows<true>(x, w, eps, "rms_norm_gemma: x length must be multiple of weight len");
}

float gelu_pytorch_tanh(float x) {
  constexpr float k_cubic = std::bit_cast<float>(0x3D372713u);  // 0.044715
  constexpr float k_scale = std::bit_cast<float>(0x3F4C422Au);  // sqrt(2/pi) in single precision
  const float t = ((k_cubic * x) * x) * x;
  const float u = t + x;
  const float v = u * k_scale;
  const float h = x * 0.5f;
  return (tanhf(v) + 1.0f) * h;
}

Result<std::vector<float>> geglu(std::span<const float> gate, std::span<const float> up) {
  if (gate.size() != up.size()) return fail(EngineError::shape("geglu length mismatch"));
  std::vector<float> out(gate.size());
  rows_of(gate.size(), gate.size(), [&](size_t b, size_t e) {
    for (size_t i = b; i < e; ++i) out[i] = gelu_pytorch_tanh(gate[i]) * up[i];
  });
  return out;
}

Result<std::vector<float>> swiglu(std::span<const float> gate, std::span<const float> up) {
  if (gate.size() != up.size()) return fail(EngineError::shape("swiglu length mismatch"));
  std::vector<float> out(gate.size());
  rows_of(gate.size(), gate.size(), [&](size_t b, size_t end) {
    for (size_t i = b; i < end; ++i) {
      const float e = expf(-gate[i]);
      out[i] = ((1.0f / (e + 1.0f)) * gate[i]) * up[i];
    }
  });
  return out;
}

}  // namespace orvo::ops
