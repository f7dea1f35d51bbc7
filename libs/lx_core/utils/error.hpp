#pragma once
// The general error of the engine: a formatted message with an optional chain
// of causes (outermost context first).

#include <any>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "lx_core/utils/result.hpp"

namespace lx_core {

class Error {
 public:
  Error() = default;
  explicit Error(std::string message) : message_(std::move(message)) {}

  // An error that also carries the typed value it was made from (for example
  // an exchange error), so callers can tell kinds apart after conversion.
  template <class T>
  static Error with_payload(std::string message, T payload) {
    Error e(std::move(message));
    e.payload_ = std::make_shared<const std::any>(std::move(payload));
    return e;
  }
  // The typed value this error was made from, when it is a T.
  template <class T>
  const T* downcast() const noexcept {
    return payload_ ? std::any_cast<T>(payload_.get()) : nullptr;
  }

  const std::string& message() const noexcept { return message_; }
  const std::vector<std::string>& causes() const noexcept { return causes_; }

  // Wrap this error in a new outer message; the old message becomes a cause.
  Error context(std::string outer) && {
    Error e(std::move(outer));
    e.payload_ = std::move(payload_);
    e.causes_.reserve(causes_.size() + 1);
    e.causes_.push_back(std::move(message_));
    for (auto& c : causes_) e.causes_.push_back(std::move(c));
    return e;
  }
  Error& add_cause(std::string cause) {
    causes_.push_back(std::move(cause));
    return *this;
  }

  // Display text: the message alone.
  const std::string& to_string() const noexcept { return message_; }

  // Diagnostic text: the message followed by its causes, as
  // "msg\n\nCaused by:\n    cause" (numbered "    0: " when there are several).
  std::string diagnostic() const {
    std::string out = message_;
    if (causes_.empty()) return out;
    out += "\n\nCaused by:";
    if (causes_.size() == 1) {
      out += "\n    ";
      out += causes_.front();
    } else {
      for (std::size_t i = 0; i < causes_.size(); ++i) {
        out += "\n    ";
        out += std::to_string(i);
        out += ": ";
        out += causes_[i];
      }
    }
    return out;
  }

  friend bool operator==(const Error& a, const Error& b) {
    return a.message_ == b.message_ && a.causes_ == b.causes_;
  }

 private:
  std::string message_;
  std::vector<std::string> causes_;
  std::shared_ptr<const std::any> payload_;
};

template <class T>
using Res = Result<T, Error>;

inline Err<Error> fail(std::string message) { return Err<Error>{Error(std::move(message))}; }

}  // namespace lx_core
