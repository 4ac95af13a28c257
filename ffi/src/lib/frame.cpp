#include "frame.h"

#include <cstring>
#include <optional>

namespace orvo::ffi {
namespace {

thread_local std::optional<std::string> LAST_ERROR;
thread_local std::optional<std::string> LAST_STRING;

bool cont(unsigned char b) { return (b & 0xC0) == 0x80; }

}  // namespace

// UTF-8 by RFC 3629; on failure the length of the maximal ill-formed subpart
// (1 to 3) or an incomplete tail, each with the count of valid bytes before it.
std::string utf8_error_message(std::string_view s) {
  const auto* b = reinterpret_cast<const unsigned char*>(s.data());
  const size_t n = s.size();
  size_t i = 0;
  while (i < n) {
    const unsigned char c = b[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t width = 0;
    unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    if (c >= 0xC2 && c <= 0xDF) {
      width = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      width = 3;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      width = 4;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    } else {
      return "invalid utf-8 sequence of 1 bytes from index " + std::to_string(i);
    }
    for (size_t k = 1; k < width; ++k) {
      if (i + k >= n) return "incomplete utf-8 byte sequence from index " + std::to_string(i);
      const unsigned char d = b[i + k];
      const bool ok = k == 1 ? (d >= lo && d <= hi) : cont(d);
      if (!ok) {
        return "invalid utf-8 sequence of " + std::to_string(k) + " bytes from index " +
               std::to_string(i);
      }
    }
    i += width;
  }
  return {};
}

std::variant<std::string_view, CStrError> cstr_to_str(const char* p) {
  if (p == nullptr) return CStrError{"null string"};
  std::string_view s(p, std::strlen(p));
  std::string msg = utf8_error_message(s);
  if (!msg.empty()) return CStrError{std::move(msg)};
  return s;
}

void clear_error() { LAST_ERROR.reset(); }

void set_error(std::string message) {
  if (message.find('\0') != std::string::npos) message = "error";
  LAST_ERROR = std::move(message);
}

void set_error(std::string_view message) { set_error(std::string(message)); }

const char* last_error_ptr() { return LAST_ERROR ? LAST_ERROR->c_str() : nullptr; }

const char* store_string(std::string text) {
  LAST_STRING = std::move(text);
  return LAST_STRING->c_str();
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
