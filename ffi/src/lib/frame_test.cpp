// Host-side tests: only the public header and liborvo.so.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include "orvo.h"

namespace {

// Turns the null that means "no message" into "<null>", so that assertions can compare the result
// as a string.
std::string last_error() {
  const char* e = orvo_last_error();
  return e ? e : "<null>";
}

// Sets or unsets one environment variable for the scope of a test.
class EnvVar {
 public:
  // Saves the variable's previous value before changing it, so the destructor can put it back. A
  // nullopt value unsets the variable. name_ keeps only the pointer, so the name must outlive the
  // object; the tests pass literals.
  EnvVar(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value)
      setenv(name, value->c_str(), 1);
    else
      unsetenv(name);
  }
  // Restores the saved value, or unsets the variable if it had none before, so that no test case
  // leaks its environment into the next.
  ~EnvVar() {
    if (old_)
      setenv(name_, old_->c_str(), 1);
    else
      unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// Each expected message reflects one rule. An ill-formed sequence is counted as 1 to 3 bytes. A
// sequence cut off at the end is "incomplete". For example, in "ab\xE2\x82x" the lead byte E2
// promises three bytes, but 'x' breaks the sequence after two, giving 2 bytes from index 2. An
// overlong form, a surrogate or a code point above U+10FFFF is rejected at its first byte.
TEST(Frame, InvalidStringsGiveTheirMessages) {
  struct Case {
    const char* bytes;
    const char* message;
  };
  const Case cases[] = {
      {"a\xFF", "invalid utf-8 sequence of 1 bytes from index 1"},
      {"a\xE2\x82", "incomplete utf-8 byte sequence from index 1"},
      {"\xC0\x80", "invalid utf-8 sequence of 1 bytes from index 0"},          // overlong
      {"\xED\xA0\x80", "invalid utf-8 sequence of 1 bytes from index 0"},      // surrogate
      {"\xF4\x90\x80\x80", "invalid utf-8 sequence of 1 bytes from index 0"},  // > U+10FFFF
      {"ab\xE2\x82x", "invalid utf-8 sequence of 2 bytes from index 2"},
      {"\xF0\x9F\x98x", "invalid utf-8 sequence of 3 bytes from index 0"},
      {"\xF0\x9F\x98", "incomplete utf-8 byte sequence from index 0"},
      {"\xC3", "incomplete utf-8 byte sequence from index 0"},
      {"\x80", "invalid utf-8 sequence of 1 bytes from index 0"},
  };
  // Both exports run the same argument check, so each case must leave the same message through
  // either export.
  for (const auto& c : cases) {
    EXPECT_EQ(orvo_is_local_path(c.bytes), -1) << c.message;
    EXPECT_EQ(last_error(), c.message);
    EXPECT_EQ(orvo_model_cache_dir(c.bytes), nullptr);
    EXPECT_EQ(last_error(), c.message);
  }
  // A null pointer gets its own message rather than a UTF-8 one.
  EXPECT_EQ(orvo_is_local_path(nullptr), -1);
  EXPECT_EQ(last_error(), "null string");
  EXPECT_EQ(orvo_model_cache_dir(nullptr), nullptr);
  EXPECT_EQ(last_error(), "null string");
}

// Reading the message twice gives the same address. A later successful call resets the message to
// null.
TEST(Frame, SuccessClearsTheMessageAndPointerIsStable) {
  EXPECT_EQ(orvo_is_local_path(nullptr), -1);
  const char* a = orvo_last_error();
  const char* b = orvo_last_error();
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a, b);
  EXPECT_STREQ(a, "null string");
  EXPECT_EQ(orvo_is_local_path("models/x"), 1);
  EXPECT_EQ(orvo_last_error(), nullptr);
}

TEST(Frame, IsLocalPath) {
  auto dir = std::filesystem::temp_directory_path() / ("orvo_frame_" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  auto old = std::filesystem::current_path();
  // Changes into a fresh directory (named with the pid) so that bare names are looked up only
  // there.
  std::filesystem::current_path(dir);
  { std::ofstream f("present.txt"); }
  std::filesystem::create_symlink("nowhere", "dangling");
  // From the expectations: a name containing a slash or backslash counts as local whether or not
  // it exists. A bare name counts only if it exists, and a dangling symlink does not.
  EXPECT_EQ(orvo_is_local_path("models/x"), 1);
  EXPECT_EQ(orvo_is_local_path("C:\\x"), 1);
  EXPECT_EQ(orvo_is_local_path(""), 0);
  EXPECT_EQ(orvo_is_local_path("dangling"), 0);
  EXPECT_EQ(orvo_is_local_path("absent"), 0);
  // A 0 result is not a failure, so no message is set.
  EXPECT_EQ(orvo_last_error(), nullptr);
  EXPECT_EQ(orvo_is_local_path("present.txt"), 1);
  std::filesystem::current_path(old);
  std::filesystem::remove_all(dir);
}

TEST(Frame, ModelCacheDir) {
  struct Case {
    std::optional<std::string> compute_home;
    std::optional<std::string> home;
    const char* id;
    const char* path;  // nullptr: fails
  };
  // A non-empty ORVO_COMPUTE_HOME gives <it>/models/<id>, with its trailing slash dropped.
  // Otherwise HOME gives <HOME>/.orvocompute/models/<id>. An empty HOME yields a relative path. An
  // absolute id is returned as it is, and ids are never normalized.
  const Case cases[] = {
      {"/data", "/home/u", "a/b", "/data/models/a/b"},
      {"/data/", "/home/u", "a/b", "/data/models/a/b"},
      {"", "/home/u", "q", "/home/u/.orvocompute/models/q"},
      {std::nullopt, "/home/u/", "q", "/home/u/.orvocompute/models/q"},
      {std::nullopt, "", "q", ".orvocompute/models/q"},
      {"\xFF", "/h", "q", "/h/.orvocompute/models/q"},
      {"/data", "/home/u", "", "/data/models/"},
      {"/data", "/home/u", "/abs", "/abs"},
      {"/data", "/home/u", "../x//y", "/data/models/../x//y"},
      {std::nullopt, std::nullopt, "q", nullptr},
      {"", "\xFF", "q", nullptr},
  };
  for (const auto& c : cases) {
    EnvVar ch("ORVO_COMPUTE_HOME", c.compute_home);
    EnvVar h("HOME", c.home);
    const char* got = orvo_model_cache_dir(c.id);
    if (c.path) {
      ASSERT_NE(got, nullptr) << last_error();
      EXPECT_STREQ(got, c.path);
      EXPECT_EQ(orvo_last_error(), nullptr);
    } else {
      EXPECT_EQ(got, nullptr);
      EXPECT_EQ(last_error(), "could not resolve home directory");
    }
  }
}

// p points into the thread's string slot, which only a later successful cache-dir call replaces.
TEST(Frame, CacheDirPointerLivesUntilNextSuccessfulCall) {
  EnvVar ch("ORVO_COMPUTE_HOME", "/r");
  const char* p = orvo_model_cache_dir("one");
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(orvo_model_cache_dir(nullptr), nullptr);  // failure leaves it
  EXPECT_EQ(orvo_is_local_path("x/y"), 1);            // other exports leave it
  EXPECT_STREQ(p, "/r/models/one");
}

// Messages are per thread: a new thread starts with none, and its failure leaves the main thread's
// message in place.
TEST(Frame, ThreadsKeepSeparateSlots) {
  EXPECT_EQ(orvo_is_local_path(nullptr), -1);
  std::string other_before, other_after;
  std::thread t([&] {
    other_before = last_error();
    EXPECT_EQ(orvo_is_local_path("a\xFF"), -1);
    other_after = last_error();
  });
  t.join();
  EXPECT_EQ(other_before, "<null>");
  EXPECT_EQ(other_after, "invalid utf-8 sequence of 1 bytes from index 1");
  EXPECT_EQ(last_error(), "null string");
}

// 1 << 20 = 1048576 valid bytes come before the bad byte, so the index is reported in full,
// without truncation.
TEST(Frame, VeryLongTextIsHandled) {
  std::string s(1 << 20, 'a');
  s += "\xFF";
  EXPECT_EQ(orvo_is_local_path(s.c_str()), -1);
  EXPECT_EQ(last_error(), "invalid utf-8 sequence of 1 bytes from index 1048576");
}

}  // namespace
