#include "frame.h"

#include <cstring>
#include <optional>

#include "per_thread.h"
#include "utf8.h"

namespace orvo::ffi {
namespace {

// Per thread, and still there for a call from an exit handler.
struct Texts {
  std::optional<std::string> error, string;
};
std::optional<std::string>& last_error() {
  return per_thread<Texts>().error;
}

}  // namespace

// On failure the length of the maximal ill-formed subpart (1 to 3) or an
// incomplete tail, each with the count of valid bytes before it.
std::string utf8_error_message(std::string_view s) {
  const auto f = utf8::first_fault(s);
  if (!f) return {};
  if (f->cut) return "incomplete utf-8 byte sequence from index " + std::to_string(f->at);
  return "invalid utf-8 sequence of " + std::to_string(f->len) + " bytes from index " +
         std::to_string(f->at);
}

std::variant<std::string_view, CStrError> cstr_to_str(const char* p) {
  if (p == nullptr) return CStrError{"null string"};
  std::string_view s(p, std::strlen(p));
  std::string msg = utf8_error_message(s);
  if (!msg.empty()) return CStrError{std::move(msg)};
  return s;
}

void clear_error() {
  last_error().reset();
}

void set_error(std::string message) {
  if (message.find('\0') != std::string::npos) message = "error";
  last_error() = std::move(message);
}

void set_error(std::string_view message) {
  set_error(std::string(message));
}

const char* last_error_ptr() {
  const std::optional<std::string>& e = last_error();
  return e ? e->c_str() : nullptr;
}

const char* store_string(std::string text) {
  std::optional<std::string>& s = per_thread<Texts>().string;
  s = std::move(text);
  return s->c_str();
}

int write_out(char* out, size_t out_len, std::string_view text) {
  if (out == nullptr || out_len == 0) {
    set_error("null output buffer");
    return -1;
  }
  if (text.size() >= out_len) {
    set_error("output buffer too small: need " + std::to_string(text.size() + 1) + ", have " +
              std::to_string(out_len));
    return -1;
  }
  std::memcpy(out, text.data(), text.size());
  out[text.size()] = '\0';
  return 0;
}

}  // namespace orvo::ffi
