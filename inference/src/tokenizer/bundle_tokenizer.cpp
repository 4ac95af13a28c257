#include "tokenizer/bundle_tokenizer.h"

#include <algorithm>
#include <system_error>

namespace orvo::tokenizer {
namespace {

void append_unique(std::vector<uint32_t>& ids, uint32_t id) {
  if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
}

// Invalid UTF-8 becomes U+FFFD, one per maximal invalid subpart, so a path
// of any bytes can go into a message.
std::string utf8_lossy(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    if (b0 < 0x80) {
      out += static_cast<char>(b0);
      ++i;
      continue;
    }
    size_t need = 0;
    unsigned char lo = 0x80, hi = 0xBF;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
      need = 1;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
      need = 2;
      if (b0 == 0xE0) lo = 0xA0;
      if (b0 == 0xED) hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
      need = 3;
      if (b0 == 0xF0) lo = 0x90;
      if (b0 == 0xF4) hi = 0x8F;
    }
    size_t len = 1;
    bool ok = need > 0;
    for (size_t k = 0; ok && k < need; ++k) {
      if (i + len >= s.size()) {
        ok = false;
        break;
      }
      const auto b = static_cast<unsigned char>(s[i + len]);
      if (b < (k == 0 ? lo : 0x80) || b > (k == 0 ? hi : 0xBF)) {
        ok = false;
        break;
      }
      ++len;
    }
    if (ok) {
      out.append(s, i, len);
    } else {
      out += "\xEF\xBF\xBD";
    }
    i += len;
  }
  return out;
}

}  // namespace

Result<std::optional<BundleTokenizer>> BundleTokenizer::try_load(const std::filesystem::path& dir) {
  const std::filesystem::path path = dir / "tokenizer.json";
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) return std::optional<BundleTokenizer>();
  auto loaded = hf::Tokenizer::from_file(path.string());
  if (!loaded) {
    return fail(EngineError::format("tokenizer.json load failed (" + utf8_lossy(path.native()) + "): " + loaded.error()));
  }
  return std::optional<BundleTokenizer>(wrap(std::move(*loaded)));
}

BundleTokenizer BundleTokenizer::wrap(hf::Tokenizer tokenizer) {
  BundleTokenizer out;
  for (std::string_view text : STOP_TOKENS) {
    if (auto id = tokenizer.token_to_id(text)) append_unique(out.stop_ids, *id);
    // A stop text may also reach the model as one id through normalisation.
    if (auto ids = tokenizer.encode(text); ids && ids->size() == 1) append_unique(out.stop_ids, ids->front());
  }
  for (const hf::AddedToken& added : tokenizer.added_tokens()) {
    if (std::find(STOP_TOKENS.begin(), STOP_TOKENS.end(), added.content) != STOP_TOKENS.end()) {
      append_unique(out.stop_ids, added.id);
    }
  }
  out.inner = std::make_shared<const hf::Tokenizer>(std::move(tokenizer));
  return out;
}

Result<std::vector<uint32_t>> BundleTokenizer::encode(std::string_view text) const {
  auto ids = inner->encode(text);
  if (!ids) return fail(EngineError::invalid_param("tokenizer encode failed: " + ids.error()));
  return std::move(*ids);
}

std::string BundleTokenizer::decode_opts(std::span<const uint32_t> ids, bool skip_special_tokens) const {
  auto text = inner->decode(ids, skip_special_tokens);
  if (!text) return decode_placeholders(ids);
  return std::move(*text);
}

bool BundleTokenizer::is_stop(uint32_t id) const {
  return std::find(stop_ids.begin(), stop_ids.end(), id) != stop_ids.end();
}

std::optional<std::string_view> BundleTokenizer::chat_family_hint() const {
  auto has = [this](std::string_view token) { return inner->token_to_id(token).has_value(); };
  if (has("<|im_start|>")) return has("<think>") ? "qwen/qwen3-0.6b" : "chatml";
  if (has("<|turn>")) return "gemma/gemma-4-e2b-it";
  if (has("<start_of_turn>")) return "gemma/gemma-3-1b-it";
  if (has("<|eot_id|>")) return "llama";
  return std::nullopt;
}

std::vector<uint32_t> encode_naive(std::string_view text, uint32_t d) {
  if (d == 0) d = 1;
  if (text.empty()) return {1u % d};
  std::vector<uint32_t> ids;
  ids.reserve(text.size());
  for (char c : text) ids.push_back(static_cast<uint32_t>(static_cast<unsigned char>(c)) % d);
  return ids;
}

std::string decode_placeholders(std::span<const uint32_t> ids) {
  std::string out;
  out.reserve(ids.size() * 6);
  for (uint32_t id : ids) {
    out += '<';
    out += std::to_string(id);
    out += '>';
  }
  return out;
}

}  // namespace orvo::tokenizer
