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

// Replaces every occurrence of `key` in `text` by its redacted form: an
// exchange that echoes the key (a signature refusal quoting what was
// signed) shows it no further. Keys shorter than eight characters are left,
// as their text may occur anywhere; no exchange issues such keys. Whether
// anything was replaced.
bool mask_key(std::string& text, std::string_view key);

}  // namespace lx_core::utils::text
