/*
 * Reads config.json text into BundleConfig and ModelConfig without building a value tree for the
 * declared fields. Each record is described by a RecordSpec: a table of field names with required
 * flags, plus a read_field function that maps a field index to a typed reader. read_record accepts
 * either a JSON object keyed by field name or an array that gives the fields by position. It
 * tracks fields already read in a bitmask and stops at the first problem, which the shared Reader
 * turns into a message carrying its current position. Undeclared keys are skipped, and only the
 * tensors object is kept as a generic json::Object.
 */
#include "bundle/config.h"

#include <cstring>
#include <limits>
#include <utility>

#include "json/reader.h"

namespace orvo {
namespace {

using json::Value;
using json::detail::describe_number;
using json::detail::kMaxDepth;
using json::detail::Number;
using json::detail::Reader;

bool is_digit(int c) {
  return c >= '0' && c <= '9';
}

// A value of the wrong kind stands at the reader (whitespace skipped): read
// the scalar to describe it; a container is described without entering it.
bool invalid_type(Reader& r, const char* expected) {
  std::string desc;
  // The scalar is consumed before failing, so fail_here reports the column just past it: top-level
  // `5` gives column 1 and `null` gives column 4. For `[` or `{` nothing is consumed, so the
  // column stays just before the bracket.
  switch (r.peek()) {
    case 'n':
      r.bump();
      if (!r.parse_ident("ull")) return false;
      desc = "null";
      break;
    case 't':
      r.bump();
      if (!r.parse_ident("rue")) return false;
      desc = "boolean `true`";
      break;
    case 'f':
      r.bump();
      if (!r.parse_ident("alse")) return false;
      desc = "boolean `false`";
      break;
    case '"': {
      r.bump();
      std::string s;
      if (!r.parse_string(s)) return false;
      desc = "string " + json::quoted_form(s);
      break;
    }
    case '[': desc = "sequence"; break;
    case '{': desc = "map"; break;
    default: {
      const int c = r.peek();
      // A character that starts no JSON value, such as `x`, is reported at its own position
      // through fail_peek, column 1 for the input `x`.
      if (c == '-' || is_digit(c)) {
        Number n;
        if (!r.parse_number(n)) return false;
        desc = describe_number(n);
        break;
      }
      return r.fail_peek("expected value");
    }
  }
  return r.fail_here("invalid type: " + desc + ", expected " + expected);
}

// Whitespace skipped; false with "EOF while parsing a value" at the end.
bool value_due(Reader& r, int& c) {
  // Callers branch on c, the first non-space character, without consuming it; -1 marks the end of
  // input.
  c = r.peek_ws();
  if (c == -1) return r.fail_here("EOF while parsing a value");
  return true;
}

// A number where one is due: its class, or the invalid-type error.
bool read_number(Reader& r, const char* expected, Number& n) {
  int c = 0;
  if (!value_due(r, c)) return false;
  // Only a minus sign or a digit can start a number. Anything else gets the invalid-type message
  // naming the expected type, so `"7"` for an i64 is reported as string "7".
  if (c == '-' || is_digit(c)) return r.parse_number(n);
  return invalid_type(r, expected);
}

// Used when the number has the right class but lies outside the target's range, such as a negative
// integer for usize or 4294967296 for u32; the column is just past the number.
bool invalid_value(Reader& r, const Number& n, const char* expected) {
  return r.fail_here("invalid value: " + describe_number(n) + ", expected " + expected);
}

// Used when parse_number classed the number as floating point, which the tests show also happens
// for `-0`, `1e3` and integers too large for 64 bits.
bool wrong_number_type(Reader& r, const Number& n, const char* expected) {
  return r.fail_here("invalid type: " + describe_number(n) + ", expected " + expected);
}

// Only a non-negative integer is accepted: `-1` is an invalid value, while `2048.0` or `1e3` is an
// invalid type.
bool read_usize(Reader& r, size_t& out) {
  Number n;
  if (!read_number(r, "usize", n)) return false;
  if (n.kind == Value::Kind::UInt) {
    out = static_cast<size_t>(n.u);
    return true;
  }
  if (n.kind == Value::Kind::NegInt) return invalid_value(r, n, "usize");
  return wrong_number_type(r, n, "usize");
}

bool read_u32(Reader& r, uint32_t& out) {
  Number n;
  if (!read_number(r, "u32", n)) return false;
  if (n.kind == Value::Kind::UInt) {
    // Values above 4294967295 are rejected rather than truncated.
    if (n.u > std::numeric_limits<uint32_t>::max()) return invalid_value(r, n, "u32");
    out = static_cast<uint32_t>(n.u);
    return true;
  }
  if (n.kind == Value::Kind::NegInt) return invalid_value(r, n, "u32");
  return wrong_number_type(r, n, "u32");
}

bool read_i64(Reader& r, int64_t& out) {
  Number n;
  if (!read_number(r, "i64", n)) return false;
  if (n.kind == Value::Kind::UInt) {
    // Non-negative integers fit up to 9223372036854775807; 9223372036854775808 is rejected as an
    // invalid value, while negative integers arrive already signed in n.i.
    if (n.u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
      return invalid_value(r, n, "i64");
    out = static_cast<int64_t>(n.u);
    return true;
  }
  if (n.kind == Value::Kind::NegInt) {
    out = n.i;
    return true;
  }
  return wrong_number_type(r, n, "i64");
}

// Any number, to the nearest 32-bit float (beyond its range: an infinity).
bool read_f32(Reader& r, float& out) {
  Number n;
  if (!read_number(r, "f32", n)) return false;
  // Integers are converted as well, so `1000000` reads as 1000000.0f and `-3` as -3.0f; only
  // non-numbers fail here.
  switch (n.kind) {
    case Value::Kind::UInt: out = static_cast<float>(n.u); break;
    case Value::Kind::NegInt: out = static_cast<float>(n.i); break;
    default: out = static_cast<float>(n.d); break;
  }
  return true;
}

bool read_bool(Reader& r, bool& out) {
  int c = 0;
  if (!value_due(r, c)) return false;
  // out is set before the rest of the keyword is checked. If that check fails, the whole parse
  // fails, so a partial value is never returned.
  if (c == 't') {
    r.bump();
    out = true;
    return r.parse_ident("rue");
  }
  if (c == 'f') {
    r.bump();
    out = false;
    return r.parse_ident("alse");
  }
  return invalid_type(r, "a boolean");
}

bool read_string(Reader& r, std::string& out) {
  int c = 0;
  if (!value_due(r, c)) return false;
  // The opening quote is bumped before parse_string, the same order used wherever this file reads
  // a string.
  if (c == '"') {
    r.bump();
    return r.parse_string(out);
  }
  return invalid_type(r, "a string");
}

// Null reads as absent; anything else by the inner rule.
template <class T, class F>
bool read_optional(Reader& r, std::optional<T>& out, F inner) {
  // Only a leading `n` takes the null path, so `nul` fails with the keyword error. At end of
  // input, peek_ws gives -1 and the inner reader reports the EOF. A present value is read into a
  // value-initialized temporary, and out is assigned only after the inner read succeeds.
  if (r.peek_ws() == 'n') {
    r.bump();
    if (!r.parse_ident("ull")) return false;
    out.reset();
    return true;
  }
  T v{};
  if (!inner(r, v)) return false;
  out = std::move(v);
  return true;
}

// Sequence protocol: before each element, true when one follows, false at "]".
bool next_element(Reader& r, bool& first, bool& has) {
  // Neither the element nor the closing `]` is consumed; callers bump the `]` themselves. first
  // waives the comma before the first element. Once `]` is reached, every later call keeps
  // returning has=false, which read_record's array form relies on to pass over the remaining
  // optional slots.
  int c = r.peek_ws();
  if (c == -1) return r.fail_here("EOF while parsing a list");
  if (c == ']') {
    has = false;
    return true;
  }
  if (first) {
    first = false;
    has = true;
    return true;
  }
  // After a comma, a `]` is a trailing comma and end of input is an EOF in a value, so `[1,]`
  // fails pointing at the `]`.
  if (c != ',') return r.fail_peek("expected `,` or `]`");
  r.bump();
  c = r.peek_ws();
  if (c == ']') return r.fail_peek("trailing comma");
  if (c == -1) return r.fail_here("EOF while parsing a value");
  has = true;
  return true;
}

// After the last element a record's array form wants: "]".
bool end_seq(Reader& r) {
  // Reached once every declared slot is filled or skipped. Any further comma followed by `]` is a
  // trailing comma, and any further element, as in `,{},8]`, is reported as trailing characters
  // pointing at it.
  int c = r.peek_ws();
  if (c == ']') {
    r.bump();
    return true;
  }
  if (c == -1) return r.fail_here("EOF while parsing a list");
  if (c == ',') {
    r.bump();
    if (r.peek_ws() == ']') return r.fail_peek("trailing comma");
  }
  return r.fail_peek("trailing characters");
}

bool read_string_seq(Reader& r, std::vector<std::string>& out, int depth) {
  int c = 0;
  if (!value_due(r, c)) return false;
  if (c != '[') return invalid_type(r, "a sequence");
  // The limit is checked before the bump, so the recursion error points at the `[`. Each element
  // must be a string, and a nested list is a type error.
  if (depth >= kMaxDepth) return r.fail_peek("recursion limit exceeded");
  r.bump();
  bool first = true;
  for (;;) {
    bool has = false;
    if (!next_element(r, first, has)) return false;
    if (!has) break;
    out.emplace_back();
    if (!read_string(r, out.back())) return false;
  }
  // next_element left the `]` in place.
  r.bump();  // "]"
  return true;
}

bool read_map(Reader& r, json::Object& out, int depth) {
  int c = 0;
  if (!value_due(r, c)) return false;
  // The brace is checked first so that a non-object gets the `a map` type error. parse_value then
  // reads the whole object, counting depth the same way, and the object inside the Value is moved
  // into out.
  if (c != '{') return invalid_type(r, "a map");
  Value v;
  if (!r.parse_value(v, depth)) return false;
  out = std::move(v.as_object());
  return true;
}

// A record: its fields in declaration order, each required or defaulted.
struct FieldSpec {
  // Matched byte for byte against object keys, so `Format` counts as an undeclared key.
  const char* name;
  // A required field must appear in the object form and must have a slot in the array form; an
  // optional field that is absent keeps the record's member default.
  bool required;
};

template <class Rec>
struct RecordSpec {
  const char* struct_text;  // "struct BundleConfig"
  const char* length_text;  // "struct BundleConfig with 7 elements"
  // Entry i of this table is what read_field's case i reads, and in the array form it is slot i.
  const FieldSpec* fields;
  // At most 32, because read_record tracks the fields it has seen in a 32-bit mask.
  size_t count;
  bool (*read_field)(Reader& r, Rec& rec, size_t index, int depth);
};

template <class Rec>
bool read_record(Reader& r, Rec& rec, int depth, const RecordSpec<Rec>& record_spec) {
  int c = 0;
  if (!value_due(r, c)) return false;
  if (c != '{' && c != '[') return invalid_type(r, record_spec.struct_text);
  // depth is the level outside this record, and its fields' containers are read at depth + 1. The
  // check comes before the bump, so the error points at the opening bracket.
  if (depth >= kMaxDepth) return r.fail_peek("recursion limit exceeded");
  r.bump();
  const int inner = depth + 1;

  if (c == '[') {
    bool first = true;
    for (size_t i = 0; i < record_spec.count; ++i) {
      bool has = false;
      if (!next_element(r, first, has)) return false;
      if (has) {
        if (!record_spec.read_field(r, rec, i, inner)) return false;
        continue;
      }
      // The list ended early: optional slots are passed over, but reaching a required one fails
      // with its index as the length. For `["f",1,"q"]`, slots 3 and 4 are optional and slot 5
      // gives invalid length 5. The `]` is bumped first so the column falls just after it.
      if (record_spec.fields[i].required) {
        r.bump();  // "]"
        return r.fail_here("invalid length " + std::to_string(i) + ", expected " +
                           record_spec.length_text);
      }
    }
    return end_seq(r);
  }

  // Bit i is set once field i has been read.
  uint32_t seen = 0;
  bool first = true;
  for (;;) {
    c = r.peek_ws();
    if (c == '}') break;
    if (c == -1) return r.fail_here("EOF while parsing an object");
    if (!first) {
      if (c != ',') return r.fail_peek("expected `,` or `}`");
      r.bump();
      c = r.peek_ws();
      if (c == '}') return r.fail_peek("trailing comma");
      if (c == -1) return r.fail_here("EOF while parsing a value");
    }
    first = false;
    if (c != '"') return r.fail_peek("key must be a string");
    r.bump();
    std::string key;
    if (!r.parse_string(key)) return false;
    // index stays at count for an undeclared key, whose value is skipped with no type check and no
    // depth argument.
    size_t index = record_spec.count;
    for (size_t i = 0; i < record_spec.count; ++i) {
      if (key == record_spec.fields[i].name) {
        index = i;
        break;
      }
    }
    // Whitespace is skipped before the duplicate check, so the duplicate error column lands after
    // any spaces between the key and the colon: 22 when the colon follows directly, 24 with two
    // spaces.
    c = r.peek_ws();
    if (index < record_spec.count && (seen & (1u << index)) != 0) {
      return r.fail_here("duplicate field `" + key + "`");
    }
    if (c == -1) return r.fail_here("EOF while parsing an object");
    if (c != ':') return r.fail_peek("expected `:`");
    r.bump();
    // Only declared keys set a bit, so a repeated undeclared key is accepted.
    if (index < record_spec.count) {
      seen |= 1u << index;
      if (!record_spec.read_field(r, rec, index, inner)) return false;
    } else if (!r.skip_value()) {
      return false;
    }
  }
  // The brace is consumed before the missing-field scan, so the column falls after `}`, for
  // example column 2 for `{}`.
  r.bump();  // "}"
  // Fields are checked in table order, so the first missing one in declaration order is named even
  // when later ones are also absent.
  for (size_t i = 0; i < record_spec.count; ++i) {
    if (record_spec.fields[i].required && (seen & (1u << i)) == 0) {
      return r.fail_here(std::string("missing field `") + record_spec.fields[i].name + "`");
    }
  }
  return true;
}

// The seven required fields come first, so a seven-element array is the shortest accepted array
// form.
constexpr FieldSpec kModelFields[] = {
    {"hidden_size", true},
    {"num_layers", true},
    {"num_attention_heads", true},
    {"num_kv_heads", true},
    {"intermediate_size", true},
    {"vocab_size", true},
    {"context_length", true},
    {"rope_theta", false},
    {"head_dim", false},
    {"layer_types", false},
    {"num_kv_shared_layers", false},
    {"use_double_wide_mlp", false},
    {"hidden_act", false},
    {"num_experts", false},
    {"num_experts_per_tok", false},
    {"tie_word_embeddings", false},
    {"conv_l_cache", false},
    {"sliding_window", false},
    {"partial_rotary_factor", false},
    {"global_head_dim", false},
};

// depth is passed on only for layer_types, the one model field that is itself a container.
bool read_model_field(Reader& r, ModelConfig& m, size_t index, int depth) {
  switch (index) {
    case 0: return read_usize(r, m.hidden_size);
    case 1: return read_usize(r, m.num_layers);
    case 2: return read_usize(r, m.num_attention_heads);
    case 3: return read_usize(r, m.num_kv_heads);
    case 4: return read_usize(r, m.intermediate_size);
    case 5: return read_usize(r, m.vocab_size);
    case 6: return read_usize(r, m.context_length);
    case 7: return read_f32(r, m.rope_theta);
    case 8: return read_optional(r, m.head_dim, read_usize);
    case 9:
      return read_optional(r, m.layer_types, [depth](Reader& rr, std::vector<std::string>& v) {
        return read_string_seq(rr, v, depth);
      });
    case 10: return read_optional(r, m.num_kv_shared_layers, read_usize);
    case 11: return read_optional(r, m.use_double_wide_mlp, read_bool);
    case 12: return read_optional(r, m.hidden_act, read_string);
    case 13: return read_optional(r, m.num_experts, read_usize);
    case 14: return read_optional(r, m.num_experts_per_tok, read_usize);
    case 15: return read_optional(r, m.tie_word_embeddings, read_bool);
    case 16: return read_optional(r, m.conv_l_cache, read_usize);
    case 17: return read_optional(r, m.sliding_window, read_usize);
    case 18: return read_optional(r, m.partial_rotary_factor, read_f32);
    case 19: return read_optional(r, m.global_head_dim, read_usize);
    default: return false;
  }
}

// The count is computed from the table, but the 20 in the length text is written out and has to
// stay equal to it.
constexpr RecordSpec<ModelConfig> kModelSpec = {
    "struct ModelConfig", "struct ModelConfig with 20 elements", kModelFields,
    sizeof kModelFields / sizeof kModelFields[0], read_model_field};

// model and tensors are required and come last, so an array form shorter than seven elements is
// always rejected.
constexpr FieldSpec kBundleFields[] = {
    {"format", true},         {"format_version", true},
    {"quantization", true},   {"group_size_default", false},
    {"hadamard_seed", false}, {"model", true},
    {"tensors", true},
};

bool read_bundle_field(Reader& r, BundleConfig& b, size_t index, int depth) {
  switch (index) {
    case 0: return read_string(r, b.format);
    case 1: return read_u32(r, b.format_version);
    case 2: return read_string(r, b.quantization);
    case 3: return read_usize(r, b.group_size_default);
    case 4: return read_optional(r, b.hadamard_seed, read_i64);
    // model is read as a nested record at the level this record hands to its fields; tensors keeps
    // the raw JSON object.
    case 5: return read_record(r, b.model, depth, kModelSpec);
    case 6: return read_map(r, b.tensors, depth);
    default: return false;
  }
}

constexpr RecordSpec<BundleConfig> kBundleSpec = {
    "struct BundleConfig", "struct BundleConfig with 7 elements", kBundleFields,
    sizeof kBundleFields / sizeof kBundleFields[0], read_bundle_field};

template <class Rec>
std::expected<Rec, std::string> read_top(std::string_view text,
                                         const RecordSpec<Rec>& record_spec) {
  Reader r(text);
  Rec rec;
  // The record is read at depth 0, and finish must also succeed; the tests show that it accepts
  // trailing whitespace but rejects any other trailing text.
  if (!read_record(r, rec, 0, record_spec) || !r.finish()) return std::unexpected(r.error_text());
  return rec;
}

}  // namespace

std::expected<BundleConfig, std::string> parse_bundle_config(std::string_view text) {
  return read_top(text, kBundleSpec);
}

std::expected<ModelConfig, std::string> parse_model_config(std::string_view text) {
  return read_top(text, kModelSpec);
}

}  // namespace orvo
