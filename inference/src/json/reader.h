// The JSON lexer and dynamic-value reader shared by `parse` and the typed
// record readers. Internal to the json and bundle modules.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "json/json.h"

namespace orvo::json::detail {

// The three classes of JSON number.
struct Number {
  Value::Kind kind = Value::Kind::UInt;  // UInt, NegInt or Float
  uint64_t u = 0;
  int64_t i = 0;
  double d = 0.0;
};

// Containers read into values may nest this deep; the top level counts as one.
inline constexpr int kMaxDepth = 127;

// Every method that returns bool returns false after recording the first
// error; the reader then stays failed.
class Reader {
 public:
  explicit Reader(std::string_view text)
      : begin_(text.data()), p_(text.data()), end_(text.data() + text.size()) {}

  // Next non-whitespace byte without consuming it, or -1 at the end.
  int peek_ws() {
    while (p_ < end_) {
      const unsigned char c = static_cast<unsigned char>(*p_);
      if (c > ' ') return c;
      if (c != ' ' && c != '\n' && c != '\t' && c != '\r') return c;
      ++p_;
      // Indentation comes in long runs of spaces.
      while (end_ - p_ >= 8) {
        uint64_t x;
        std::memcpy(&x, p_, 8);
        if (x != 0x2020202020202020ULL) break;
        p_ += 8;
      }
    }
    return -1;
  }
  int peek() const { return p_ < end_ ? static_cast<unsigned char>(*p_) : -1; }
  void bump() { ++p_; }
  bool at_end() const { return p_ >= end_; }
  size_t offset() const { return static_cast<size_t>(p_ - begin_); }

  // A dynamic value; `depth` is the number of containers already open.
  bool parse_value(Value& out, int depth);
  // Validates and discards one value, at any depth, without building it.
  bool skip_value();
  // A string after its opening quote, decoded; the reader stands after the closing quote.
  bool parse_string(std::string& out);
  // A number starting at the reader ('-' or a digit).
  bool parse_number(Number& out);
  // The rest of an identifier (`rest` = "ull", "rue" or "alse") after its first letter.
  bool parse_ident(const char* rest);

  // Top-level end: only whitespace may follow.
  bool finish();

  // Error at an explicit offset, at the reader, or just after the next byte.
  bool fail_at(size_t pos, std::string msg);
  bool fail_here(std::string msg) { return fail_at(offset(), std::move(msg)); }
  bool fail_peek(std::string msg) {
    return fail_at(p_ < end_ ? offset() + 1 : offset(), std::move(msg));
  }

  bool failed() const { return failed_; }
  // "{message} at line {} column {}".
  std::string error_text() const;

 private:
  bool parse_array(Value& out, int depth);
  bool parse_object(Value& out, int depth);
  bool scan_number(bool validate_range, Number* out);
  bool skip_string();
  bool decode_hex4(uint32_t& out);
  bool parse_unicode_escape(std::string& out);

  const char* begin_;
  const char* p_;
  const char* end_;
  // Elements and members of the containers being read, innermost last.
  std::vector<Value> values_;
  std::vector<Object::Member> members_;
  bool failed_ = false;
  size_t err_pos_ = 0;
  std::string err_msg_;
};

// "integer `5`", "floating point `2048.0`", ...: the description of a number in messages.
std::string describe_number(const Number& n);

}  // namespace orvo::json::detail
