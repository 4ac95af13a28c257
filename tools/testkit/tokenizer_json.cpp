/*
 * Builds a minimal byte-level BPE tokenizer JSON for test bundles, and picks special tokens for a
 * model family by substring of its id. byte_alphabet maps every byte to a one- or two-byte UTF-8
 * string. tiny_tokenizer_json lists those strings as ids 0 to 255, then appends eight merges from
 * id 256. After the merges it adds the given special tokens as added tokens.
 */
#include <string>
#include <utility>
#include <vector>

#include "bundle_writer.h"

namespace orvo::testkit {

namespace {

// The byte-level alphabet: printable bytes stand for themselves, the rest are
// moved to code points from 256 up, in byte order.
std::vector<std::string> byte_alphabet() {
  std::vector<std::string> out(256);
  int next = 256;
  for (int b = 0; b < 256; ++b) {
    // Bytes in these ranges keep their own value as the code point, so their token is the
    // character itself.
    bool printable = (b >= 33 && b <= 126) || (b >= 161 && b <= 172) || (b >= 174);
    // Every other byte takes the next free code point from 256 in byte order: byte 0 becomes 256
    // and byte 1 becomes 257.
    int cp = printable ? b : next++;
    std::string s;
    // Code points here stay below 0x800, so one byte or a two-byte UTF-8 sequence always suffices.
    if (cp < 0x80) {
      s += static_cast<char>(cp);
    } else {
      s += static_cast<char>(0xC0 | (cp >> 6));
      s += static_cast<char>(0x80 | (cp & 0x3F));
    }
    out[static_cast<size_t>(b)] = s;
  }
  return out;
}

}  // namespace

std::string tiny_tokenizer_json(std::span<const std::string> special_tokens) {
  auto alpha = byte_alphabet();
  // Space is not in the kept ranges, so sp is its remapped two-byte string and the space-prefixed
  // merges are built from it.
  const std::string sp = alpha[' '];
  // Pairs of existing tokens; each merge adds the joined token.
  const std::vector<std::pair<std::string, std::string>> merges = {
      {"h", "e"},       {"l", "l"}, {sp, "t"},  {"i", "n"},
      {sp + "t", "he"}, {"e", "r"}, {"o", "n"}, {sp, "a"},
  };
  std::string vocab = "{";
  for (size_t b = 0; b < 256; ++b) {
    if (b) vocab += ",";
    vocab += json_quote(alpha[b]) + ":" + std::to_string(b);
  }
  // Merged tokens take ids from 256 in list order. Both parts of a merge exist before it: " t"
  // comes from merge 2 and "he" from merge 0 before " t"+"he".
  size_t id = 256;
  std::string merge_list = "[";
  for (size_t i = 0; i < merges.size(); ++i) {
    vocab.append(",").append(json_quote(merges[i].first + merges[i].second)).append(":");
    vocab.append(std::to_string(id++));
    if (i) merge_list += ",";
    merge_list += json_quote(merges[i].first + " " + merges[i].second);
  }
  vocab += "}";
  merge_list += "]";
  std::string added = "[";
  // Special tokens follow the last merge, so with eight merges the first one gets id 264.
  for (size_t i = 0; i < special_tokens.size(); ++i) {
    if (i) added += ",";
    added += "{\"id\":" + std::to_string(id++) + ",\"content\":" + json_quote(special_tokens[i]) +
             ",\"single_word\":false,\"lstrip\":false,\"rstrip\":false,\"normalized\":false,"
             "\"special\":true}";
  }
  added += "]";
  return "{\"version\":\"1.0\",\"truncation\":null,\"padding\":null,\"added_tokens\":" + added +
         ",\"normalizer\":null"
         ",\"pre_tokenizer\":{\"type\":\"ByteLevel\",\"add_prefix_space\":false,\"trim_offsets\":"
         "true,"
         "\"use_regex\":true}"
         ",\"post_processor\":null"
         ",\"decoder\":{\"type\":\"ByteLevel\",\"add_prefix_space\":true,\"trim_offsets\":true,"
         "\"use_regex\":true}"
         ",\"model\":{\"type\":\"BPE\",\"dropout\":null,\"unk_token\":null,\"continuing_subword_"
         "prefix\":null,"
         "\"end_of_word_suffix\":null,\"fuse_unk\":false,\"byte_fallback\":false,\"ignore_merges\":"
         "false,"
         "\"vocab\":" +
         vocab + ",\"merges\":" + merge_list + "}}\n";
}

// Checks run in order, so "gemma-4" must come before the broader "gemma". An id matching none gets
// the three-token default.
std::vector<std::string> family_special_tokens(const std::string& model_id) {
  if (model_id.find("gemma-4") != std::string::npos)
    return {"<bos>", "<|turn>", "<turn|>", "<eos>", "<pad>"};
  if (model_id.find("gemma") != std::string::npos)
    return {"<bos>", "<start_of_turn>", "<end_of_turn>", "<eos>", "<pad>"};
  if (model_id.find("llama") != std::string::npos)
    return {"<|begin_of_text|>", "<|start_header_id|>", "<|end_header_id|>", "<|eot_id|>"};
  if (model_id.find("qwen3") != std::string::npos)
    return {"<|im_start|>", "<|im_end|>", "<|endoftext|>", "<think>", "</think>"};
  return {"<|im_start|>", "<|im_end|>", "<|endoftext|>"};
}

}  // namespace orvo::testkit
