/*
 * Walks text one sequence at a time through seq. first_fault stops at the first ill-formed
 * sequence, and lossy copies the well-formed sequences and writes U+FFFD in place of each
 * ill-formed subpart.
 */
#include "utf8.h"

#include <cstdint>
#include <cstring>

namespace orvo::utf8 {

std::optional<Fault> first_fault(std::string_view s) {
  const size_t n = s.size();
  size_t i = 0;
  while (i < n) {
    // Skip ASCII sixteen bytes at a time.
    while (n - i >= 16) {
      uint64_t a, b;
      std::memcpy(&a, s.data() + i, 8);
      std::memcpy(&b, s.data() + i + 8, 8);
      // A byte with its top bit set in either word hands that stretch to seq. The loop comes back
      // to the fast path after each sequence.
      if ((a | b) & 0x8080808080808080ull) break;
      i += 16;
    }
    if (i >= n) break;
    size_t bad;
    bool cut;
    const size_t w = seq(s, i, bad, cut);
    if (w == 0) return Fault{i, bad, cut};
    i += w;
  }
  return std::nullopt;
}

std::string lossy(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    size_t bad;
    const size_t w = seq(s, i, bad);
    if (w == 0) {
      out += "\xEF\xBF\xBD";
      // Skipping only `bad` bytes keeps a valid sequence that starts inside a broken one. E2 28
      // gives U+FFFD and then "(".
      i += bad;
    } else {
      out.append(s.substr(i, w));
      i += w;
    }
  }
  return out;
}

}  // namespace orvo::utf8
