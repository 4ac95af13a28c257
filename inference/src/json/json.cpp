/*
 * Implements the JSON value model with its reader entry point and writers. Object keeps its
 * members in a vector sorted by key with no duplicates; lookups, inserts and erases binary-search
 * it, and from_range builds that order once from a batch of members. Value is a tagged union whose
 * kind selects the live member of u_. Its non-const accessors switch the kind, and its const ones
 * fall back to shared empty statics. Output goes through append_json with doubles in a shortest
 * round-trip form, while quoted_form produces a display quoting that is not JSON.
 */
#include "json/json.h"

#include <utf8proc.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

#include "json/reader.h"

namespace orvo::json {
namespace {

// These are returned by reference from the const accessors when a value has another kind, so they
// need static lifetime.
const std::string kEmptyString;
const Array kEmptyArray;
const Object kEmptyObject;

}  // namespace

// ---- Object ----

Object::Object(std::initializer_list<Member> members)
    : Object(from_members(std::vector<Member>(members))) {}

namespace {

// The first 8 bytes of a key as a big-endian number: comparing two of them
// orders keys like their bytes do, up to a tie.
uint64_t key_prefix(const std::string& k) {
  uint64_t v = 0;
  // Keys shorter than 8 bytes leave the remaining bytes zero. Swapping on a little-endian host
  // moves the first key byte to the top, so for example "b" sorts above "ab" by prefix as well.
  std::memcpy(&v, k.data(), std::min<size_t>(8, k.size()));
  return __builtin_bswap64(v);
}

}  // namespace

Object Object::from_members(std::vector<Member> members) {
  return from_range(members.data(), members.data() + members.size());
}

Object Object::from_range(Member* first, Member* last) {
  Object o;
  const size_t n = static_cast<size_t>(last - first);
  o.members_.reserve(n);
  bool ordered = true;
  // Strictly increasing keys also rule out duplicates, so such input is moved across unchanged.
  for (size_t i = 1; i < n; ++i) {
    if (!(first[i - 1].first < first[i].first)) {
      ordered = false;
      break;
    }
  }
  if (ordered) {
    // Members are moved out on every path, which leaves the caller's range in a moved-from state.
    o.members_.assign(std::make_move_iterator(first), std::make_move_iterator(last));
    return o;
  }
  // Sort small (prefix, index) records instead of the members: a stable radix
  // sort on the 8-byte prefix, then runs of equal prefixes by whole key. The
  // index breaks ties, so equal keys stay in text order and the later wins.
  struct Slot {
    uint64_t prefix;
    size_t index;
  };
  std::vector<Slot> slots(n);
  for (size_t i = 0; i < n; ++i) slots[i] = {key_prefix(first[i].first), i};
  if (n <= 16) {
    // Small objects (records in a list) would spend more on the radix
    // tables than on sorting: a stable insertion sort by whole key.
    for (size_t i = 1; i < n; ++i) {
      const Slot s = slots[i];
      size_t j = i;
      for (; j > 0 && first[s.index].first < first[slots[j - 1].index].first; --j)
        slots[j] = slots[j - 1];
      slots[j] = s;
    }
  } else {
    {
      // All eight byte histograms in one pass.
      std::vector<size_t> count(8 * 256, 0);
      // Row k of count holds the histogram of byte k of every prefix, lowest byte first, as a
      // least-significant-digit radix sort needs.
      for (const Slot& sl : slots) {
        for (int k = 0; k < 8; ++k)
          ++count[static_cast<size_t>(k) * 256 + ((sl.prefix >> (8 * k)) & 0xFF)];
      }
      std::vector<Slot> tmp(n);
      for (int k = 0; k < 8; ++k) {
        size_t* c = count.data() + static_cast<size_t>(k) * 256;
        const int shift = 8 * k;
        // Checking only the first slot's bucket is enough: if any bucket holds all n slots, it
        // must be the one slots[0] falls in.
        if (c[(slots[0].prefix >> shift) & 0xFF] == n) continue;  // one bucket: nothing moves
        // An exclusive prefix sum turns counts into start offsets; for example, counts 2, 0, 3
        // become 0, 2, 2.
        size_t sum = 0;
        for (int b = 0; b < 256; ++b) {
          const size_t here = c[b];
          c[b] = sum;
          sum += here;
        }
        // Scanning in the current order keeps each pass stable, which the order produced by the
        // lower-byte passes relies on.
        for (const Slot& sl : slots) tmp[c[(sl.prefix >> shift) & 0xFF]++] = sl;
        slots.swap(tmp);
      }
    }
    // Short keys zero-pad their prefixes, so for example "a" and "a\0" land in one run and are
    // told apart only by the whole-key compare.
    for (size_t i = 0; i < n;) {
      size_t j = i + 1;
      while (j < n && slots[j].prefix == slots[i].prefix) ++j;
      if (j - i > 1) {
        std::sort(slots.begin() + static_cast<std::ptrdiff_t>(i),
                  slots.begin() + static_cast<std::ptrdiff_t>(j),
                  [first](const Slot& a, const Slot& b) {
                    const int c = first[a.index].first.compare(first[b.index].first);
                    if (c != 0) return c < 0;
                    return a.index < b.index;
                  });
      }
      i = j;
    }
  }
  std::vector<Member>& sorted = o.members_;
  for (size_t i = 0; i < n; ++i) {
    // The gather jumps around memory: fetch a few members ahead.
    if (i + 8 < n) __builtin_prefetch(&first[slots[i + 8].index]);
    Member& m = first[slots[i].index];
    // Duplicates are adjacent and in text order after sorting. The cheap prefix test runs first,
    // and then the later value overwrites the earlier one, so {"a":1,"a":2} keeps 2.
    if (i > 0 && slots[i - 1].prefix == slots[i].prefix && sorted.back().first == m.first) {
      sorted.back().second = std::move(m.second);
    } else {
      sorted.push_back(std::move(m));
    }
  }
  return o;
}

// Returns the index of the first member whose key is not less than key, or size() when all keys
// are smaller; find, insert_or_assign and erase all build on it.
size_t Object::lower_bound(std::string_view key) const {
  size_t lo = 0;
  size_t hi = members_.size();
  while (lo < hi) {
    const size_t mid = lo + (hi - lo) / 2;
    if (std::string_view(members_[mid].first) < key) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return lo;
}

const Value* Object::find(std::string_view key) const {
  const size_t i = lower_bound(key);
  if (i < members_.size() && members_[i].first == key) return &members_[i].second;
  return nullptr;
}

Value* Object::find(std::string_view key) {
  const size_t i = lower_bound(key);
  if (i < members_.size() && members_[i].first == key) return &members_[i].second;
  return nullptr;
}

void Object::insert_or_assign(std::string key, Value value) {
  const size_t i = lower_bound(key);
  if (i < members_.size() && members_[i].first == key) {
    members_[i].second = std::move(value);
    return;
  }
  // Inserting at the bound keeps the vector sorted; each insert shifts every member after it.
  members_.insert(members_.begin() + static_cast<std::ptrdiff_t>(i),
                  Member(std::move(key), std::move(value)));
}

bool Object::erase(std::string_view key) {
  const size_t i = lower_bound(key);
  if (i < members_.size() && members_[i].first == key) {
    members_.erase(members_.begin() + static_cast<std::ptrdiff_t>(i));
    return true;
  }
  return false;
}

// ---- Value ----

void Value::construct_from(const Value& o) {
  kind_ = o.kind_;
  switch (kind_) {
    case Kind::String: new (&u_.s) std::string(o.u_.s); break;
    case Kind::Array: new (&u_.a) Array(o.u_.a); break;
    case Kind::Object: new (&u_.o) Object(o.u_.o); break;
    // Scalar kinds copy the union through its u member, while string, array and object run their
    // copy constructors in place.
    default: u_.u = o.u_.u; break;
  }
}

bool operator==(const Value& a, const Value& b) {
  if (a.kind_ != b.kind_) return false;
  switch (a.kind_) {
    case Value::Kind::Null: return true;
    case Value::Kind::Bool: return a.u_.b == b.u_.b;
    case Value::Kind::UInt: return a.u_.u == b.u_.u;
    case Value::Kind::NegInt: return a.u_.i == b.u_.i;
    // Floats compare numerically, so NaN never equals itself and 0.0 equals -0.0. A UInt 5 and a
    // Float 5.0 differ because their kinds differ.
    case Value::Kind::Float: return a.u_.d == b.u_.d;
    case Value::Kind::String: return a.u_.s == b.u_.s;
    case Value::Kind::Array: return a.u_.a == b.u_.a;
    case Value::Kind::Object: return a.u_.o == b.u_.o;
  }
  return false;
}

int64_t Value::as_int() const {
  if (kind_ == Kind::NegInt) return u_.i;
  // A UInt above INT64_MAX yields 0, as does any non-integer kind.
  if (kind_ == Kind::UInt && u_.u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    return static_cast<int64_t>(u_.u);
  }
  return 0;
}

double Value::as_double() const {
  switch (kind_) {
    case Kind::UInt: return static_cast<double>(u_.u);
    case Kind::NegInt: return static_cast<double>(u_.i);
    case Kind::Float: return u_.d;
    default: return 0.0;
  }
}

const std::string& Value::as_string() const {
  return is_string() ? u_.s : kEmptyString;
}
const Array& Value::as_array() const {
  return is_array() ? u_.a : kEmptyArray;
}
const Object& Value::as_object() const {
  return is_object() ? u_.o : kEmptyObject;
}

std::string& Value::as_string() {
  // A value of another kind is replaced and its content discarded, so calling this on a number
  // turns it into an empty string.
  if (!is_string()) *this = Value(std::string());
  return u_.s;
}
Array& Value::as_array() {
  if (!is_array()) *this = Value(Array());
  return u_.a;
}
Object& Value::as_object() {
  if (!is_object()) *this = Value(Object());
  return u_.o;
}

const Value* Value::find(std::string_view key) const {
  return is_object() ? u_.o.find(key) : nullptr;
}
Value* Value::find(std::string_view key) {
  return is_object() ? u_.o.find(key) : nullptr;
}

// ---- Reading ----

std::expected<Value, std::string> parse(std::string_view text) {
  detail::Reader r(text);
  Value v;
  // Both the value parse and the reader's finish step must succeed; either failure returns the
  // reader's error text.
  if (!r.parse_value(v, 0) || !r.finish()) return std::unexpected(r.error_text());
  return v;
}

// ---- Numbers ----

namespace {

// Digits d1..dn (no trailing zeros) and exponent e of v = d1.d2...dn x 10^e, for finite non-zero v.
void shortest_digits(double v, std::string& digits, int& exp10) {
  char buf[64];
  // to_chars in scientific format with no precision prints the shortest digits that read back to
  // the same double. For example, 1234.5 prints as "1.2345e+03", giving digits "12345" and
  // exponent 3.
  const auto r = std::to_chars(buf, buf + sizeof buf, std::fabs(v), std::chars_format::scientific);
  const char* q = buf;
  digits.clear();
  while (q < r.ptr && *q != 'e') {
    if (*q != '.') digits.push_back(*q);
    ++q;
  }
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  exp10 = 0;
  if (q < r.ptr) {
    ++q;
    bool neg = false;
    if (*q == '+' || *q == '-') neg = (*q++ == '-');
    int e = 0;
    std::from_chars(q, r.ptr, e);
    exp10 = neg ? -e : e;
  }
}

void append_finite(std::string& out, double v) {
  if (v == 0.0) {
    out += std::signbit(v) ? "-0.0" : "0.0";
    return;
  }
  std::string d;
  int e = 0;
  shortest_digits(v, d, e);
  if (std::signbit(v)) out.push_back('-');
  const int n = static_cast<int>(d.size());
  // Exponents from -5 to 15 print in fixed notation: 0.00123 as "0.00123", 1234.5 as "1234.5" and
  // 1000 as "1000.0". Other exponents print as d.ddde±x, for example 1e20 as "1e+20".
  if (e >= -5 && e <= 15) {
    if (e < 0) {
      out += "0.";
      out.append(static_cast<size_t>(-e - 1), '0');
      out += d;
    } else if (e < n - 1) {
      out.append(d, 0, static_cast<size_t>(e + 1));
      out.push_back('.');
      out.append(d, static_cast<size_t>(e + 1), std::string::npos);
    } else {
      out += d;
      out.append(static_cast<size_t>(e - n + 1), '0');
      // Whole numbers get ".0", so every fixed-notation result shows a fraction.
      out += ".0";
    }
    return;
  }
  out.push_back(d[0]);
  if (n >= 2) {
    out.push_back('.');
    out.append(d, 1, std::string::npos);
  }
  out.push_back('e');
  out.push_back(e >= 0 ? '+' : '-');
  out += std::to_string(e >= 0 ? e : -e);
}

}  // namespace

std::string shortest_double(double v) {
  // Non-finite values get readable names here, which are not valid JSON; append_json_double writes
  // null for them instead.
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
  std::string out;
  append_finite(out, v);
  return out;
}

void append_json_double(std::string& out, double v) {
  if (!std::isfinite(v)) {
    out += "null";
    return;
  }
  append_finite(out, v);
}

// ---- Writing ----

void append_json_string(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  size_t run = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    // Bytes from 0x20 upward other than quote and backslash, including 0x7F and every non-ASCII
    // byte, are copied in bulk runs without UTF-8 validation.
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(s.data() + run, i - run);
    run = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case 0x08: out += "\\b"; break;
      case 0x09: out += "\\t"; break;
      case 0x0A: out += "\\n"; break;
      case 0x0C: out += "\\f"; break;
      case 0x0D: out += "\\r"; break;
      default: {
        const char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
        out.append(esc, 6);
      }
    }
  }
  out.append(s.data() + run, s.size() - run);
  out.push_back('"');
}

void append_json(std::string& out, const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Null: out += "null"; break;
    case Value::Kind::Bool: out += v.as_bool() ? "true" : "false"; break;
    case Value::Kind::UInt: out += std::to_string(v.as_uint()); break;
    case Value::Kind::NegInt: out += std::to_string(v.as_int()); break;
    case Value::Kind::Float: append_json_double(out, v.as_double()); break;
    case Value::Kind::String: append_json_string(out, v.as_string()); break;
    case Value::Kind::Array: {
      out.push_back('[');
      bool first = true;
      for (const Value& e : v.as_array()) {
        if (!first) out.push_back(',');
        first = false;
        append_json(out, e);
      }
      out.push_back(']');
      break;
    }
    case Value::Kind::Object: {
      out.push_back('{');
      bool first = true;
      // Keys come out in the Object's sorted order, not in the order they were parsed.
      for (const auto& [k, e] : v.as_object()) {
        if (!first) out.push_back(',');
        first = false;
        append_json_string(out, k);
        out.push_back(':');
        append_json(out, e);
      }
      out.push_back('}');
      break;
    }
  }
}

std::string to_json(const Value& v) {
  std::string out;
  append_json(out, v);
  return out;
}

// ---- Quoted form ----

namespace {

// Printable: not a control, format, surrogate, private-use, unassigned or
// separator character (the plain space excepted).
bool is_printable(int32_t cp) {
  // The plain space falls in the separator category, so it is allowed before the switch.
  if (cp == ' ') return true;
  switch (utf8proc_category(cp)) {
    case UTF8PROC_CATEGORY_CC:
    case UTF8PROC_CATEGORY_CF:
    case UTF8PROC_CATEGORY_CS:
    case UTF8PROC_CATEGORY_CO:
    case UTF8PROC_CATEGORY_CN:
    case UTF8PROC_CATEGORY_ZL:
    case UTF8PROC_CATEGORY_ZP:
    case UTF8PROC_CATEGORY_ZS: return false;
    default: return true;
  }
}

// Combining marks and other characters that extend a grapheme.
bool is_grapheme_extend(int32_t cp) {
  // These modifiers have the extend bound class but still display on their own.
  if (cp >= 0x1F3FB && cp <= 0x1F3FF) return false;  // emoji modifiers: printable
  return utf8proc_get_property(cp)->boundclass == UTF8PROC_BOUNDCLASS_EXTEND;
}

void append_unicode_escape(std::string& out, uint32_t cp) {
  char buf[16];
  const auto r = std::to_chars(buf, buf + sizeof buf, cp, 16);
  out += "\\u{";
  out.append(buf, r.ptr);
  out.push_back('}');
}

}  // namespace

std::string quoted_form(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  size_t i = 0;
  while (i < s.size()) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\t': out += "\\t"; break;
        case '\r': out += "\\r"; break;
        case '\n': out += "\\n"; break;
        case '\0': out += "\\0"; break;
        default:
          if (c < 0x20 || c == 0x7F) {
            append_unicode_escape(out, c);
          } else {
            out.push_back(static_cast<char>(c));
          }
      }
      ++i;
      continue;
    }
    utf8proc_int32_t cp = 0;
    const auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data() + i),
                                    static_cast<utf8proc_ssize_t>(s.size() - i), &cp);
    // An invalid byte is replaced on its own, and decoding resumes at the next byte.
    if (n <= 0) {
      // Not UTF-8: shown as the replacement character.
      out += "\xEF\xBF\xBD";
      ++i;
      continue;
    }
    // Extending characters are escaped so they show as separate marks instead of combining with
    // the preceding quote or character.
    if (is_grapheme_extend(cp) || !is_printable(cp)) {
      append_unicode_escape(out, static_cast<uint32_t>(cp));
    } else {
      out.append(s.data() + i, static_cast<size_t>(n));
    }
    i += static_cast<size_t>(n);
  }
  out.push_back('"');
  return out;
}

}  // namespace orvo::json
