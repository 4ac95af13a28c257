// Fuzz entry: tokenizer.json loading, then encoding and decoding with what
// loaded. The input is the file's text, optionally followed by a NUL and the
// text to encode.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "tokenizer/hf/tokenizer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const size_t cut = in.find('\0');
  const std::string_view json = in.substr(0, cut);
  const std::string_view text =
      cut == std::string_view::npos
          ? std::string_view("Hello, world! 12 3 <|im_end|>\n\xC3\xA9t\xC3\xA9  x")
          : in.substr(cut + 1);

  auto tok = orvo::hf::Tokenizer::from_json(json);
  if (!tok) {
    if (tok.error().empty()) __builtin_trap();
    return 0;
  }
  auto ids = tok->encode(text);
  if (ids) {
    (void)tok->decode(*ids, false);
    (void)tok->decode(*ids, true);
  } else if (ids.error().empty()) {
    __builtin_trap();
  }
  const uint32_t n = static_cast<uint32_t>(tok->vocab_size());
  const std::vector<uint32_t> odd = {0, 1, 255, 256, n, n + 1, 0xFFFFFFFFu, 0x80000000u};
  (void)tok->decode(odd, false);
  (void)tok->decode(odd, true);
  (void)tok->token_to_id(text);
  for (const auto& added : tok->added_tokens()) (void)tok->token_to_id(added.content);
  return 0;
}
