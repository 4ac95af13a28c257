// JSON: dynamic values, the reader and the compact writer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <initializer_list>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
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

  const Value* find(std::string_view key) const;
  Value* find(std::string_view key);
  bool contains(std::string_view key) const { return find(key) != nullptr; }
  void insert_or_assign(std::string key, Value value);
  bool erase(std::string_view key);

  size_t size() const { return members_.size(); }
  bool empty() const { return members_.empty(); }
  const_iterator begin() const { return members_.begin(); }
  const_iterator end() const { return members_.end(); }
  iterator begin() { return members_.begin(); }
  iterator end() { return members_.end(); }

  friend bool operator==(const Object& a, const Object& b);

 private:
  size_t lower_bound(std::string_view key) const;
  std::vector<Member> members_;
};

class Value {
 public:
  enum class Kind : uint8_t { Null, Bool, UInt, NegInt, Float, String, Array, Object };

  Value() = default;
  Value(std::nullptr_t) {}
  Value(bool b) : v_(b) {}
  // Integers keep their class: non-negative ones are UInt, negative ones NegInt.
  template <class T>
    requires(std::is_integral_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, char>)
  Value(T n) {
    if constexpr (std::is_signed_v<T>) {
      if (n < 0) {
        v_.template emplace<3>(static_cast<int64_t>(n));
        return;
      }
    }
    v_.template emplace<2>(static_cast<uint64_t>(n));
  }
  Value(double d) : v_(d) {}
  Value(std::string s) : v_(std::move(s)) {}
  Value(std::string_view s) : v_(std::string(s)) {}
  Value(const char* s) : v_(std::string(s)) {}
  Value(json::Array a) : v_(std::move(a)) {}
  Value(json::Object o) : v_(std::move(o)) {}

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  bool is_null() const { return kind() == Kind::Null; }
  bool is_bool() const { return kind() == Kind::Bool; }
  bool is_number() const { return kind() == Kind::UInt || kind() == Kind::NegInt || kind() == Kind::Float; }
  bool is_uint() const { return kind() == Kind::UInt; }
  bool is_neg_int() const { return kind() == Kind::NegInt; }
  bool is_float() const { return kind() == Kind::Float; }
  bool is_string() const { return kind() == Kind::String; }
  bool is_array() const { return kind() == Kind::Array; }
  bool is_object() const { return kind() == Kind::Object; }

  // Reading a value of another kind gives false, 0 or an empty value.
  bool as_bool() const;
  uint64_t as_uint() const;  // UInt only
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

  friend bool operator==(const Value& a, const Value& b) { return a.v_ == b.v_; }

 private:
  std::variant<std::nullptr_t, bool, uint64_t, int64_t, double, std::string, json::Array, json::Object> v_;
};

inline bool operator==(const Object& a, const Object& b) { return a.members_ == b.members_; }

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
