#include "tokenizer/hf/tokenizer.h"

namespace orvo::hf {

struct TokenizerImpl {
  std::vector<AddedToken> added;
};

Tokenizer::Tokenizer(std::unique_ptr<TokenizerImpl> impl) : impl_(std::move(impl)) {}
Tokenizer::Tokenizer(Tokenizer&&) noexcept = default;
Tokenizer& Tokenizer::operator=(Tokenizer&&) noexcept = default;
Tokenizer::~Tokenizer() = default;

std::expected<Tokenizer, std::string> Tokenizer::from_file(const std::string&) {
  return std::unexpected(std::string("tokenizer loading is not implemented yet"));
}
std::expected<Tokenizer, std::string> Tokenizer::from_json(std::string_view) {
  return std::unexpected(std::string("tokenizer loading is not implemented yet"));
}
std::optional<uint32_t> Tokenizer::token_to_id(std::string_view) const { return std::nullopt; }
std::expected<std::vector<uint32_t>, std::string> Tokenizer::encode(std::string_view) const {
  return std::unexpected(std::string("not implemented"));
}
std::expected<std::string, std::string> Tokenizer::decode(std::span<const uint32_t>, bool) const {
  return std::unexpected(std::string("not implemented"));
}
const std::vector<AddedToken>& Tokenizer::added_tokens() const { return impl_->added; }
size_t Tokenizer::vocab_size() const { return 0; }

}  // namespace orvo::hf
