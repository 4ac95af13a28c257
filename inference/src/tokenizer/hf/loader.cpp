// Reading tokenizer.json into a TokenizerImpl. Every component a file names must
// be known here: an unknown one is a load error, never a silent difference.
#include <array>
#include <string>

#include "error.h"
#include "json/json.h"
#include "json/reader.h"
#include "tokenizer/hf/impl.h"

namespace orvo::hf {

namespace {

using json::Value;
// Every loader below returns either its value or the error text that load_tokenizer hands back to
// its caller unchanged.
template <class T>
using Res = std::expected<T, std::string>;

std::unexpected<std::string> err(std::string m) {
  return std::unexpected(std::move(m));
}

// A missing key and an explicit JSON null both give `def`; any other non-boolean value is an error
// rather than being coerced.
Res<bool> get_bool(const Value& obj, std::string_view key, bool def, std::string_view where) {
  const Value* v = obj.find(key);
  if (!v || v->is_null()) return def;
  if (!v->is_bool())
    return err(std::string(where) + ": '" + std::string(key) + "' must be a boolean");
  return v->as_bool();
}

// Absent and null both give an empty optional, so callers can tell "not given" apart from the
// empty string "".
Res<std::optional<std::string>> get_opt_string(const Value& obj, std::string_view key,
                                               std::string_view where) {
  const Value* v = obj.find(key);
  if (!v || v->is_null()) return std::optional<std::string>();
  if (!v->is_string())
    return err(std::string(where) + ": '" + std::string(key) + "' must be a string");
  return std::optional<std::string>(v->as_string());
}

Res<std::string> get_string(const Value& obj, std::string_view key, std::string_view where) {
  auto s = ORVO_TRY(get_opt_string(obj, key, where));
  if (!s) return err(std::string(where) + ": missing '" + std::string(key) + "'");
  return std::move(*s);
}

// Only values the reader classifies as unsigned integers pass, so -1 or 2.5 is rejected instead of
// being truncated.
Res<uint64_t> get_uint(const Value& obj, std::string_view key, uint64_t def,
                       std::string_view where) {
  const Value* v = obj.find(key);
  if (!v || v->is_null()) return def;
  if (!v->is_uint())
    return err(std::string(where) + ": '" + std::string(key) + "' must be a non-negative integer");
  return v->as_uint();
}

// The string must hold exactly one UTF-8 character: for "ab", char_len of the first character is
// 1, which differs from size 2, so it is rejected. An empty string is rejected before char_len is
// called.
Res<char32_t> get_char(const Value& obj, std::string_view key, std::string_view where) {
  auto s = ORVO_TRY(get_string(obj, key, where));
  if (s.empty() || uni::char_len(s, 0) != s.size())
    return err(std::string(where) + ": '" + std::string(key) + "' must be a single character");
  size_t i = 0;
  return uni::next_cp(s, i);
}

// Returns the "type" string of a component object; a component without one is an error.
Res<std::string> type_of(const Value& v, std::string_view where) {
  if (!v.is_object()) return err(std::string(where) + " must be an object");
  auto t = ORVO_TRY(get_string(v, "type", where));
  return t;
}

// {"String": "..."} or {"Regex": "..."}
Res<Regex> get_pattern(const Value& obj, std::string_view where) {
  // The pattern must be an object with exactly one member, so {"String": "x", "Regex": "y"} is
  // rejected instead of either entry being picked.
  const Value* p = obj.find("pattern");
  if (!p || !p->is_object() || p->as_object().size() != 1)
    return err(std::string(where) + ": 'pattern' must be {\"String\": ...} or {\"Regex\": ...}");
  // The single member's key chooses the kind and its value is the pattern text.
  const auto& [kind, text] = *p->as_object().begin();
  if (!text.is_string()) return err(std::string(where) + ": pattern text must be a string");
  // A "String" pattern becomes a literal matcher, so its text is never read as regex syntax; a
  // "Regex" one is compiled here, so bad syntax fails at load time.
  Res<Regex> re = kind == "String" ? Regex::literal(text.as_string())
                  : kind == "Regex"
                      ? Regex::compile(text.as_string())
                      : err(std::string(where) + ": unknown pattern kind '" + kind + "'");
  if (!re) return err(std::string(where) + ": " + re.error());
  return re;
}

// `def` is used only when "behavior" is absent or null; a non-string value, or a string other than
// the five names, is an error.
Res<SplitBehavior> get_behavior(const Value& obj, std::string_view where, SplitBehavior def) {
  const Value* v = obj.find("behavior");
  if (!v || v->is_null()) return def;
  if (v->is_string()) {
    const std::string& b = v->as_string();
    if (b == "Removed") return SplitBehavior::Removed;
    if (b == "Isolated") return SplitBehavior::Isolated;
    if (b == "MergedWithPrevious") return SplitBehavior::MergedWithPrevious;
    if (b == "MergedWithNext") return SplitBehavior::MergedWithNext;
    if (b == "Contiguous") return SplitBehavior::Contiguous;
  }
  return err(std::string(where) + ": unknown split behavior");
}

// Unlike the scalar getters there is no default: a missing or null list is an error. The returned
// pointers point into `obj`, so `obj` must outlive them.
Res<std::vector<const Value*>> get_list(const Value& obj, std::string_view key,
                                        std::string_view where) {
  const Value* v = obj.find(key);
  if (!v || !v->is_array())
    return err(std::string(where) + ": '" + std::string(key) + "' must be an array");
  std::vector<const Value*> out;
  for (const auto& e : v->as_array()) out.push_back(&e);
  return out;
}

// Metaspace's prepend_scheme ("always" when absent); add_prefix_space false
// turns it off.
Res<PrependScheme> get_prepend_scheme(const Value& obj, std::string_view where) {
  // add_prefix_space defaults to true, so a file that gives only prepend_scheme gets exactly that
  // scheme.
  const bool aps = ORVO_TRY(get_bool(obj, "add_prefix_space", true, where));
  const auto s = ORVO_TRY(get_opt_string(obj, "prepend_scheme", where));
  PrependScheme scheme = PrependScheme::Always;
  if (s) {
    if (*s == "always")
      scheme = PrependScheme::Always;
    else if (*s == "first")
      scheme = PrependScheme::First;
    else if (*s == "never")
      scheme = PrependScheme::Never;
    else
      return err(std::string(where) + ": unknown prepend_scheme '" + *s + "'");
  }
  // add_prefix_space false overrides any scheme: {"add_prefix_space": false, "prepend_scheme":
  // "first"} gives Never.
  return aps ? scheme : PrependScheme::Never;
}

// Appends steps to `out` instead of returning a list, so nested Sequences flatten into one ordered
// run of steps.
Res<void> load_normalizer(const Value& v, std::vector<norm::Step>& out) {
  auto type = ORVO_TRY(type_of(v, "normalizer"));
  const std::string& t = type;
  const std::string where = "normalizer " + t;
  if (t == "Sequence") {
    auto list = ORVO_TRY(get_list(v, "normalizers", where));
    for (const Value* n : list) {
      // Recursion keeps order: Sequence[NFC, Sequence[Lowercase, Strip]] becomes NFC, Lowercase,
      // Strip in `out`.
      ORVO_CHECK(load_normalizer(*n, out));
    }
  } else if (t == "NFC") {
    out.emplace_back(norm::Unicode{uni::NormForm::NFC});
  } else if (t == "NFD") {
    out.emplace_back(norm::Unicode{uni::NormForm::NFD});
  } else if (t == "NFKC") {
    out.emplace_back(norm::Unicode{uni::NormForm::NFKC});
  } else if (t == "NFKD") {
    out.emplace_back(norm::Unicode{uni::NormForm::NFKD});
  } else if (t == "Replace") {
    auto re = ORVO_TRY(get_pattern(v, where));
    auto content = ORVO_TRY(get_string(v, "content", where));
    out.emplace_back(norm::Replace{std::move(re), std::move(content)});
  } else if (t == "Prepend") {
    auto p = ORVO_TRY(get_string(v, "prepend", where));
    out.emplace_back(norm::Prepend{std::move(p)});
  } else if (t == "Strip") {
    auto l = ORVO_TRY(get_bool(v, "strip_left", true, where));
    auto r = ORVO_TRY(get_bool(v, "strip_right", true, where));
    out.emplace_back(norm::Strip{l, r});
  } else if (t == "Lowercase") {
    out.emplace_back(norm::Lowercase{});
  } else if (t == "StripAccents") {
    out.emplace_back(norm::StripAccents{});
  } else if (t == "Nmt") {
    out.emplace_back(norm::Nmt{});
  } else if (t == "ByteLevel") {
    out.emplace_back(norm::ByteLevel{});
  } else {
    // Any type not handled above aborts the load instead of being skipped.
    return err("unsupported normalizer type '" + t + "'");
  }
  return {};
}

Res<void> load_pre_tokenizer(const Value& v, std::vector<pretok::Step>& out) {
  auto type = ORVO_TRY(type_of(v, "pre_tokenizer"));
  const std::string& t = type;
  const std::string where = "pre_tokenizer " + t;
  if (t == "Sequence") {
    auto list = ORVO_TRY(get_list(v, "pretokenizers", where));
    for (const Value* n : list) {
      ORVO_CHECK(load_pre_tokenizer(*n, out));
    }
  } else if (t == "Split") {
    auto re = ORVO_TRY(get_pattern(v, where));
    // Split requires "behavior" to be present, so the Isolated default passed to get_behavior is
    // reached only for an explicit null.
    const Value* b = v.find("behavior");
    if (!b) return err(where + ": missing 'behavior'");
    auto behavior = ORVO_TRY(get_behavior(v, where, SplitBehavior::Isolated));
    auto invert = ORVO_TRY(get_bool(v, "invert", false, where));
    out.emplace_back(pretok::Split{std::move(re), behavior, invert});
  } else if (t == "ByteLevel") {
    auto aps = ORVO_TRY(get_bool(v, "add_prefix_space", true, where));
    auto ur = ORVO_TRY(get_bool(v, "use_regex", true, where));
    ORVO_CHECK(get_bool(v, "trim_offsets", true, where));  // offsets only: checked, not kept
    // The byte-level split pattern is fixed, not read from the file; the use_regex flag stored
    // with it decides whether it is applied.
    auto re = ORVO_TRY(Regex::compile(kGpt2Pattern));
    out.emplace_back(pretok::ByteLevel{aps, ur, std::move(re)});
  } else if (t == "Metaspace") {
    auto rep = ORVO_TRY(get_char(v, "replacement", where));
    auto scheme = ORVO_TRY(get_prepend_scheme(v, where));
    auto split = ORVO_TRY(get_bool(v, "split", true, where));
    out.emplace_back(pretok::Metaspace{rep, scheme, split});
  } else if (t == "Digits") {
    auto ind = ORVO_TRY(get_bool(v, "individual_digits", false, where));
    out.emplace_back(pretok::Digits{ind});
  } else if (t == "Punctuation") {
    auto behavior = ORVO_TRY(get_behavior(v, where, SplitBehavior::Isolated));
    out.emplace_back(pretok::Punctuation{behavior});
  } else if (t == "Whitespace") {
    out.emplace_back(pretok::Whitespace{});
  } else if (t == "WhitespaceSplit") {
    out.emplace_back(pretok::WhitespaceSplit{});
  } else if (t == "BertPreTokenizer") {
    // Whitespace removed, then every punctuation character on its own.
    out.emplace_back(pretok::WhitespaceSplit{});
    // Two steps in this order: whitespace splitting first, then each punctuation character split
    // off on its own.
    out.emplace_back(pretok::Punctuation{SplitBehavior::Isolated});
  } else if (t == "FixedLength") {
    // Length defaults to 5 when absent; 0 is refused.
    auto length = ORVO_TRY(get_uint(v, "length", 5, where));
    if (length == 0) return err(where + ": 'length' must be at least 1");
    out.emplace_back(pretok::FixedLength{static_cast<size_t>(length)});
  } else if (t == "CharDelimiterSplit") {
    auto d = ORVO_TRY(get_char(v, "delimiter", where));
    out.emplace_back(pretok::CharDelimiterSplit{d});
  } else {
    return err("unsupported pre_tokenizer type '" + t + "'");
  }
  return {};
}

Res<void> load_decoder(const Value& v, std::vector<dec::Step>& out) {
  auto type = ORVO_TRY(type_of(v, "decoder"));
  const std::string& t = type;
  const std::string where = "decoder " + t;
  if (t == "Sequence") {
    auto list = ORVO_TRY(get_list(v, "decoders", where));
    for (const Value* n : list) {
      ORVO_CHECK(load_decoder(*n, out));
    }
  } else if (t == "ByteLevel") {
    out.emplace_back(dec::ByteLevel{});
  } else if (t == "Replace") {
    auto re = ORVO_TRY(get_pattern(v, where));
    auto content = ORVO_TRY(get_string(v, "content", where));
    out.emplace_back(dec::Replace{std::move(re), std::move(content)});
  } else if (t == "BPEDecoder") {
    auto suffix = ORVO_TRY(get_opt_string(v, "suffix", where));
    // Absent or null suffix and prefix values fall back to the defaults written here, but an
    // explicit "" is kept as given.
    out.emplace_back(dec::BpeSuffix{suffix.value_or("</w>")});
  } else if (t == "WordPiece") {
    auto prefix = ORVO_TRY(get_opt_string(v, "prefix", where));
    auto cleanup = ORVO_TRY(get_bool(v, "cleanup", true, where));
    out.emplace_back(dec::WordPiece{prefix.value_or("##"), cleanup});
  } else if (t == "CTC") {
    auto pad = ORVO_TRY(get_opt_string(v, "pad_token", where));
    auto delim = ORVO_TRY(get_opt_string(v, "word_delimiter_token", where));
    auto cleanup = ORVO_TRY(get_bool(v, "cleanup", true, where));
    out.emplace_back(dec::Ctc{pad.value_or("<pad>"), delim.value_or("|"), cleanup});
  } else if (t == "ByteFallback") {
    out.emplace_back(dec::ByteFallback{});
  } else if (t == "Fuse") {
    out.emplace_back(dec::Fuse{});
  } else if (t == "Strip") {
    auto c = ORVO_TRY(get_char(v, "content", where));
    auto start = ORVO_TRY(get_uint(v, "start", 0, where));
    auto stop = ORVO_TRY(get_uint(v, "stop", 0, where));
    out.emplace_back(dec::Strip{c, static_cast<size_t>(start), static_cast<size_t>(stop)});
  } else if (t == "Metaspace") {
    auto rep = ORVO_TRY(get_char(v, "replacement", where));
    auto scheme = ORVO_TRY(get_prepend_scheme(v, where));
    // The decoder keeps only whether a prefix is prepended: any scheme other than Never, including
    // First, becomes true.
    out.emplace_back(dec::Metaspace{rep, scheme != PrependScheme::Never});
  } else {
    return err("unsupported decoder type '" + t + "'");
  }
  return {};
}

// The model's vocabulary and merges are most of the file: they are read
// straight into flat lists instead of a tree of values. Everything else is
// read as ordinary values.
struct FlatVocab {
  // Locates a token's text as arena[off, off + len); `id` is the value from the file.
  struct Entry {
    size_t off;
    uint32_t len;
    uint32_t id;
  };
  // All vocabulary keys concatenated without separators; the entries hold the only boundaries.
  std::string arena;
  std::vector<Entry> entries;
};

struct FlatMerges {
  // Both halves of a merge live in the arena as two adjacent slices.
  struct Pair {
    size_t a_off;
    uint32_t a_len;
    size_t b_off;
    uint32_t b_len;
  };
  std::string arena;
  std::vector<Pair> pairs;
};

// Where a model member came from; of a repeated key the later one counts.
enum class Src { None, Flat, Value };

// Result of the streaming pass: ordinary values for everything except the model's vocab and
// merges, plus a Src tag per member for load_tokenizer and load_bpe to check.
struct Doc {
  std::vector<json::Object::Member> root;  // members other than "model"
  Src model = Src::None;                   // Value: "model" is not an object
  std::vector<json::Object::Member> model_rest;
  Src vocab = Src::None;
  FlatVocab flat_vocab;
  Src merges = Src::None;
  FlatMerges flat_merges;
};

using json::detail::Reader;

// A reader error becomes its message; `semantic` carries errors about content.
struct ReadError {
  std::string semantic;
};

// A JSON number can begin only with '-' or a digit; any other start is not a number.
bool is_number_start(int c) {
  return c == '-' || (c >= '0' && c <= '9');
}

// After a member's value: true when another member follows, false at '}' or on error.
bool next_member(Reader& r, bool& more) {
  // Expects the reader to be just past a member's value. On success `more` tells the caller's loop
  // whether to read another key.
  int c = r.peek_ws();
  if (c == '}') {
    r.bump();
    more = false;
    return true;
  }
  if (c == ',') {
    r.bump();
    c = r.peek_ws();
    // After a comma the next character is peeked, not consumed, so "{"a":1,}" fails on the '}'
    // itself.
    if (c == '}') return r.fail_peek("trailing comma");
    if (c == -1) return r.fail_here("EOF while parsing a value");
    more = true;
    return true;
  }
  if (c == -1) return r.fail_here("EOF while parsing an object");
  return r.fail_peek("expected `,` or `}`");
}

// Opens an object at the reader; false on error. `empty` when it is "{}".
bool open_object(Reader& r, bool& empty) {
  // Precondition: the caller has already peeked '{'; bump consumes it without checking.
  r.bump();
  const int c = r.peek_ws();
  if (c == -1) return r.fail_here("EOF while parsing an object");
  empty = c == '}';
  if (empty) r.bump();
  return true;
}

// Leaves the reader positioned at the member's value, just past the colon.
bool read_key(Reader& r, std::string& key) {
  int c = r.peek_ws();
  if (c != '"') return r.fail_peek("key must be a string");
  r.bump();
  if (!r.parse_string(key)) return false;
  c = r.peek_ws();
  if (c == -1) return r.fail_here("EOF while parsing an object");
  if (c != ':') return r.fail_peek("expected `:`");
  r.bump();
  return true;
}

// Both outputs are cleared first, so when "vocab" appears twice only the later object's entries
// survive.
bool read_vocab(Reader& r, FlatVocab& v, ReadError& e) {
  v.arena.clear();
  v.entries.clear();
  bool empty;
  if (!open_object(r, empty)) return false;
  if (empty) return true;
  std::string key;
  for (bool more = true; more;) {
    if (!read_key(r, key)) return false;
    json::detail::Number n;
    bool ok = false;
    // Values are checked without being built into a tree; a string, array or object as an id is
    // never parsed and gives the semantic error below.
    if (is_number_start(r.peek_ws())) {
      if (!r.parse_number(n)) return false;
      // Negative, fractional and values above UINT32_MAX fail together: for example 4294967296 is
      // an unsigned integer above the limit, so ok stays false.
      ok = n.kind == Value::Kind::UInt && n.u <= UINT32_MAX;
    }
    if (!ok) {
      e.semantic =
          "model BPE: id of vocabulary token '" + key + "' is not a 32-bit unsigned integer";
      return false;
    }
    // The entry records the arena size before the append, so its offset is where this key starts.
    v.entries.push_back(FlatVocab::Entry{v.arena.size(), static_cast<uint32_t>(key.size()),
                                         static_cast<uint32_t>(n.u)});
    v.arena += key;
    if (!next_member(r, more)) return false;
  }
  return true;
}

// Precondition: the caller has peeked '['. Like read_vocab, it clears earlier results so a
// repeated "merges" key keeps only the later list.
bool read_merges(Reader& r, FlatMerges& m, ReadError& e) {
  m.arena.clear();
  m.pairs.clear();
  r.bump();
  int c = r.peek_ws();
  if (c == -1) return r.fail_here("EOF while parsing a list");
  if (c == ']') {
    r.bump();
    return true;
  }
  // The first element fixes the format for the whole list: a string means "a b" form, anything
  // else means ["a", "b"] pairs.
  const bool legacy = c == '"';
  std::string a, b;
  auto add = [&](std::string_view x, std::string_view y) {
    const size_t ao = m.arena.size();
    m.arena.append(x);
    const size_t bo = m.arena.size();
    m.arena.append(y);
    m.pairs.push_back(
        FlatMerges::Pair{ao, static_cast<uint32_t>(x.size()), bo, static_cast<uint32_t>(y.size())});
  };
  for (;;) {
    c = r.peek_ws();
    // Merge numbers are 1-based and count only merges already stored, so skipped "#version" lines
    // do not shift them.
    auto where = [&] { return "model BPE: merge " + std::to_string(m.pairs.size() + 1); };
    if (legacy) {
      if (c != '"') {
        e.semantic = "model BPE: merges mix strings and pairs";
        return false;
      }
      r.bump();
      if (!r.parse_string(a)) return false;
      // Strings starting with "#version" are header lines: they are dropped and give no merge and
      // no rank.
      if (!a.starts_with("#version")) {
        const size_t sp = a.find(' ');
        // Exactly one space is required: "h e" gives ("h", "e"), while "he" and "h e x" are both
        // rejected.
        if (sp == std::string::npos || a.find(' ', sp + 1) != std::string::npos) {
          e.semantic = where() + " is not two tokens separated by a space";
          return false;
        }
        add(std::string_view(a).substr(0, sp), std::string_view(a).substr(sp + 1));
      }
    } else {
      // Each step runs only while the previous one matched; the first mismatch leaves ok false and
      // yields one semantic error, while string syntax errors return straight away as reader
      // errors.
      bool ok = c == '[';
      if (ok) {
        r.bump();
        ok = r.peek_ws() == '"';
        if (ok) {
          r.bump();
          if (!r.parse_string(a)) return false;
          ok = r.peek_ws() == ',';
        }
        if (ok) {
          r.bump();
          ok = r.peek_ws() == '"';
        }
        if (ok) {
          r.bump();
          if (!r.parse_string(b)) return false;
          ok = r.peek_ws() == ']';
        }
        if (ok) r.bump();
      }
      if (!ok) {
        e.semantic = where() + " is not a pair of strings";
        return false;
      }
      add(a, b);
    }
    c = r.peek_ws();
    if (c == ']') {
      r.bump();
      return true;
    }
    if (c == ',') {
      r.bump();
      c = r.peek_ws();
      if (c == ']') return r.fail_peek("trailing comma");
      if (c == -1) return r.fail_here("EOF while parsing a value");
      continue;
    }
    if (c == -1) return r.fail_here("EOF while parsing a list");
    return r.fail_peek("expected `,` or `]`");
  }
}

// The members of "model" (depth 2: inside the root and the model objects).
bool read_model(Reader& r, Doc& d, ReadError& e) {
  // Each "model" object resets the vocab and merges tags, so if "model" is repeated, flags from
  // the earlier object cannot leak into the later one.
  d.model = Src::Flat;
  d.model_rest.clear();
  d.vocab = Src::None;
  d.merges = Src::None;
  bool empty;
  if (!open_object(r, empty)) return false;
  if (empty) return true;
  std::string key;
  for (bool more = true; more;) {
    if (!read_key(r, key)) return false;
    const int c = r.peek_ws();
    // Only the usual shapes go to the flat readers; a vocab that is not an object or merges that
    // are not an array are kept as values and tagged Value, so load_bpe can report them.
    if (key == "vocab" && c == '{') {
      if (!read_vocab(r, d.flat_vocab, e)) return false;
      d.vocab = Src::Flat;
    } else if (key == "merges" && c == '[') {
      if (!read_merges(r, d.flat_merges, e)) return false;
      d.merges = Src::Flat;
    } else {
      // Tagging here, before parsing, records the member even when its value is an unusual shape
      // such as null.
      if (key == "vocab") d.vocab = Src::Value;
      if (key == "merges") d.merges = Src::Value;
      json::Object::Member m{key, Value()};
      if (!r.parse_value(m.second, 2)) return false;
      d.model_rest.push_back(std::move(m));
    }
    if (!next_member(r, more)) return false;
  }
  return true;
}

// One pass over the text; the model's large members bypass the value tree while every other member
// becomes an ordinary value.
Res<Doc> read_doc(std::string_view text) {
  Reader r(text);
  Doc d;
  ReadError e;
  // A semantic message wins over the reader's own error text, because a semantic failure stops at
  // a position the reader itself considers valid.
  auto fail = [&]() -> std::unexpected<std::string> {
    return err(e.semantic.empty() ? r.error_text() : std::move(e.semantic));
  };
  // A non-object top level is still parsed in full, so a syntax error reports its position before
  // the "must hold an object" message.
  if (r.peek_ws() != '{') {
    Value v;
    if (!r.parse_value(v, 0) || !r.finish()) return fail();
    return err("tokenizer.json must hold an object");
  }
  bool empty;
  if (!open_object(r, empty)) return fail();
  std::string key;
  // For "{}" the loop body never runs, and the document then fails later because `model` stays
  // None.
  for (bool more = !empty; more;) {
    if (!read_key(r, key)) return fail();
    if (key == "model" && r.peek_ws() == '{') {
      if (!read_model(r, d, e)) return fail();
    } else {
      json::Object::Member m{key, Value()};
      if (!r.parse_value(m.second, 1)) return fail();
      // A non-object "model" stays out of `root` and is only tagged, which load_tokenizer then
      // rejects.
      if (key == "model")
        d.model = Src::Value;
      else
        d.root.push_back(std::move(m));
    }
    if (!next_member(r, more)) return fail();
  }
  if (!r.finish()) return fail();
  return d;
}

// `m` holds the model's non-flat members and `doc` supplies the flat vocab and merges; the
// vocabulary must be complete before any merge is resolved, because every merge is looked up in
// it.
Res<void> load_bpe(const Value& m, const Doc& doc, Bpe& bpe) {
  const std::string where = "model BPE";
  const Value* dropout = m.find("dropout");
  if (dropout && !dropout->is_null()) {
    if (!dropout->is_number()) return err(where + ": 'dropout' must be a number");
    const double d = dropout->as_double();
    // Written as a negated range test so that NaN also fails; in-range values other than 0 are
    // then refused separately.
    if (!(d >= 0.0 && d <= 1.0)) return err(where + ": dropout must be between 0 and 1");
    if (d != 0.0) return err(where + ": dropout is not supported");
  }
  auto unk = ORVO_TRY(get_opt_string(m, "unk_token", where));
  auto prefix = ORVO_TRY(get_opt_string(m, "continuing_subword_prefix", where));
  auto suffix = ORVO_TRY(get_opt_string(m, "end_of_word_suffix", where));
  auto fuse = ORVO_TRY(get_bool(m, "fuse_unk", false, where));
  auto bf = ORVO_TRY(get_bool(m, "byte_fallback", false, where));
  auto im = ORVO_TRY(get_bool(m, "ignore_merges", false, where));
  bpe.unk_token = std::move(unk);
  bpe.continuing_subword_prefix = std::move(prefix);
  bpe.end_of_word_suffix = std::move(suffix);
  bpe.fuse_unk = fuse;
  bpe.byte_fallback = bf;
  bpe.ignore_merges = im;

  // A vocab given in any other shape, or not given at all, is refused; the model cannot be built
  // without one.
  if (doc.vocab != Src::Flat) return err(where + ": 'vocab' must be an object");
  const FlatVocab& fv = doc.flat_vocab;
  const auto& entries = fv.entries;
  auto text_of = [&](const FlatVocab::Entry& en) {
    return std::string_view(fv.arena).substr(en.off, en.len);
  };
  bpe.vocab.reserve(entries.size());
  // Keys are hashed and their table slots prefetched 16 entries ahead of their insertion, to
  // overlap memory reads.
  constexpr size_t kAhead = 16;
  std::array<StrIdMap::Key, kAhead> upcoming;
  auto prepare_entry = [&](size_t i) {
    upcoming[i % kAhead] = StrIdMap::key_of(text_of(entries[i]));
    bpe.vocab.prefetch(upcoming[i % kAhead]);
  };
  for (size_t i = 0; i < std::min(kAhead, entries.size()); ++i) prepare_entry(i);
  for (size_t i = 0; i < entries.size(); ++i) {
    // The key is copied out before prepare_entry overwrites the same slot: at i = 0, slot 0 is
    // read, then filled for entry 16.
    const StrIdMap::Key key = upcoming[i % kAhead];
    if (i + kAhead < entries.size()) prepare_entry(i + kAhead);
    bpe.vocab.set(key, entries[i].id);
  }
  bpe.finish_vocab();

  // A missing or null merges list is allowed and leaves the merge table empty; only a present
  // non-array value is an error.
  if (doc.merges != Src::Flat) {
    const Value* merges = m.find("merges");
    if (!merges || merges->is_null()) return {};
    return err(where + ": 'merges' must be an array");
  }
  const FlatMerges& fm = doc.flat_merges;
  bpe.merges.reserve(fm.pairs.size());
  // The merged token's text is a followed by b with its first prefix_len bytes cut off: with
  // prefix "##", ("un", "##able") is looked up as "unable".
  const size_t prefix_len =
      bpe.continuing_subword_prefix ? bpe.continuing_subword_prefix->size() : 0;
  // First the texts of every merge, then the lookups, issued a few merges ahead
  // so the table reads overlap.
  struct MergeText {
    std::string_view a, b;
    size_t joined_off, joined_len;
  };
  std::vector<MergeText> texts;
  texts.reserve(fm.pairs.size());
  std::string joined;
  joined.reserve(fm.arena.size());
  // First pass: builds every joined text into one buffer, so the keys made later can point into it
  // without per-merge allocations.
  for (const auto& p : fm.pairs) {
    const std::string_view a = std::string_view(fm.arena).substr(p.a_off, p.a_len);
    const std::string_view b = std::string_view(fm.arena).substr(p.b_off, p.b_len);
    // b must be at least as long as the prefix, otherwise substr(prefix_len) would throw.
    if (b.size() < prefix_len)
      return err(where + ": merge token '" + std::string(b) + "' lacks the subword prefix");
    const size_t off = joined.size();
    joined.append(a);
    joined.append(b.substr(prefix_len));
    texts.push_back(MergeText{a, b, off, joined.size() - off});
  }
  // Ranks are stored as uint32_t, so the merge count must fit.
  if (texts.size() > UINT32_MAX) return err(where + ": too many merges");
  // Each slot holds the three keys of one merge (a, b, joined), prepared 16 merges before use, as
  // with the vocabulary.
  std::array<std::array<StrIdMap::Key, 3>, kAhead> ring;
  auto prepare = [&](size_t i) {
    const MergeText& t = texts[i];
    auto& keys = ring[i % kAhead];
    keys[0] = StrIdMap::key_of(t.a);
    keys[1] = StrIdMap::key_of(t.b);
    keys[2] = StrIdMap::key_of(std::string_view(joined).substr(t.joined_off, t.joined_len));
    for (const auto& k : keys) bpe.vocab.prefetch(k);
  };
  for (size_t i = 0; i < std::min(kAhead, texts.size()); ++i) prepare(i);
  struct Resolved {
    uint32_t a, b, new_id;
  };
  std::vector<Resolved> resolved;
  resolved.reserve(texts.size());
  for (size_t i = 0; i < texts.size(); ++i) {
    // Copied, not referenced, because prepare(i + kAhead) on the next line refills this same slot.
    const auto keys = ring[i % kAhead];
    if (i + kAhead < texts.size()) prepare(i + kAhead);
    auto a_id = bpe.vocab.find(keys[0]);
    if (!a_id)
      return err(where + ": merge token '" + std::string(keys[0].text) +
                 "' is not in the vocabulary");
    auto b_id = bpe.vocab.find(keys[1]);
    if (!b_id)
      return err(where + ": merge token '" + std::string(keys[1].text) +
                 "' is not in the vocabulary");
    auto new_id = bpe.vocab.find(keys[2]);
    if (!new_id)
      return err(where + ": merged token '" + std::string(keys[2].text) +
                 "' is not in the vocabulary");
    // All three lookups succeed before the table is touched, so a bad merge fails the load with
    // the merge table still empty.
    resolved.push_back(Resolved{*a_id, *b_id, *new_id});
  }
  // A pair given twice keeps its later rank.
  for (size_t i = 0; i < resolved.size(); ++i) {
    if (i + kAhead < resolved.size())
      bpe.merges.prefetch(resolved[i + kAhead].a, resolved[i + kAhead].b);
    bpe.merges.set(resolved[i].a, resolved[i].b,
                   MergeInfo{static_cast<uint32_t>(i), resolved[i].new_id});
  }
  return {};
}

// Reads the list as given; dropping duplicates and assigning ids are left to add_tokens.
Res<std::vector<AddedToken>> load_added(const Value& root) {
  std::vector<AddedToken> out;
  const Value* list = root.find("added_tokens");
  if (!list || list->is_null()) return out;
  if (!list->is_array()) return err("'added_tokens' must be an array");
  out.reserve(list->as_array().size());
  for (const auto& e : list->as_array()) {
    if (!e.is_object()) return err("added token must be an object");
    AddedToken t;
    // A missing id gets the UINT64_MAX default, which fails the 32-bit check below, so an absent
    // id is reported as an invalid one.
    auto id = ORVO_TRY(get_uint(e, "id", UINT64_MAX, "added token"));
    if (id > UINT32_MAX) return err("added token: 'id' must be a 32-bit unsigned integer");
    t.id = static_cast<uint32_t>(id);
    auto content = ORVO_TRY(get_string(e, "content", "added token"));
    t.content = std::move(content);
    const std::string where = "added token '" + t.content + "'";
    auto special = ORVO_TRY(get_bool(e, "special", false, where));
    auto single_word = ORVO_TRY(get_bool(e, "single_word", false, where));
    auto lstrip = ORVO_TRY(get_bool(e, "lstrip", false, where));
    auto rstrip = ORVO_TRY(get_bool(e, "rstrip", false, where));
    // "normalized" defaults to the opposite of "special", so a special token is matched before
    // normalization unless the file says otherwise.
    auto normalized = ORVO_TRY(get_bool(e, "normalized", !special, where));
    t.special = special;
    t.single_word = single_word;
    t.lstrip = lstrip;
    t.rstrip = rstrip;
    t.normalized = normalized;
    out.push_back(std::move(t));
  }
  return out;
}

}  // namespace

std::expected<std::unique_ptr<TokenizerImpl>, std::string> load_tokenizer(
    std::string_view json_text) {
  // Every text of the file reaches the regex engine, which needs valid UTF-8.
  if (!uni::is_valid_utf8(json_text)) return err("tokenizer.json is not valid UTF-8");
  // An error in the streaming pass is final; no component is loaded from a partly read document.
  auto doc = ORVO_TRY(read_doc(json_text));
  const Value root(json::Object::from_members(std::move(doc.root)));
  auto impl = std::make_unique<TokenizerImpl>();

  // Covers a missing model (None) and a non-object one (Value); only a streamed object can supply
  // the flat vocab and merges.
  if (doc.model != Src::Flat) return err("'model' must be an object");
  const Value model_v(json::Object::from_members(std::move(doc.model_rest)));
  const Value* model = &model_v;
  std::string model_type = "BPE";
  if (const Value* t = model->find("type")) {
    if (!t->is_string()) return err("model: 'type' must be a string");
    model_type = t->as_string();
  } else if (doc.merges == Src::None) {
    return err("model: missing 'type'");
  }
  if (model_type != "BPE") return err("unsupported model type '" + model_type + "'");
  // Must run before add_tokens, which looks added tokens up in the vocabulary when assigning ids.
  ORVO_CHECK(load_bpe(*model, doc, impl->model));

  if (const Value* n = root.find("normalizer"); n && !n->is_null()) {
    ORVO_CHECK(load_normalizer(*n, impl->normalizer));
    // Set even when the steps list is empty, such as an empty Sequence, so a normalizer given as
    // an empty Sequence is kept apart from no normalizer.
    impl->has_normalizer = true;
  }
  if (const Value* p = root.find("pre_tokenizer"); p && !p->is_null()) {
    ORVO_CHECK(load_pre_tokenizer(*p, impl->pre_tokenizer));
  }
  if (const Value* d = root.find("decoder"); d && !d->is_null()) {
    // Built into a local vector so that impl->decoder is engaged only after every step loaded; an
    // empty Sequence still gives an engaged, empty decoder.
    std::vector<dec::Step> steps;
    ORVO_CHECK(load_decoder(*d, steps));
    impl->decoder = std::move(steps);
  }
  auto added = ORVO_TRY(load_added(root));
  // Added tokens come last, after the model and all pipeline stages have loaded.
  ORVO_CHECK(impl->add_tokens(std::move(added)));
  return impl;
}

}  // namespace orvo::hf
