// Helpers shared by the inference tests and benchmarks: scratch directories,
// CPU sessions over written bundles, deterministic inputs and plain
// double-precision references that use no engine code.
#pragma once

#include <stdlib.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "session/session.h"

namespace orvo::testkit {

// A fresh directory under base, removed with the object; path stays empty
// when it could not be made.
struct TempDir {
  std::filesystem::path path;

  explicit TempDir(std::string_view prefix = "orvo_",
                   const std::filesystem::path& base = std::filesystem::temp_directory_path()) {
    std::string templ = (base / (std::string(prefix) + "XXXXXX")).string();
    if (char* made = mkdtemp(templ.data())) path = made;
  }
  ~TempDir() {
    std::error_code ec;
    if (!path.empty()) std::filesystem::remove_all(path, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
};

// A CPU session over the bundle in dir. A non-empty model id is used as
// given instead of being detected from the bundle.
inline Result<Session> open_cpu_session(const std::filesystem::path& dir,
                                        std::string_view model_id = {}, bool profile_on = false) {
  SessionBuilder b = SessionBuilder::make();
  b.bundle_dir = dir;
  if (!model_id.empty()) {
    b.model_id = std::string(model_id);
    b.model_id_explicit = true;
  }
  b.compute = ComputePreference::Cpu;
  b.profile_on = profile_on;
  return SessionBuilder::build(std::move(b));
}

// start, start + step, start + 2 * step, ...
inline std::vector<float> ramp(size_t n, float start, float step) {
  std::vector<float> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = start + step * float(i);
  return v;
}

// Rows of x (width in) times w^T (out x in), in double.
inline std::vector<double> ref_matmul(const std::vector<float>& w, const std::vector<double>& x,
                                      size_t out, size_t in) {
  const size_t rows = x.size() / in;
  std::vector<double> y(rows * out, 0.0);
  for (size_t r = 0; r < rows; ++r)
    for (size_t o = 0; o < out; ++o)
      for (size_t i = 0; i < in; ++i) y[r * out + o] += double(w[o * in + i]) * x[r * in + i];
  return y;
}

// Rows of x (width in_f) times w^T (out_f x in_f), summed in double and
// rounded to float.
inline std::vector<float> ref_matvec(const std::vector<float>& w, const std::vector<float>& x,
                                     size_t out_f, size_t in_f) {
  const size_t rows = x.size() / in_f;
  std::vector<float> y(rows * out_f);
  for (size_t r = 0; r < rows; ++r) {
    for (size_t o = 0; o < out_f; ++o) {
      double s = 0;
      for (size_t i = 0; i < in_f; ++i) s += double(w[o * in_f + i]) * x[r * in_f + i];
      y[r * out_f + o] = float(s);
    }
  }
  return y;
}

// RMS norm of each row of x (eps 1e-6), scaled by w, or by 1 + w with plus_one.
inline std::vector<float> ref_rms(const std::vector<float>& x, const std::vector<float>& w,
                                  bool plus_one = false) {
  std::vector<float> out(x.size());
  const size_t n = w.size();
  for (size_t r = 0; r < x.size() / n; ++r) {
    double ss = 0;
    for (size_t j = 0; j < n; ++j) ss += double(x[r * n + j]) * x[r * n + j];
    const double inv = 1.0 / std::sqrt(ss / n + 1e-6);
    for (size_t j = 0; j < n; ++j) {
      out[r * n + j] = float(x[r * n + j] * inv * (plus_one ? 1.0 + w[j] : w[j]));
    }
  }
  return out;
}

}  // namespace orvo::testkit
