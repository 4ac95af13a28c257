// Text, embedding and transcription entry points of a session.
#include "chat/chat.h"
#include "multimodal/asr.h"
#include "session/session.h"

namespace orvo {

namespace {

// Narrows the vocabulary size to 32 bits and turns a zero result into one, so encode_naive is
// never handed zero, even when the vocabulary is empty or a multiple of 2^32.
uint32_t naive_divisor(size_t vocab) {
  const auto d = static_cast<uint32_t>(vocab);
  return d == 0 ? 1 : d;
}

}  // namespace

// The template family defaults to model_id and switches to the tokenizer's hint only when
// prompt_from_tokenizer is set and the tokenizer offers one; the rendered prompt then goes through
// encode_text, so it gets the same naive fallback.
std::vector<uint32_t> Session::encode_chat(std::span<const chat::ChatTurn> turns) const {
  std::string_view family = model_id;
  if (prompt_from_tokenizer && tokenizer) {
    if (auto hint = tokenizer->chat_family_hint()) family = *hint;
  }
  return encode_text(chat::apply_chat_template(family, turns));
}

std::vector<uint32_t> Session::encode_text(std::string_view text) const {
  if (tokenizer) {
    auto ids = tokenizer->encode(text);
    // A failed encode and an empty id list both fall through to the naive encoder, so the naive
    // path also covers a tokenizer that is present but yields nothing.
    if (ids && !ids->empty()) return std::move(*ids);
  }
  return tokenizer::encode_naive(text, naive_divisor(config.vocab_size));
}

std::string Session::decode_tokens(std::span<const uint32_t> ids) const {
  // With a tokenizer, the decoded text is passed through strip_assistant_visible; without one, ids
  // become placeholders and nothing is stripped.
  if (tokenizer) return chat::strip_assistant_visible(tokenizer->decode_opts(ids, false));
  return tokenizer::decode_placeholders(ids);
}

// Returns the mean of the embedding rows of the text's token ids, with the table read as rows of
// hidden_size floats.
Result<std::vector<float>> Session::embed_text(std::string_view text) const {
  const std::vector<uint32_t> ids = encode_text(text);
  const size_t H = config.hidden_size;
  const size_t V = config.vocab_size;
  const size_t E = weights.embed.len();
  auto bad_table = [&] {
    return fail(EngineError::shape("embedding length " + std::to_string(E) +
                                   " not compatible with vocab=" + std::to_string(V) +
                                   " hidden=" + std::to_string(H)));
  };
  // A zero vocabulary is rejected before the hidden-size check, because it is later used as a
  // modulus.
  if (V == 0) return bad_table();
  // A zero hidden size returns an empty vector with no error, before the table length is checked.
  if (H == 0) return std::vector<float>();
  size_t vh = 0;
  // The table must hold at least V*H floats and a whole number of rows; a product that overflows
  // size_t is reported as the same shape error.
  if (__builtin_mul_overflow(V, H, &vh) || E < vh || E % H != 0) return bad_table();

  std::vector<float> sum(H, 0.0f), row(H);
  for (uint32_t id : ids) {
    // Ids beyond the vocabulary wrap around: with V=64, id 70 reads row 6.
    ORVO_CHECK(weights.embed.copy_row(static_cast<size_t>(id) % V, H, row));
    for (size_t j = 0; j < H; ++j) sum[j] += row[j];
  }
  const float r = 1.0f / static_cast<float>(ids.size());
  for (float& v : sum) v *= r;
  return sum;
}

// The vocabulary size is narrowed to 32 bits before it is passed on.
Result<std::string> Session::transcribe_pcm16le(std::span<const uint8_t> bytes) const {
  return multimodal::asr_transcribe_pcm16le(bytes, static_cast<uint32_t>(config.vocab_size));
}

}  // namespace orvo
