/*
 * Converts one depth snapshot into a unified book, copying both sides level by level without
 * sorting, merging or filtering them.
 */
#include "lx_exchanges/common/snapshot_book.hpp"

#include <chrono>

namespace lx_exchanges::common {

using lx_core::domain::exchanges::entities::UnifiedLevel;
using lx_core::domain::exchanges::entities::UnifiedOrderBook;

UnifiedOrderBook snapshot_book(const depth_position::OrderBookSnapshot& snapshot,
                              lx_core::domain::exchanges::entities::CurrencyPair pair,
                              lx_core::domain::exchanges::entities::Exchange exchange) {
  UnifiedOrderBook book;
  book.symbol = std::move(pair);
  book.last_update_id = snapshot.last_update_id;
  book.bids.reserve(snapshot.bids.size());
  for (const auto& l : snapshot.bids) book.bids.push_back(UnifiedLevel::from_price_quantity(l.price, l.quantity));
  book.asks.reserve(snapshot.asks.size());
  for (const auto& l : snapshot.asks) book.asks.push_back(UnifiedLevel::from_price_quantity(l.price, l.quantity));
  // This is the local clock cut to whole milliseconds, not a time from the exchange, so converting
  // the same snapshot twice can give two different times.
  book.last_update_time = std::chrono::time_point_cast<std::chrono::milliseconds>(std::chrono::system_clock::now());
  book.book_kind = 0;
  book.exchange = exchange;
  return book;
}

}  // namespace lx_exchanges::common
