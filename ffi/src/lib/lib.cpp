// The exported C functions that need no model.
#include <sys/stat.h>

#include <cstdlib>
#include <string>

#include "frame.h"
#include "orvo.h"

using orvo::ffi::CStrError;

namespace {

// Joining B onto A: B when B is absolute, else A + '/' + B with no doubled '/'.
std::string path_join(std::string a, std::string_view b) {
  // An absolute B replaces A whole, so ("/home/u", "/opt/m") gives "/opt/m"; an empty B still adds
  // the '/', so ("/home/u", "") gives "/home/u/".
  if (!b.empty() && b.front() == '/') return std::string(b);
  // Adds the separator only when A lacks one, so "/home/u" and "/home/u/" both join "x" into
  // "/home/u/x"; an empty A yields B unchanged.
  if (!a.empty() && a.back() != '/') a.push_back('/');
  a.append(b);
  return a;
}

// An environment value that is set and valid UTF-8.
const char* env_utf8(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return nullptr;
  // A value that is not valid UTF-8 counts as unset, so the caller moves on to the next source or
  // to its error.
  if (!orvo::ffi::utf8_error_message(v).empty()) return nullptr;
  return v;
}

}  // namespace

extern "C" {

ORVO_API const char* orvo_last_error(void) noexcept {
  return orvo::ffi::last_error_ptr();
}

ORVO_API int orvo_is_local_path(const char* path) noexcept {
  // Cleared first, so a call that succeeds leaves no message from an earlier call.
  orvo::ffi::clear_error();
  auto s = orvo::ffi::cstr_to_str(path);
  if (auto* e = std::get_if<CStrError>(&s)) {
    orvo::ffi::set_error(std::move(e->message));
    return -1;
  }
  std::string_view text = std::get<std::string_view>(s);
  // Any slash or backslash counts as a path without touching the filesystem; a bare name such as
  // "qwen3" is 1 only when stat finds it in the working directory.
  if (text.find('/') != std::string_view::npos || text.find('\\') != std::string_view::npos)
    return 1;
  struct stat st;
  return ::stat(path, &st) == 0 ? 1 : 0;
}

ORVO_API const char* orvo_model_cache_dir(const char* model_id) noexcept {
  orvo::ffi::clear_error();
  auto s = orvo::ffi::cstr_to_str(model_id);
  if (auto* e = std::get_if<CStrError>(&s)) {
    orvo::ffi::set_error(std::move(e->message));
    return nullptr;
  }
  std::string root;
  // An empty override is skipped, and HOME is tried instead.
  const char* home_override = env_utf8("ORVO_COMPUTE_HOME");
  if (home_override != nullptr && *home_override != '\0') {
    root = home_override;
  } else {
    const char* home = env_utf8("HOME");
    if (home == nullptr) {
      orvo::ffi::set_error("could not resolve home directory");
      return nullptr;
    }
    root = path_join(home, ".orvocompute");
  }
  // With HOME=/home/u and "qwen/qwen3-0.6b" this gives
  // "/home/u/.orvocompute/models/qwen/qwen3-0.6b"; an absolute model_id replaces the whole path.
  return orvo::ffi::store_string(
      path_join(path_join(std::move(root), "models"), std::get<std::string_view>(s)));
}

}  // extern "C"
