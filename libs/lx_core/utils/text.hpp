#pragma once
// Small text helpers shared across the engine.

#include <string_view>
#include <vector>

namespace lx_core::utils::text {

// Every piece of `s` between separators, empty ones included: "a||b" gives
// "a", "", "b"; an empty `s` gives one empty piece. The pieces view `s`.
std::vector<std::string_view> split(std::string_view s, char sep);

}  // namespace lx_core::utils::text
