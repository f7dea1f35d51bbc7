#pragma once
// The error of the JSON reader: a message and the position at which reading
// stopped. Line 0 means the error carries no position (errors raised while
// re-reading an already-buffered value that no enclosing text position
// claimed); its text is then the message alone.

#include <cstddef>
#include <ostream>
#include <string>

namespace lx_core::serde {

struct JsonError {
  std::string message;
  std::size_t line = 0;    // counted from 1; 0 = no position
  std::size_t column = 0;  // bytes consumed on that line

  bool has_position() const noexcept { return line != 0; }

  // "msg at line L column C", or "msg" without a position.
  std::string to_string() const;
  // Error("msg", line: L, column: C)
  std::string debug() const;

  friend bool operator==(const JsonError&, const JsonError&) = default;
  friend std::ostream& operator<<(std::ostream& os, const JsonError& e) { return os << e.to_string(); }
};

}  // namespace lx_core::serde
