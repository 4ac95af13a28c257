// Calls into liborvo.so while the host process or one of its threads ends
// (exit handlers, thread_local destructors): the exit_host program asks the
// same questions there as from main and fails on any difference. Under the
// sanitizer build a use of torn-down state fails it too.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "../../tests/host_bundle.h"

namespace fs = std::filesystem;

TEST(HostTeardown, CallsFromExitHandlersAnswerAsFromMain) {
  const fs::path root = orvo_host::scratch_dir("orvo_exit_test_");
  // A dense bundle with a tokenizer and a packed 4-bit one.
  fs::create_directories(root / "dense");
  fs::create_directories(root / "packed");
  const fs::path dense = orvo_host::run_make_bundle("qwen/qwen3-0.6b", root / "dense" / "qwen3-0.6b",
                                                    "--tokenizer --seed 3");
  const fs::path packed = orvo_host::run_make_bundle(
      "lfm/lfm2-350m", root / "packed" / "lfm2-350m", "--tokenizer --quant cb4 --seed 4");
  const std::string cmd =
      std::string(ORVO_EXIT_HOST) + " " + dense.string() + " " + packed.string() + " 2>&1";
  const int status = std::system(cmd.c_str());
  ASSERT_TRUE(WIFEXITED(status)) << "exit_host ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0);
  fs::remove_all(root);
}
