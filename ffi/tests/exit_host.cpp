// A host that calls liborvo.so while the process or a thread is ending.
//   exit_host BUNDLE...
// For each bundle it records the answers of a completion, a streamed
// completion, an embedding and a transcription made from main, then asks the
// same again from the destructor of a thread_local object of a thread that
// is ending (after the library's own per-thread state on that thread is
// gone) and from an atexit handler registered before the library was first
// used (so the library's later static objects are gone too), each time with
// the handle opened in main and with one opened there. Exits 0 when every
// answer equals the first, 1 with a line on stderr otherwise.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "orvo.h"

namespace {

struct Answers {
  std::string complete, stream, embed, transcribe;
  bool operator==(const Answers&) const = default;
};

struct Bundle {
  std::string dir;
  OrvoModel* model = nullptr;
  Answers expected;
};

// Heap-held and never freed, so no static destructor runs before the handler.
std::vector<Bundle>* g_bundles = nullptr;

const char* const kMessages = "[{\"role\":\"user\",\"content\":\"Say something long\"}]";
const char* const kOptions = "{\"max_tokens\":12}";

std::string result_or_error(int rc, const std::vector<char>& out) {
  if (rc == 0) return out.data();
  const char* e = orvo_last_error();
  return std::string("ERR ") + (e ? e : "<null>");
}

void on_text(const char* text, void* user) {
  *static_cast<std::string*>(user) += text;
}

Answers ask(OrvoModel* m) {
  Answers a;
  std::vector<char> out(1 << 20);
  a.complete = result_or_error(orvo_complete(m, kMessages, kOptions, nullptr, out.data(), out.size()), out);
  std::string streamed;
  const int rc =
      orvo_complete_stream(m, kMessages, kOptions, nullptr, out.data(), out.size(), on_text, &streamed);
  a.stream = result_or_error(rc, out) + " | " + streamed;
  a.embed = result_or_error(orvo_embed(m, "the quick brown fox", out.data(), out.size()), out);
  unsigned char pcm[64];
  for (size_t i = 0; i < sizeof pcm; ++i) pcm[i] = static_cast<unsigned char>(i * 7);
  a.transcribe = result_or_error(orvo_transcribe(m, pcm, sizeof pcm, 0, out.data(), out.size()), out);
  return a;
}

// Asks every bundle again, on its handle from main and on a fresh one.
bool check(const char* where) {
  bool ok = true;
  for (const Bundle& b : *g_bundles) {
    OrvoModel* fresh = orvo_model_init(b.dir.c_str());
    if (fresh == nullptr) {
      std::fprintf(stderr, "%s: %s: open failed: %s\n", where, b.dir.c_str(), orvo_last_error());
      ok = false;
    }
    for (OrvoModel* m : {b.model, fresh}) {
      if (m == nullptr) continue;
      const Answers got = ask(m);
      if (!(got == b.expected)) {
        std::fprintf(stderr, "%s: %s: answers differ\n  got:  %s\n  want: %s\n", where,
                     b.dir.c_str(), got.complete.c_str(), b.expected.complete.c_str());
        ok = false;
      }
    }
    orvo_model_destroy(fresh);
  }
  return ok;
}

bool g_thread_ok = false;

// Made on the thread before the library first runs there, so its destructor
// runs after the library's per-thread objects of that thread are destroyed.
struct AtThreadEnd {
  ~AtThreadEnd() { g_thread_ok = check("thread end"); }
};

void at_exit() {
  if (!check("exit handler")) _exit(1);
  for (Bundle& b : *g_bundles) orvo_model_destroy(b.model);
  std::fprintf(stderr, "all answers equal\n");
}

}  // namespace

int main(int argc, char** argv) {
  std::atexit(at_exit);
  g_bundles = new std::vector<Bundle>;
  for (int i = 1; i < argc; ++i) {
    Bundle b;
    b.dir = argv[i];
    b.model = orvo_model_init(argv[i]);
    if (b.model == nullptr) {
      std::fprintf(stderr, "%s: %s\n", argv[i], orvo_last_error());
      return 2;
    }
    b.expected = ask(b.model);
    if (b.expected.complete.rfind("ERR", 0) == 0 || b.expected.embed.rfind("ERR", 0) == 0) {
      std::fprintf(stderr, "%s: %s\n", argv[i], b.expected.complete.c_str());
      return 2;
    }
    g_bundles->push_back(std::move(b));
  }
  std::thread([] {
    thread_local AtThreadEnd end;
    (void)&end;
    if (!check("thread")) _exit(1);
  }).join();
  if (!g_thread_ok) return 1;
  return 0;
}
