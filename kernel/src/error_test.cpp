/*
 * Checks the text form of every error kind, the errno and UTF-8 factories, that nested error text
 * is kept verbatim, and that ORVO_TRY hands back the first error it meets.
 */
#include "error.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <iomanip>
#include <sstream>

namespace orvo {
namespace {

TEST(EngineError, TextFormIsPrefixThenMessage) {
  struct Case {
    EngineError e;
    const char* text;
  };
  // One case per kind, plus an empty message, which still keeps its prefix.
  Case cases[] = {
      {EngineError::io("x"), "io: x"},
      {EngineError::format("missing tensor a"), "format: missing tensor a"},
      {EngineError::shape("cuda linear x"), "shape mismatch: cuda linear x"},
      {EngineError::quant("q"), "quant: q"},
      {EngineError::unsupported_family("f"), "unsupported family: f"},
      {EngineError::invalid_param("p"), "invalid param: p"},
      {EngineError::unsupported("u"), "unsupported: u"},
      {EngineError::format(""), "format: "},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.e.to_string(), c.text);
    std::ostringstream os;
    // Width 40 with fill '*' would pad every one of these texts if applied, so any padding makes
    // the output differ from to_string.
    os << std::setw(40) << std::setfill('*') << c.e;
    EXPECT_EQ(os.str(), c.text) << "stream fill/width must not apply";
  }
}

TEST(EngineError, FromErrnoCarriesSystemTextAndNumber) {
  EngineError e = EngineError::from_errno(EACCES);
  EXPECT_EQ(e.kind(), ErrorKind::Io);
  // The expected text is built from strerror itself, so it holds whatever the system's wording;
  // only the number 13 is fixed.
  EXPECT_EQ(e.to_string(), std::string("io: ") + std::strerror(EACCES) + " (os error 13)");
  EXPECT_EQ(EngineError::invalid_utf8_stream().to_string(),
            "io: stream did not contain valid UTF-8");
}

TEST(EngineError, NestedTextFormIsCopiedUnchanged) {
  EngineError inner = EngineError::unsupported("cudaGetDeviceCount failed");
  EngineError outer = EngineError::unsupported(
      "compute=cuda requested but CUDA/cuBLAS is unavailable: " + inner.to_string());
  // The inner text is embedded prefix and all, so the outer form shows "unsupported: " twice.
  EXPECT_EQ(outer.to_string(),
            "unsupported: compute=cuda requested but CUDA/cuBLAS is unavailable: unsupported: "
            "cudaGetDeviceCount failed");
}

Result<int> half(int x) {
  if (x % 2) return fail(EngineError::invalid_param("odd"));
  return x / 2;
}
Result<int> quarter(int x) {
  // ORVO_TRY returns from quarter on the first failing half, so the second half runs only when the
  // first succeeds.
  int h = ORVO_TRY(half(x));
  return ORVO_TRY(half(h));
}

TEST(EngineError, TryPropagatesFirstError) {
  // 8 halves to 4, then to 2.
  EXPECT_EQ(*quarter(8), 2);
  // 6 halves to 3, and halving 3 fails, so the error comes from the second call.
  auto r = quarter(6);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "invalid param: odd");
}

}  // namespace
}  // namespace orvo
