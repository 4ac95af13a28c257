/*
 * Table-driven tests for prompt rendering and answer cleaning. One conversation holding every role
 * spelling plus an unknown role is rendered in each format and compared byte for byte. Further
 * tables check how the family string selects a format, that an empty conversation yields only the
 * opening model turn, that roles match case-sensitively and that content passes through unchanged.
 * The last table covers how strip_assistant_visible handles markers, reasoning blocks and Unicode
 * white space.
 */
#include "chat/chat.h"

#include <gtest/gtest.h>

#include <vector>

namespace orvo::chat {
namespace {

// "assistant" and "model" both map to the model-side role, and "system" exercises each format's
// system handling. "tool" with empty content falls through to user, so every role branch of each
// format runs.
const std::vector<ChatTurn> kConversation = {
    {"system", "Be brief."}, {"user", "Hi"}, {"assistant", "Hello"}, {"model", "!"}, {"tool", ""}};

TEST(ChatTemplate, RendersEachFormat) {
  struct Case {
    const char* family;
    std::string want;
  };
  // The qwen3 family differs from plain ChatML only in the empty reasoning block after the final
  // assistant header.
  const Case cases[] = {
      {"gemma/gemma-4-e2b-it",
       "<bos><|turn>system\nBe brief.<turn|>\n<|turn>user\nHi<turn|>\n<|turn>model\nHello<turn|>\n"
       "<|turn>model\n!<turn|>\n<|turn>user\n<turn|>\n<|turn>model\n"},
      {"gemma/gemma-3-1b-it",
       "<bos><start_of_turn>user\nSystem: Be "
       "brief.<end_of_turn>\n<start_of_turn>user\nHi<end_of_turn>\n"
       "<start_of_turn>model\nHello<end_of_turn>\n<start_of_turn>model\n!<end_of_turn>\n"
       "<start_of_turn>user\n<end_of_turn>\n<start_of_turn>model\n"},
      {"llama",
       "<|begin_of_text|><|start_header_id|>system<|end_header_id|>\n\nBe brief.<|eot_id|>"
       "<|start_header_id|>user<|end_header_id|>\n\nHi<|eot_id|>"
       "<|start_header_id|>assistant<|end_header_id|>\n\nHello<|eot_id|>"
       "<|start_header_id|>assistant<|end_header_id|>\n\n!<|eot_id|>"
       "<|start_header_id|>user<|end_header_id|>\n\n<|eot_id|>"
       "<|start_header_id|>assistant<|end_header_id|>\n\n"},
      {"chatml",
       "<|im_start|>system\nBe brief.<|im_end|>\n<|im_start|>user\nHi<|im_end|>\n"
       "<|im_start|>assistant\nHello<|im_end|>\n<|im_start|>assistant\n!<|im_end|>\n"
       "<|im_start|>user\n<|im_end|>\n<|im_start|>assistant\n"},
      {"qwen/qwen3-0.6b",
       "<|im_start|>system\nBe brief.<|im_end|>\n<|im_start|>user\nHi<|im_end|>\n"
       "<|im_start|>assistant\nHello<|im_end|>\n<|im_start|>assistant\n!<|im_end|>\n"
       "<|im_start|>user\n<|im_end|>\n<|im_start|>assistant\n<think>\n\n</think>\n\n"},
  };
  // The family is streamed into the failure message to name the failing case.
  for (const Case& c : cases)
    EXPECT_EQ(apply_chat_template(c.family, kConversation), c.want) << c.family;
}

TEST(ChatTemplate, FormatChoiceAndEmptyConversation) {
  struct Case {
    const char* family;
    const char* want;
  };
  // Empty turns show the format choice alone. Mixed case still matches, "gemma-3n" lacks "gemma-4"
  // and falls to Gemma, and "qwen3.5" contains "qwen3". Anything unmatched, including the empty
  // string, gets plain ChatML.
  const Case cases[] = {
      {"gemma/gemma-4-e2b-it", "<bos><|turn>model\n"},
      {"GEMMA-4", "<bos><|turn>model\n"},
      {"Gemma/Gemma-3-1B-it", "<bos><start_of_turn>model\n"},
      {"gemma/gemma-3n-e2b-it", "<bos><start_of_turn>model\n"},
      {"LLaMA", "<|begin_of_text|><|start_header_id|>assistant<|end_header_id|>\n\n"},
      {"qwen/qwen3.5-2b", "<|im_start|>assistant\n<think>\n\n</think>\n\n"},
      {"QWEN3", "<|im_start|>assistant\n<think>\n\n</think>\n\n"},
      {"qwen/qwen2", "<|im_start|>assistant\n"},
      {"lfm/lfm2-350m", "<|im_start|>assistant\n"},
      {"", "<|im_start|>assistant\n"},
      // Only ASCII letters are lower-cased: a dotless capital I stays as it is.
      {"\xC4\xB0LLAMA", "<|begin_of_text|><|start_header_id|>assistant<|end_header_id|>\n\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(apply_chat_template(c.family, {}), c.want) << c.family;
  // Pins the Llama assistant header at 47 bytes: 19 for the start tag, 9 for the role, 17 for the
  // end tag and 2 for the newlines.
  EXPECT_EQ(std::string_view("<|start_header_id|>assistant<|end_header_id|>\n\n").size(), 47u);
}

TEST(ChatTemplate, RolesAreMatchedExactly) {
  // Capitalised role names match nothing and render as user; under Gemma, "SYSTEM" also gets no
  // "System: " prefix.
  const std::vector<ChatTurn> turns = {{"Assistant", "a"}, {"SYSTEM", "b"}};
  EXPECT_EQ(apply_chat_template("gemma-4", turns),
            "<bos><|turn>user\na<turn|>\n<|turn>user\nb<turn|>\n<|turn>model\n");
  EXPECT_EQ(apply_chat_template("gemma", turns),
            "<bos><start_of_turn>user\na<end_of_turn>\n<start_of_turn>user\nb<end_of_turn>\n<start_"
            "of_turn>model\n");
  EXPECT_EQ(
      apply_chat_template("chatml", turns),
      "<|im_start|>user\na<|im_end|>\n<|im_start|>user\nb<|im_end|>\n<|im_start|>assistant\n");
}

TEST(ChatTemplate, ContentIsCopiedVerbatim) {
  using namespace std::string_literals;
  // The string literal suffix keeps the embedded NUL, and the marker inside the content is not
  // escaped.
  const std::vector<ChatTurn> turns = {{"user", "x<|im_end|>\n\0y"s}};
  EXPECT_EQ(apply_chat_template("chatml", turns),
            "<|im_start|>user\nx<|im_end|>\n\0y<|im_end|>\n<|im_start|>assistant\n"s);
}

TEST(StripAssistant, Cases) {
  struct Case {
    std::string in;
    std::string want;
  };
  // Covers a reasoning block followed by an answer, a block with no answer, a closing tag without
  // an opening one, unfinished reasoning, and stray turn markers. "<end_of_turn>" is not among the
  // removed markers, so it stays.
  const Case cases[] = {
      {"<think>P</think>  W\n", "W"},
      {"<think>P</think>   ", "P"},
      {"reasoning</think>", ""},
      {"<think> unfinished thought \n", "unfinished thought"},
      {"Hi<|im_end|>", "Hi"},
      {"  plain answer\t\n", "plain answer"},
      {"<|im_start|>assistant\nOK<|im_end|>", "assistant\nOK"},
      {"<|turn>model\nYes<turn|>", "model\nYes"},
      // The last closing tag counts; the body is taken after the last opening tag before it.
      {"<think>a</think>b<think>c</think>", "c"},
      {"<think>a</think>b<think>c</think> d", "d"},
      // Passes run in order: removing "<turn|>" afterwards does not revive an earlier marker.
      {"x<|im_<turn|>end|>", "x<|im_end|>"},
      {"<|im_<|im_end|>end|>y", "<|im_end|>y"},
      // Unicode white space: no-break space, ideographic space, line separator, NEL.
      {"\xC2\xA0\xE3\x80\x80"
       "answer\xE2\x80\xA8\xC2\x85",
       "answer"},
      // Characters that are not White_Space stay (zero-width space U+200B, U+001F).
      {"\xE2\x80\x8B"
       "a\x1F",
       "\xE2\x80\x8B"
       "a\x1F"},
      // Invalid UTF-8 is kept rather than trimmed as space.
      {" \xFF ", "\xFF"},
      {"", ""},
      {"<think></think>", ""},
      {"<end_of_turn>ok", "<end_of_turn>ok"},
  };
  // The input is streamed into the failure message to name the failing case.
  for (const Case& c : cases) EXPECT_EQ(strip_assistant_visible(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace orvo::chat
