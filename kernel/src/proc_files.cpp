/*
 * Reads the small text files the pool looks at and picks their text apart. read_file returns a
 * file's whole contents as one string, split and trim cut views out of that string without
 * copying, and parse_u64 turns one field into a number. The views stay valid only while the string
 * they came from lives.
 */
#include "proc_files.h"

#include <cstdio>

namespace orvo::proc_files {

std::string read_file(const std::string& path) {
  std::string text;
  // The "e" flag of glibc opens the file close-on-exec. A file that cannot be opened returns "". A
  // read error ends the loop and keeps whatever was read before it.
  if (FILE* f = std::fopen(path.c_str(), "re")) {
    char buf[4096];
    for (size_t k; (k = std::fread(buf, 1, sizeof(buf), f)) > 0;) text.append(buf, k);
    std::fclose(f);
  }
  return text;
}

std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  // Example: "a,,b" gives {"a", "", "b"}, "x," gives {"x", ""}, and "" gives {""}.
  for (size_t at = 0;;) {
    const size_t next = s.find(sep, at);
    out.push_back(
        s.substr(at, next == std::string_view::npos ? std::string_view::npos : next - at));
    if (next == std::string_view::npos) return out;
    at = next + 1;
  }
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\n'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

std::optional<uint64_t> parse_u64(std::string_view s) {
  // Eighteen digits stay below 10^18, so v cannot overflow 64 bits. Leading zeros pass ("007"
  // gives 7), while a sign or a blank returns nullopt.
  if (s.empty() || s.size() > 18) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  return v;
}

}  // namespace orvo::proc_files
