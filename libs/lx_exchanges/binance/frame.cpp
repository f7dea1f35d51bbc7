/*
 * Turns a depth reply into a snapshot and then into the unified book. read_order_book builds on
 * read_book_snapshot, so both report an unreadable reply with the same prefix.
 */
#include "lx_exchanges/binance/frame.hpp"

#include <utility>

namespace lx_exchanges::binance {

lx_core::Res<models::OrderBookSnapshot> read_book_snapshot(const lx_core::client::rest::RestResponse& response,
                                                           const std::string& symbol) {
  auto reply = read_reply<models::OrderBookSnapshot>(response, "Unable to parse order book: ");
  if (!reply) return lx_core::Err<lx_core::Error>{std::move(reply).error()};
  models::OrderBookSnapshot snapshot = std::move(reply).value();
  // The symbol is the one the caller asked for, not one taken from the reply; it must be set
  // before into_unified receives the snapshot.
  snapshot.symbol = symbol;
  return snapshot;
}

lx_core::Res<lx_core::domain::exchanges::entities::UnifiedOrderBook> read_order_book(
    const lx_core::client::rest::RestResponse& response, const std::string& symbol,
    const lx_core::domain::exchanges::entities::SymbolInfoMap& symbols,
    lx_core::domain::exchanges::entities::Exchange exchange) {
  auto snapshot = read_book_snapshot(response, symbol);
  if (!snapshot) return lx_core::Err<lx_core::Error>{std::move(snapshot).error()};
  return models::into_unified(snapshot.value(), symbols, exchange);
}

}  // namespace lx_exchanges::binance
