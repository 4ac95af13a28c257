// UTF-8 and Unicode property helpers for the tokenizer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace orvo::hf::uni {

// Decodes the code point at s[i]; advances i. Bytes that do not form a valid
// sequence are returned one at a time as U+FFFD so callers never read past the end.
char32_t next_cp(std::string_view s, size_t& i);
// Byte length of the character starting at s[i] (at least 1, never past the end).
size_t char_len(std::string_view s, size_t i);
void append_utf8(std::string& out, char32_t cp);
bool is_valid_utf8(std::string_view s);
// Invalid sequences become U+FFFD, one per maximal ill-formed subpart.
std::string from_utf8_lossy(std::string_view bytes);

bool is_whitespace(char32_t c);  // White_Space
bool is_alphabetic(char32_t c);
bool is_numeric(char32_t c);      // Nd, Nl, No
bool is_punctuation(char32_t c);  // ASCII punctuation or any P* category
bool is_word_char(char32_t c);    // \w
bool is_mark(char32_t c);

enum class NormForm { NFC, NFD, NFKC, NFKD };
std::optional<std::string> normalize(std::string_view s, NormForm form);
std::string to_lowercase(std::string_view s);

}  // namespace orvo::hf::uni
