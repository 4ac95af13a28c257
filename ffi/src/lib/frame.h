// What every export shares: the per-thread slots, argument conversion and
// result writing.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <variant>

namespace orvo::ffi {

// The text a C string names (validated UTF-8, read in place), or the message
// that explains why it is not one.
struct CStrError {
  std::string message;
};
std::variant<std::string_view, CStrError> cstr_to_str(const char* p);

// Validates bytes as UTF-8; empty string when valid, else the message.
std::string utf8_error_message(std::string_view bytes);

void clear_error();
void set_error(std::string message);
void set_error(std::string_view message);
inline void set_error(const char* message) {
  set_error(std::string_view(message));
}
const char* last_error_ptr();

// Replaces the thread's path slot and returns its address.
const char* store_string(std::string text);

// Copies text and a NUL into out; 0, or -1 with a message stored.
int write_out(char* out, size_t out_len, std::string_view text);

}  // namespace orvo::ffi
