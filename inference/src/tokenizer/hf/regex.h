// Oniguruma patterns as the tokenizer uses them, plus the split lists that the
// normalizers and pre-tokenizers work from.
#pragma once

#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace orvo::hf {

struct Span {
  size_t start;
  size_t end;
  bool is_match;
};

class Regex {
 public:
  static std::expected<Regex, std::string> compile(std::string_view pattern);
  // A pattern that matches `literal` exactly.
  static std::expected<Regex, std::string> literal(std::string_view literal);

  // Non-overlapping matches from left to right; an empty match right after the
  // previous match is skipped by one character.
  std::expected<std::vector<std::pair<size_t, size_t>>, std::string> find_all(
      std::string_view text) const;
  // The text cut into runs of matches and non-matches; the empty text gives one
  // empty non-match.
  std::expected<std::vector<Span>, std::string> find_matches(std::string_view text) const;

 private:
  struct Free {
    void operator()(void* re) const;
  };
  std::shared_ptr<void> re_;
};

// Every character for which `pred` holds is its own match.
std::vector<Span> find_char_matches(std::string_view text,
                                    const std::function<bool(char32_t)>& pred);

}  // namespace orvo::hf
