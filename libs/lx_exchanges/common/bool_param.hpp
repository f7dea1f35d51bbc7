#pragma once
// A caller's true/false text handed over as a request parameter.

#include <string_view>

#include "lx_core/utils/error.hpp"

namespace lx_exchanges::common {

// Exactly "true" or "false"; otherwise
// "Unable to parse <key> value: \"<text>\", error: ParseBoolError".
lx_core::Res<bool> read_bool_param(std::string_view key, std::string_view text);

}  // namespace lx_exchanges::common
