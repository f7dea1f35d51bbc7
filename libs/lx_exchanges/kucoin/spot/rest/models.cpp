/*
 * Turns decoded KuCoin records into the shared symbol, order and book entities, and holds the two
 * hand-written pieces of JSON handling that the generic field tables cannot express. The symbol
 * list conversion runs the single-record one on each entry. Symbol and book conversions hand the
 * first error up to the caller, while the order conversions have no way to report one. The Level
 * reader at the end fills the price levels that the book conversion later copies.
 */
#include "lx_exchanges/kucoin/spot/rest/models.hpp"

#include <algorithm>
#include <cstdint>

#include "lx_core/serde/read.hpp"
#include "lx_core/serde/write.hpp"
#include "lx_core/utils/time.hpp"
#include "lx_exchanges/common/decimal_places.hpp"

namespace lx_exchanges::kucoin::spot::rest::models {

using lx_core::domain::exchanges::entities::ClientOrderId;
using lx_core::domain::exchanges::entities::ExchangeOrderId;
using lx_core::domain::exchanges::entities::UnifiedLevel;
using lx_core::domain::exchanges::entities::UnifiedSymbolInfo;

// Both increments are resolved before the record is built, so a failure never yields a half-filled
// one. The pair is built from the two currencies; record.symbol only accompanies the
// decimal_places calls.
lx_core::Res<UnifiedSymbolInfo> to_unified(const SymbolInfoResult& record, Exchange exchange) {
  auto quantity_places = common::decimal_places(record.base_increment, "base_increment", record.symbol);
  if (!quantity_places) return lx_core::Err<lx_core::Error>{std::move(quantity_places).error()};
  auto price_places = common::decimal_places(record.price_increment, "price_increment", record.symbol);
  if (!price_places) return lx_core::Err<lx_core::Error>{std::move(price_places).error()};
  UnifiedSymbolInfo info;
  info.symbol = CurrencyPair(record.base_currency, record.quote_currency);
  info.quantity_precision = quantity_places.value();
  info.price_precision = price_places.value();
  info.exchange = exchange;
  // The raw step is kept beside the digit count because the count alone loses it: 0.05 and 0.01
  // both have two decimal places.
  info.tick_size = record.price_increment;
  info.max_qty = record.base_max_size;
  info.min_qty = record.base_min_size;
  info.max_amount = record.quote_max_size;
  info.min_amount = record.quote_min_size;
  return info;
}

// All or nothing: one failing record ends the conversion, and the entries already gathered are
// dropped.
lx_core::Res<SymbolInfoMap> into_unified(const std::vector<SymbolInfoResult>& records, Exchange exchange) {
  SymbolInfoMap out;
  for (const SymbolInfoResult& record : records) {
    auto info = to_unified(record, exchange);
    if (!info) return lx_core::Err<lx_core::Error>{std::move(info).error()};
    out.insert_or_assign(info->symbol.symbol(U'-'), std::move(info).value());
  }
  return out;
}

// Only the order id comes from the reply. Price and quantity repeat the request, so they say
// nothing about fills.
UnifiedOrder<CreateOrderResult> into_unified(const Response<CreateOrderResult>& reply, const OrderRequest& order,
                                             Exchange exchange) {
  UnifiedOrder<CreateOrderResult> out;
  out.exchange_order_id = ExchangeOrderId(reply.result.order_id);
  // A request without a client id gets an empty one, so the unified order does not tell absent
  // from empty.
  out.client_order_id = order.client_order_id ? *order.client_order_id : ClientOrderId(std::string());
  out.symbol = order.currency_pair.symbol(U'/');
  out.order_type = order.order_type;
  out.side = order.side;
  out.time_in_force = order.time_in_force;
  out.price = order.price;
  out.quantity = order.quantity;
  out.exchange = exchange;
  out.orig = reply.result;
  return out;
}

UnifiedOrder<GetOrderResult> into_unified(GetOrderResult record, Exchange exchange) {
  UnifiedOrder<GetOrderResult> out;
  out.exchange_order_id = ExchangeOrderId(record.id);
  out.client_order_id = ClientOrderId(record.client_order_id.value_or(std::string()));
  // Copied as KuCoin sent it, not rebuilt with a slash as for a placement.
  out.symbol = record.symbol;
  out.price = record.price;
  out.quantity = record.size;
  out.order_type = record.order_type;
  out.side = record.side;
  out.time_in_force = record.time_in_force;
  out.exchange = exchange;
  // Must stay last: the lines above still read record, whose strings are unspecified once moved
  // from.
  out.orig = std::move(record);
  return out;
}

lx_core::Res<UnifiedOrderBook> into_unified(const OrderBookSnapshot& snapshot, CurrencyPair pair, Exchange exchange) {
  // The clamp comes before the cast so that a huge time stays large and positive. Without it
  // 18446744073709551615 would become -1, a plausible moment just before the epoch.
  auto when = lx_core::utils::time::get_datetime_from_millis(static_cast<std::int64_t>(
      std::min<std::uint64_t>(snapshot.time, static_cast<std::uint64_t>(INT64_MAX))));
  if (!when) return lx_core::Err<lx_core::Error>{std::move(when).error()};
  UnifiedOrderBook book;
  book.symbol = std::move(pair);
  book.last_update_id = snapshot.sequence;
  book.bids.reserve(snapshot.bids.size());
  for (const Level& l : snapshot.bids) book.bids.push_back(UnifiedLevel::from_price_quantity(l.price, l.quantity));
  book.asks.reserve(snapshot.asks.size());
  for (const Level& l : snapshot.asks) book.asks.push_back(UnifiedLevel::from_price_quantity(l.price, l.quantity));
  book.last_update_time = when.value();
  book.book_kind = 0;
  book.exchange = exchange;
  return book;
}

void detail::optional_number_text::serialize(lx_core::serde::Writer& w, const std::optional<double>& v) {
  if (v) {
    common::serialize_as_string::serialize(w, *v);
  } else {
    w.out() += "null";
  }
}

}  // namespace lx_exchanges::kucoin::spot::rest::models

namespace lx_core::serde {

bool Codec<lx_exchanges::kucoin::spot::rest::models::Level>::read(Reader& r,
                                                                 lx_exchanges::kucoin::spot::rest::models::Level& out) {
  constexpr std::string_view kExpected = "tuple struct Level with 2 elements";
  const int c = r.peek_ws();
  if (c == Reader::kEof) return r.fail_peek("EOF while parsing a value");
  if (c != '[') return r.peek_invalid_type(kExpected);
  if (!r.enter()) return false;
  bool first = true;
  double* slots[2] = {&out.price, &out.quantity};
  bool ok = true;
  for (std::size_t i = 0; i < 2 && ok; ++i) {
    const int k = r.next_element(first);
    if (k < 0) {
      ok = false;
    } else if (k == 0) {
      // Here i equals the number of elements already read: 0 for [], 1 for ["1.5"].
      ok = r.invalid_length(i, kExpected);
    } else {
      ok = lx_core::utils::deserializer::de_str<double>(r, *slots[i]);
    }
  }
  if (ok && r.buffered()) ok = detail::fail_excess_elements(r, 2);
  // Pairs with enter() and runs before the result is examined, so a failed element leaves too.
  r.leave();
  if (!ok) {
    r.claim_after_seq();
    return false;
  }
  return r.end_seq();
}

}  // namespace lx_core::serde
