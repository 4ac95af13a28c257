/*
 * Turns JSON text into Value trees with a recursive reader whose cursor p_ walks the bytes up to
 * end_; it can also step over a value without building it. fail_at keeps only the first failure's
 * offset and message, and error_text later turns that offset into a line and column, so the parse
 * functions simply return false up the call chain. parse_value dispatches on the first non-space
 * byte, and arrays and objects recurse with a depth count. Objects gather their members on one
 * scratch list shared by all nesting levels before sorting them into an Object. skip_value walks
 * discarded text iteratively with its own stack and no depth limit.
 */
#include "json/reader.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <utility>

namespace orvo::json::detail {
namespace {

inline bool is_digit(int c) {
  return c >= '0' && c <= '9';
}

int hex_value(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Encodes one code point as one to four UTF-8 bytes; for example, 0xE9 is below 0x800 and gives
// 0xC0|(0xE9>>6) = 0xC3 and 0x80|(0xE9&0x3F) = 0xA9. Callers pass at most 0x10FFFF, the largest
// value a surrogate pair can produce.
void push_utf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    const char b[2] = {static_cast<char>(0xC0 | (cp >> 6)), static_cast<char>(0x80 | (cp & 0x3F))};
    out.append(b, 2);
  } else if (cp < 0x10000) {
    const char b[3] = {static_cast<char>(0xE0 | (cp >> 12)),
                       static_cast<char>(0x80 | ((cp >> 6) & 0x3F)),
                       static_cast<char>(0x80 | (cp & 0x3F))};
    out.append(b, 3);
  } else {
    const char b[4] = {
        static_cast<char>(0xF0 | (cp >> 18)), static_cast<char>(0x80 | ((cp >> 12) & 0x3F)),
        static_cast<char>(0x80 | ((cp >> 6) & 0x3F)), static_cast<char>(0x80 | (cp & 0x3F))};
    out.append(b, 4);
  }
}

// Multiplying kOnes by a byte repeats that byte in all eight lanes of a word; kHighs picks out
// each lane's top bit.
constexpr uint64_t kOnes = 0x0101010101010101ULL;
constexpr uint64_t kHighs = 0x8080808080808080ULL;

// True when one of the 8 bytes is a quote, a backslash or below 0x20.
inline bool has_string_special(uint64_t x) {
  // XOR turns every quote byte into zero, and (v - kOnes) & ~v then sets a lane's top bit when
  // that lane is zero. Borrows can also mark lanes above a real hit, but never without one, so the
  // yes-or-no answer is exact and the byte loop finds the position.
  const uint64_t q = x ^ (kOnes * '"');
  const uint64_t b = x ^ (kOnes * '\\');
  const uint64_t zq = (q - kOnes) & ~q;
  const uint64_t zb = (b - kOnes) & ~b;
  // Subtracting 0x20 borrows only in lanes below 0x20, and & ~x drops lanes with their top bit
  // set, so UTF-8 bytes (0x80 and up) are never flagged.
  const uint64_t lt = (x - kOnes * 0x20) & ~x;
  return ((zq | zb | lt) & kHighs) != 0;
}

inline bool is_string_special(unsigned char c) {
  return c == '"' || c == '\\' || c < 0x20;
}

// The first quote, backslash or control byte at or after p (end if none);
// plain text is skipped eight bytes at a time.
inline const char* find_string_special(const char* p, const char* end) {
  // Whole words are loaded only while eight bytes remain. On a hit the loop stops at that word and
  // the byte loop below finds the exact byte; the byte loop also checks the last zero to seven
  // bytes.
  while (end - p >= 8) {
    uint64_t x;
    // memcpy reads the eight bytes without needing p to be aligned.
    std::memcpy(&x, p, 8);
    if (has_string_special(x)) break;
    p += 8;
  }
  while (p < end && !is_string_special(static_cast<unsigned char>(*p))) ++p;
  return p;
}

// Whether an out-of-range decimal number is too large (rather than too small)
// for a double: the position of its first significant digit decides.
bool number_overflows(const char* s, const char* e) {
  if (s < e && *s == '-') ++s;
  int64_t int_digits = 0;
  int64_t first_frac_nonzero = -1;
  const char* q = s;
  // Leading zeros are rejected before this runs, so a leading '0' means the integer part is
  // exactly zero, and the fraction must locate the first significant digit.
  const bool int_is_zero = (q < e && *q == '0');
  while (q < e && is_digit(*q)) {
    ++int_digits;
    ++q;
  }
  if (q < e && *q == '.') {
    ++q;
    int64_t idx = 0;
    while (q < e && is_digit(*q)) {
      if (first_frac_nonzero < 0 && *q != '0') first_frac_nonzero = idx;
      ++idx;
      ++q;
    }
  }
  int64_t exp = 0;
  if (q < e && (*q == 'e' || *q == 'E')) {
    ++q;
    bool neg = false;
    if (q < e && (*q == '+' || *q == '-')) neg = (*q++ == '-');
    while (q < e && is_digit(*q)) {
      // The exponent stops growing at 10^9, so a long run of exponent digits cannot overflow
      // int64_t; anything past that cap is far outside double's range either way.
      if (exp < 1000000000) exp = exp * 10 + (*q - '0');
      ++q;
    }
    if (neg) exp = -exp;
  }
  // magnitude is the decimal position of the first significant digit: "1e400" gives 1 + 400 = 401,
  // "1e-400" gives 1 - 400 = -399, and "0.5" gives 0. It is positive exactly when the value is at
  // least 1, so out of range can then only mean too large.
  int64_t magnitude;
  if (!int_is_zero) {
    magnitude = int_digits + exp;
  } else if (first_frac_nonzero >= 0) {
    magnitude = -first_frac_nonzero + exp;
  } else {
    return false;
  }
  return magnitude > 0;
}

}  // namespace

// Only the first failure is kept, so an outer caller reporting its own error after a nested
// failure does not replace the nested message; the constant false lets every site write return
// fail_...(...).
bool Reader::fail_at(size_t pos, std::string msg) {
  if (!failed_) {
    failed_ = true;
    err_pos_ = pos;
    err_msg_ = std::move(msg);
  }
  return false;
}

std::string Reader::error_text() const {
  size_t line = 1;
  size_t line_start = 0;
  const char* q = begin_;
  const char* stop = begin_ + err_pos_;
  while (q < stop) {
    const void* nl = std::memchr(q, '\n', static_cast<size_t>(stop - q));
    if (nl == nullptr) break;
    ++line;
    q = static_cast<const char*>(nl) + 1;
    line_start = static_cast<size_t>(q - begin_);
  }
  return err_msg_ + " at line " + std::to_string(line) + " column " +
         std::to_string(err_pos_ - line_start);
}

// rest is the keyword without its first byte, which the caller has already consumed. A mismatched
// byte is consumed before failing, so "trUe" reports column 3 for the 'U' at offset 2; running
// out, as in "tru", reports EOF at the end.
bool Reader::parse_ident(const char* rest) {
  for (const char* r = rest; *r != '\0'; ++r) {
    if (p_ >= end_) return fail_here("EOF while parsing a value");
    if (*p_ != *r) {
      ++p_;
      return fail_here("expected ident");
    }
    ++p_;
  }
  return true;
}

bool Reader::finish() {
  // A -1 from peek_ws means the text ended, so anything else after the value fails, as "1 x" does
  // at column 3.
  if (peek_ws() != -1) return fail_peek("trailing characters");
  return true;
}

bool Reader::decode_hex4(uint32_t& out) {
  if (end_ - p_ < 4) {
    p_ = end_;
    return fail_here("EOF while parsing a string");
  }
  uint32_t v = 0;
  bool ok = true;
  for (int k = 0; k < 4; ++k) {
    const int h = hex_value(static_cast<unsigned char>(p_[k]));
    if (h < 0) ok = false;
    v = (v << 4) | static_cast<uint32_t>(h & 0xF);
  }
  p_ += 4;
  if (!ok) return fail_here("invalid escape");
  out = v;
  return true;
}

bool Reader::parse_unicode_escape(std::string& out) {
  uint32_t n = 0;
  if (!decode_hex4(n)) return false;
  if (n >= 0xDC00 && n <= 0xDFFF) return fail_here("lone leading surrogate in hex escape");
  if (n < 0xD800 || n > 0xDBFF) {
    push_utf8(out, n);
    return true;
  }
  if (p_ >= end_) return fail_here("EOF while parsing a string");
  // A byte other than the expected backslash or 'u' is consumed before failing, so a high
  // surrogate followed by 'x' at offset 7 reports column 8.
  if (*p_ != '\\') {
    ++p_;
    return fail_here("unexpected end of hex escape");
  }
  ++p_;
  if (p_ >= end_) return fail_here("EOF while parsing a string");
  if (*p_ != 'u') {
    ++p_;
    return fail_here("unexpected end of hex escape");
  }
  ++p_;
  uint32_t n2 = 0;
  if (!decode_hex4(n2)) return false;
  if (n2 < 0xDC00 || n2 > 0xDFFF) return fail_here("lone leading surrogate in hex escape");
  // For D83D DE00: (0x3D << 10) | 0x200 = 0xF600, plus 0x10000 gives 0x1F600, a four-byte UTF-8
  // sequence.
  push_utf8(out, (((n - 0xD800) << 10) | (n2 - 0xDC00)) + 0x10000);
  return true;
}

// Called with p_ just past the opening quote; on success it leaves p_ just past the closing quote.
// run marks where the pending stretch of plain bytes starts, and that stretch is appended in one
// piece when an escape or the closing quote is reached. out is cleared first so nothing from its
// earlier contents survives.
bool Reader::parse_string(std::string& out) {
  out.clear();
  const char* run = p_;
  for (;;) {
    p_ = find_string_special(p_, end_);
    if (p_ >= end_) return fail_here("EOF while parsing a string");
    const unsigned char c = static_cast<unsigned char>(*p_);
    if (c == '"') {
      out.append(run, static_cast<size_t>(p_ - run));
      ++p_;
      return true;
    }
    if (c == '\\') {
      out.append(run, static_cast<size_t>(p_ - run));
      ++p_;
      if (p_ >= end_) return fail_here("EOF while parsing a string");
      const char e = *p_++;
      switch (e) {
        case '"': out.push_back('"'); break;
        case '\\': out.push_back('\\'); break;
        case '/': out.push_back('/'); break;
        case 'b': out.push_back('\b'); break;
        case 'f': out.push_back('\f'); break;
        case 'n': out.push_back('\n'); break;
        case 'r': out.push_back('\r'); break;
        case 't': out.push_back('\t'); break;
        case 'u':
          if (!parse_unicode_escape(out)) return false;
          break;
        default: return fail_here("invalid escape");
      }
      // Plain text resumes right after the escape.
      run = p_;
      continue;
    }
    // The only special byte left is a control byte; it is consumed before failing, so a tab at
    // offset 2 reports column 3.
    ++p_;
    return fail_here("control character (\\u0000-\\u001F) found while parsing a string");
  }
}

bool Reader::skip_string() {
  for (;;) {
    p_ = find_string_special(p_, end_);
    if (p_ >= end_) return fail_here("EOF while parsing a string");
    const unsigned char c = static_cast<unsigned char>(*p_);
    if (c == '"') {
      ++p_;
      return true;
    }
    if (c == '\\') {
      ++p_;
      if (p_ >= end_) return fail_here("EOF while parsing a string");
      const char e = *p_++;
      switch (e) {
        case '"':
        case '\\':
        case '/':
        case 'b':
        case 'f':
        case 'n':
        case 'r':
        case 't': break;
        case 'u': {
          // Surrogate pairing is not checked in discarded text.
          uint32_t ignored = 0;
          if (!decode_hex4(ignored)) return false;
          break;
        }
        default: return fail_here("invalid escape");
      }
      continue;
    }
    ++p_;
    return fail_here("control character (\\u0000-\\u001F) found while parsing a string");
  }
}

// Expects p_ on '-' or a digit, since both callers dispatch only on those. Syntax errors are
// reported whatever validate_range says; when it is false, out may be null and nothing is
// classified. Integer digits accumulate in u until one more would pass UINT64_MAX; overflow is
// then set and the remaining digits are only skipped.
bool Reader::scan_number(bool validate_range, Number* out) {
  const char* start = p_;
  bool neg = false;
  if (*p_ == '-') {
    neg = true;
    ++p_;
  }
  if (p_ >= end_) return fail_here("EOF while parsing a value");
  uint64_t u = 0;
  bool overflow = false;
  if (*p_ == '0') {
    ++p_;
    // A digit after a leading zero fails, so "01" reports column 2.
    if (p_ < end_ && is_digit(*p_)) return fail_peek("invalid number");
  } else if (is_digit(*p_)) {
    while (p_ < end_ && is_digit(*p_)) {
      const uint64_t d = static_cast<uint64_t>(*p_ - '0');
      if (!overflow) {
        // The check is exact: with u = 1844674407370955161, a last digit 5 gives UINT64_MAX, while
        // a 6 sets overflow and sends 2^64 down the floating path.
        if (u > (std::numeric_limits<uint64_t>::max() - d) / 10) {
          overflow = true;
        } else {
          u = u * 10 + d;
        }
      }
      ++p_;
    }
  } else {
    // Anything else after '-' is consumed and fails, so "-x" reports column 2.
    ++p_;
    return fail_here("invalid number");
  }
  bool is_float = false;
  if (p_ < end_ && *p_ == '.') {
    is_float = true;
    ++p_;
    if (p_ >= end_) return fail_here("EOF while parsing a value");
    // A fraction needs at least one digit, so "1.x" and "1.e5" both fail at column 3.
    if (!is_digit(*p_)) return fail_peek("invalid number");
    while (p_ < end_ && is_digit(*p_)) ++p_;
  }
  if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
    is_float = true;
    ++p_;
    if (p_ < end_ && (*p_ == '+' || *p_ == '-')) ++p_;
    if (p_ >= end_) return fail_here("EOF while parsing a value");
    if (!is_digit(*p_)) {
      ++p_;
      return fail_here("invalid number");
    }
    while (p_ < end_ && is_digit(*p_)) ++p_;
  }
  if (!validate_range) return true;

  Number n;
  if (!is_float && !overflow) {
    if (!neg) {
      n.kind = Value::Kind::UInt;
      n.u = u;
    } else if (u == 0) {
      n.kind = Value::Kind::Float;
      n.d = -0.0;
    } else if (u <= (uint64_t{1} << 63)) {
      n.kind = Value::Kind::NegInt;
      n.i = static_cast<int64_t>(0 - u);
    } else {
      // Larger negative integers, such as -9223372036854775809, become doubles.
      n.kind = Value::Kind::Float;
      n.d = -static_cast<double>(u);
    }
    *out = n;
    return true;
  }
  double d = 0.0;
  // from_chars reads the whole token, sign included, and must stop exactly at p_.
  const auto r = std::from_chars(start, p_, d);
  // from_chars leaves d unchanged on a range error, so number_overflows decides: too large fails,
  // and too small becomes a zero carrying the number's sign.
  if (r.ec == std::errc::result_out_of_range) {
    if (number_overflows(start, p_)) return fail_here("number out of range");
    d = neg ? -0.0 : 0.0;
  } else if (r.ec != std::errc() || r.ptr != p_) {
    return fail_here("invalid number");
  } else if (std::isinf(d)) {
    return fail_here("number out of range");
  }
  n.kind = Value::Kind::Float;
  n.d = d;
  *out = n;
  return true;
}

bool Reader::parse_number(Number& out) {
  return scan_number(true, &out);
}

// depth counts the containers around this value and is passed on to parse_array and parse_object.
// Scalars are assigned to out only after they have been read in full.
bool Reader::parse_value(Value& out, int depth) {
  const int c = peek_ws();
  switch (c) {
    case -1: return fail_here("EOF while parsing a value");
    case 'n':
      ++p_;
      if (!parse_ident("ull")) return false;
      out = Value();
      return true;
    case 't':
      ++p_;
      if (!parse_ident("rue")) return false;
      out = Value(true);
      return true;
    case 'f':
      ++p_;
      if (!parse_ident("alse")) return false;
      out = Value(false);
      return true;
    case '"': {
      ++p_;
      // The string is decoded straight into out's storage; as_string first replaces a value of
      // another kind with an empty string.
      std::string& s = out.as_string();
      return parse_string(s);
    }
    case '[': return parse_array(out, depth);
    case '{': return parse_object(out, depth);
    case '-':
    case '0':
    case '1':
    case '2':
    case '3':
    case '4':
    case '5':
    case '6':
    case '7':
    case '8':
    case '9': {
      Number n;
      if (!parse_number(n)) return false;
      switch (n.kind) {
        case Value::Kind::UInt: out = Value(n.u); break;
        case Value::Kind::NegInt: out = Value(n.i); break;
        default: out = Value(n.d); break;
      }
      return true;
    }
    default: return fail_peek("expected value");
  }
}

bool Reader::parse_array(Value& out, int depth) {
  // The depth check comes before the bracket is consumed, and the bracket is then reported as the
  // failing byte, so 128 nested '[' fail at column 128.
  if (depth >= kMaxDepth) return fail_peek("recursion limit exceeded");
  ++p_;
  // as_array turns out into an array if needed, and clear drops anything it already held.
  Array& arr = out.as_array();
  arr.clear();
  int c = peek_ws();
  if (c == -1) return fail_here("EOF while parsing a list");
  if (c == ']') {
    ++p_;
    return true;
  }
  // Most small arrays (pairs, shapes, offsets) fit without regrowing.
  arr.reserve(2);
  for (;;) {
    // Each element is default-constructed in the array and parsed into directly, rather than
    // parsed aside and moved in.
    arr.emplace_back();
    if (!parse_value(arr.back(), depth + 1)) return false;
    c = peek_ws();
    if (c == ']') {
      ++p_;
      return true;
    }
    if (c == ',') {
      ++p_;
      c = peek_ws();
      // A ']' right after a comma is reported as a trailing comma, not as a missing value.
      if (c == ']') return fail_peek("trailing comma");
      if (c == -1) return fail_here("EOF while parsing a value");
      continue;
    }
    if (c == -1) return fail_here("EOF while parsing a list");
    return fail_peek("expected `,` or `]`");
  }
}

// members_ is a stack shared by every open object. Each object notes where its members start
// (base), pushes them above that, and on '}' moves [base, end) into a new Object, then truncates
// back to base. An object nested in a member's value finishes and truncates before that member is
// pushed, so the outer object's range stays contiguous.
bool Reader::parse_object(Value& out, int depth) {
  if (depth >= kMaxDepth) return fail_peek("recursion limit exceeded");
  ++p_;
  // This happens only while the list has no capacity, so normally once per reader. It reserves one
  // slot per 48 bytes of remaining text with a floor of 16; for example, 4.8 MB left gives 100000
  // slots.
  if (members_.capacity() == 0) {
    // Regrowing the scratch list copies every member read so far and faults
    // in fresh pages each time; a large object (a vocab) spends most of the
    // text. Reserved but untouched pages cost nothing.
    members_.reserve(std::max<size_t>(16, static_cast<size_t>(end_ - p_) / 48));
  }
  const size_t base = members_.size();
  int c = peek_ws();
  if (c == -1) return fail_here("EOF while parsing an object");
  if (c != '}') {
    for (;;) {
      if (c != '"') return fail_peek("key must be a string");
      ++p_;
      Object::Member m;
      if (!parse_string(m.first)) return false;
      c = peek_ws();
      if (c == -1) return fail_here("EOF while parsing an object");
      if (c != ':') return fail_peek("expected `:`");
      ++p_;
      if (!parse_value(m.second, depth + 1)) return false;
      members_.push_back(std::move(m));
      c = peek_ws();
      if (c == '}') break;
      if (c == ',') {
        ++p_;
        c = peek_ws();
        if (c == '}') return fail_peek("trailing comma");
        if (c == -1) return fail_here("EOF while parsing a value");
        continue;
      }
      if (c == -1) return fail_here("EOF while parsing an object");
      return fail_peek("expected `,` or `}`");
    }
  }
  ++p_;
  // from_range sorts the members and keeps the later of any repeated keys. The pointers stay valid
  // because nothing is pushed between this call and the erase.
  Object obj = Object::from_range(members_.data() + base, members_.data() + members_.size());
  members_.erase(members_.begin() + static_cast<std::ptrdiff_t>(base), members_.end());
  out = Value(std::move(obj));
  return true;
}

// Each pass of the outer loop reads one value. A scalar or empty container is complete at once,
// and the inner loop then closes containers until a comma asks for another member; a non-empty
// container is pushed onto open instead. Inside an object, the key and colon are read before the
// next value. Messages match the building reader's, but surrogate pairing and number ranges are
// not checked.
bool Reader::skip_value() {
  // Open containers, innermost last; no depth limit applies to discarded text.
  std::string open;
  for (;;) {
    // A value is due.
    int c = peek_ws();
    bool entered = false;
    switch (c) {
      case -1: return fail_here("EOF while parsing a value");
      case 'n':
        ++p_;
        if (!parse_ident("ull")) return false;
        break;
      case 't':
        ++p_;
        if (!parse_ident("rue")) return false;
        break;
      case 'f':
        ++p_;
        if (!parse_ident("alse")) return false;
        break;
      case '"':
        ++p_;
        if (!skip_string()) return false;
        break;
      case '-':
      case '0':
      case '1':
      case '2':
      case '3':
      case '4':
      case '5':
      case '6':
      case '7':
      case '8':
      case '9':
        if (!scan_number(false, nullptr)) return false;
        break;
      case '[':
      case '{': {
        ++p_;
        // An empty container is complete at once and never pushed, so open holds only containers
        // still awaiting a member.
        const int d = peek_ws();
        if (d == -1)
          return fail_here(c == '[' ? "EOF while parsing a list" : "EOF while parsing an object");
        if (d == (c == '[' ? ']' : '}')) {
          ++p_;
          break;
        }
        open.push_back(static_cast<char>(c));
        entered = true;
        break;
      }
      default: return fail_peek("expected value");
    }
    if (!entered) {
      // After a complete value: close containers until one wants another member.
      for (;;) {
        // With nothing left open, the whole value has been read.
        if (open.empty()) return true;
        const char top = open.back();
        c = peek_ws();
        if (c == ',') {
          ++p_;
          c = peek_ws();
          if (c == (top == '[' ? ']' : '}')) return fail_peek("trailing comma");
          if (c == -1) return fail_here("EOF while parsing a value");
          break;
        }
        if (c == (top == '[' ? ']' : '}')) {
          ++p_;
          open.pop_back();
          continue;
        }
        if (c == -1)
          return fail_here(top == '[' ? "EOF while parsing a list" : "EOF while parsing an object");
        return fail_peek(top == '[' ? "expected `,` or `]`" : "expected `,` or `}`");
      }
    }
    // Reached after entering a container or after a comma, so open is not empty here; inside an
    // object the next member's key and colon come before its value.
    if (open.back() == '{') {
      c = peek_ws();
      if (c != '"') return fail_peek("key must be a string");
      ++p_;
      if (!skip_string()) return false;
      c = peek_ws();
      if (c == -1) return fail_here("EOF while parsing an object");
      if (c != ':') return fail_peek("expected `:`");
      ++p_;
    }
  }
}

std::string describe_number(const Number& n) {
  switch (n.kind) {
    case Value::Kind::UInt: return "integer `" + std::to_string(n.u) + "`";
    case Value::Kind::NegInt: return "integer `" + std::to_string(n.i) + "`";
    default: return "floating point `" + shortest_double(n.d) + "`";
  }
}

}  // namespace orvo::json::detail
