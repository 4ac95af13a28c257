// The one error type of the engine: a kind and one message.
#pragma once

#include <cstdint>
#include <expected>
#include <ostream>
#include <string>
#include <utility>

namespace orvo {

enum class ErrorKind : uint8_t {
  Io,
  Format,
  ShapeMismatch,
  Quant,
  UnsupportedFamily,
  InvalidParam,
  Unsupported,
};

// The prefix of the text form, e.g. "shape mismatch: ".
const char* error_prefix(ErrorKind kind);

class EngineError {
 public:
  EngineError(ErrorKind kind, std::string message) : kind_(kind), message_(std::move(message)) {}

  // Moved to the caller, never shared: copying is a mistake.
  EngineError(const EngineError&) = delete;
  EngineError& operator=(const EngineError&) = delete;
  EngineError(EngineError&&) noexcept = default;
  EngineError& operator=(EngineError&&) noexcept = default;

  static EngineError io(std::string m) { return {ErrorKind::Io, std::move(m)}; }
  static EngineError format(std::string m) { return {ErrorKind::Format, std::move(m)}; }
  static EngineError shape(std::string m) { return {ErrorKind::ShapeMismatch, std::move(m)}; }
  static EngineError quant(std::string m) { return {ErrorKind::Quant, std::move(m)}; }
  static EngineError unsupported_family(std::string m) {
    return {ErrorKind::UnsupportedFamily, std::move(m)};
  }
  static EngineError invalid_param(std::string m) {
    return {ErrorKind::InvalidParam, std::move(m)};
  }
  static EngineError unsupported(std::string m) { return {ErrorKind::Unsupported, std::move(m)}; }

  // An operating-system error number: "<strerror> (os error <n>)".
  static EngineError from_errno(int errnum);
  // The non-UTF-8 text read of an I/O source.
  static EngineError invalid_utf8_stream();

  ErrorKind kind() const { return kind_; }
  const std::string& message() const { return message_; }
  bool is_format() const { return kind_ == ErrorKind::Format; }

  // Prefix followed by the message.
  std::string to_string() const;

 private:
  ErrorKind kind_;
  std::string message_;
};

std::ostream& operator<<(std::ostream& os, const EngineError& e);

template <class T>
using Result = std::expected<T, EngineError>;

inline std::unexpected<EngineError> fail(EngineError e) {
  return std::unexpected<EngineError>(std::move(e));
}

}  // namespace orvo

// Propagate an error out of the enclosing function that returns a Result.
//   auto v = ORVO_TRY(expr);   // value of a Result<T>
//   ORVO_CHECK(expr);          // Result<void>
#define ORVO_TRY(expr)                                                          \
  ({                                                                            \
    auto orvo_try_r_ = (expr);                                                  \
    if (!orvo_try_r_) return ::std::unexpected(std::move(orvo_try_r_.error())); \
    std::move(*orvo_try_r_);                                                    \
  })
#define ORVO_CHECK(expr)                                                            \
  do {                                                                              \
    auto orvo_check_r_ = (expr);                                                    \
    if (!orvo_check_r_) return ::std::unexpected(std::move(orvo_check_r_.error())); \
  } while (0)
