/*
 * Builds a model bundle in memory and writes it out as config.json, weight.bin and an optional
 * tokenizer.json. Config keys are kept as ordered pairs of name and JSON text, with the top level,
 * the model object and the tensor table held separately. add_tensor encodes each tensor as raw
 * f32, raw f16 or a packed codebook, optionally rotated first. It appends the bytes to the single
 * weight blob, records a JSON entry holding shape and offsets, and stores the dense values the
 * loader should reconstruct. config_json nests the model and tensor objects under the top-level
 * keys, and write puts everything on disk.
 */
#include "bundle_writer.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <fstream>
#include <system_error>

#include "rotate.h"

namespace orvo::testkit {

// ---- JSON text -------------------------------------------------------------

std::string json_quote(const std::string& s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          static const char* hex = "0123456789abcdef";
          out += "\\u00";
          out += hex[c >> 4];
          out += hex[c & 15];
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

JsonText::JsonText(std::nullptr_t) : text("null") {}
JsonText::JsonText(bool v) : text(v ? "true" : "false") {}
JsonText::JsonText(int v) : text(std::to_string(v)) {}
JsonText::JsonText(long v) : text(std::to_string(v)) {}
JsonText::JsonText(long long v) : text(std::to_string(v)) {}
JsonText::JsonText(unsigned v) : text(std::to_string(v)) {}
JsonText::JsonText(unsigned long v) : text(std::to_string(v)) {}
JsonText::JsonText(unsigned long long v) : text(std::to_string(v)) {}
JsonText::JsonText(double v) {
  // Shortest round-trip form; always marked as a float so readers keep it one.
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  text.assign(buf, r.ptr);
  // to_chars gives "2" for 2.0, which becomes "2.0"; "1e+20" already contains e, and "inf" and
  // "nan" contain n, so they are left untouched.
  if (text.find_first_of(".eEn") == std::string::npos) text += ".0";
}
JsonText::JsonText(const char* v) : text(json_quote(v)) {}
JsonText::JsonText(const std::string& v) : text(json_quote(v)) {}
JsonText::JsonText(const std::vector<std::string>& v) {
  text = "[";
  for (size_t i = 0; i < v.size(); ++i) {
    if (i) text += ",";
    text += json_quote(v[i]);
  }
  text += "]";
}
// Starts from the null form only to get an object, then replaces its text verbatim without any
// checking.
JsonText JsonText::raw(std::string json) {
  JsonText t(nullptr);
  t.text = std::move(json);
  return t;
}
JsonText JsonText::sizes(std::span<const size_t> v) {
  std::string s = "[";
  for (size_t i = 0; i < v.size(); ++i) {
    if (i) s += ",";
    s += std::to_string(v[i]);
  }
  s += "]";
  return raw(std::move(s));
}

// ---- encodings ---------------------------------------------------------------

TensorEncoding TensorEncoding::f16() {
  TensorEncoding e;
  e.kind = Encoding::F16;
  return e;
}
TensorEncoding TensorEncoding::f32() {
  return TensorEncoding{};
}
TensorEncoding TensorEncoding::codebook(uint8_t bits, size_t group_size, bool per_channel) {
  TensorEncoding e;
  e.kind = Encoding::Codebook;
  e.bits = bits;
  e.group_size = group_size;
  e.per_channel = per_channel;
  return e;
}
TensorEncoding TensorEncoding::rotated(std::optional<int64_t> seed,
                                       std::vector<size_t> blocks) const {
  // Copies every other field and replaces only the rotation; record_seed and record_blocks keep
  // their defaults of true.
  TensorEncoding e = *this;
  Rotation r;
  r.seed = seed;
  r.blocks = std::move(blocks);
  e.rotation = std::move(r);
  return e;
}

// The same seed and count always give the same values, so tests can regenerate them.
std::vector<float> random_values(size_t n, uint64_t seed, float scale) {
  std::vector<float> out(n);
  uint64_t state = seed * 0x2545F4914F6CDD1DULL + 0x9E3779B97F4A7C15ULL;
  for (size_t i = 0; i < n; ++i) {
    state += 0x9E3779B97F4A7C15ULL;
    uint64_t z = state;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    z ^= z >> 31;
    // 24 random bits -> [-1, 1)
    double u = static_cast<double>(z >> 40) / static_cast<double>(1ULL << 24);
    // z>>40 keeps the top 24 bits, so u lies in [0, 1): u=0 gives -scale, and the largest u gives
    // scale times (1 - 2^-23).
    out[i] = static_cast<float>((2.0 * u - 1.0) * scale);
  }
  return out;
}

// ---- binary16 ----------------------------------------------------------------

uint16_t f32_to_f16_bits(float v) {
  uint32_t x = std::bit_cast<uint32_t>(v);
  uint16_t sign = static_cast<uint16_t>((x >> 16) & 0x8000u);
  uint32_t exp = (x >> 23) & 0xFFu;
  uint32_t man = x & 0x7FFFFFu;
  if (exp == 0xFF) {
    // Infinity stays infinity; NaN keeps its sign and top mantissa bits and has the quiet bit set,
    // so it never collapses into infinity.
    if (man == 0) return sign | 0x7C00u;
    return static_cast<uint16_t>(sign | 0x7E00u | (man >> 13));
  }
  // Rebias the exponent from 127 to 15: 1.0f has exp 127, so e=15 and the result is 0x3C00.
  int32_t e = static_cast<int32_t>(exp) - 127 + 15;
  // Too large for a half: 65536.0f has exp 143, so e=31 and it becomes signed infinity.
  if (e >= 31) return sign | 0x7C00u;
  if (e <= 0) {
    // Below half the smallest subnormal step, the value rounds to signed zero.
    if (e < -10) return sign;
    // Subnormal half: shift the full mantissa down with round-to-nearest-even.
    man |= 0x800000u;
    // With e=0, the value 1.x·2^-15 has its implicit bit at position 23; shifting by 14 puts it at
    // bit 9, and 0x200 steps of 2^-24 equal 2^-15.
    uint32_t shift = static_cast<uint32_t>(14 - e);
    uint32_t half = man >> shift;
    uint32_t rem = man & ((1u << shift) - 1);
    uint32_t mid = 1u << (shift - 1);
    if (rem > mid || (rem == mid && (half & 1))) ++half;
    return static_cast<uint16_t>(sign | half);
  }
  uint32_t half = (static_cast<uint32_t>(e) << 10) | (man >> 13);
  uint32_t rem = man & 0x1FFFu;
  // A mantissa of all ones rounds up into the next exponent, giving the next power of two, or
  // 0x7C00 (infinity) from the top binade.
  if (rem > 0x1000u || (rem == 0x1000u && (half & 1))) ++half;  // may carry into the exponent
  return static_cast<uint16_t>(sign | half);
}

float f16_bits_to_f32(uint16_t h) {
  // Subnormals are m·2^-24; normal exponents are rebiased by +112 (127-15), and NaN gets the quiet
  // bit.
  uint32_t s = (h >> 15) & 1u, e = (h >> 10) & 0x1Fu, m = h & 0x3FFu;
  uint32_t bits;
  if (e == 0) {
    if (m == 0) {
      bits = s << 31;
    } else {
      float v = std::ldexp(static_cast<float>(m), -24);
      return s ? -v : v;
    }
  } else if (e == 31) {
    bits = m == 0 ? ((s << 31) | 0x7F800000u) : ((s << 31) | 0x7FC00000u | (m << 13));
  } else {
    bits = (s << 31) | ((e + 112) << 23) | (m << 13);
  }
  return std::bit_cast<float>(bits);
}

float round_f16(float v) {
  return f16_bits_to_f32(f32_to_f16_bits(v));
}

// ---- codebook quantisation ---------------------------------------------------

namespace {

// Multiplies even after an overflow, so callers must test the flag. An empty shape gives 1, and a
// zero dimension gives 0 and is never flagged itself.
size_t checked_product(std::span<const size_t> shape, bool& overflow) {
  size_t n = 1;
  overflow = false;
  for (size_t d : shape) {
    if (d != 0 && n > SIZE_MAX / d) overflow = true;
    n *= d;
  }
  return n;
}

// Evenly spaced levels over [lo, hi], rounded to f16; nearest level per value.
struct Levels {
  std::vector<float> v;
  // A linear scan with strict <, so a value exactly midway between two levels takes the lower
  // index.
  uint8_t nearest(float x) const {
    size_t best = 0;
    float bd = std::fabs(x - v[0]);
    for (size_t i = 1; i < v.size(); ++i) {
      float d = std::fabs(x - v[i]);
      if (d < bd) {
        bd = d;
        best = i;
      }
    }
    return static_cast<uint8_t>(best);
  }
};

Levels make_levels(float lo, float hi, size_t kc) {
  Levels l;
  l.v.resize(kc);
  // Catches NaN, and also an empty range where lo stayed INFINITY and hi -INFINITY; both collapse
  // to all-zero levels.
  if (!(lo <= hi)) lo = hi = 0.0f;
  for (size_t i = 0; i < kc; ++i) {
    // With kc=4, lo=-1 and hi=1, t steps through 0, 1/3, 2/3 and 1, giving about -1, -0.333, 0.333
    // and 1 before f16 rounding.
    double t = kc == 1 ? 0.0 : static_cast<double>(i) / static_cast<double>(kc - 1);
    l.v[i] = round_f16(static_cast<float>(lo + (hi - lo) * t));
  }
  return l;
}

// Index k takes bits k·bits to k·bits+bits-1, low bit first, so with bits=3 index 2 spans bit 6 of
// byte 0 and bits 0 and 1 of byte 1. Only set bits are written, so the buffer must start at zero.
void put_bits(std::vector<uint8_t>& packed, size_t k, uint8_t bits, uint8_t idx) {
  for (uint8_t i = 0; i < bits; ++i) {
    if ((idx >> i) & 1) {
      size_t s = k * bits + i;
      packed[s / 8] |= static_cast<uint8_t>(1u << (s % 8));
    }
  }
}

struct Quantised {
  std::vector<uint8_t> packed;
  std::vector<float> codebook;  // f16-exact values
  std::vector<float> dense;     // first K*N dequantised values
};

Result<Quantised> quantise(std::span<const float> m, size_t K, size_t N,
                           const TensorEncoding& enc) {
  uint8_t bits = enc.bits;
  if (bits != 1 && bits != 2 && bits != 3 && bits != 4 && bits != 8)
    return fail(EngineError::invalid_param("testkit: codebook bits must be 1-4 or 8"));
  size_t kc = size_t{1} << bits;
  // A group size of 0 means one group of all rows; with K=0 there are no groups and nothing is
  // packed.
  size_t gs = enc.group_size == 0 ? std::max<size_t>(K, 1) : enc.group_size;
  size_t groups = K == 0 ? 0 : (K + gs - 1) / gs;
  // K=5 with gs=2 gives 3 groups and 6·N slots; the slots for padding row 5 stay at index 0.
  size_t slots = groups * gs * N;  // indices, padding rows included
  Quantised q;
  q.packed.assign((slots * bits + 7) / 8, 0);
  q.dense.assign(K * N, 0.0f);
  // Per channel, each group has N tables, one per column; otherwise a single table covers the
  // whole row group. Tables are stored group by group, then column by column.
  size_t tables_per_group = enc.per_channel ? N : 1;
  q.codebook.reserve(groups * tables_per_group * kc);
  for (size_t g = 0; g < groups; ++g) {
    size_t r0 = g * gs, r1 = std::min(K, r0 + gs);
    for (size_t t = 0; t < tables_per_group; ++t) {
      size_t c0 = enc.per_channel ? t : 0, c1 = enc.per_channel ? t + 1 : N;
      float lo = INFINITY, hi = -INFINITY;
      for (size_t r = r0; r < r1; ++r)
        for (size_t c = c0; c < c1; ++c) {
          lo = std::min(lo, m[r * N + c]);
          hi = std::max(hi, m[r * N + c]);
        }
      Levels lv = make_levels(lo, hi, kc);
      q.codebook.insert(q.codebook.end(), lv.v.begin(), lv.v.end());
      for (size_t r = r0; r < r1; ++r)
        for (size_t c = c0; c < c1; ++c) {
          uint8_t idx = lv.nearest(m[r * N + c]);
          put_bits(q.packed, r * N + c, bits, idx);
          // Dense takes the chosen level itself, so the expected values equal the dequantised
          // ones.
          q.dense[r * N + c] = lv.v[idx];
        }
    }
  }
  return q;
}

// Produces {"name":[offset,length],...} in the order given.
std::string entry_offsets(
    std::initializer_list<std::pair<const char*, std::pair<uint64_t, uint64_t>>> parts) {
  std::string s = "{";
  bool first = true;
  for (auto& [k, v] : parts) {
    if (!first) s += ",";
    first = false;
    s += json_quote(k) + ":[" + std::to_string(v.first) + "," + std::to_string(v.second) + "]";
  }
  return s + "}";
}

// An existing key is replaced in place, so keys stay in the order they were first set; new keys go
// to the end.
void set_pair(std::vector<std::pair<std::string, std::string>>& kv, const std::string& key,
              std::string v) {
  for (auto& [k, old] : kv)
    if (k == key) {
      old = std::move(v);
      return;
    }
  kv.emplace_back(key, std::move(v));
}

void erase_pair(std::vector<std::pair<std::string, std::string>>& kv, const std::string& key) {
  std::erase_if(kv, [&](const auto& p) { return p.first == key; });
}

// An indent of "    " puts the closing brace at two spaces; an empty list gives "{}".
std::string object_text(const std::vector<std::pair<std::string, std::string>>& kv,
                        const char* indent) {
  std::string s = "{";
  for (size_t i = 0; i < kv.size(); ++i) {
    s += i ? ",\n" : "\n";
    s += indent;
    s += json_quote(kv[i].first) + ": " + kv[i].second;
  }
  s += kv.empty()
           ? "}"
           : "\n" + std::string(indent, std::strlen(indent) >= 2 ? std::strlen(indent) - 2 : 0) +
                 "}";
  return s;
}

}  // namespace

// ---- writer ------------------------------------------------------------------

BundleWriter::BundleWriter() {
  top_ = {{"format", json_quote("orvo-quant-bundle")},
          {"format_version", "2"},
          {"quantization", json_quote("test")}};
}

void BundleWriter::set_top(const std::string& key, JsonText value) {
  set_pair(top_, key, std::move(value.text));
}
void BundleWriter::remove_top(const std::string& key) {
  erase_pair(top_, key);
}
void BundleWriter::set_model(const std::string& key, JsonText value) {
  set_pair(model_, key, std::move(value.text));
}
void BundleWriter::remove_model(const std::string& key) {
  erase_pair(model_, key);
}

void BundleWriter::set_sizes(size_t hidden, size_t layers, size_t heads, size_t kv_heads,
                             size_t intermediate, size_t vocab, size_t context) {
  set_model("hidden_size", hidden);
  set_model("num_layers", layers);
  set_model("num_attention_heads", heads);
  set_model("num_kv_heads", kv_heads);
  set_model("intermediate_size", intermediate);
  set_model("vocab_size", vocab);
  set_model("context_length", context);
}

uint64_t BundleWriter::append_blob(std::span<const uint8_t> bytes) {
  uint64_t at = bin_.size();
  bin_.insert(bin_.end(), bytes.begin(), bytes.end());
  return at;
}

void BundleWriter::put_entry(const std::string& name, std::string entry_json) {
  // A hand-written entry has no known dense values, so any earlier expectation for that name is
  // dropped.
  expected_.erase(name);
  set_pair(entries_, name, std::move(entry_json));
}

void BundleWriter::remove_tensor(const std::string& name) {
  expected_.erase(name);
  erase_pair(entries_, name);
}

const std::vector<float>* BundleWriter::expected(const std::string& name) const {
  auto it = expected_.find(name);
  return it == expected_.end() ? nullptr : &it->second;
}

// The overflow check runs before random_values allocates n floats.
Result<std::vector<float>> BundleWriter::add_random(const std::string& name,
                                                    std::vector<size_t> shape, uint64_t seed,
                                                    float scale, const TensorEncoding& enc) {
  bool overflow = false;
  size_t n = checked_product(shape, overflow);
  if (overflow) return fail(EngineError::invalid_param("testkit: tensor " + name + " too large"));
  auto v = random_values(n, seed, scale);
  return add_tensor(name, std::move(shape), v, enc);
}

Result<std::vector<float>> BundleWriter::add_tensor(const std::string& name,
                                                    std::vector<size_t> shape,
                                                    std::span<const float> values,
                                                    const TensorEncoding& enc) {
  bool overflow = false;
  size_t n = checked_product(shape, overflow);
  if (overflow || n != values.size())
    return fail(EngineError::invalid_param("testkit: tensor " + name + " has " +
                                           std::to_string(values.size()) +
                                           " values for its shape"));
  std::string shape_text = JsonText::sizes(shape).text;
  std::vector<float> dense;
  std::string entry;
  if (enc.kind != Encoding::Codebook) {
    bool f32 = enc.kind == Encoding::F32;
    std::vector<uint8_t> bytes;
    bytes.reserve(n * (f32 ? 4 : 2));
    dense.resize(n);
    for (size_t i = 0; i < n; ++i) {
      if (f32) {
        uint32_t b = std::bit_cast<uint32_t>(values[i]);
        // Bytes are written little-endian explicitly, whatever the host byte order.
        for (int k = 0; k < 4; ++k) bytes.push_back(static_cast<uint8_t>(b >> (8 * k)));
        dense[i] = values[i];
      } else {
        uint16_t h = f32_to_f16_bits(values[i]);
        bytes.push_back(static_cast<uint8_t>(h));
        bytes.push_back(static_cast<uint8_t>(h >> 8));
        // The expected value is the f16-rounded one the loader will read, not the original float.
        dense[i] = f16_bits_to_f32(h);
      }
    }
    uint64_t at = append_blob(bytes);
    entry = "{\"kind\":\"raw\",\"dtype\":" + json_quote(f32 ? "f32" : "f16") +
            ",\"shape\":" + shape_text +
            ",\"offsets\":" + entry_offsets({{"data", {at, bytes.size()}}}) + "}";
  } else {
    if (shape.size() != 2)
      return fail(
          EngineError::invalid_param("testkit: codebook tensor " + name + " needs a 2-D shape"));
    size_t K = shape[0], N = shape[1];
    std::vector<float> src(values.begin(), values.end());
    std::vector<size_t> tiles;
    // Rotation is applied only when requested, when no verbatim hadamard metadata is given, and
    // when there are at least two rows.
    bool rotate = enc.rotation.has_value() && !enc.hadamard_meta.has_value() && K >= 2;
    if (rotate) {
      tiles = enc.rotation->blocks;
      if (tiles.empty()) tiles = ORVO_TRY(detail::pow2_tiles(K));
      // Rows are rotated forward before quantising, and the dequantised result is rotated back
      // afterwards, so the expected values are in the original basis as the loader produces them.
      ORVO_CHECK(detail::rotate_rows(src, K, N, enc.rotation->seed, false, tiles));
    }
    Quantised q = ORVO_TRY(quantise(src, K, N, enc));
    dense = std::move(q.dense);
    if (rotate) ORVO_CHECK(detail::rotate_rows(dense, K, N, enc.rotation->seed, true, tiles));
    std::vector<uint8_t> cb;
    cb.reserve(q.codebook.size() * 2);
    for (float v : q.codebook) {
      uint16_t h = f32_to_f16_bits(v);
      cb.push_back(static_cast<uint8_t>(h));
      cb.push_back(static_cast<uint8_t>(h >> 8));
    }
    // The packed indices and then the codebook are appended back to back, and each records its own
    // offset.
    uint64_t p_at = append_blob(q.packed);
    uint64_t c_at = append_blob(cb);
    entry =
        "{\"kind\":\"codebook\",\"bits\":" + std::to_string(enc.bits) + ",\"shape\":" + shape_text;
    // When write_group_size is false the key is omitted, though quantisation still used the same
    // group size.
    if (enc.write_group_size)
      entry += ",\"group_size\":" +
               std::to_string(enc.group_size == 0 ? std::max<size_t>(K, 1) : enc.group_size);
    entry += ",\"codebook_share\":" + json_quote(enc.per_channel ? "channel" : "group");
    if (enc.hadamard_meta) {
      entry += ",\"hadamard\":" + *enc.hadamard_meta;
    } else if (enc.rotation) {
      std::string h = "{\"applied\":true";
      // The seed is recorded only when it exists and record_seed is set.
      if (enc.rotation->record_seed && enc.rotation->seed)
        h += ",\"seed\":" + std::to_string(*enc.rotation->seed);
      if (enc.rotation->record_blocks && !tiles.empty()) {
        h += ",\"blocks\":[";
        size_t start = 0;
        // Blocks are contiguous row ranges: tiles {4,2} give start 0 size 4, then start 4 size 2.
        for (size_t i = 0; i < tiles.size(); ++i) {
          if (i) h += ",";
          h +=
              "{\"start\":" + std::to_string(start) + ",\"size\":" + std::to_string(tiles[i]) + "}";
          start += tiles[i];
        }
        h += "]";
      }
      // The closing brace ends the object that h opened.
      entry += ",\"hadamard\":" + h + "}";
    }
    entry += ",\"offsets\":" +
             entry_offsets(
                 {{"packed_indices", {p_at, q.packed.size()}}, {"codebook", {c_at, cb.size()}}}) +
             "}";
  }
  set_pair(entries_, name, std::move(entry));
  // A later add under the same name replaces both the entry and its expected values.
  expected_[name] = dense;
  return dense;
}

std::string BundleWriter::config_json() const {
  // Works on a copy so the method stays const. model and tensors are appended after the top keys,
  // or replace them in place if set_top already set them.
  auto top = top_;
  set_pair(top, "model", object_text(model_, "    "));
  set_pair(top, "tensors", object_text(entries_, "    "));
  return object_text(top, "  ") + "\n";
}

namespace {
Result<void> write_file(const std::filesystem::path& p, const void* data, size_t len) {
  // trunc overwrites an existing file of the same name.
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  if (!f) return fail(EngineError::io("testkit: cannot create " + p.string()));
  f.write(static_cast<const char*>(data), static_cast<std::streamsize>(len));
  f.close();
  // Checking after close also catches write errors that surface when the buffer is flushed.
  if (!f) return fail(EngineError::io("testkit: cannot write " + p.string()));
  return {};
}
}  // namespace

Result<void> BundleWriter::write(const std::filesystem::path& dir) const {
  std::error_code ec;
  // No error if the directory already exists; any other failure is returned as an io error.
  std::filesystem::create_directories(dir, ec);
  if (ec)
    return fail(EngineError::io("testkit: cannot create " + dir.string() + ": " + ec.message()));
  std::string cfg = config_json();
  ORVO_CHECK(write_file(dir / "config.json", cfg.data(), cfg.size()));
  ORVO_CHECK(write_file(dir / "weight.bin", bin_.data(), bin_.size()));
  // tokenizer.json is written only after set_tokenizer_json.
  if (tokenizer_)
    ORVO_CHECK(write_file(dir / "tokenizer.json", tokenizer_->data(), tokenizer_->size()));
  return {};
}

}  // namespace orvo::testkit
