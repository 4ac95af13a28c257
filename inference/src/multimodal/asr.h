// Placeholder transcription of 16-bit PCM audio.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "error.h"

namespace orvo::multimodal {

// "t<|sample| mod n>" for each of the first 32 little-endian samples, joined
// by blanks (n = 0 counts as 1).
Result<std::string> asr_transcribe_pcm16le(std::span<const uint8_t> bytes, uint32_t n);

}  // namespace orvo::multimodal
