/*
 * Turns 16-bit little-endian PCM into a text of tokens "t" plus the absolute sample value modulo
 * n, over at most the first 32 samples. Empty input, a single byte and odd lengths are refused.
 */
#include "multimodal/asr.h"

#include <algorithm>

namespace orvo::multimodal {

Result<std::string> asr_transcribe_pcm16le(std::span<const uint8_t> bytes, uint32_t n) {
  if (bytes.size() < 2) return fail(EngineError::invalid_param("pcm too short"));
  if (bytes.size() % 2 != 0) return fail(EngineError::format("pcm16 length must be even"));
  // Dividing by zero is avoided by treating n = 0 as 1, which turns every token into "t0".
  const uint32_t m = std::max<uint32_t>(n, 1);
  const size_t samples = std::min<size_t>(32, bytes.size() / 2);
  std::string out;
  for (size_t k = 0; k < samples; ++k) {
    const auto raw = static_cast<uint16_t>(bytes[2 * k] | (bytes[2 * k + 1] << 8));
    const auto sample = static_cast<int16_t>(raw);
    // Widening before negation lets -32768 become 32768 rather than overflow. For example, bytes
    // 0x00 0x80 give raw 0x8000, sample -32768, a = 32768, and with n = 1000 the token "t768".
    const int32_t wide = sample;
    const auto a = static_cast<uint32_t>(wide < 0 ? -wide : wide);
    if (k > 0) out += ' ';
    out += 't';
    out += std::to_string(a % m);
  }
  return out;
}

}  // namespace orvo::multimodal
