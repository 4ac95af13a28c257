// Small ASCII text helpers shared by the loaders and the session builder.
#pragma once

#include <string>
#include <string_view>

namespace orvo::text {

// Model ids, activation names and layer kinds compare case-insensitively in ASCII only.
inline std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

inline bool contains(std::string_view hay, std::string_view needle) {
  return hay.find(needle) != std::string_view::npos;
}

}  // namespace orvo::text
