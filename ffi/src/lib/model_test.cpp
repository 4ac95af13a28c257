// Model handles and requests, through liborvo.so as a host uses it. Bundles
// come from the make_bundle tool, run as a separate process.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "../../tests/host_bundle.h"
#include "orvo.h"

namespace fs = std::filesystem;

namespace {

using orvo_host::last_error;

// The static makes the scratch directory once per process, so every test here shares one root.
fs::path temp_root() {
  static const fs::path root = orvo_host::scratch_dir("orvo_model_test_");
  return root;
}

// Writes a random-weight bundle; the directory name selects the model family.
fs::path make_bundle(const std::string& model_id, const std::string& dir_name,
                     const std::string& extra = "") {
  fs::path out = temp_root() / dir_name;
  // A config.json already present means an earlier test wrote this bundle, so tests that share a
  // dir_name reuse it; the extra flags of the later call are then not applied.
  if (fs::exists(out / "config.json")) return out;
  return orvo_host::run_make_bundle(model_id, out, extra);
}

// m is null when init fails; orvo_model_destroy returns at once on null, so the destructor needs
// no check.
struct Handle {
  OrvoModel* m = nullptr;
  explicit Handle(const fs::path& dir) : m(orvo_model_init(dir.c_str())) {}
  ~Handle() { orvo_model_destroy(m); }
};

std::string complete(OrvoModel* m, const char* messages, const char* options = nullptr,
                     const char* tools = nullptr) {
  // The '#' fill shows what was not written; on success the result is read up to the NUL that
  // orvo_complete writes.
  std::vector<char> out(1 << 16, '#');
  if (orvo_complete(m, messages, options, tools, out.data(), out.size()) != 0) {
    // The "ERR " prefix lets a test compare a whole error text with EXPECT_EQ.
    return "ERR " + last_error();
  }
  // A succeeding call must leave no message behind.
  EXPECT_EQ(orvo_last_error(), nullptr);
  return out.data();
}

std::string embed(OrvoModel* m, const char* input) {
  // 1 MiB, since the result prints every embedding value as a JSON number.
  std::vector<char> out(1 << 20);
  if (orvo_embed(m, input, out.data(), out.size()) != 0) return "ERR " + last_error();
  return out.data();
}

size_t total_tokens(const std::string& result) {
  auto at = result.find("\"total_tokens\":");
  EXPECT_NE(at, std::string::npos) << result;
  // at + 15 skips the 15 characters of "\"total_tokens\":"; stoul then reads the digits and stops
  // at '}'.
  return std::stoul(result.substr(at + 15));
}

class ModelRequests : public ::testing::Test {
 protected:
  // One handle, opened once and shared by every ModelRequests test.
  static void SetUpTestSuite() {
    // No tokenizer: stop id is 0, so a generation nearly always runs to max_tokens.
    plain_ = new Handle(make_bundle("qwen/qwen3-0.6b", "qwen3-0.6b", "--seed 7"));
    ASSERT_NE(plain_->m, nullptr) << last_error();
  }
  // Deleting the Handle runs orvo_model_destroy.
  static void TearDownTestSuite() { delete plain_; }
  static Handle* plain_;
};
Handle* ModelRequests::plain_ = nullptr;

TEST_F(ModelRequests, CompletionResultForm) {
  std::string r = complete(plain_->m, "[{\"role\":\"user\",\"content\":\"Hi\"}]");
  ASSERT_EQ(
      r.rfind("{\"cloud_handoff\":false,\"error\":null,\"function_calls\":[],\"response\":\"", 0),
      0u)
      << r;
  EXPECT_NE(r.find(",\"segments\":[],\"success\":true,\"total_tokens\":"), std::string::npos) << r;
  EXPECT_EQ(r.back(), '}');
}

TEST_F(ModelRequests, MaxTokensOption) {
  struct Case {
    const char* options;
    size_t want;
  };
  // Only a plain positive integer is taken: 0, a negative, 32.0, non-JSON text and a non-object
  // all fall back to 16. Exact counts rely on this bundle running to the limit.
  const Case cases[] = {
      {nullptr, 16},
      {"{\"max_tokens\":5}", 5},
      {"{\"max_tokens\":0}", 16},
      {"{\"max_tokens\":-3}", 16},
      {"{\"max_tokens\":32.0}", 16},
      {"not json", 16},
      {"[5]", 16},
      {"{\"temperature\":0.7,\"max_tokens\":3}", 3},
  };
  for (const auto& c : cases) {
    // An empty message array is accepted.
    std::string r = complete(plain_->m, "[]", c.options);
    EXPECT_EQ(total_tokens(r), c.want) << (c.options ? c.options : "NULL") << " -> " << r;
  }
}

TEST_F(ModelRequests, MessageDefaultsAndRejections) {
  const std::string base =
      complete(plain_->m, "[{\"role\":\"user\",\"content\":\"\"}]", "{\"max_tokens\":4}");
  // A non-string role or content falls back to "user" and "", and a message that is not an object
  // finds no members, so both answers equal base.
  EXPECT_EQ(complete(plain_->m, "[{\"role\":7,\"content\":null}]", "{\"max_tokens\":4}"), base);
  EXPECT_EQ(complete(plain_->m, "[\"just a string\"]", "{\"max_tokens\":4}"), base);

  struct Case {
    const char* messages;
    const char* tools;
    const char* error;
  };
  // Parser messages pass through with their position; in "[\"a\xFF\"]" the bytes '[', '"', 'a'
  // come first, so the bad byte is at index 3.
  const Case cases[] = {
      {"{\"role\":\"user\"}", nullptr, "ERR messages must be a JSON array"},
      {"[{\"role\":\"user\"},]", nullptr, "ERR trailing comma at line 1 column 18"},
      {"", nullptr, "ERR EOF while parsing a value at line 1 column 0"},
      {"[]", "{}", "ERR tools must be a JSON array or null"},
      {"[]", "[", "ERR EOF while parsing a list at line 1 column 1"},
      {"[]", "3", "ERR tools must be a JSON array or null"},
      {"[\"a\xFF\"]", nullptr, "ERR invalid utf-8 sequence of 1 bytes from index 3"},
  };
  for (const auto& c : cases) EXPECT_EQ(complete(plain_->m, c.messages, nullptr, c.tools), c.error);
  // An empty tools text is not parsed at all; null and any array are accepted without their
  // elements being checked.
  for (const char* ok_tools : {"", "null", "[]", "[{\"type\":\"function\"}]"}) {
    EXPECT_EQ(total_tokens(complete(plain_->m, "[]", "{\"max_tokens\":2}", ok_tools)), 2u)
        << ok_tools;
  }
  std::vector<char> out(4096);
  EXPECT_EQ(orvo_complete(nullptr, "[]", nullptr, nullptr, out.data(), out.size()), -1);
  EXPECT_EQ(last_error(), "null model");
  // A null messages pointer fails the string conversion before any model work.
  EXPECT_EQ(orvo_complete(plain_->m, nullptr, nullptr, nullptr, out.data(), out.size()), -1);
  EXPECT_EQ(last_error(), "null string");
  // A lone lead byte is an incomplete sequence; options are checked as UTF-8 even though malformed
  // options JSON is ignored.
  EXPECT_EQ(orvo_complete(plain_->m, "[]", "\xC3", nullptr, out.data(), out.size()), -1);
  EXPECT_EQ(last_error(), "incomplete utf-8 byte sequence from index 0");
}

struct Captured {
  int calls = 0;
  std::string text;
};
// The text is copied, since its pointer lives only for the callback.
void capture(const char* text, void* user) {
  auto* c = static_cast<Captured*>(user);
  ++c->calls;
  c->text = text;
}

TEST_F(ModelRequests, CallbackAndOutputBuffer) {
  const char* msgs = "[{\"content\":\"hello\"}]";
  const char* opts = "{\"max_tokens\":3}";
  const std::string full = complete(plain_->m, msgs, opts);
  // The buffer must also hold the terminating NUL, hence one byte more than the text.
  const size_t need = full.size() + 1;

  Captured cap;
  std::vector<char> out(need, '#');
  ASSERT_EQ(
      orvo_complete_stream(plain_->m, msgs, opts, nullptr, out.data(), out.size(), capture, &cap),
      0)
      << last_error();
  EXPECT_EQ(std::string(out.data()), full);
  EXPECT_EQ(cap.calls, 1);
  EXPECT_NE(full.find(cap.text), std::string::npos);

  // Too small by one: the callback still ran once, nothing was written.
  Captured cap2;
  std::vector<char> small(need - 1, '#');
  EXPECT_EQ(orvo_complete_stream(plain_->m, msgs, opts, nullptr, small.data(), small.size(),
                                 capture, &cap2),
            -1);
  EXPECT_EQ(last_error(), "output buffer too small: need " + std::to_string(need) + ", have " +
                              std::to_string(need - 1));
  EXPECT_EQ(cap2.calls, 1);
  // Every byte is still '#': a buffer that is too small gets nothing, not even a NUL.
  EXPECT_EQ(std::string(small.begin(), small.end()), std::string(need - 1, '#'));

  // A non-NULL buffer of length 0 is a null output buffer.
  EXPECT_EQ(orvo_complete(plain_->m, msgs, opts, nullptr, out.data(), 0), -1);
  EXPECT_EQ(last_error(), "null output buffer");
  // A null callback makes the stream call act like orvo_complete.
  EXPECT_EQ(orvo_complete_stream(plain_->m, msgs, opts, nullptr, out.data(), out.size(), nullptr,
                                 nullptr),
            0);
  EXPECT_EQ(std::string(out.data()), full);
}

// A callback that makes failing calls of its own: the completion still
// succeeds and leaves no message behind.
TEST_F(ModelRequests, SucceedingCompletionClearsWhatTheCallbackLeft) {
  struct Ctx {
    OrvoModel* m;
    int calls = 0;
  } ctx{plain_->m};
  // The lambda captures nothing, so it converts to the plain C function pointer the export takes.
  auto failing = [](const char*, void* user) {
    auto* c = static_cast<Ctx*>(user);
    ++c->calls;
    // Sixteen bytes cannot hold an embedding result, so the nested call on the same handle runs
    // (the thread already holds the handle) and fails on size instead of waiting.
    char buf[16];
    EXPECT_EQ(orvo_embed(nullptr, "x", buf, sizeof buf), -1);
    EXPECT_EQ(last_error(), "null model");
    // The same handle, from inside its own call: runs, and fails on its own terms.
    EXPECT_EQ(orvo_embed(c->m, "hello", buf, sizeof buf), -1);
    EXPECT_EQ(last_error().rfind("output buffer too small", 0), 0u) << last_error();
  };
  std::vector<char> out(1 << 16);
  ASSERT_EQ(orvo_complete_stream(plain_->m, "[]", "{\"max_tokens\":2}", nullptr, out.data(),
                                 out.size(), failing, &ctx),
            0);
  EXPECT_EQ(ctx.calls, 1);
  // complete_inner clears the error after the callback, so the nested failures leave no trace.
  EXPECT_EQ(orvo_last_error(), nullptr) << last_error();
}

TEST_F(ModelRequests, EmbeddingInputs) {
  const std::string hello = embed(plain_->m, "hello");
  ASSERT_EQ(hello.rfind("{\"data\":[{\"embedding\":[", 0), 0u) << hello;
  const std::string tail = "],\"index\":0,\"object\":\"embedding\"}],\"object\":\"list\"}";
  ASSERT_GT(hello.size(), tail.size());
  EXPECT_EQ(hello.substr(hello.size() - tail.size()), tail);
  // A JSON string, an "input" string and an "input" array (first element only) all reduce to the
  // same text.
  EXPECT_EQ(embed(plain_->m, "\"hello\""), hello);
  EXPECT_EQ(embed(plain_->m, "{\"input\":\"hello\"}"), hello);
  EXPECT_EQ(embed(plain_->m, "{\"input\":[\"hello\",\"b\"]}"), hello);
  // " hello" does not parse as JSON, so the text is embedded with its space and the result
  // differs.
  EXPECT_NE(embed(plain_->m, " hello"), hello);  // not JSON: taken unchanged
  // Each reduces to empty text: a non-string first element, no "input" member, an empty array or
  // an empty string.
  for (const char* empty : {"", "{\"input\":[1]}", "[1]", "42", "null", "{\"input\":[]}", "\"\""}) {
    EXPECT_EQ(embed(plain_->m, empty), "ERR empty embedding input") << empty;
  }
  // A null buffer with a nonzero length is refused as well.
  EXPECT_EQ(orvo_embed(plain_->m, "x", nullptr, 10), -1);
  EXPECT_EQ(last_error(), "null output buffer");
}

TEST_F(ModelRequests, Transcription) {
  std::vector<char> out(4096);
  // Eight bytes, an even count, for the call that must succeed.
  const uint8_t pcm[8] = {1, 0, 2, 0, 0xFF, 0x7F, 0, 0x80};
  EXPECT_EQ(orvo_transcribe(plain_->m, pcm, 0, 0, out.data(), out.size()), -1);
  EXPECT_EQ(last_error(), "empty pcm");
  EXPECT_EQ(orvo_transcribe(plain_->m, nullptr, 8, 0, out.data(), out.size()), -1);
  EXPECT_EQ(last_error(), "empty pcm");
  EXPECT_EQ(orvo_transcribe(nullptr, pcm, 8, 0, out.data(), out.size()), -1);
  EXPECT_EQ(last_error(), "null model");
  // One byte is an odd length, refused by the session with an "invalid param: " message.
  EXPECT_EQ(orvo_transcribe(plain_->m, pcm, 1, 0, out.data(), out.size()), -1);
  EXPECT_EQ(last_error().rfind("invalid param: ", 0), 0u) << last_error();
  // The reserved argument is ignored, so any value works.
  ASSERT_EQ(orvo_transcribe(plain_->m, pcm, 8, 12345, out.data(), out.size()), 0) << last_error();
  std::string r = out.data();
  EXPECT_EQ(r.rfind("{\"segments\":[],\"text\":\"", 0), 0u) << r;
}

TEST(ModelHandles, InitFailuresLeaveAMessage) {
  EXPECT_EQ(orvo_model_init(nullptr), nullptr);
  EXPECT_EQ(last_error(), "null string");
  // Bundle load errors come back with a "format: " prefix.
  EXPECT_EQ(orvo_model_init((temp_root() / "no-such-bundle").c_str()), nullptr);
  EXPECT_EQ(last_error().rfind("format: missing config.json", 0), 0u) << last_error();

  // The truncated config ends after the comma at 30 characters, so parsing hits EOF at column 30;
  // the directory name picks the family.
  fs::path bad = temp_root() / "qwen3-1.7b";
  fs::create_directories(bad);
  std::ofstream(bad / "config.json") << "{\"format\":\"orvo-quant-bundle\",";
  std::ofstream(bad / "weight.bin") << "";
  EXPECT_EQ(orvo_model_init(bad.c_str()), nullptr);
  EXPECT_EQ(last_error(), "format: EOF while parsing a value at line 1 column 30");

  // Destroy on null only clears the message.
  orvo_model_destroy(nullptr);
  EXPECT_EQ(orvo_last_error(), nullptr);
}

// One completion per family, with the bundle's own tokenizer.
TEST(ModelHandles, EveryFamilyCompletes) {
  const char* ids[][2] = {
      {"qwen/qwen3-0.6b", "qwen3-0.6b_tok"},        {"qwen/qwen3.5-0.8b", "qwen3.5-0.8b"},
      {"gemma/gemma-3-270m-it", "gemma-3-270m-it"}, {"gemma/gemma-3n-e2b-it", "gemma-3n-e2b-it"},
      {"gemma/gemma-4-e2b-it", "gemma-4-e2b-it"},   {"lfm/lfm2-350m", "lfm2-350m"},
      {"lfm/lfm2-8b-a1b", "lfm2-8b-a1b"},           {"nanbeige/nanbeige4.2-3b", "nanbeige4.2-3b"},
      {"lfm/lfm2-vl-450m", "lfm2-vl-450m"},         {"openpi/openpi-pi0-3b", "openpi-pi0-3b"},
      {"bonsai/bonsai-27b", "bonsai-27b"},          {"inkling/inkling-small", "inkling-small"},
  };
  for (auto& id : ids) {
    // "_tok" is not a known suffix, so give the tokenized qwen bundle its own parent.
    std::string dir = id[1];
    fs::path path;
    if (dir == "qwen3-0.6b_tok") {
      fs::create_directories(temp_root() / "tok");
      path = make_bundle(id[0], "tok/qwen3-0.6b", "--tokenizer");
    } else {
      path = make_bundle(id[0], dir, "--tokenizer");
    }
    Handle h(path);
    ASSERT_NE(h.m, nullptr) << id[0] << ": " << last_error();
    std::string r = complete(h.m,
                             "[{\"role\":\"system\",\"content\":\"Be "
                             "brief.\"},{\"role\":\"user\",\"content\":\"Hello there\"}]",
                             "{\"max_tokens\":4}");
    EXPECT_EQ(r.rfind("{\"cloud_handoff\":false", 0), 0u) << id[0] << ": " << r;
    // At most four, as the bundle's tokenizer may hit a stop token early.
    EXPECT_LE(total_tokens(r), 4u) << id[0];
    EXPECT_EQ(embed(h.m, "hello").rfind("{\"data\":", 0), 0u) << id[0];
  }
}

TEST(ModelHandles, TwoHandlesOnTwoThreads) {
  fs::path dir = make_bundle("lfm/lfm2-350m", "lfm2-350m", "--tokenizer");
  const char* msgs = "[{\"content\":\"count to three\"}]";
  std::string expected;
  {
    Handle h(dir);
    ASSERT_NE(h.m, nullptr) << last_error();
    // The expected answer comes from a handle of its own, closed before the threads start.
    expected = complete(h.m, msgs, "{\"max_tokens\":6}");
  }
  std::string got[2];
  std::vector<std::thread> threads;
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([&, t] {
      Handle h(dir);
      // When init fails the loop is skipped, got[t] stays empty and the comparison below fails.
      for (int i = 0; i < 3 && h.m; ++i) got[t] = complete(h.m, msgs, "{\"max_tokens\":6}");
      // A failure on this thread is not seen by the other.
      EXPECT_EQ(orvo_complete(h.m, "{}", nullptr, nullptr, nullptr, 0), -1);
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(got[0], expected);
  EXPECT_EQ(got[1], expected);
  // The failures on the worker threads do not reach this thread's message.
  EXPECT_EQ(orvo_last_error(), nullptr);
}

// Calls on one handle from several threads at once wait for each other; each
// answer is the single-thread one.
TEST(ModelHandles, OneHandleOnSeveralThreads) {
  fs::path dir = make_bundle("lfm/lfm2-350m", "lfm2-350m", "--tokenizer");
  Handle h(dir);
  ASSERT_NE(h.m, nullptr) << last_error();
  const char* msgs[] = {"[{\"content\":\"count to three\"}]", "[{\"content\":\"hello\"}]"};
  const char* inputs[] = {"hello", "a longer text to embed"};
  std::string want_c[2], want_e[2];
  for (int i = 0; i < 2; ++i) {
    want_c[i] = complete(h.m, msgs[i], "{\"max_tokens\":5}");
    want_e[i] = embed(h.m, inputs[i]);
  }
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 6; ++i) {
        // k alternates between the two inputs and every third step embeds, so 24 calls of both
        // kinds contend for the one handle.
        const int k = (t + i) % 2;
        if ((t + i) % 3 == 0) {
          wrong += embed(h.m, inputs[k]) != want_e[k];
        } else {
          wrong += complete(h.m, msgs[k], "{\"max_tokens\":5}") != want_c[k];
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  // Any mismatch would show calls sharing the session at the same time.
  EXPECT_EQ(wrong.load(), 0);
}

// Destroying a handle while another thread's call runs waits for that call.
TEST(ModelHandles, DestroyWaitsForTheRunningCall) {
  fs::path dir = make_bundle("qwen/qwen3-0.6b", "qwen3-0.6b-destroy", "--seed 7");
  struct Ctx {
    OrvoModel* m = nullptr;
    // Set by the callback, so the main thread destroys only while the call holds the handle.
    std::atomic<bool> inside{false};
    std::vector<char> out = std::vector<char>(1 << 16, '\0');
    std::string embedded;
  } ctx;
  ctx.m = orvo_model_init(dir.c_str());
  ASSERT_NE(ctx.m, nullptr) << last_error();
  const std::string want = embed(ctx.m, "hello");
  auto slow = [](const char*, void* user) {
    auto* c = static_cast<Ctx*>(user);
    c->inside = true;
    // Give the destroying thread time to reach the handle, then use it.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    // This runs after destroy has started waiting; the nested call still gets through because this
    // thread owns the running call.
    c->embedded = embed(c->m, "hello");
  };
  std::thread caller([&] {
    EXPECT_EQ(orvo_complete_stream(ctx.m, "[]", "{\"max_tokens\":2}", nullptr, ctx.out.data(),
                                   ctx.out.size(), slow, &ctx),
              0)
        << last_error();
  });
  while (!ctx.inside) std::this_thread::yield();
  // Blocks until the streaming call releases the handle, after its output is written.
  orvo_model_destroy(ctx.m);
  // The call writes its result before it lets go of the handle; the caller
  // thread itself may not have run on from the call yet.
  EXPECT_EQ(std::string(ctx.out.data()).rfind("{\"cloud_handoff\":false", 0), 0u);
  caller.join();
  // The embedding made inside the callback matches the one made before.
  EXPECT_EQ(ctx.embedded, want);
}

// A callback that destroys its own handle: the handle goes when the call ends.
TEST(ModelHandles, DestroyFromTheCallbackEndsWithTheCall) {
  fs::path dir = make_bundle("qwen/qwen3-0.6b", "qwen3-0.6b-destroy", "--seed 7");
  OrvoModel* m = orvo_model_init(dir.c_str());
  ASSERT_NE(m, nullptr) << last_error();
  // Destroy from inside the callback only marks the handle; the outer call still writes its result
  // and frees the handle as it ends.
  auto destroy = [](const char*, void* user) { orvo_model_destroy(static_cast<OrvoModel*>(user)); };
  std::vector<char> out(1 << 16);
  EXPECT_EQ(orvo_complete_stream(m, "[]", "{\"max_tokens\":2}", nullptr, out.data(), out.size(),
                                 destroy, m),
            0)
      << last_error();
  EXPECT_EQ(std::string(out.data()).rfind("{\"cloud_handoff\":false", 0), 0u);
}

TEST(ModelHandles, OpenDestroyLoop) {
  fs::path dir = make_bundle("qwen/qwen3-0.6b", "loop/qwen3-0.6b", "--tokenizer");
  for (int i = 0; i < 10; ++i) {
    Handle h(dir);
    ASSERT_NE(h.m, nullptr) << last_error();
    // At most one token, since the tokenizer's stop id may end it at once; ten open and destroy
    // cycles run in turn.
    EXPECT_EQ(total_tokens(complete(h.m, "[{\"content\":\"x\"}]", "{\"max_tokens\":1}")) <= 1,
              true);
  }
}

}  // namespace
