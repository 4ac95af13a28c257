/*
 * Tests the by-name library loading, the CUDA error text and the nvidia-smi name lookup without
 * needing a GPU. Ordinary system libraries serve as loadable candidates, a small function plays
 * the runtime's error-string lookup, and shell scripts written into a private PATH play the tool.
 */
#include "cuda_rt.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>

namespace orvo::cuda_rt {
namespace {

// When every candidate fails, the error names only the last one tried, followed by the loader's
// own message for it; the earlier failures leave no trace in the text.
TEST(OpenFirst, ReportsTheLastCandidateWhenNoneLoads) {
  const char* names[] = {"liborvo-missing-a.so", "liborvo-missing-b.so"};
  auto lib = open_first(names);
  ASSERT_FALSE(lib);
  EXPECT_EQ(lib.error().kind(), ErrorKind::Unsupported);
  // The loader's own text follows the name; take it from the loader itself.
  ASSERT_EQ(dlopen(names[1], RTLD_LAZY | RTLD_LOCAL), nullptr);
  // dlerror gives the text of the most recent loader failure, so it must be read straight after
  // the failing dlopen to match what open_first saw.
  const std::string loader = dlerror();
  EXPECT_EQ(lib.error().message(), "dlopen: liborvo-missing-b.so: " + loader);
  EXPECT_EQ(lib.error().message().find("missing-a"), std::string::npos);
}

TEST(OpenFirst, TakesTheFirstThatLoadsAndResolvesSymbols) {
  const char* names[] = {"liborvo-missing-a.so", "libc.so.6", "libm.so.6"};
  auto lib = open_first(names);
  ASSERT_TRUE(lib) << lib.error();
  // libc.so.6 is the first name that opens, so strlen resolves and cos does not, even though
  // libm.so.6 appears later in the list.
  EXPECT_TRUE(lib->symbol("strlen"));  // libc, not libm
  EXPECT_FALSE(lib->symbol("cos"));
  auto missing = lib->symbol("orvo_no_such_symbol");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), ErrorKind::Unsupported);
  EXPECT_NE(missing.error().message().find("orvo_no_such_symbol"), std::string::npos)
      << missing.error();
  // The message names the missing symbol but carries no kind prefix; the prefix is added only by
  // to_string or the stream operator.
  EXPECT_EQ(missing.error().message().find("unsupported"), std::string::npos);
}

TEST(OpenFirst, CandidateListsAreTheFourNamesInOrder) {
  EXPECT_STREQ(CUDART_CANDIDATES[0], "libcudart.so.12");
  EXPECT_STREQ(CUDART_CANDIDATES[1], "libcudart.so");
  EXPECT_STREQ(CUDART_CANDIDATES[2], "nvcudart.dll");
  EXPECT_STREQ(CUDART_CANDIDATES[3], "libcudart.dylib");
  EXPECT_STREQ(CUBLAS_CANDIDATES[0], "libcublas.so.12");
  EXPECT_STREQ(CUBLAS_CANDIDATES[1], "libcublas.so");
  EXPECT_STREQ(CUBLAS_CANDIDATES[2], "cublas64_12.dll");
  EXPECT_STREQ(CUBLAS_CANDIDATES[3], "libcublas.dylib");
}

// Status 2 gives plain text, status 3 gives text with an incomplete byte sequence, and any other
// status gives null, as a runtime with no text for it would.
const char* fake_error_string(int status) {
  switch (status) {
    case 2: return "out of memory";
    case 3: return "half \xE2\x82 sequence";
    default: return nullptr;
  }
}

// With a string the form is step, colon, then text with the broken bytes replaced; with null it is
// the step and the raw status, so -7 gives "cudaMalloc x cuda status=-7".
TEST(CudaErr, StepThenRuntimeTextOrStatus) {
  struct Case {
    const char* step;
    int status;
    const char* text;
  } cases[] = {
      {"cudaMalloc", 2, "unsupported: cudaMalloc: out of memory"},
      {"cudaMemcpy y", 3, "unsupported: cudaMemcpy y: half \xEF\xBF\xBD sequence"},
      {"cudaMalloc x", -7, "unsupported: cudaMalloc x cuda status=-7"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(cuda_err(fake_error_string, c.step, c.status).to_string(), c.text);
  }
}

// nvidia-smi stand-ins on a private PATH.
class SmiName : public ::testing::Test {
 protected:
  // PATH becomes a fresh empty directory, so nvidia_smi_name finds only the script that tool()
  // writes there, or nothing at all.
  void SetUp() override {
    old_path_ = getenv("PATH") ? getenv("PATH") : "";
    char tmpl[] = "/tmp/orvo_smi_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    setenv("PATH", dir_.c_str(), 1);
  }
  void TearDown() override {
    setenv("PATH", old_path_.c_str(), 1);
    // rmdir removes only an empty directory, so the files in it are unlinked first.
    unlink((dir_ + "/nvidia-smi").c_str());
    unlink((dir_ + "/args").c_str());
    rmdir(dir_.c_str());
  }
  void tool(const std::string& body) {
    const std::string path = dir_ + "/nvidia-smi";
    FILE* f = fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fputs(("#!/bin/sh\n" + body + "\n").c_str(), f);
    fclose(f);
    // The execute bits let the script be run as the nvidia-smi command.
    chmod(path.c_str(), 0755);
  }
  std::string old_path_;
  std::string dir_;
};

TEST_F(SmiName, MissingToolGivesNothing) {
  EXPECT_EQ(nvidia_smi_name(), std::nullopt);
}

// Only the first line counts, trimmed of spaces, tabs, carriage returns and wide spaces; a blank
// first line, no output, a nonzero exit or death by signal give nothing, while stderr output is
// ignored.
TEST_F(SmiName, FirstLineTrimmed) {
  struct Case {
    const char* script;
    std::optional<std::string> name;
  } cases[] = {
      {"printf 'GPU Zero\\nGPU One\\n'", "GPU Zero"},
      {"printf '  GPU Zero \\r\\nGPU One'", "GPU Zero"},
      {"printf 'No newline'", "No newline"},
      {"printf '\\342\\200\\203Wide\\343\\200\\200\\n'", "Wide"},  // U+2003, U+3000
      {"printf 'Bad \\377 byte\\n'", "Bad \xEF\xBF\xBD byte"},
      {"printf 'GPU\\n'; echo noise >&2", "GPU"},
      {"printf ' \\t \\n'", std::nullopt},
      {"printf '\\nGPU One\\n'", std::nullopt},
      {"true", std::nullopt},
      {"printf 'GPU\\n'; exit 2", std::nullopt},
      {"kill -9 $$", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    // Each case overwrites the same script, so every lookup sees only that case's body.
    tool(c.script);
    EXPECT_EQ(nvidia_smi_name(), c.name);
  }
}

TEST_F(SmiName, ArgumentsAndEmptyInput) {
  // Reads all of stdin (which must be empty rather than the test's own) and
  // writes a lot, so the output must be drained to the end.
  tool(
      "PATH=/usr/bin:/bin; cat > /dev/null; echo \"$1 $2\"; head -c 200000 /dev/zero | tr '\\0' x");
  // The script restores a PATH to find cat, head and tr, echoes its first two arguments as the
  // name, then writes 200000 more bytes, so the lookup must read the output to its end.
  EXPECT_EQ(nvidia_smi_name(), "--query-gpu=name --format=csv,noheader");
}

}  // namespace
}  // namespace orvo::cuda_rt
