#pragma once
// A market's symbol information kept in the shared cache as JSON text.

#include <optional>
#include <string>

#include "lx_core/cache/cache.hpp"
#include "lx_core/domain/exchanges/entities/unified.hpp"
#include "lx_core/utils/error.hpp"

namespace lx_core::domain::exchanges::entities {

using TextCache = cache::Cache<std::string, std::string>;

// The symbol information cached under `key`. An entry that is absent, or
// that cannot be read back (damaged, or written in another form), is a miss:
// nothing is returned and the caller fetches the list again and stores it
// anew; an unreadable entry is logged as a warning. Only a failure of the
// cache itself is an error.
Res<std::optional<SymbolInfoMap>> load_cached_symbol_info(const TextCache& cache, const std::string& key);

// Stores the map under `key` in its JSON form, replacing what was there.
Res<void> store_symbol_info(TextCache& cache, std::string key, const SymbolInfoMap& map);

}  // namespace lx_core::domain::exchanges::entities
