// The exported functions that work with a model handle.
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "chat/chat.h"
#include "fork_handlers.h"
#include "frame.h"
#include "json/json.h"
#include "orvo.h"
#include "parallel.h"
#include "session/session.h"

// The opaque handle: one open session and the lock that gives it to one call
// at a time. A second thread's call waits for the running one; a call made
// from inside the running one (the completion callback) is let through, as
// it runs on the same thread between steps of the outer call.
struct OrvoModel {
  explicit OrvoModel(orvo::Session s) : session(std::move(s)) {}

  std::mutex mu;
  std::condition_variable cv;
  std::thread::id owner;  // thread of the running call
  unsigned depth = 0;     // nesting of the running call on that thread
  unsigned waiting = 0;   // calls (and destroys) queued behind it
  bool doomed = false;    // destroyed from inside its own running call
  // Why the handle cannot be used in this forked child (every call fails
  // with it), or null.
  const char* lost = nullptr;
  OrvoModel* prev = nullptr;  // neighbours in the list of live handles
  OrvoModel* next = nullptr;
  orvo::Session session;
};

namespace orvo::ffi {
namespace {

// Another thread's call was running on it when the process forked: that
// call never ends in the child, and the session may be half-updated.
constexpr const char* kLostInUse = "model was in use when the process forked; open it again";
// Its weights and context live on the GPU, which CUDA does not carry over a fork.
constexpr const char* kLostOnGpu =
    "model was opened on the GPU before the process forked, and a forked child cannot use "
    "CUDA; open it again";

// Every live handle, so that a fork can hold all their locks: the child then
// gets no handle whose fields a thread it lacks was half-way through
// changing. Taken only to add or remove a handle and around a fork; always
// before a handle's own lock, never while one is held.
struct Handles {
  std::mutex mu;
  OrvoModel* first = nullptr;
};
constinit Handles g_handles;
// Nothing to destroy at exit: init and destroy still work from exit handlers.
static_assert(std::is_trivially_destructible_v<Handles>);

void before_fork() {
  g_handles.mu.lock();
  for (OrvoModel* m = g_handles.first; m != nullptr; m = m->next) m->mu.lock();
}

void after_fork_in_parent() {
  for (OrvoModel* m = g_handles.first; m != nullptr; m = m->next) m->mu.unlock();
  g_handles.mu.unlock();
}

// The child has only the forking thread. A call another thread was running
// never ends here, so its handle is lost; so is a handle on the GPU. Calls
// queued on a handle are gone, and the condition variable they waited on is
// made anew, as its waiters will never come to leave it.
void after_fork_in_child() {
  const auto self = std::this_thread::get_id();
  for (OrvoModel* m = g_handles.first; m != nullptr; m = m->next) {
    if (m->lost == nullptr && m->depth > 0 && m->owner != self) m->lost = kLostInUse;
    if (m->lost == nullptr && m->session.cuda) m->lost = kLostOnGpu;
    if (m->waiting > 0) {
      new (&m->cv) std::condition_variable();
      m->waiting = 0;
    }
    m->mu.unlock();
  }
  g_handles.mu.unlock();
}

constexpr fork_handlers::Handlers kForkHandlers{before_fork, after_fork_in_parent,
                                                after_fork_in_child};
const fork_handlers::Registration g_fork(fork_handlers::Stage::Handles, kForkHandlers);

void add_handle(OrvoModel* m) {
  std::lock_guard<std::mutex> lock(g_handles.mu);
  m->next = g_handles.first;
  if (m->next != nullptr) m->next->prev = m;
  g_handles.first = m;
}

void remove_handle(OrvoModel* m) {
  std::lock_guard<std::mutex> lock(g_handles.mu);
  if (m->prev != nullptr) {
    m->prev->next = m->next;
  } else {
    g_handles.first = m->next;
  }
  if (m->next != nullptr) m->next->prev = m->prev;
}

// Called with the handle's lock released.
void free_handle(OrvoModel* m) {
  remove_handle(m);
  delete m;
}

// Holds a handle's lock for the duration of one export. A handle lost in a
// fork is not taken: ok() is false and the message is stored.
class HandleUse {
 public:
  explicit HandleUse(OrvoModel* m) : m_(m) {
    std::unique_lock<std::mutex> lock(m_->mu);
    if (m_->lost != nullptr) {
      set_error(m_->lost);
      m_ = nullptr;
      return;
    }
    const auto self = std::this_thread::get_id();
    if (m_->depth > 0 && m_->owner == self) {
      ++m_->depth;
      return;
    }
    ++m_->waiting;
    m_->cv.wait(lock, [&] { return m_->depth == 0; });
    --m_->waiting;
    m_->owner = self;
    m_->depth = 1;
  }
  ~HandleUse() {
    if (m_ == nullptr) return;
    std::unique_lock<std::mutex> lock(m_->mu);
    if (--m_->depth != 0) return;
    m_->owner = std::thread::id();
    if (m_->doomed && m_->waiting == 0) {
      lock.unlock();
      free_handle(m_);
      return;
    }
    m_->cv.notify_all();
  }
  HandleUse(const HandleUse&) = delete;
  HandleUse& operator=(const HandleUse&) = delete;

  bool ok() const { return m_ != nullptr; }

 private:
  OrvoModel* m_;
};

// f(session) as one use of the handle; nothing when the handle was lost in a
// fork (the message is then stored).
template <class F>
auto use_session(OrvoModel* m, F f) -> std::optional<std::invoke_result_t<F, Session&>> {
  HandleUse use(m);
  if (!use.ok()) return std::nullopt;
  return f(m->session);
}

// Declared first in an export that may run batches on the pool: as the
// export returns, no worker has a file of its own open (see
// parallel::settle), so a host may close every descriptor between calls.
struct SettleOnReturn {
  SettleOnReturn() = default;
  SettleOnReturn(const SettleOnReturn&) = delete;
  SettleOnReturn& operator=(const SettleOnReturn&) = delete;
  ~SettleOnReturn() { parallel::settle(); }
};

// Converts a C string argument; on failure stores its message.
bool take_str(const char* p, std::string_view& out) {
  auto s = cstr_to_str(p);
  if (auto* e = std::get_if<CStrError>(&s)) {
    set_error(std::move(e->message));
    return false;
  }
  out = std::get<std::string_view>(s);
  return true;
}

std::string string_member(const json::Value& v, std::string_view key, std::string fallback) {
  const json::Value* m = v.find(key);
  return m && m->is_string() ? m->as_string() : std::move(fallback);
}

// "max_tokens" as a plain non-negative integer; anything else (or 0) is 16.
size_t read_max_tokens(std::string_view options) {
  constexpr size_t kDefault = 16;
  auto v = json::parse(options);
  if (!v) return kDefault;
  const json::Value* m = v->find("max_tokens");
  if (m == nullptr || !m->is_uint() || m->as_uint() == 0) return kDefault;
  return static_cast<size_t>(m->as_uint());
}

std::string completion_result(const Generation& g) {
  std::string out = R"({"cloud_handoff":false,"error":null,"function_calls":[],"response":)";
  json::append_json_string(out, g.text);
  out += R"(,"segments":[],"success":true,"total_tokens":)";
  out += std::to_string(g.tokens.size());
  out += '}';
  return out;
}

// Embedding input: a JSON string's value, a non-JSON text as is, or the
// "input" member (a string, or the first element of an array of strings).
std::string embedding_text(std::string_view input) {
  auto v = json::parse(input);
  if (!v) return std::string(input);
  if (v->is_string()) return v->as_string();
  const json::Value* in = v->find("input");
  if (in == nullptr) return {};
  if (in->is_string()) return in->as_string();
  if (in->is_array() && !in->as_array().empty() && in->as_array().front().is_string()) {
    return in->as_array().front().as_string();
  }
  return {};
}

std::string embedding_result(const std::vector<float>& values) {
  std::string out = R"({"data":[{"embedding":[)";
  out.reserve(out.size() + values.size() * 24 + 64);
  for (size_t i = 0; i < values.size(); ++i) {
    if (i) out += ',';
    json::append_json_double(out, static_cast<double>(values[i]));
  }
  out += R"(],"index":0,"object":"embedding"}],"object":"list"})";
  return out;
}

int complete_inner(OrvoModel* model, const char* messages_json, const char* options_json,
                   const char* tools_json, char* out, size_t out_len,
                   void (*on_text)(const char*, void*), void* user_data) {
  const SettleOnReturn settle;
  clear_error();
  if (model == nullptr) {
    set_error("null model");
    return -1;
  }
  std::string_view messages, options, tools;
  if (!take_str(messages_json, messages)) return -1;
  if (options_json != nullptr && !take_str(options_json, options)) return -1;
  if (tools_json != nullptr && !take_str(tools_json, tools)) return -1;

  auto parsed = json::parse(messages);
  if (!parsed) {
    set_error(std::move(parsed.error()));
    return -1;
  }
  if (!parsed->is_array()) {
    set_error("messages must be a JSON array");
    return -1;
  }
  std::vector<chat::ChatTurn> turns;
  turns.reserve(parsed->as_array().size());
  for (const json::Value& m : parsed->as_array()) {
    turns.push_back({string_member(m, "role", "user"), string_member(m, "content", "")});
  }

  if (tools_json != nullptr && !tools.empty()) {
    auto t = json::parse(tools);
    if (!t) {
      set_error(std::move(t.error()));
      return -1;
    }
    if (!t->is_null() && !t->is_array()) {
      set_error("tools must be a JSON array or null");
      return -1;
    }
  }

  GenerateOptions opts;
  opts.max_tokens = options_json != nullptr ? read_max_tokens(options) : 16;

  // Held through the callback: a call it makes on the same handle runs, and
  // a destroy from another thread waits until this call is over.
  HandleUse use(model);
  if (!use.ok()) return -1;
  std::vector<uint32_t> ids = model->session.encode_chat(turns);
  auto gen = model->session.generate(ids, opts);
  if (!gen) {
    set_error(gen.error().to_string());
    return -1;
  }
  if (on_text != nullptr && gen->text.find('\0') == std::string::npos) {
    std::string copy = gen->text;  // lives only for the callback
    on_text(copy.c_str(), user_data);
    // A succeeding call leaves no message, whatever the callback called.
    clear_error();
  }
  return write_out(out, out_len, completion_result(*gen));
}

}  // namespace
}  // namespace orvo::ffi

using namespace orvo::ffi;

extern "C" {

ORVO_API OrvoModel* orvo_model_init(const char* bundle_dir) noexcept {
  const SettleOnReturn settle;
  clear_error();
  std::string_view dir;
  if (!take_str(bundle_dir, dir)) return nullptr;
  orvo::SessionBuilder builder = orvo::SessionBuilder::make();
  builder.bundle_dir = std::filesystem::path(std::string(dir));
  auto session = orvo::SessionBuilder::build(std::move(builder));
  if (!session) {
    set_error(session.error().to_string());
    return nullptr;
  }
  auto* model = new OrvoModel(std::move(*session));
  add_handle(model);
  return model;
}

ORVO_API void orvo_model_destroy(OrvoModel* model) noexcept {
  clear_error();
  if (model == nullptr) return;
  {
    std::unique_lock<std::mutex> lock(model->mu);
    if (model->lost == kLostInUse) {
      // The thread that was changing the session is not in this process, so
      // the session may be half-updated and its destructor could fail or
      // wait forever on what that thread held: its memory is kept. (A handle
      // lost on the GPU is freed: its context gives back host memory only.)
      lock.unlock();
      remove_handle(model);
      return;
    }
    if (model->depth > 0 && model->owner == std::this_thread::get_id()) {
      // From inside its own running call (the callback): that call frees it.
      model->doomed = true;
      return;
    }
    // Wait for the running call and for those queued behind it.
    ++model->waiting;
    model->cv.wait(lock, [&] { return model->depth == 0 && model->waiting == 1; });
  }
  free_handle(model);
}

ORVO_API int orvo_complete(OrvoModel* model, const char* messages_json, const char* options_json,
                           const char* tools_json, char* out, size_t out_len) noexcept {
  return complete_inner(model, messages_json, options_json, tools_json, out, out_len, nullptr,
                        nullptr);
}

ORVO_API int orvo_complete_stream(OrvoModel* model, const char* messages_json,
                                  const char* options_json, const char* tools_json, char* out,
                                  size_t out_len, orvo_text_callback on_text,
                                  void* user_data) noexcept {
  return complete_inner(model, messages_json, options_json, tools_json, out, out_len, on_text,
                        user_data);
}

ORVO_API int orvo_embed(OrvoModel* model, const char* input, char* out, size_t out_len) noexcept {
  const SettleOnReturn settle;
  clear_error();
  if (model == nullptr) {
    set_error("null model");
    return -1;
  }
  std::string_view in;
  if (!take_str(input, in)) return -1;
  std::string text = embedding_text(in);
  if (text.empty()) {
    set_error("empty embedding input");
    return -1;
  }
  auto values = use_session(model, [&](orvo::Session& s) { return s.embed_text(text); });
  if (!values) return -1;
  if (!*values) {
    set_error(values->error().to_string());
    return -1;
  }
  return write_out(out, out_len, embedding_result(**values));
}

ORVO_API int orvo_transcribe(OrvoModel* model, const uint8_t* pcm, size_t pcm_len,
                             uintptr_t reserved, char* out, size_t out_len) noexcept {
  const SettleOnReturn settle;
  (void)reserved;  // never read
  clear_error();
  if (model == nullptr) {
    set_error("null model");
    return -1;
  }
  if (pcm == nullptr || pcm_len == 0) {
    set_error("empty pcm");
    return -1;
  }
  auto text = use_session(model, [&](orvo::Session& s) {
    return s.transcribe_pcm16le(std::span<const uint8_t>(pcm, pcm_len));
  });
  if (!text) return -1;
  if (!*text) {
    set_error(text->error().to_string());
    return -1;
  }
  std::string result = R"({"segments":[],"text":)";
  orvo::json::append_json_string(result, **text);
  result += '}';
  return write_out(out, out_len, result);
}

}  // extern "C"
