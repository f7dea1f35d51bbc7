/*
 * Turns Gate.io spot records into the unified pair, order, balance and order book types. The pair
 * list becomes a map keyed by the unified symbol, and the order conversion looks each record up in
 * such a map, so it has to be built before orders are read. A missing pair is the one error an
 * order conversion reports; unreadable numbers in the fill texts count as 0 instead. The functions
 * keep no state between calls.
 */
#include "lx_exchanges/gateio/spot/rest/models.hpp"

#include <charconv>
#include <chrono>
#include <cmath>
#include <limits>

#include "lx_core/serde/read.hpp"
#include "lx_exchanges/gateio/order_text.hpp"

namespace lx_exchanges::gateio::spot::rest::models {

using lx_core::domain::exchanges::entities::UnifiedSymbolInfo;

namespace {

// A plain cast would wrap: 256 would become 0 and 300 would become 44, while here both become 255.
std::uint8_t saturate_u8(std::uint32_t v) { return v > 255 ? std::uint8_t{255} : static_cast<std::uint8_t>(v); }

// 10^-places in double: no integer power that could overflow.
double tenth_power(std::uint32_t places) { return 1.0 / std::pow(10.0, static_cast<double>(places)); }

// A decimal text of a record; an empty or unreadable text is 0.
double decimal(std::string_view text) {
  double v = 0.0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // The whole text must be consumed, so "1.5x" gives 0 and not 1.5. from_chars also accepts "inf"
  // and "nan", which the finite check turns into 0.
  return ec == std::errc() && end == text.data() + text.size() && std::isfinite(v) ? v : 0.0;
}

// The base quantity of a market buy, whose amount is in the quote currency.
template <class R>
double market_buy_quantity(const R& record, std::optional<double> last_price) {
  const double filled = decimal(record.filled_total);
  const double average = record.avg_deal_price ? decimal(*record.avg_deal_price) : 0.0;
  // What was really traded comes first: 100 quote units filled at an average of 50000 give 0.002
  // base units.
  if (filled > 0.0 && average > 0.0) return filled / average;
  // Without a usable fill the quantity is an estimate from the order's own price, or from
  // last_price if that price is not positive.
  const double price = record.price > 0.0 ? record.price : last_price.value_or(0.0);
  // The negated comparison also catches NaN, so the division below never sees a zero, negative or
  // NaN price.
  if (!(price > 0.0) || !std::isfinite(price)) return 0.0;
  return std::abs(record.amount / price);
}

}  // namespace

UnifiedSymbolInfo into_unified(const SymbolInfoResult& pair, Exchange exchange) {
  UnifiedSymbolInfo info;
  info.symbol = CurrencyPair(pair.base, pair.quote);
  info.quantity_precision = saturate_u8(pair.amount_precision);
  info.price_precision = saturate_u8(pair.precision);
  // Uses the unclamped precision: 2 gives a tick of 0.01, and 0 gives 1.
  info.tick_size = tenth_power(pair.precision);
  // The largest double stands for "no upper limit", so comparisons against it still work.
  info.max_qty = std::numeric_limits<double>::max();
  info.max_amount = std::numeric_limits<double>::max();
  info.min_qty = pair.min_base_amount.value_or(0.0);
  // A missing minimum amount counts as 1 quote unit, whereas a missing minimum quantity counts as
  // 0.
  info.min_amount = pair.min_quote_amount.value_or(1.0);
  info.exchange = exchange;
  return info;
}

SymbolInfoMap into_unified(const std::vector<SymbolInfoResult>& pairs, Exchange exchange) {
  SymbolInfoMap out;
  out.reserve(pairs.size());
  for (const SymbolInfoResult& pair : pairs) {
    UnifiedSymbolInfo info = into_unified(pair, exchange);
    // The key must be built before info is moved into the map. If two pairs share a key, the later
    // one wins.
    std::string key = info.symbol.symbol(U'_');
    out.insert_or_assign(std::move(key), std::move(info));
  }
  return out;
}

template <class R>
lx_core::Res<UnifiedOrder<R>> into_unified(const R& record, const SymbolInfoMap& symbols, Exchange exchange,
                                           std::optional<double> last_price) {
  // The lookup is by exact text, so the record's pair id must be spelled like the map key, as in
  // "BTC_USDT".
  const auto it = symbols.find(record.currency_pair);
  if (it == symbols.end()) {
    std::string m = "Cannot find symbol info for ";
    m += record.currency_pair;
    m += " in exchange ";
    m += lx_core::domain::exchanges::entities::to_string(exchange);
    return lx_core::fail(std::move(m));
  }
  UnifiedOrder<R> out;
  out.exchange_order_id = lx_core::domain::exchanges::entities::ExchangeOrderId(record.id);
  out.client_order_id = client_order_id_of(record.text);
  out.symbol = it->second.symbol.symbol(U'_');
  out.price = record.price;
  // Only a market buy states its amount in the quote currency; for other orders the amount is
  // already the base quantity.
  const bool market_buy = record.order_type.kind() == OrderType::Kind::Market && record.side == OrderSide::Buy;
  out.quantity = market_buy ? market_buy_quantity(record, last_price) : record.amount;
  // The unified type follows the time in force, not the record's own type: GTC and PostOnly give
  // Limit, and any other value gives Market.
  const bool resting = record.time_in_force == TimeInForce::GTC || record.time_in_force == TimeInForce::PostOnly;
  out.order_type = OrderType(resting ? OrderType::Kind::Limit : OrderType::Kind::Market);
  out.side = record.side;
  out.time_in_force = record.time_in_force;
  out.exchange = exchange;
  // The full record is copied along, so callers can still reach fields that have no unified
  // counterpart.
  out.orig = record;
  return out;
}

// The template body is visible only in this source file, so a further record type needs its own
// instantiation here or linking fails.
template lx_core::Res<UnifiedOrder<CreateOrderResult>> into_unified(const CreateOrderResult&, const SymbolInfoMap&,
                                                                    Exchange, std::optional<double>);
template lx_core::Res<UnifiedOrder<GetOrderResult>> into_unified(const GetOrderResult&, const SymbolInfoMap&,
                                                                 Exchange, std::optional<double>);
template lx_core::Res<UnifiedOrder<CancelOrderResult>> into_unified(const CancelOrderResult&, const SymbolInfoMap&,
                                                                    Exchange, std::optional<double>);

lx_core::domain::exchanges::entities::UnifiedBalance into_unified(const SpotAccount& account, Exchange exchange) {
  lx_core::domain::exchanges::entities::UnifiedBalance b;
  b.coin = account.currency;
  // Locked funds still belong to the wallet: 3 available and 2 locked give a wallet balance of 5.
  b.wallet_balance = account.available + account.locked;
  b.available_balance = account.available;
  b.exchange = exchange;
  return b;
}

lx_core::domain::exchanges::entities::UnifiedOrderBook book_into_unified(const OrderBookSnapshot& book,
                                                                         CurrencyPair pair, Exchange exchange) {
  using lx_core::domain::exchanges::entities::LevelAction;
  using lx_core::domain::exchanges::entities::UnifiedLevel;
  lx_core::domain::exchanges::entities::UnifiedOrderBook out;
  out.symbol = std::move(pair);
  out.last_update_id = book.id;
  out.bids.reserve(book.bids.size());
  for (const Level& l : book.bids) out.bids.push_back(UnifiedLevel{l.price, l.amount, LevelAction::Update});
  out.asks.reserve(book.asks.size());
  for (const Level& l : book.asks) out.asks.push_back(UnifiedLevel{l.price, l.amount, LevelAction::Update});
  // This is the local clock at conversion, not a time taken from the book.
  out.last_update_time =
      std::chrono::time_point_cast<std::chrono::milliseconds>(std::chrono::system_clock::now());
  out.book_kind = 0;
  out.exchange = exchange;
  return out;
}

namespace detail {

// Accepts false and fails on true, so a reply that reports success cannot be read as a refusal. On
// true, out has already been overwritten, so callers must go by the return value.
bool only_false::deserialize(lx_core::serde::Reader& r, bool& out) {
  if (!lx_core::serde::detail::read_bool(r, out)) return false;
  if (out) return r.fail_custom("a placed order is no refusal");
  return true;
}

}  // namespace detail

}  // namespace lx_exchanges::gateio::spot::rest::models
