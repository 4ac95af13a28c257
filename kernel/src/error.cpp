/*
 * Maps each error kind to its fixed prefix and builds the text forms from it: to_string joins
 * prefix and message, and the stream operator writes the same two pieces.
 */
#include "error.h"

#include <cstring>

namespace orvo {

const char* error_prefix(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::Io: return "io: ";
    case ErrorKind::Format: return "format: ";
    case ErrorKind::ShapeMismatch: return "shape mismatch: ";
    case ErrorKind::Quant: return "quant: ";
    case ErrorKind::UnsupportedFamily: return "unsupported family: ";
    case ErrorKind::InvalidParam: return "invalid param: ";
    case ErrorKind::Unsupported: return "unsupported: ";
  }
  // Reached only for a value outside the listed kinds; such a kind gets an empty prefix.
  return "";
}

EngineError EngineError::from_errno(int errnum) {
  char buf[256];
  // GNU strerror_r may return a static string instead of filling buf.
  const char* text = strerror_r(errnum, buf, sizeof buf);
  // For EACCES (13) this gives "<system text> (os error 13)" with kind Io.
  return io(std::string(text) + " (os error " + std::to_string(errnum) + ")");
}

EngineError EngineError::invalid_utf8_stream() {
  return io("stream did not contain valid UTF-8");
}

std::string EngineError::to_string() const {
  return error_prefix(kind_) + message_;
}

std::ostream& operator<<(std::ostream& os, const EngineError& e) {
  // Write raw: no width or fill from the stream applies.
  const char* p = error_prefix(e.kind());
  // Unformatted write: a setw or setfill on the stream is not applied, so the output is exactly
  // to_string's text.
  os.write(p, static_cast<std::streamsize>(std::strlen(p)));
  os.write(e.message().data(), static_cast<std::streamsize>(e.message().size()));
  return os;
}

}  // namespace orvo
