// The one UTF-8 reader (RFC 3629: no overlong forms, no surrogates, nothing
// above U+10FFFF) behind every check, decode and lossy conversion.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace orvo::utf8 {

// Width (1-4) of the well-formed sequence that starts at s[i] (i < s.size()),
// or 0 when there is none: then `bad` is the length of its maximal ill-formed
// subpart (1-3) and `cut` tells whether the text ended inside a sequence that
// was valid so far.
inline size_t seq(std::string_view s, size_t i, size_t& bad, bool& cut) {
  const auto at = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = at(i);
  bad = 1;
  cut = false;
  if (c < 0x80) return 1;
  size_t w;
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  if (c >= 0xC2 && c <= 0xDF) {
    w = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    w = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    w = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  for (size_t k = 1; k < w; ++k) {
    if (i + k >= s.size()) {
      bad = k;
      cut = true;
      return 0;
    }
    const unsigned char t = at(i + k);
    if (t < (k == 1 ? lo : 0x80) || t > (k == 1 ? hi : 0xBF)) {
      bad = k;
      return 0;
    }
  }
  return w;
}

inline size_t seq(std::string_view s, size_t i, size_t& bad) {
  bool cut;
  return seq(s, i, bad, cut);
}

// The code point of the well-formed sequence of `width` bytes at s[i].
inline char32_t decode(std::string_view s, size_t i, size_t width) {
  const auto b = [&](size_t k) {
    return static_cast<char32_t>(static_cast<unsigned char>(s[i + k]));
  };
  switch (width) {
    case 1: return b(0);
    case 2: return ((b(0) & 0x1F) << 6) | (b(1) & 0x3F);
    case 3: return ((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
    default:
      return ((b(0) & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
  }
}

// The first place where s is not UTF-8: the count of valid bytes before it,
// the length of the ill-formed subpart, and whether the text ends there.
struct Fault {
  size_t at;
  size_t len;
  bool cut;
};
std::optional<Fault> first_fault(std::string_view s);

inline bool valid(std::string_view s) {
  return !first_fault(s);
}

// Every maximal ill-formed subpart becomes U+FFFD.
std::string lossy(std::string_view s);

}  // namespace orvo::utf8
