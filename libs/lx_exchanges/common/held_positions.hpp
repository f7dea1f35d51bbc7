#pragma once
// A position list names contracts the client holds no symbol information for:
// one listed after the client was made (often with a zero-size record), a
// dated contract, the other family of one account. Those are not positions
// of the client's markets, and one of them must not fail the list: it is
// skipped with one debug line.

#include <string>
#include <string_view>

namespace lx_exchanges::common {

// Writes "Skipping the position of <symbol>: not a symbol of this client" at
// debug level under `log_target`.
void log_skipped_position(std::string_view symbol, std::string_view log_target);

// Whether `key` is a symbol of `symbols` (any map keyed by the exchange's
// symbol). When it is not, the record is skipped with the line above, where
// <symbol> is the record's own text (`key` may be a form of it, as Zoomex's
// "BTCUSDT" of "BTCUSDT-Perp").
template <class SymbolMap>
bool holds_position_symbol(const SymbolMap& symbols, const std::string& key, std::string_view symbol,
                           std::string_view log_target) {
  if (symbols.contains(key)) return true;
  log_skipped_position(symbol, log_target);
  return false;
}

}  // namespace lx_exchanges::common
