// JSON: dynamic values, the reader and the compact writer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <initializer_list>
#include <new>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace orvo::json {

class Value;
using Array = std::vector<Value>;

// Members kept in ascending byte order of their keys, one per key.
class Object {
 public:
  using Member = std::pair<std::string, Value>;
  using const_iterator = std::vector<Member>::const_iterator;
  using iterator = std::vector<Member>::iterator;

  Object() = default;
  Object(std::initializer_list<Member> members);

  // Sorts members read in text order; of a repeated key the later one stays.
  static Object from_members(std::vector<Member> members);
  // The same, moving the members out of [first, last).
  static Object from_range(Member* first, Member* last);

  const Value* find(std::string_view key) const;
  Value* find(std::string_view key);
  bool contains(std::string_view key) const { return find(key) != nullptr; }
  void insert_or_assign(std::string key, Value value);
  bool erase(std::string_view key);

  // Defined below, once Value is complete.
  size_t size() const;
  bool empty() const;
  const_iterator begin() const;
  const_iterator end() const;
  iterator begin();
  iterator end();

  friend bool operator==(const Object& a, const Object& b);

 private:
  size_t lower_bound(std::string_view key) const;
  std::vector<Member> members_;
};

class Value {
 public:
  enum class Kind : uint8_t { Null, Bool, UInt, NegInt, Float, String, Array, Object };

  Value() {}
  Value(std::nullptr_t) {}
  Value(bool b) : kind_(Kind::Bool) { u_.b = b; }
  // Integers keep their class: non-negative ones are UInt, negative ones NegInt.
  template <class T>
  requires(std::is_integral_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, char>)
      Value(T n) {
    if constexpr (std::is_signed_v<T>) {
      if (n < 0) {
        kind_ = Kind::NegInt;
        u_.i = static_cast<int64_t>(n);
        return;
      }
    }
    kind_ = Kind::UInt;
    u_.u = static_cast<uint64_t>(n);
  }
  Value(double d) : kind_(Kind::Float) { u_.d = d; }
  Value(std::string s) : kind_(Kind::String) { new (&u_.s) std::string(std::move(s)); }
  Value(std::string_view s) : kind_(Kind::String) { new (&u_.s) std::string(s); }
  Value(const char* s) : kind_(Kind::String) { new (&u_.s) std::string(s); }
  Value(json::Array a) : kind_(Kind::Array) { new (&u_.a) json::Array(std::move(a)); }
  Value(json::Object o) : kind_(Kind::Object) { new (&u_.o) json::Object(std::move(o)); }

  Value(const Value& o) { construct_from(o); }
  Value(Value&& o) noexcept { construct_from(std::move(o)); }
  Value& operator=(const Value& o) {
    if (this != &o) {
      Value copy(o);
      *this = std::move(copy);
    }
    return *this;
  }
  Value& operator=(Value&& o) noexcept {
    if (this != &o) {
      // `o` may live inside this value: take it out before letting go.
      Value tmp(std::move(o));
      destroy();
      construct_from(std::move(tmp));
    }
    return *this;
  }
  ~Value() { destroy(); }

  Kind kind() const { return kind_; }
  bool is_null() const { return kind_ == Kind::Null; }
  bool is_bool() const { return kind_ == Kind::Bool; }
  bool is_number() const {
    return kind_ == Kind::UInt || kind_ == Kind::NegInt || kind_ == Kind::Float;
  }
  bool is_uint() const { return kind_ == Kind::UInt; }
  bool is_neg_int() const { return kind_ == Kind::NegInt; }
  bool is_float() const { return kind_ == Kind::Float; }
  bool is_string() const { return kind_ == Kind::String; }
  bool is_array() const { return kind_ == Kind::Array; }
  bool is_object() const { return kind_ == Kind::Object; }

  // Reading a value of another kind gives false, 0 or an empty value.
  bool as_bool() const { return kind_ == Kind::Bool && u_.b; }
  uint64_t as_uint() const { return kind_ == Kind::UInt ? u_.u : 0; }  // UInt only
  int64_t as_int() const;    // NegInt, or a UInt up to INT64_MAX
  double as_double() const;  // any number
  const std::string& as_string() const;
  const json::Array& as_array() const;
  const json::Object& as_object() const;

  // Mutable access; a value of another kind is first replaced by an empty one.
  std::string& as_string();
  json::Array& as_array();
  json::Object& as_object();

  // Member of an object, else nullptr.
  const Value* find(std::string_view key) const;
  Value* find(std::string_view key);

  friend bool operator==(const Value& a, const Value& b);

 private:
  void construct_from(const Value& o);
// GCC 12 at -O3 under the sanitizers loses track of kind_ when a scalar
// temporary is moved and warns about the string and container arms.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
  void construct_from(Value&& o) noexcept {
    kind_ = o.kind_;
    switch (kind_) {
      case Kind::String: new (&u_.s) std::string(std::move(o.u_.s)); break;
      case Kind::Array: new (&u_.a) json::Array(std::move(o.u_.a)); break;
      case Kind::Object: new (&u_.o) json::Object(std::move(o.u_.o)); break;
      default: u_.u = o.u_.u; break;
    }
  }
#pragma GCC diagnostic pop
  void destroy() noexcept {
    switch (kind_) {
      case Kind::String: u_.s.~basic_string(); break;
      case Kind::Array: u_.a.~vector(); break;
      case Kind::Object: u_.o.~Object(); break;
      default: break;
    }
    kind_ = Kind::Null;
  }

  Kind kind_ = Kind::Null;
  union Storage {
    bool b;
    uint64_t u;
    int64_t i;
    double d;
    std::string s;
    json::Array a;
    json::Object o;
    Storage() : u(0) {}
    ~Storage() {}
  } u_;
};

inline bool operator==(const Object& a, const Object& b) {
  return a.members_ == b.members_;
}
inline size_t Object::size() const {
  return members_.size();
}
inline bool Object::empty() const {
  return members_.empty();
}
inline Object::const_iterator Object::begin() const {
  return members_.begin();
}
inline Object::const_iterator Object::end() const {
  return members_.end();
}
inline Object::iterator Object::begin() {
  return members_.begin();
}
inline Object::iterator Object::end() {
  return members_.end();
}

// Reads one JSON value; only whitespace may follow it. The error is the reader's
// message with its " at line {} column {}" suffix.
std::expected<Value, std::string> parse(std::string_view text);

// Compact writer: no whitespace, keys in byte order.
std::string to_json(const Value& v);
void append_json(std::string& out, const Value& v);
void append_json_string(std::string& out, std::string_view s);
// Shortest round-trip form; NaN and infinities as null.
void append_json_double(std::string& out, double v);

// Shortest decimal digits that read back as v: 2048.0, 0.00001, -0.0, 1e+16, 1.5e-7.
std::string shortest_double(double v);

// A text between double quotes with its quotes, backslashes, control and
// non-printable characters escaped, as messages show user texts.
std::string quoted_form(std::string_view s);

}  // namespace orvo::json
