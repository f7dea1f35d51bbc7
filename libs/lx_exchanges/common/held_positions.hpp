#pragma once
// A position list names contracts the client holds no symbol information for:
// one listed after the client was made (often with a zero-size record), a
// dated contract, the other family of one account. Those are not positions
// of the client's markets, and one of them must not fail the list: it is
// skipped with one debug line.

#include <string>
#include <string_view>

#include "lx_core/domain/exchanges/entities/unified.hpp"

namespace lx_exchanges::common {

// Whether `key` is a symbol of `symbols`. When it is not, writes "Skipping
// the position of <symbol>: not a symbol of this client" at debug level under
// `log_target`, where <symbol> is the record's own text (`key` may be a form
// of it, as Zoomex's "BTCUSDT" of "BTCUSDT-Perp").
bool holds_position_symbol(const lx_core::domain::exchanges::entities::SymbolInfoMap& symbols,
                           const std::string& key, std::string_view symbol, std::string_view log_target);

}  // namespace lx_exchanges::common
