/*
 * Converts tickers and order-book snapshots into the unified types once the caller has looked up
 * the currency pair, and reads a price level from its two-element JSON array. Both conversions
 * refuse a null pair before touching the output, and pass on the error when the timestamp cannot
 * be converted.
 */
#include "lx_exchanges/bybit/models/market.hpp"

#include "lx_core/fmt/debug.hpp"
#include "lx_core/serde/read.hpp"

namespace lx_exchanges::bybit::models {

namespace entities = lx_core::domain::exchanges::entities;

void debug_fmt(lx_core::fmt::DebugWriter& w, const Level& level) {
  w.tuple("Level").field(level.price).field(level.quantity).finish();
}

lx_core::Res<entities::UnifiedFundingRate> funding_rate_into_unified(const RecentFundingRate& t,
                                                                     const CurrencyPair* pair,
                                                                     entities::Exchange exchange) {
  if (pair == nullptr) return lx_core::err(missing_symbol_info(t.symbol));
  entities::UnifiedFundingRate out;
  out.symbol = *pair;
  out.funding_rate = t.fundingRate;
  LX_TRY(out.next_funding_time, datetime_from_millis(t.nextFundingTime));
  out.mark_price = t.markPrice;
  out.index_price = t.indexPrice;
  out.exchange = exchange;
  return out;
}

lx_core::Res<entities::UnifiedOrderBook> order_book_into_unified(const OrderBookSnapShotData& book,
                                                                 const CurrencyPair* pair,
                                                                 entities::Exchange exchange) {
  if (pair == nullptr) return lx_core::err(missing_symbol_info(book.s));
  entities::UnifiedOrderBook out;
  out.symbol = *pair;
  out.bids.reserve(book.b.size());
  // Levels are copied in the order received, without sorting or merging, so the best price is
  // first only if the exchange sent it first.
  for (const auto& l : book.b) out.bids.push_back(entities::UnifiedLevel::from_price_quantity(l.price, l.quantity));
  out.asks.reserve(book.a.size());
  for (const auto& l : book.a) out.asks.push_back(entities::UnifiedLevel::from_price_quantity(l.price, l.quantity));
  LX_TRY(out.last_update_time, datetime_from_millis(book.ts));
  out.last_update_id = book.u;
  out.book_kind = entities::kDepthBookKind;
  out.exchange = exchange;
  return out;
}

}  // namespace lx_exchanges::bybit::models

namespace lx_core::serde {

// ["65000.5", "1.25"]: exactly two number strings.
bool Codec<lx_exchanges::bybit::models::Level>::read(Reader& r, lx_exchanges::bybit::models::Level& out) {
  using lx_core::utils::deserializer::de_str;
  static constexpr std::string_view kLength = "tuple struct Level with 2 elements";
  const int c = r.peek_ws();
  if (c == Reader::kEof) return r.fail_peek("EOF while parsing a value");
  if (c != '[') return r.peek_invalid_type("tuple struct Level");
  if (!r.enter()) return false;
  bool first = true;
  std::size_t taken = 0;
  // Reads one element; a negative result from next_element is a failure, 0 the end of the array.
  // The count goes up only after a successful read, so ["65000.5"] is reported as length 1.
  auto one = [&](double& v) {
    const int k = r.next_element(first);
    if (k < 0) return false;
    if (k == 0) return r.invalid_length(taken, kLength);
    if (!de_str<double>(r, v)) return false;
    ++taken;
    return true;
  };
  bool ok = one(out.price) && one(out.quantity);
  // Elements beyond the second are checked for here only when the reader is buffered; otherwise
  // the array's end is left to end_seq below.
  if (ok && r.buffered()) ok = detail::fail_excess_elements(r, taken);
  // Runs on success and failure alike, so that each successful enter is matched by one leave.
  r.leave();
  if (!ok) {
    r.claim_after_seq();
    return false;
  }
  return r.end_seq();
}

}  // namespace lx_core::serde
