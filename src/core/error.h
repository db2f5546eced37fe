// Error values returned beside results. No exception crosses a module
// boundary: adapters convert library exceptions and error codes into Error.
//
// Thread safety: Error and Result are plain values; copies are independent.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace zentiq {

// Identity of an error that callers must recognise without reading its text.
// kGeneric errors are told apart by their message only.
enum class ErrorCode {
  kGeneric,
  kEndOfInput,    // the reader reached the end of its input ("EOF")
  kExit,          // the command line asks to end the process with exit_status()
  kStaleMessage,  // a queued key whose message body is gone
  kCanceled,      // the cancellation context ended ("context canceled")
  kUnavailable,   // a peer cannot be reached for now; trying again may work
  kMalformed,     // stored data that cannot be read; trying again does not help
  kInUse,         // a store held by another process (a second daemon on one folder)
};

class Error {
 public:
  explicit Error(std::string message) : message_(std::move(message)) {}
  Error(ErrorCode code, std::string message, int exit_status = 1)
      : code_(code), exit_status_(exit_status), message_(std::move(message)) {}

  ErrorCode code() const { return code_; }
  bool Is(ErrorCode code) const { return code_ == code; }
  const std::string& message() const { return message_; }
  // Only meaningful for kExit.
  int exit_status() const { return exit_status_; }

  // Same error identity, message prefixed with context ("loading: " + message).
  Error Wrap(std::string_view prefix) const {
    return Error(code_, std::string(prefix) + message_, exit_status_);
  }

 private:
  ErrorCode code_ = ErrorCode::kGeneric;
  int exit_status_ = 1;
  std::string message_;
};

template <typename T>
using Result = std::expected<T, Error>;
using Status = Result<void>;

inline std::unexpected<Error> Fail(std::string message) {
  return std::unexpected<Error>(std::in_place, std::move(message));
}
inline std::unexpected<Error> Fail(Error error) { return std::unexpected<Error>(std::move(error)); }

template <typename... Args>
std::unexpected<Error> Failf(fmt::format_string<Args...> format, Args&&... args) {
  return Fail(fmt::format(format, std::forward<Args>(args)...));
}

// The end-of-input error of readers and prompts.
inline Error EndOfInputError() { return Error(ErrorCode::kEndOfInput, "EOF"); }

}  // namespace zentiq
