/*
 * Renders a conversation into one of four prompt formats and cleans a generated answer back to
 * visible text. apply_chat_template picks the format from the lower-cased family string, maps each
 * role to the format's spelling, copies content verbatim and ends with an open model or assistant
 * turn. strip_assistant_visible removes turn markers with remove_all. It keeps the answer after
 * the last closing reasoning tag or falls back to the reasoning body, then trims the result with
 * trim_unicode, which walks code points through utf8proc.
 */
#include "chat/chat.h"

#include <utf8proc.h>

#include "util/text.h"

namespace orvo::chat {
namespace {

using text::ascii_lower;
using text::contains;

enum class Format { Gemma4, Gemma, Llama3, ChatMl };

bool is_white_space(utf8proc_int32_t c) {
  // Tab through carriage return, and next line, are White_Space but are control characters, so
  // they are tested by value before the category check.
  if ((c >= 0x09 && c <= 0x0D) || c == 0x85) return true;
  // Every other White_Space character is a space, line or paragraph separator.
  switch (utf8proc_category(c)) {
    case UTF8PROC_CATEGORY_ZS:
    case UTF8PROC_CATEGORY_ZL:
    case UTF8PROC_CATEGORY_ZP: return true;
    default: return false;
  }
}

// Removes every non-overlapping occurrence, scanning left to right.
std::string remove_all(std::string_view s, std::string_view marker) {
  std::string out;
  out.reserve(s.size());
  size_t pos = 0;
  while (true) {
    const size_t hit = s.find(marker, pos);
    if (hit == std::string_view::npos) break;
    out.append(s, pos, hit - pos);
    pos = hit + marker.size();
  }
  out.append(s, pos);
  return out;
}

}  // namespace

std::string_view trim_unicode(std::string_view text) {
  const auto* bytes = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
  const auto n = static_cast<utf8proc_ssize_t>(text.size());
  // start begins at the size as a not-found mark and end at 0, so text with no non-space character
  // leaves start >= end and yields an empty view.
  size_t start = text.size();
  size_t end = 0;
  utf8proc_ssize_t pos = 0;
  while (pos < n) {
    utf8proc_int32_t c = -1;
    utf8proc_ssize_t len = utf8proc_iterate(bytes + pos, n - pos, &c);
    // An invalid byte is stepped over one at a time and counted as non-space, so a space, an
    // invalid byte and a space trim to the invalid byte alone.
    if (len <= 0) {
      len = 1;
      c = -1;
    }
    if (c < 0 || !is_white_space(c)) {
      if (start == text.size()) start = static_cast<size_t>(pos);
      end = static_cast<size_t>(pos + len);
    }
    pos += len;
  }
  if (start >= end) return {};
  return text.substr(start, end - start);
}

std::string apply_chat_template(std::string_view family, std::span<const ChatTurn> turns) {
  const std::string f = ascii_lower(family);
  // "gemma-4" is tested before "gemma" because every family holding the first also holds the
  // second.
  const Format format = contains(f, "gemma-4") ? Format::Gemma4
                        : contains(f, "gemma") ? Format::Gemma
                        : contains(f, "llama") ? Format::Llama3
                                               : Format::ChatMl;
  // Only a capacity estimate: 64 bytes of framing, plus each content and 40 bytes of markers per
  // turn.
  size_t size = 64;
  for (const ChatTurn& t : turns) size += t.content.size() + 40;
  std::string out;
  out.reserve(size);

  switch (format) {
    case Format::Gemma4:
      out += "<bos>";
      for (const ChatTurn& t : turns) {
        // Roles compare case-sensitively; any unrecognised role, such as "tool", renders as user.
        const std::string_view role = (t.role == "model" || t.role == "assistant") ? "model"
                                      : t.role == "system"                         ? "system"
                                                                                   : "user";
        out += "<|turn>";
        out += role;
        out += '\n';
        out += t.content;
        out += "<turn|>\n";
      }
      out += "<|turn>model\n";
      break;
    case Format::Gemma:
      out += "<bos>";
      for (const ChatTurn& t : turns) {
        // Gemma has no system role: a system message becomes a marked user turn.
        const std::string_view role =
            (t.role == "model" || t.role == "assistant") ? "model" : "user";
        out += "<start_of_turn>";
        out += role;
        out += '\n';
        if (t.role == "system") out += "System: ";
        out += t.content;
        out += "<end_of_turn>\n";
      }
      out += "<start_of_turn>model\n";
      break;
    case Format::Llama3:
    case Format::ChatMl: {
      const bool llama = format == Format::Llama3;
      if (llama) out += "<|begin_of_text|>";
      for (const ChatTurn& t : turns) {
        const std::string_view role = (t.role == "model" || t.role == "assistant") ? "assistant"
                                      : t.role == "system"                         ? "system"
                                                                                   : "user";
        if (llama) {
          out += "<|start_header_id|>";
          out += role;
          out += "<|end_header_id|>\n\n";
          out += t.content;
          out += "<|eot_id|>";
        } else {
          out += "<|im_start|>";
          out += role;
          out += '\n';
          out += t.content;
          out += "<|im_end|>\n";
        }
      }
      if (llama) {
        out += "<|start_header_id|>assistant<|end_header_id|>\n\n";
      } else if (contains(f, "qwen3")) {
        // An empty reasoning block asks the model to answer directly.
        out += "<|im_start|>assistant\n<think>\n\n</think>\n\n";
      } else {
        out += "<|im_start|>assistant\n";
      }
      break;
    }
  }
  return out;
}

std::string strip_assistant_visible(std::string_view text) {
  // Passes run one after another, so a marker formed only by an earlier removal survives:
  // "x<|im_<turn|>end|>" leaves "x<|im_end|>".
  std::string s = remove_all(text, "<|im_end|>");
  s = remove_all(s, "<|im_start|>");
  s = remove_all(s, "<turn|>");
  s = remove_all(s, "<|turn>");
  const std::string_view v = s;

  constexpr std::string_view open = "<think>";
  constexpr std::string_view close = "</think>";
  // Only the last closing tag counts; non-space text after it is the answer.
  if (const size_t i = v.rfind(close); i != std::string_view::npos) {
    const std::string_view after = trim_unicode(v.substr(i + close.size()));
    if (!after.empty()) return std::string(after);
    // Only a reasoning block was produced: show its body.
    const size_t j = i == 0 ? std::string_view::npos : v.rfind(open, i - 1);
    if (j == std::string_view::npos) return {};
    return std::string(trim_unicode(v.substr(j + open.size(), i - j - open.size())));
  }
  if (const size_t k = v.find(open); k != std::string_view::npos) {
    // Unfinished reasoning: what was produced is the answer.
    return std::string(trim_unicode(v.substr(k + open.size())));
  }
  return std::string(trim_unicode(v));
}

}  // namespace orvo::chat
