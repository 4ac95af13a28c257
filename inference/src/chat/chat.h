// Prompt rendering for the four prompt formats, and cleaning of a generated
// answer down to its visible text.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace orvo::chat {

struct ChatTurn {
  std::string role;     // "user", "assistant", "model", "system" or anything else
  std::string content;  // used verbatim
};

// family picks the format by case-insensitive substring: "gemma-4", then
// "gemma", then "llama", else ChatML (with an empty reasoning block for "qwen3").
std::string apply_chat_template(std::string_view family, std::span<const ChatTurn> turns);

// Removes turn markers and reasoning blocks from a decoded answer (special
// tokens kept) and trims Unicode white space.
std::string strip_assistant_visible(std::string_view text);

// Both ends stripped of White_Space characters; invalid UTF-8 bytes count as
// non-space.
std::string_view trim_unicode(std::string_view text);

}  // namespace orvo::chat

namespace orvo {
using chat::ChatTurn;
}  // namespace orvo
