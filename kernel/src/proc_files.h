// Reading the small text files of /proc and /sys that the worker pool sizes
// itself and watches the machine's load from: each is read whole when it is
// needed, through a descriptor closed before the read returns (a host may
// close and reuse every descriptor it does not own between calls).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvo::proc_files {

// A whole file's text; "" when it cannot be read.
std::string read_file(const std::string& path);

// Splits `s` at `sep` (empty fields kept).
std::vector<std::string_view> split(std::string_view s, char sep);

// `s` without leading and trailing blanks and newlines.
std::string_view trim(std::string_view s);

// A decimal number of at most 18 digits, and nothing else.
std::optional<uint64_t> parse_u64(std::string_view s);

}  // namespace orvo::proc_files
