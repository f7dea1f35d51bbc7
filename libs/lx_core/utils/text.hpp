#pragma once
// Small text helpers shared across the engine.

#include <string>
#include <string_view>
#include <vector>

namespace lx_core::utils::text {

// Every piece of `s` between separators, empty ones included: "a||b" gives
// "a", "", "b"; an empty `s` gives one empty piece. The pieces view `s`.
std::vector<std::string_view> split(std::string_view s, char sep);

// An API key as logs and debug texts show it: its first four characters
// followed by "***"; keys shorter than eight characters show only "***".
std::string redact_key(std::string_view key);

}  // namespace lx_core::utils::text
