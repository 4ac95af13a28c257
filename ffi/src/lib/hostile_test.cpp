// Hostile requests at the C boundary: deep nesting, invalid UTF-8 in every
// argument, very long inputs, absurd token limits and output buffers that are
// too small. Each must end in a result or a clean -1 with a message, and
// nothing may be written past out_len.
#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "../../tests/host_bundle.h"
#include "orvo.h"

namespace fs = std::filesystem;

namespace {

using orvo_host::last_error;

fs::path temp_root() {
  static const fs::path root = orvo_host::scratch_dir("orvo_hostile_ffi_");
  return root;
}

fs::path make_bundle(const std::string& model_id, const std::string& dir_name,
                     const std::string& extra) {
  return orvo_host::run_make_bundle(model_id, temp_root() / dir_name, extra);
}

// An output buffer of out_len bytes followed by guard bytes that must survive.
struct Guarded {
  static constexpr size_t kGuard = 64;
  std::vector<char> bytes;
  size_t len;
  explicit Guarded(size_t out_len) : bytes(out_len + kGuard, '#'), len(out_len) {}
  char* data() { return bytes.data(); }
  bool guard_intact() const {
    for (size_t i = len; i < bytes.size(); ++i) {
      if (bytes[i] != '#') return false;
    }
    return true;
  }
  std::string text() const { return std::string(bytes.data()); }
};

class HostileRequests : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // A tokenizer, so invalid text reaches the tokenizer library too.
    tok_ = orvo_model_init(
        make_bundle("qwen/qwen3-0.6b", "qwen3-0.6b", "--tokenizer --seed 3").c_str());
    ASSERT_NE(tok_, nullptr) << last_error();
    // All-zero weights: every logit ties, arg-max picks id 0, the stop id
    // without a tokenizer, so any token limit ends at once.
    stops_ = orvo_model_init(make_bundle("lfm/lfm2-350m", "lfm2-350m", "--scale 0").c_str());
    ASSERT_NE(stops_, nullptr) << last_error();
  }
  static void TearDownTestSuite() {
    orvo_model_destroy(tok_);
    orvo_model_destroy(stops_);
    fs::remove_all(temp_root());
  }

  // orvo_complete into a guarded buffer; "ERR <message>" on failure.
  static std::string complete(OrvoModel* m, const std::string& messages,
                              const char* options = nullptr, const char* tools = nullptr,
                              size_t out_len = 1 << 16) {
    Guarded out(out_len);
    const int rc = orvo_complete(m, messages.c_str(), options, tools, out.data(), out_len);
    EXPECT_TRUE(out.guard_intact());
    if (rc != 0) {
      EXPECT_EQ(rc, -1);
      EXPECT_NE(orvo_last_error(), nullptr);
      return "ERR " + last_error();
    }
    EXPECT_EQ(orvo_last_error(), nullptr);
    return out.text();
  }

  static std::string embed(OrvoModel* m, const std::string& input, size_t out_len = 1 << 20) {
    Guarded out(out_len);
    const int rc = orvo_embed(m, input.c_str(), out.data(), out_len);
    EXPECT_TRUE(out.guard_intact());
    if (rc != 0) return "ERR " + last_error();
    return out.text();
  }

  static OrvoModel* tok_;
  static OrvoModel* stops_;
};
OrvoModel* HostileRequests::tok_ = nullptr;
OrvoModel* HostileRequests::stops_ = nullptr;

std::string nested(size_t depth, const std::string& open, const std::string& inner,
                   const std::string& close) {
  std::string s;
  s.reserve(depth * (open.size() + close.size()) + inner.size());
  for (size_t i = 0; i < depth; ++i) s += open;
  s += inner;
  for (size_t i = 0; i < depth; ++i) s += close;
  return s;
}

TEST_F(HostileRequests, DeepNestingStopsAtTheLimit) {
  // 127 levels are read; the 128th container is refused where it opens.
  EXPECT_EQ(complete(tok_, nested(127, "[", "", "]"), "{\"max_tokens\":1}").rfind("ERR", 0),
            std::string::npos);
  EXPECT_EQ(complete(tok_, nested(128, "[", "", "]")),
            "ERR recursion limit exceeded at line 1 column 128");

  // Far deeper texts, closed or not, in every argument that is parsed.
  const std::string deep_open(100000, '[');
  const std::string deep_closed = nested(100000, "[", "", "]");
  const std::string deep_objects = nested(100000, "{\"a\":", "1", "}");
  const std::string deep_in_message =
      "[{\"role\":\"user\",\"content\":\"hi\",\"extra\":" + deep_closed + "}]";
  for (const std::string* text : {&deep_open, &deep_closed, &deep_objects, &deep_in_message}) {
    EXPECT_EQ(complete(tok_, *text).rfind("ERR recursion limit exceeded", 0), 0u);
    EXPECT_EQ(complete(tok_, "[]", nullptr, text->c_str()).rfind("ERR recursion limit exceeded", 0),
              0u);
    // A malformed options text is ignored.
    EXPECT_EQ(complete(stops_, "[]", text->c_str()).rfind("ERR", 0), std::string::npos);
    // Not JSON as a whole: embedded as plain text.
    EXPECT_EQ(embed(tok_, *text).rfind("{\"data\":", 0), 0u);
  }
  const std::string deep_input = "{\"input\":" + deep_closed + "}";
  EXPECT_EQ(embed(tok_, deep_input).rfind("{\"data\":", 0), 0u);
}

TEST_F(HostileRequests, InvalidUtf8InEveryArgument) {
  const std::vector<std::string> bad = {
      "\x80",         "\xC0\x80",  "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xF5", "\xFF\xFE",
      "\xF0\x9F\x98", "a\xE2\x82", "\xC3",
  };
  std::vector<char> out(4096);
  for (const std::string& b : bad) {
    SCOPED_TRACE(testing::PrintToString(b));
    const std::string msg = "[{\"role\":\"user\",\"content\":\"" + b + "\"}]";
    EXPECT_EQ(complete(tok_, msg).rfind("ERR ", 0), 0u);
    EXPECT_EQ(complete(tok_, "[]", b.c_str()).rfind("ERR ", 0), 0u);
    EXPECT_EQ(complete(tok_, "[]", nullptr, b.c_str()).rfind("ERR ", 0), 0u);
    EXPECT_EQ(embed(tok_, b).rfind("ERR ", 0), 0u);
    EXPECT_EQ(orvo_model_init(b.c_str()), nullptr);
    EXPECT_NE(orvo_last_error(), nullptr);
    EXPECT_EQ(orvo_model_cache_dir(b.c_str()), nullptr);
    EXPECT_NE(orvo_last_error(), nullptr);
    EXPECT_EQ(orvo_is_local_path(b.c_str()), -1);
    EXPECT_NE(orvo_last_error(), nullptr);
  }
}

TEST_F(HostileRequests, EscapedTextThatIsNotPlainUtf8) {
  // Lone surrogates and NUL given as JSON escapes reach the prompt; the result
  // must still be a well-formed answer or a clean error.
  for (const char* content :
       {"\\ud800", "\\udfff\\ud800", "a\\u0000b", "\\ud83d\\ude00", "\\u0000", "\\uFFFF"}) {
    const std::string msg = std::string("[{\"role\":\"user\",\"content\":\"") + content + "\"}]";
    const std::string r = complete(tok_, msg, "{\"max_tokens\":3}");
    EXPECT_TRUE(r.rfind("{\"cloud_handoff\":false", 0) == 0 || r.rfind("ERR ", 0) == 0) << r;
    const std::string e = embed(tok_, std::string("{\"input\":\"") + content + "\"}");
    EXPECT_TRUE(e.rfind("{\"data\":", 0) == 0 || e.rfind("ERR ", 0) == 0) << e;
  }
}

TEST_F(HostileRequests, LongInputs) {
  // A long message runs through the whole prompt (no truncation).
  std::string content;
  for (size_t i = 0; content.size() < 3000; ++i) content += "word" + std::to_string(i % 97) + ' ';
  const std::string r =
      complete(tok_, "[{\"role\":\"user\",\"content\":\"" + content + "\"}]", "{\"max_tokens\":2}");
  EXPECT_EQ(r.rfind("{\"cloud_handoff\":false", 0), 0u) << r.substr(0, 200);

  // Many messages.
  std::string many = "[";
  for (size_t i = 0; i < 60; ++i) many += std::string(i ? "," : "") + "{\"content\":\"\"}";
  many += "]";
  EXPECT_EQ(complete(stops_, many).rfind("{\"cloud_handoff\":false", 0), 0u);

  // Megabytes of embedding input, as plain text, a JSON string and an input array.
  std::string text;
  text.reserve(2 << 20);
  while (text.size() < (2u << 20)) text += "the quick brown fox \xC3\xA9t\xC3\xA9 42 ";
  EXPECT_EQ(embed(tok_, text).rfind("{\"data\":", 0), 0u);
  EXPECT_EQ(embed(tok_, "[\"" + text + "\"]").rfind("ERR empty embedding input", 0), 0u);
  EXPECT_EQ(embed(tok_, "{\"input\":[\"" + text + "\",1]}").rfind("{\"data\":", 0), 0u);
  EXPECT_EQ(embed(stops_, text).rfind("{\"data\":", 0), 0u);

  // A large PCM buffer: only its first samples are read.
  std::vector<uint8_t> pcm(8 << 20, 0x7F);
  Guarded out(256);
  ASSERT_EQ(orvo_transcribe(tok_, pcm.data(), pcm.size(), 0, out.data(), out.len), 0)
      << last_error();
  EXPECT_TRUE(out.guard_intact());
}

TEST_F(HostileRequests, AbsurdTokenLimits) {
  // Nothing is reserved by the limit: the stopping model ends at once.
  for (const char* opts :
       {"{\"max_tokens\":1000000000000000000}", "{\"max_tokens\":18446744073709551615}",
        "{\"max_tokens\":18446744073709551616}", "{\"max_tokens\":1e18}",
        "{\"max_tokens\":-9223372036854775808}"}) {
    const std::string r = complete(stops_, "[{\"content\":\"hi\"}]", opts);
    EXPECT_NE(r.find("\"total_tokens\":0}"), std::string::npos) << opts << " -> " << r;
  }
}

TEST_F(HostileRequests, OutputBuffersNeverOverrun) {
  const std::string msgs = "[{\"content\":\"hello\"}]";
  const std::string full = complete(tok_, msgs, "{\"max_tokens\":4}");
  ASSERT_EQ(full.rfind("{\"cloud_handoff\"", 0), 0u) << full;
  for (size_t len : {size_t{1}, size_t{2}, full.size() / 2, full.size(), full.size() + 1}) {
    const std::string r = complete(tok_, msgs, "{\"max_tokens\":4}", nullptr, len);
    if (len > full.size()) {
      EXPECT_EQ(r, full);
    } else {
      EXPECT_EQ(r.rfind("ERR output buffer too small", 0), 0u) << r;
    }
  }
  const std::string emb = embed(tok_, "hello");
  for (size_t len : {size_t{1}, emb.size(), emb.size() + 1}) {
    const std::string r = embed(tok_, "hello", len);
    EXPECT_EQ(r == emb, len > emb.size()) << r.substr(0, 80);
  }
  const uint8_t pcm[4] = {1, 2, 3, 4};
  for (size_t len : {size_t{1}, size_t{10}, size_t{4096}}) {
    Guarded out(len);
    const int rc = orvo_transcribe(tok_, pcm, sizeof pcm, 0, out.data(), len);
    EXPECT_EQ(rc == 0, len == 4096) << last_error();
    EXPECT_TRUE(out.guard_intact());
  }
}

// Runs fn on a new thread with a stack of `bytes`, as hosts that run engines
// on small-stack threads do.
void on_small_stack(size_t bytes, const std::function<void()>& fn) {
  pthread_attr_t attr;
  ASSERT_EQ(pthread_attr_init(&attr), 0);
  ASSERT_EQ(pthread_attr_setstacksize(&attr, bytes), 0);
  pthread_t t;
  auto body = [](void* p) -> void* {
    (*static_cast<const std::function<void()>*>(p))();
    return nullptr;
  };
  ASSERT_EQ(pthread_create(&t, &attr, body, const_cast<std::function<void()>*>(&fn)), 0);
  pthread_join(t, nullptr);
  pthread_attr_destroy(&attr);
}

// Sanitizers put large red zones around every frame: the stack they need is
// no measure of the engine's own.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr size_t kSmallStack = 1024 * 1024;
#else
constexpr size_t kSmallStack = 64 * 1024;
#endif

TEST_F(HostileRequests, SmallThreadStack) {
  const std::vector<std::pair<std::string, std::string>> models = {
      {"qwen/qwen3-0.6b", "small-stack/qwen3-0.6b"},
      {"gemma/gemma-3-270m-it", "small-stack/gemma-3-270m-it"},
      {"lfm/lfm2-350m", "small-stack/lfm2-350m"},
  };
  std::filesystem::create_directories(temp_root() / "small-stack");
  for (const auto& [id, dir] : models) {
    SCOPED_TRACE(id);
    const fs::path path = make_bundle(id, dir, "--tokenizer --seed 5");
    // The reference answers on the test's own (large) stack.
    OrvoModel* ref = orvo_model_init(path.c_str());
    ASSERT_NE(ref, nullptr) << last_error();
    const std::string deep = nested(127, "[", "", "]");
    const std::string msgs =
        "[{\"role\":\"user\",\"content\":\"Hello there, \u00e9t\u00e9 \u4f60\u597d 42!\"}]";
    const std::string want_c = complete(ref, msgs, "{\"max_tokens\":3}");
    const std::string want_e = embed(ref, "Hello there, été 你好 42!");
    const std::string want_deep = complete(ref, deep, "{\"max_tokens\":1}");
    orvo_model_destroy(ref);

    std::string got_c, got_e, got_deep, got_deep_err;
    on_small_stack(kSmallStack, [&] {
      OrvoModel* m = orvo_model_init(path.c_str());
      if (m == nullptr) {
        got_c = "init failed: " + last_error();
        return;
      }
      got_c = complete(m, msgs, "{\"max_tokens\":3}");
      got_e = embed(m, "Hello there, été 你好 42!");
      got_deep = complete(m, deep, "{\"max_tokens\":1}");
      got_deep_err = complete(m, nested(100000, "{\"a\":", "1", "}"));
      orvo_model_destroy(m);
    });
    EXPECT_EQ(got_c, want_c);
    EXPECT_EQ(got_e, want_e);
    EXPECT_EQ(got_deep, want_deep);
    EXPECT_EQ(got_deep_err.rfind("ERR recursion limit exceeded", 0), 0u) << got_deep_err;
  }
}

}  // namespace
