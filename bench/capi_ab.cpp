// capi_ab: two builds of liborvo.so side by side in one process, driven
// through the C interface only (dlopen with RTLD_NOW | RTLD_LOCAL; distinct
// files load as distinct objects, each with its own state and worker pool).
//
//   capi_ab compare OLD.so NEW.so ROOT
//     Every directory under ROOT (at any depth, sorted by path) that holds a
//     config.json is a bundle. Each is opened with both libraries and gets the
//     same requests in the same order on one handle per library: chat
//     completions (max_tokens 150 and 40 on short prompts, 420 on a
//     multi-turn chat, 24 on a ~1,500-character prompt), embeddings of a short
//     and a long text, a streamed completion (when both export
//     orvo_complete_stream), a transcription of a fixed PCM buffer, a
//     malformed request and a too-small output buffer. Return codes, output
//     bytes, last-error texts and streamed texts must match byte for byte.
//     Prints one line per bundle (OK, or DIFF and the first differing request)
//     and "N passed, M failed"; exit status 1 on any difference.
//     Greedy text shows a change of the numbers only where it flips an
//     arg-max, which a last-bit change almost never does on random weights:
//     bundles whose f32 output head has near-identical twin rows (the winner
//     of each pair set by rounding) make such changes visible.
//
//   capi_ab speed OLD.so NEW.so BUNDLE [ROUNDS]
//     One handle per library, warm-up requests first, then ROUNDS rounds
//     (default 10). Each round measures each kind for both libraries back to
//     back, old first in even rounds and new first in odd ones, so that the
//     drift of a shared host's speed cancels in the pair. Prefill = a prompt
//     of PREFILL ids with max_tokens 1 (ms); decode = max_tokens 33 minus
//     max_tokens 1 on a prompt of DECODE ids (steps read back from
//     total_tokens; t/s). Prints, per kind, the median figure of each library
//     and the median [first, third quartile] of the per-round new/old speed
//     ratios (above 1: new is faster), and whether every output of the two
//     libraries was the same (exit status 1 if not).
//
// Environment:
//   ORVO_AB_PREFILL_IDS   prompt ids of the prefill request (default 512)
//   ORVO_AB_DECODE_IDS    prompt ids of the decode requests (default 32)
//   ORVO_AB_TEMPLATE_IDS  ids the chat template adds around the user text
//                         (default 24: Qwen3's, with make_bundle --tokenizer)
//   ORVO_AB_VERBOSE       compare: also print each request's result (rc,
//                         bytes, total_tokens, start of the output or error)
//   ORVO_AB_REPEATS       speed: each figure of a round is the best of this
//                         many requests (default 1)
//   ORVO_AB_PAUSE_MS      pause before each library's turn, so the other
//                         library's workers have gone to sleep (default 50)
//   OMP_NUM_THREADS       read by both libraries (worker pool size)
//
// Speed prompts are user texts of letters that the test kit's tokenizer never
// merges ("bcdfgjkmpqsuvwxyz" has no merge pair), one id per letter, plus the
// template's fixed ids: exact counts with make_bundle --tokenizer bundles,
// approximate with other tokenizers.
#include <dlfcn.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "orvo.h"

namespace {

namespace fs = std::filesystem;

// The nine exports of one loaded library.
struct Lib {
  std::string path;
  void* handle = nullptr;
  decltype(&orvo_model_init) model_init = nullptr;
  decltype(&orvo_model_destroy) model_destroy = nullptr;
  decltype(&orvo_complete) complete = nullptr;
  decltype(&orvo_complete_stream) complete_stream = nullptr;  // may be absent
  decltype(&orvo_embed) embed = nullptr;
  decltype(&orvo_transcribe) transcribe = nullptr;
  decltype(&orvo_last_error) last_error = nullptr;
  decltype(&orvo_is_local_path) is_local_path = nullptr;
  decltype(&orvo_model_cache_dir) model_cache_dir = nullptr;

  std::string error() const {
    const char* e = last_error();
    return e ? e : "(null)";
  }
};

template <class F>
bool resolve(Lib& lib, F& fn, const char* name, bool required) {
  fn = reinterpret_cast<F>(dlsym(lib.handle, name));
  if (fn == nullptr && required) {
    std::fprintf(stderr, "capi_ab: %s: no %s\n", lib.path.c_str(), name);
    return false;
  }
  return true;
}

std::optional<Lib> load(const std::string& path) {
  Lib lib;
  // A name without '/' would be looked up in the library search path.
  lib.path = path.find('/') == std::string::npos ? "./" + path : path;
  lib.handle = dlopen(lib.path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (lib.handle == nullptr) {
    std::fprintf(stderr, "capi_ab: dlopen %s: %s\n", lib.path.c_str(), dlerror());
    return std::nullopt;
  }
  bool ok = resolve(lib, lib.model_init, "orvo_model_init", true);
  ok = resolve(lib, lib.model_destroy, "orvo_model_destroy", true) && ok;
  ok = resolve(lib, lib.complete, "orvo_complete", true) && ok;
  ok = resolve(lib, lib.complete_stream, "orvo_complete_stream", false) && ok;
  ok = resolve(lib, lib.embed, "orvo_embed", true) && ok;
  ok = resolve(lib, lib.transcribe, "orvo_transcribe", true) && ok;
  ok = resolve(lib, lib.last_error, "orvo_last_error", true) && ok;
  ok = resolve(lib, lib.is_local_path, "orvo_is_local_path", true) && ok;
  ok = resolve(lib, lib.model_cache_dir, "orvo_model_cache_dir", true) && ok;
  if (!ok) return std::nullopt;
  return lib;
}

// Both libraries, refused when the two paths name one loaded object (the
// same file, or a link to it): copy one to compare a build with itself.
bool load_pair(const char* old_path, const char* new_path, Lib& a, Lib& b) {
  auto x = load(old_path);
  auto y = load(new_path);
  if (!x || !y) return false;
  if (x->handle == y->handle) {
    std::fprintf(stderr, "capi_ab: %s and %s are one loaded object; copy one to another file\n",
                 old_path, new_path);
    return false;
  }
  a = *x;
  b = *y;
  return true;
}

size_t env_size(const char* name, size_t fallback) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return fallback;
  char* end = nullptr;
  const unsigned long long n = std::strtoull(v, &end, 10);
  return end && *end == '\0' ? static_cast<size_t>(n) : fallback;
}

std::string json_string(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out + '"';
}

std::string user_message(const std::string& text) {
  return "[{\"role\":\"user\",\"content\":" + json_string(text) + "}]";
}

std::string max_tokens(int n) { return "{\"max_tokens\":" + std::to_string(n) + "}"; }

// ---------------------------------------------------------------- compare --

// What one call left behind: return code, output bytes (up to the first NUL,
// or the whole buffer when it has none), last error, streamed texts.
struct Outcome {
  int rc = 0;
  std::string out;
  std::string error;
  std::string streamed;
  int stream_calls = 0;
  bool operator==(const Outcome&) const = default;
};

// A request against one library's handle.
using Call = std::function<Outcome(const Lib&, OrvoModel*)>;

struct Request {
  std::string name;
  Call call;
};

constexpr size_t kOutCap = size_t{1} << 20;
constexpr char kFill = '\x5a';  // unwritten bytes of the output buffer

Outcome finish(const Lib& lib, int rc, const std::string& buf) {
  Outcome o;
  o.rc = rc;
  const size_t nul = buf.find('\0');
  o.out = buf.substr(0, nul);
  o.error = lib.error();
  return o;
}

void on_text(const char* text, void* user) {
  auto* o = static_cast<Outcome*>(user);
  ++o->stream_calls;
  o->streamed += text ? text : "(null)";
}

Request completion(std::string name, std::string messages, int n, size_t cap = kOutCap) {
  return {std::move(name), [messages = std::move(messages), n, cap](const Lib& lib, OrvoModel* m) {
            std::string buf(kOutCap, kFill);
            const std::string opts = max_tokens(n);
            const int rc = lib.complete(m, messages.c_str(), opts.c_str(), nullptr, buf.data(), cap);
            return finish(lib, rc, buf);
          }};
}

Request streamed(std::string name, std::string messages, int n) {
  return {std::move(name), [messages = std::move(messages), n](const Lib& lib, OrvoModel* m) {
            if (lib.complete_stream == nullptr) {
              Outcome o;
              o.rc = -2;
              o.error = "(no orvo_complete_stream)";
              return o;
            }
            std::string buf(kOutCap, kFill);
            const std::string opts = max_tokens(n);
            Outcome texts;
            const int rc = lib.complete_stream(m, messages.c_str(), opts.c_str(), "[]", buf.data(),
                                               buf.size(), on_text, &texts);
            Outcome o = finish(lib, rc, buf);
            o.streamed = texts.streamed;
            o.stream_calls = texts.stream_calls;
            return o;
          }};
}

Request embedding(std::string name, std::string input) {
  return {std::move(name), [input = std::move(input)](const Lib& lib, OrvoModel* m) {
            std::string buf(kOutCap, kFill);
            const int rc = lib.embed(m, input.c_str(), buf.data(), buf.size());
            return finish(lib, rc, buf);
          }};
}

// 16-bit little-endian PCM: a few cycles of a triangle wave plus a fixed
// pseudo-random ripple, both sample signs, including the extremes.
std::vector<uint8_t> pcm_buffer() {
  std::vector<uint8_t> pcm;
  uint32_t lcg = 12345;
  for (int i = 0; i < 1600; ++i) {
    lcg = lcg * 1664525u + 1013904223u;
    const int phase = i % 200;
    int v = (phase < 100 ? phase : 200 - phase) * 600 - 30000;
    v += static_cast<int>(lcg >> 24) - 128;
    if (i == 7) v = -32768;
    if (i == 9) v = 32767;
    v = std::clamp(v, -32768, 32767);
    const auto raw = static_cast<uint16_t>(static_cast<int16_t>(v));
    pcm.push_back(static_cast<uint8_t>(raw & 0xFF));
    pcm.push_back(static_cast<uint8_t>(raw >> 8));
  }
  return pcm;
}

Request transcription(std::string name) {
  return {std::move(name), [](const Lib& lib, OrvoModel* m) {
            static const std::vector<uint8_t> pcm = pcm_buffer();
            std::string buf(kOutCap, kFill);
            const int rc = lib.transcribe(m, pcm.data(), pcm.size(), 0, buf.data(), buf.size());
            return finish(lib, rc, buf);
          }};
}

// About 1,500 characters of plain English with numbers and punctuation.
std::string long_text() {
  const char* parts[] = {
      "The harbour town wakes before dawn, when the fishing boats slip out past the breakwater.",
      " By seven the market stalls are open: bread, cheese, salted fish and baskets of apples.",
      " Children run along the quay while gulls argue over scraps near the crates.",
      " At noon the bell of the old church rings twelve times, and the square falls quiet.",
      " In the afternoon the ferry brings visitors, 40 or 50 on a good day, with cameras and maps.",
  };
  std::string s;
  for (int i = 0; s.size() < 1500; ++i) {
    s += parts[i % 5];
    if (i % 5 == 4) s += " (" + std::to_string(i / 5 + 1) + ")";
  }
  return s.substr(0, 1500);
}

std::vector<Request> requests() {
  const std::string story =
      "[{\"role\":\"system\",\"content\":\"You are a helpful assistant.\"},"
      "{\"role\":\"user\",\"content\":\"Write a story about a lighthouse keeper.\"},"
      "{\"role\":\"assistant\",\"content\":\"Once upon a time, on a rocky island,\"},"
      "{\"role\":\"user\",\"content\":\"Continue, please.\"}]";
  const std::string text = long_text();
  std::vector<Request> r;
  r.push_back(completion("complete_150", user_message("Name three colours."), 150));
  r.push_back(completion("complete_40", user_message("What is the capital of France?"), 40));
  r.push_back(completion("complete_420", story, 420));
  r.push_back(completion("complete_long_prompt", user_message(text), 24));
  r.push_back(embedding("embed_short", "hello world"));
  r.push_back(embedding("embed_long", "{\"input\":" + json_string(text) + "}"));
  r.push_back(streamed("complete_stream", user_message("Tell me a joke."), 64));
  r.push_back(transcription("transcribe"));
  r.push_back(completion("bad_request", "{\"role\":\"user\"}", 8));
  r.push_back(completion("small_buffer", user_message("Name three colours."), 8, 16));
  return r;
}

// "at byte K: old '...' new '...'" for two texts that differ.
std::string where(const std::string& a, const std::string& b) {
  size_t k = 0;
  while (k < a.size() && k < b.size() && a[k] == b[k]) ++k;
  auto cut = [k](const std::string& s) {
    const size_t from = k > 20 ? k - 20 : 0;
    std::string e = s.substr(from, 60);
    for (char& c : e)
      if (static_cast<unsigned char>(c) < 32) c = ' ';
    return "'" + e + "'";
  };
  return "at byte " + std::to_string(k) + " of " + std::to_string(a.size()) + "/" +
         std::to_string(b.size()) + ": old " + cut(a) + " new " + cut(b);
}

std::string describe(const Outcome& a, const Outcome& b) {
  if (a.rc != b.rc) return "rc " + std::to_string(a.rc) + " vs " + std::to_string(b.rc);
  if (a.out != b.out) return "output " + where(a.out, b.out);
  if (a.error != b.error) return "last error " + where(a.error, b.error);
  if (a.stream_calls != b.stream_calls)
    return "callbacks " + std::to_string(a.stream_calls) + " vs " + std::to_string(b.stream_calls);
  return "streamed text " + where(a.streamed, b.streamed);
}

std::vector<fs::path> bundles_under(const fs::path& root) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::end(it);
       it.increment(ec)) {
    if (it->is_directory() && fs::exists(it->path() / "config.json")) out.push_back(it->path());
  }
  std::sort(out.begin(), out.end());
  return out;
}

// The functions without a model, on a few fixed inputs.
std::optional<std::string> compare_plain_functions(const Lib& a, const Lib& b) {
  const char* paths[] = {"qwen3-0.6b", "./x", "/", "a\\b", "", "\xff\xfe", "/nonexistent/dir"};
  for (const char* p : paths) {
    const int x = a.is_local_path(p), y = b.is_local_path(p);
    if (x != y || a.error() != b.error())
      return std::string("orvo_is_local_path(\"") + p + "\")";
  }
  if (a.is_local_path(nullptr) != b.is_local_path(nullptr) || a.error() != b.error())
    return std::string("orvo_is_local_path(NULL)");
  const char* ids[] = {"qwen/qwen3-0.6b", "gemma/gemma-3-1b-it", "", "../x", "a/b/c"};
  for (const char* id : ids) {
    const char* x = a.model_cache_dir(id);
    const std::string xs = x ? x : "(null)", xe = a.error();
    const char* y = b.model_cache_dir(id);
    const std::string ys = y ? y : "(null)", ye = b.error();
    if (xs != ys || xe != ye) return std::string("orvo_model_cache_dir(\"") + id + "\")";
  }
  return std::nullopt;
}

size_t total_tokens(const std::string& out) {
  const auto at = out.find("\"total_tokens\":");
  return at == std::string::npos ? 0 : std::strtoul(out.c_str() + at + 15, nullptr, 10);
}

void show(const std::string& name, const Outcome& o) {
  std::string head = (o.rc == 0 ? o.out : o.error).substr(0, 100);
  for (char& c : head)
    if (static_cast<unsigned char>(c) < 32) c = ' ';
  std::printf("  %-22s rc %d, %zu bytes, %zu tokens: %s\n", name.c_str(), o.rc, o.out.size(),
              total_tokens(o.out), head.c_str());
}

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

int run_compare(const Lib& a, const Lib& b, const fs::path& root) {
  const std::vector<fs::path> dirs = bundles_under(root);
  if (dirs.empty()) {
    std::fprintf(stderr, "capi_ab: no bundle (directory with config.json) under %s\n",
                 root.c_str());
    return 2;
  }
  int failed = 0, passed = 0;
  if (auto d = compare_plain_functions(a, b)) {
    std::printf("DIFF (functions without a model): %s\n", d->c_str());
    ++failed;
  }
  const std::vector<Request> reqs = requests();
  const bool verbose = env_size("ORVO_AB_VERBOSE", 0) != 0;
  for (const fs::path& dir : dirs) {
    const auto t0 = std::chrono::steady_clock::now();
    const std::string name = fs::relative(dir, root).string();
    OrvoModel* ma = a.model_init(dir.c_str());
    const std::string ea = a.error();
    OrvoModel* mb = b.model_init(dir.c_str());
    const std::string eb = b.error();
    std::string diff;
    size_t ran = 0;
    if ((ma == nullptr) != (mb == nullptr) || ea != eb) {
      diff = "open: " + (ma && mb ? "last error " + where(ea, eb)
                                  : std::string(ma ? "new" : "old") + " failed: " +
                                        (ma ? eb : ea));
    } else if (ma != nullptr) {
      for (const Request& r : reqs) {
        const Outcome x = r.call(a, ma);
        const Outcome y = r.call(b, mb);
        ++ran;
        if (verbose) show(r.name, x);
        if (!(x == y)) {
          diff = r.name + ": " + describe(x, y);
          break;
        }
      }
    }
    a.model_destroy(ma);
    b.model_destroy(mb);
    const double secs = seconds_since(t0);
    if (diff.empty()) {
      ++passed;
      if (ma == nullptr)
        std::printf("OK   %s (both fail to open: %s)\n", name.c_str(), ea.c_str());
      else
        std::printf("OK   %s (%zu requests, %.1f s)\n", name.c_str(), ran, secs);
    } else {
      ++failed;
      std::printf("DIFF %s: %s\n", name.c_str(), diff.c_str());
    }
    std::fflush(stdout);
  }
  std::printf("%d passed, %d failed\n", passed, failed);
  return failed == 0 ? 0 : 1;
}

// ------------------------------------------------------------------ speed --

// A user text of n letters that the test kit's tokenizer keeps one id each.
std::string letters(size_t n) {
  static const char kSafe[] = "bcdfgjkmpqsuvwxyz";
  std::string s;
  for (size_t i = 0; i < n; ++i) s += kSafe[(i * 7) % (sizeof kSafe - 1)];
  return s;
}

std::string prompt_of(size_t ids, size_t template_ids) {
  return user_message(letters(ids > template_ids ? ids - template_ids : 1));
}

struct Timed {
  double secs = 0;
  size_t tokens = 0;
  std::string out;
};

std::optional<Timed> timed_complete(const Lib& lib, OrvoModel* m, const std::string& msgs, int n) {
  std::string buf(kOutCap, '\0');
  const std::string opts = max_tokens(n);
  const auto t0 = std::chrono::steady_clock::now();
  const int rc = lib.complete(m, msgs.c_str(), opts.c_str(), nullptr, buf.data(), buf.size());
  const double secs = seconds_since(t0);
  if (rc != 0) {
    std::fprintf(stderr, "capi_ab: %s: %s\n", lib.path.c_str(), lib.error().c_str());
    return std::nullopt;
  }
  buf.resize(buf.find('\0'));
  return Timed{secs, total_tokens(buf), std::move(buf)};
}

// Prefill: ms of a max_tokens 1 request on the long prompt, the best of
// `repeats`, and its output.
struct Prefill {
  double ms = 0;
  std::string out;
};

std::optional<Prefill> prefill(const Lib& lib, OrvoModel* m, const std::string& msgs,
                               size_t repeats) {
  Prefill p{1e300, {}};
  for (size_t k = 0; k < repeats; ++k) {
    const auto t = timed_complete(lib, m, msgs, 1);
    if (!t) return std::nullopt;
    p.ms = std::min(p.ms, t->secs * 1e3);
    p.out = t->out;
  }
  return p;
}

// Decode: max_tokens 33 against max_tokens 1 on the short prompt (each the
// best of `repeats`), in t/s, and both outputs.
struct Decode {
  double tps = 0;
  std::string out;
};

std::optional<Decode> decode(const Lib& lib, OrvoModel* m, const std::string& msgs,
                             size_t repeats) {
  double one = 1e300, many = 1e300;
  std::optional<Timed> o, n;
  for (size_t k = 0; k < repeats; ++k) {
    o = timed_complete(lib, m, msgs, 1);
    n = o ? timed_complete(lib, m, msgs, 33) : std::nullopt;
    if (!n) return std::nullopt;
    one = std::min(one, o->secs);
    many = std::min(many, n->secs);
  }
  const double steps = double(n->tokens) - double(o->tokens);
  return Decode{steps > 0 && many > one ? steps / (many - one) : 0.0, o->out + '\n' + n->out};
}

// Quantile q of v (linear between order statistics).
double quantile(std::vector<double> v, double q) {
  std::sort(v.begin(), v.end());
  const double pos = q * double(v.size() - 1);
  const size_t lo = static_cast<size_t>(pos);
  const size_t hi = std::min(lo + 1, v.size() - 1);
  return v[lo] + (v[hi] - v[lo]) * (pos - double(lo));
}

int run_speed(const Lib& a, const Lib& b, const fs::path& bundle, size_t rounds) {
  const size_t template_ids = env_size("ORVO_AB_TEMPLATE_IDS", 24);
  const size_t prefill_ids = env_size("ORVO_AB_PREFILL_IDS", 512);
  const size_t decode_ids = env_size("ORVO_AB_DECODE_IDS", 32);
  const size_t repeats = std::max<size_t>(1, env_size("ORVO_AB_REPEATS", 1));
  const auto pause = std::chrono::milliseconds(env_size("ORVO_AB_PAUSE_MS", 50));
  const std::string prefill_msgs = prompt_of(prefill_ids, template_ids);
  const std::string decode_msgs = prompt_of(decode_ids, template_ids);

  const Lib* libs[2] = {&a, &b};
  OrvoModel* models[2] = {};
  for (int i = 0; i < 2; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    models[i] = libs[i]->model_init(bundle.c_str());
    if (models[i] == nullptr) {
      std::fprintf(stderr, "capi_ab: %s: open %s: %s\n", libs[i]->path.c_str(), bundle.c_str(),
                   libs[i]->error().c_str());
      a.model_destroy(models[0]);
      return 2;
    }
    std::printf("%s: open %.2f s\n", i == 0 ? "old" : "new", seconds_since(t0));
  }
  // Warm-up: the first requests after open fault in weights and buffers.
  // Their outputs are the reference of every later request.
  int status = 0;
  std::string pre_out[2], dec_out[2];
  for (int i = 0; i < 2 && status == 0; ++i) {
    const auto p = prefill(*libs[i], models[i], prefill_msgs, 1);
    const auto d = p ? decode(*libs[i], models[i], decode_msgs, 1) : std::nullopt;
    if (!d) status = 2;
    else {
      pre_out[i] = p->out;
      dec_out[i] = d->out;
    }
  }
  bool same_outputs = status == 0 && pre_out[0] == pre_out[1] && dec_out[0] == dec_out[1];

  // Each kind is measured for both libraries back to back, so a pair sees
  // the same state of the host; the order flips every round.
  std::vector<double> pre[2], dec[2], pre_ratio, dec_ratio;
  for (size_t r = 0; r < rounds && status == 0; ++r) {
    const int order[2] = {r % 2 == 0 ? 0 : 1, r % 2 == 0 ? 1 : 0};
    // One kind for both libraries in `order`; false when a request failed.
    const auto measure = [&](auto run, auto* got, const std::string* ref) {
      for (int i : order) {
        std::this_thread::sleep_for(pause);
        const auto f = run(*libs[i], models[i]);
        if (!f) return false;
        got[i] = *f;
        same_outputs = same_outputs && got[i].out == ref[i];
      }
      return true;
    };
    Prefill p[2];
    Decode d[2];
    if (!measure([&](const Lib& l, OrvoModel* m) { return prefill(l, m, prefill_msgs, repeats); },
                 p, pre_out) ||
        !measure([&](const Lib& l, OrvoModel* m) { return decode(l, m, decode_msgs, repeats); },
                 d, dec_out)) {
      status = 2;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      pre[i].push_back(p[i].ms);
      dec[i].push_back(d[i].tps);
    }
    pre_ratio.push_back(p[0].ms / p[1].ms);
    dec_ratio.push_back(d[0].tps > 0 ? d[1].tps / d[0].tps : 0.0);
  }
  a.model_destroy(models[0]);
  b.model_destroy(models[1]);
  if (status != 0) return status;
  if (rounds == 0) return 0;

  std::printf("bundle %s, %zu rounds, best of %zu per cell; prefill %zu ids (max_tokens 1), "
              "decode 33-1 tokens after %zu ids\n",
              bundle.c_str(), rounds, repeats, prefill_ids, decode_ids);
  std::printf("%-8s %12s %12s   %s\n", "kind", "old", "new", "new/old speed median [q1, q3]");
  std::printf("%-8s %9.2f ms %9.2f ms   %.3f [%.3f, %.3f]\n", "prefill", quantile(pre[0], 0.5),
              quantile(pre[1], 0.5), quantile(pre_ratio, 0.5), quantile(pre_ratio, 0.25),
              quantile(pre_ratio, 0.75));
  std::printf("%-8s %8.2f t/s %8.2f t/s   %.3f [%.3f, %.3f]\n", "decode", quantile(dec[0], 0.5),
              quantile(dec[1], 0.5), quantile(dec_ratio, 0.5), quantile(dec_ratio, 0.25),
              quantile(dec_ratio, 0.75));
  std::printf("outputs old vs new: %s\n", same_outputs ? "identical" : "DIFFERENT");
  return same_outputs ? 0 : 1;
}

int usage() {
  std::fprintf(stderr,
               "usage: capi_ab compare OLD.so NEW.so ROOT\n"
               "       capi_ab speed OLD.so NEW.so BUNDLE [ROUNDS]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) return usage();
  const std::string mode = argv[1];
  if (mode != "compare" && mode != "speed") return usage();
  Lib a, b;
  if (!load_pair(argv[2], argv[3], a, b)) return 2;
  if (mode == "compare") return argc == 5 ? run_compare(a, b, argv[4]) : usage();
  if (argc > 6) return usage();
  const size_t rounds = argc == 6 ? std::strtoull(argv[5], nullptr, 10) : 10;
  return run_speed(a, b, argv[4], rounds);
}
