/*
 * Wraps a loaded hf::Tokenizer together with the ids that end generation, and provides byte-level
 * encoding and placeholder decoding for bundles that have no tokenizer. try_load reads
 * tokenizer.json through the bundle directory handle and hands it to wrap, which collects the stop
 * ids once. After that, encode, decode_opts, is_stop and chat_family_hint only read the shared,
 * immutable inner tokenizer.
 */
#include "tokenizer/bundle_tokenizer.h"

#include <algorithm>

#include "tokenizer/hf/unicode.h"

namespace orvo::tokenizer {
namespace {

// A linear search keeps stop_ids free of duplicates and in the order ids were found, which is what
// the tests compare against.
void append_unique(std::vector<uint32_t>& ids, uint32_t id) {
  if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
}

}  // namespace

Result<std::optional<BundleTokenizer>> BundleTokenizer::try_load(const std::filesystem::path& dir) {
  return try_load(BundleDir(dir));
}

Result<std::optional<BundleTokenizer>> BundleTokenizer::try_load(const BundleDir& dir) {
  constexpr char kName[] = "tokenizer.json";
  // A missing entry or a non-regular file is a success with an empty optional, so the caller falls
  // back to the byte-level functions.
  if (!dir.has_regular_file(kName)) return std::optional<BundleTokenizer>();
  const std::filesystem::path path = dir.path() / kName;
  auto loaded = hf::Tokenizer::from_file_at(dir.fd(), kName, path.string());
  if (!loaded) {
    // The path is converted lossily, so the message stays valid UTF-8 even when the directory name
    // is not.
    return fail(EngineError::format("tokenizer.json load failed (" +
                                    hf::uni::from_utf8_lossy(path.native()) +
                                    "): " + loaded.error()));
  }
  return std::optional<BundleTokenizer>(wrap(std::move(*loaded)));
}

BundleTokenizer BundleTokenizer::wrap(hf::Tokenizer tokenizer) {
  BundleTokenizer out;
  // Each stop text is tried first by exact vocabulary lookup and then by encoding. As a result,
  // stop_ids follow STOP_TOKENS order, not vocabulary order.
  for (std::string_view text : STOP_TOKENS) {
    if (auto id = tokenizer.token_to_id(text)) append_unique(out.stop_ids, *id);
    // A stop text may also reach the model as one id through normalisation.
    if (auto ids = tokenizer.encode(text); ids && ids->size() == 1)
      append_unique(out.stop_ids, ids->front());
  }
  // Added tokens whose content equals a stop text exactly are usually already found by lookup;
  // append_unique drops the repeat.
  for (const hf::AddedToken& added : tokenizer.added_tokens()) {
    if (std::find(STOP_TOKENS.begin(), STOP_TOKENS.end(), added.content) != STOP_TOKENS.end()) {
      append_unique(out.stop_ids, added.id);
    }
  }
  // A shared const pointer lets copies of BundleTokenizer share one tokenizer without copying it.
  out.inner = std::make_shared<const hf::Tokenizer>(std::move(tokenizer));
  return out;
}

Result<std::vector<uint32_t>> BundleTokenizer::encode(std::string_view text) const {
  auto ids = inner->encode(text);
  if (!ids) return fail(EngineError::invalid_param("tokenizer encode failed: " + ids.error()));
  return std::move(*ids);
}

std::string BundleTokenizer::decode_opts(std::span<const uint32_t> ids,
                                         bool skip_special_tokens) const {
  auto text = inner->decode(ids, skip_special_tokens);
  // On a decode failure, ids 5 and 17 come back as "<5><17>" instead of an error.
  if (!text) return decode_placeholders(ids);
  return std::move(*text);
}

bool BundleTokenizer::is_stop(uint32_t id) const {
  return std::find(stop_ids.begin(), stop_ids.end(), id) != stop_ids.end();
}

std::optional<std::string_view> BundleTokenizer::chat_family_hint() const {
  auto has = [this](std::string_view token) { return inner->token_to_id(token).has_value(); };
  // <|im_start|> is checked first, so a vocabulary that also has <|turn> still gives "chatml".
  if (has("<|im_start|>")) return has("<think>") ? "qwen/qwen3-0.6b" : "chatml";
  if (has("<|turn>")) return "gemma/gemma-4-e2b-it";
  if (has("<start_of_turn>")) return "gemma/gemma-3-1b-it";
  if (has("<|eot_id|>")) return "llama";
  return std::nullopt;
}

std::vector<uint32_t> encode_naive(std::string_view text, uint32_t d) {
  // A zero divisor acts as 1, so every id becomes 0 instead of dividing by zero.
  if (d == 0) d = 1;
  // Empty text still yields one id: 0 when d is 1, otherwise 1.
  if (text.empty()) return {1u % d};
  std::vector<uint32_t> ids;
  ids.reserve(text.size());
  // The cast through unsigned char keeps bytes at or above 0x80 as 128..255, so no negative value
  // is converted.
  for (char c : text) ids.push_back(static_cast<uint32_t>(static_cast<unsigned char>(c)) % d);
  return ids;
}

std::string decode_placeholders(std::span<const uint32_t> ids) {
  std::string out;
  // Six characters per id is only a size hint; longer ids simply grow the string.
  out.reserve(ids.size() * 6);
  for (uint32_t id : ids) {
    out += '<';
    out += std::to_string(id);
    out += '>';
  }
  return out;
}

}  // namespace orvo::tokenizer
