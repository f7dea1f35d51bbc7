/*
 * Reads a true/false parameter by exact comparison, without trimming or case folding, so "True",
 * "1", " true" and an empty text all come back as errors.
 */
#include "lx_exchanges/common/bool_param.hpp"

#include <string>

#include "lx_core/fmt/debug.hpp"

namespace lx_exchanges::common {

lx_core::Res<bool> read_bool_param(std::string_view key, std::string_view text) {
  if (text == "true") return true;
  if (text == "false") return false;
  std::string m = "Unable to parse ";
  m += key;
  m += " value: ";
  m += lx_core::fmt::debug_string(std::string(text));
  m += ", error: ParseBoolError";
  return lx_core::fail(std::move(m));
}

}  // namespace lx_exchanges::common
