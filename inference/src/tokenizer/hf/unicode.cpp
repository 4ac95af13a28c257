/*
 * UTF-8 decoding and encoding plus the Unicode character classes, normalization and lowercasing
 * the tokenizer needs, built on utf8proc and the utf8 helpers. Decoding steps over a malformed
 * byte one at a time as U+FFFD, so every loop over a string makes progress. The class tests map
 * utf8proc general categories, or fixed code point lists, to the groups that split_added and the
 * other tokenizer steps test.
 */
#include "tokenizer/hf/unicode.h"

#include <utf8proc.h>
#include <cstdlib>
#include <cstring>

#include "utf8.h"

namespace orvo::hf::uni {

namespace {

size_t seq_len(std::string_view s, size_t i, size_t& bad) {
  return utf8::seq(s, i, bad);
}

}  // namespace

char32_t next_cp(std::string_view s, size_t& i) {
  size_t bad = 1;
  const size_t w = seq_len(s, i, bad);
  // A zero length means no valid sequence starts at i; one byte is consumed as U+FFFD.
  if (w == 0) {
    i += 1;
    return 0xFFFD;
  }
  const char32_t cp = utf8::decode(s, i, w);
  i += w;
  return cp;
}

size_t char_len(std::string_view s, size_t i) {
  size_t bad = 1;
  const size_t w = seq_len(s, i, bad);
  return w == 0 ? 1 : w;
}

// Picks 1 to 4 bytes by range; U+00E9 gives 0xC0|(0xE9>>6) = 0xC3 and 0x80|(0xE9&0x3F) = 0xA9.
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

bool is_valid_utf8(std::string_view s) {
  return utf8::valid(s);
}

std::string from_utf8_lossy(std::string_view s) {
  return utf8::lossy(s);
}

// A fixed list of code points, checked without utf8proc.
bool is_whitespace(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

namespace {
utf8proc_category_t cat(char32_t c) {
  return utf8proc_category(static_cast<utf8proc_int32_t>(c));
}
}  // namespace

bool is_alphabetic(char32_t c) {
  switch (cat(c)) {
    case UTF8PROC_CATEGORY_LU:
    case UTF8PROC_CATEGORY_LL:
    case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_LO:
    case UTF8PROC_CATEGORY_NL: return true;
    default: return false;
  }
}

bool is_numeric(char32_t c) {
  const auto k = cat(c);
  return k == UTF8PROC_CATEGORY_ND || k == UTF8PROC_CATEGORY_NL || k == UTF8PROC_CATEGORY_NO;
}

bool is_mark(char32_t c) {
  const auto k = cat(c);
  return k == UTF8PROC_CATEGORY_MN || k == UTF8PROC_CATEGORY_MC || k == UTF8PROC_CATEGORY_ME;
}

bool is_punctuation(char32_t c) {
  // The ASCII ranges are all 32 printable non-alphanumeric characters, so symbols such as '$', '+'
  // and '^' count too. Above ASCII only the P* categories count, so U+00A9 (category So) does not.
  if (c < 0x80) {
    return (c >= 0x21 && c <= 0x2F) || (c >= 0x3A && c <= 0x40) || (c >= 0x5B && c <= 0x60) ||
           (c >= 0x7B && c <= 0x7E);
  }
  switch (cat(c)) {
    case UTF8PROC_CATEGORY_PC:
    case UTF8PROC_CATEGORY_PD:
    case UTF8PROC_CATEGORY_PS:
    case UTF8PROC_CATEGORY_PE:
    case UTF8PROC_CATEGORY_PI:
    case UTF8PROC_CATEGORY_PF:
    case UTF8PROC_CATEGORY_PO: return true;
    default: return false;
  }
}

bool is_word_char(char32_t c) {
  // Alphabetic also takes in the letter symbols that are circled, squared or
  // negative forms of Latin letters.
  if ((c >= 0x24B6 && c <= 0x24E9) || (c >= 0x1F130 && c <= 0x1F149) ||
      (c >= 0x1F150 && c <= 0x1F169) || (c >= 0x1F170 && c <= 0x1F189))
    return true;
  // Letters, marks, decimal digits, connector punctuation such as '_', and the zero-width
  // non-joiner and joiner U+200C and U+200D.
  return is_alphabetic(c) || is_mark(c) || cat(c) == UTF8PROC_CATEGORY_ND ||
         cat(c) == UTF8PROC_CATEGORY_PC || c == 0x200C || c == 0x200D;
}

std::optional<std::string> normalize(std::string_view s, NormForm form) {
  bool ascii = true;
  for (const char c : s) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
  // ASCII text is the same in every normalization form.
  if (ascii) return std::string(s);
  // UTF8PROC_STABLE is added for every form; COMPAT selects the K forms.
  int options = UTF8PROC_STABLE;
  switch (form) {
    case NormForm::NFC: options |= UTF8PROC_COMPOSE; break;
    case NormForm::NFD: options |= UTF8PROC_DECOMPOSE; break;
    case NormForm::NFKC: options |= UTF8PROC_COMPOSE | UTF8PROC_COMPAT; break;
    case NormForm::NFKD: options |= UTF8PROC_DECOMPOSE | UTF8PROC_COMPAT; break;
  }
  utf8proc_uint8_t* dst = nullptr;
  const auto n = utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(s.data()),
                              static_cast<utf8proc_ssize_t>(s.size()), &dst,
                              static_cast<utf8proc_option_t>(options));
  // utf8proc_map reports failure, for example on invalid UTF-8, as a negative count; the buffer it
  // allocates is freed on both paths.
  if (n < 0) {
    std::free(dst);
    return std::nullopt;
  }
  std::string out(reinterpret_cast<const char*>(dst), static_cast<size_t>(n));
  std::free(dst);
  return out;
}

// ASCII letters are shifted by 32 directly; other code points use utf8proc's one-to-one lowercase
// mapping, and invalid bytes come out as U+FFFD through next_cp.
std::string to_lowercase(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    const char32_t c = next_cp(s, i);
    if (c < 0x80) {
      out.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c));
    } else if (c == 0x130) {
      // The one unconditional lowercase mapping to two characters.
      out += "i\xCC\x87";
    } else {
      append_utf8(out, static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(c))));
    }
  }
  return out;
}

}  // namespace orvo::hf::uni
