/*
 * Keeps symbol information in a text cache as JSON. Loading separates three outcomes: a cache
 * failure is an error, a missing or unreadable entry is an empty optional, and a parsed map is a
 * value.
 */
#include "lx_core/domain/exchanges/entities/symbol_info_cache.hpp"

#include "lx_core/log/log.hpp"

namespace lx_core::domain::exchanges::entities {

namespace {
constexpr std::string_view kTarget = "lx_core::domain::exchanges::entities";
}

Res<std::optional<SymbolInfoMap>> load_cached_symbol_info(const TextCache& cache, const std::string& key) {
  auto entry = cache.get(key);
  if (!entry) return Err<Error>{std::move(entry).error()};
  if (!entry.value()) return std::optional<SymbolInfoMap>{};
  auto map = symbol_info_map_from_json(*entry.value());
  if (!map) {
    LX_WARN(kTarget, "Cached symbol info under '" + key + "' cannot be read, fetching it again: " +
                         map.error().to_string());
    // The parse error stops at the log; returning it would keep the caller from fetching anew.
    return std::optional<SymbolInfoMap>{};
  }
  return std::optional<SymbolInfoMap>(std::move(map).value());
}

Res<void> store_symbol_info(TextCache& cache, std::string key, const SymbolInfoMap& map) {
  return cache.insert(std::move(key), symbol_info_map_to_json(map));
}

}  // namespace lx_core::domain::exchanges::entities
