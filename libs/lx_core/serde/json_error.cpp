/*
 * Renders a JSON error for people, adding the position only when there is one, and for debugging,
 * where the message is quoted and a zero position is still written out.
 */
#include "lx_core/serde/json_error.hpp"

#include "lx_core/fmt/escape.hpp"

namespace lx_core::serde {

std::string JsonError::to_string() const {
  if (line == 0) return message;
  std::string out = message;
  out += " at line ";
  out += std::to_string(line);
  out += " column ";
  out += std::to_string(column);
  return out;
}

std::string JsonError::debug() const {
  std::string out = "Error(";
  fmt::append_debug_str(out, message);
  out += ", line: ";
  out += std::to_string(line);
  out += ", column: ";
  out += std::to_string(column);
  out += ')';
  return out;
}

}  // namespace lx_core::serde
