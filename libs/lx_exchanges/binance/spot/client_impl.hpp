/*
 * Turns unified order, balance and book requests into Binance REST calls and the replies into
 * unified records. An operation that needs the network fills a Query, hands it to send, which adds
 * the stored host, key and clock, and then reads the reply; an error at one of these steps ends
 * the operation and is returned. place_order gets its Query from order_params, so an order that
 * breaks the symbol's rules is refused before anything is sent. load_family_parts builds the parts
 * once, with ExchangeInfoSource fetching the symbols, and the const operations only read them
 * afterwards.
 */
#pragma once
// Definitions of the shared spot / spot-margin client, instantiated by each
// market's client source.

#include <algorithm>
#include <cmath>
#include <string>
#include <utility>

#include <boost/url/url.hpp>

#include "lx_core/client/rest/exchange_error_handler.hpp"
#include "lx_core/fmt/number.hpp"
#include "lx_core/log/log.hpp"
#include "lx_core/serde/read.hpp"
#include "lx_core/serde/skipping_list.hpp"
#include "lx_exchanges/binance/frame.hpp"
#include "lx_exchanges/binance/mod.hpp"
#include "lx_exchanges/binance/models.hpp"
#include "lx_exchanges/binance/spot/client.hpp"
#include "lx_exchanges/binance/spot/models.hpp"
#include "lx_exchanges/common/params.hpp"
#include "lx_exchanges/common/query_request.hpp"
#include "lx_exchanges/common/quantity.hpp"
#include "lx_exchanges/common/client_parts.hpp"

namespace lx_exchanges::binance::spot_family {

namespace impl {

using lx_core::client::rest::HTTPMethod;
using lx_core::client::rest::NoParams;
using lx_core::client::rest::RestResponse;

// Passed to read_reply for balance lists as well as for orders, so a change here shows in both.
inline constexpr std::string_view kOrderPrefix = "Unable to parse order: ";

// The unified order of a reply record; `client_order_id` is the identifier it reports.
template <class R>
Order<R> unified_order(R record, std::string client_order_id, Exchange exchange) {
  Order<R> o;
  o.exchange_order_id = lx_core::domain::exchanges::entities::ExchangeOrderId(record.order_id);
  o.client_order_id = lx_core::domain::exchanges::entities::ClientOrderId(std::move(client_order_id));
  o.symbol = record.symbol;
  o.price = record.price;
  o.quantity = record.orig_quantity;
  o.order_type = record.order_type;
  o.side = record.side;
  o.time_in_force = record.time_in_force;
  o.exchange = exchange;
  // Moved last: the fields above are read from the record, and moving it earlier would leave them
  // reading a moved-from object.
  o.orig = std::move(record);
  return o;
}

using common::read_reply;

// Changes only ASCII a to z, whatever the locale, and leaves other bytes as they are: "limit"
// becomes "LIMIT".
inline std::string upper(std::string text) {
  for (char& c : text)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return text;
}

// Whether the family sends a post-only order as its own LIMIT_MAKER type
// (Family::kPostOnlyAsLimitMaker); a family that does not say keeps the
// type's plain text.
template <class Family>
constexpr bool post_only_as_limit_maker() {
  // The test depends on the template parameter, so a family without the member takes the else
  // branch instead of failing to compile.
  if constexpr (requires { Family::kPostOnlyAsLimitMaker; })
    return Family::kPostOnlyAsLimitMaker;
  else
    return false;
}

// Whether the family names a trigger order by what it does to the order's
// side (Family::kTriggersBySide: STOP_LOSS[_LIMIT] or TAKE_PROFIT[_LIMIT] with
// stopPrice); a family that does not say keeps the type's plain text.
template <class Family>
constexpr bool triggers_by_side() {
  if constexpr (requires { Family::kTriggersBySide; })
    return Family::kTriggersBySide;
  else
    return false;
}

// The reader of a list reply: the family's own (Family::List<T>, a list
// that may come in the exchange's envelope) where it names one, the bare list
// otherwise. Either skips a record that does not read.
template <class Family, class T>
struct ListOf {
  using type = lx_core::serde::SkippingList<T>;
};
// Chosen over the general template only when Family::List<T> names a valid type; a family without
// it drops out of this specialization silently.
template <class Family, class T>
  requires requires { typename Family::template List<T>; }
struct ListOf<Family, T> {
  using type = typename Family::template List<T>;
};

}  // namespace impl

template <class Records>
void BasicClient<Records>::debug(lx_core::fmt::DebugWriter& w) const {
  debug_client(w, parts_);
}

template <class Records>
Task<Res<lx_core::client::rest::RestResponse>> BasicClient<Records>::send(impl::HTTPMethod method,
                                                                          std::string_view path, Query query,
                                                                          common::QuerySigning signing,
                                                                          std::string description,
                                                                          std::string_view operation) const {
  // Not a coroutine itself: it returns the task of send_query. path and operation are views, so
  // their text must last until that task ends; the callers here pass literals or the market's
  // constant paths and await at once.
  return common::send_query(parts_.rest_client, method, parts_.base_url, path, std::move(query), parts_.rkey, signing,
                            clock_, std::move(description), operation, common::RawLog{market_.log_target});
}

template <class Records>
Res<Query> BasicClient<Records>::order_params(const OrderRequest& order) const {
  using Kind = lx_core::domain::exchanges::entities::OrderType::Kind;
  using lx_core::domain::exchanges::entities::OrderSide;
  Query q;
  if (order.client_order_id) q["newClientOrderId"] = order.client_order_id->str();
  q["symbol"] = order.currency_pair.base + order.currency_pair.quote;

  // The filters are looked up under the exchange's symbol text, while the request carries base
  // followed by quote, so BTC and USDT are sent as BTCUSDT. A pair that was not in the exchange
  // information is refused here.
  const auto it = parts_.symbol_info.find(order.currency_pair.symbol_by_exchange(market_.exchange));
  if (it == parts_.symbol_info.end())
    return lx_core::fail("This currency pair is invalid: " + order.currency_pair.debug_string());
  // The family both checks the quantity and cuts it, so the value sent must be the returned one,
  // not order.quantity.
  auto quantity = Family::order_quantity(it->second, order);
  if (!quantity) return lx_core::Err<Error>{std::move(quantity).error()};
  // A market buy sends the cut base quantity too; quote sizing goes through
  // the "quoteOrderQty" extra parameter.
  q["quantity"] = lx_core::fmt::f64_display(quantity.value());
  q["side"] = order.side == OrderSide::Buy ? "BUY" : "SELL";
  const Kind kind = order.order_type.kind();
  // The post_only flag and the PostOnly time in force count only on a plain limit order; on a
  // market or stop order they do not change the type.
  const bool post_only =
      kind == Kind::LimitMaker ||
      (kind == Kind::Limit && (order.post_only ||
                               order.time_in_force == lx_core::domain::exchanges::entities::TimeInForce::PostOnly));
  if (impl::post_only_as_limit_maker<Family>() && post_only) {
    // A limit order that is refused rather than taking liquidity: no time in force.
    q["type"] = "LIMIT_MAKER";
    q["price"] = lx_core::fmt::f64_display(order.price);
  } else if (impl::triggers_by_side<Family>() && order.order_type.has_trigger()) {
    // A trigger is named by what it does to the order's side: a stop-loss
    // type when the price moves against it, a take-profit type otherwise.
    const bool limit = kind == Kind::StopLimit;
    // A sell triggered by a falling price is a stop loss and one triggered by a rising price a
    // take profit; for a buy it is the reverse. So a StopLimit sell with a falling trigger goes
    // out as STOP_LOSS_LIMIT.
    const bool loss = is_stop_loss(order.side, order.order_type.trigger_direction());
    q["type"] = loss ? (limit ? "STOP_LOSS_LIMIT" : "STOP_LOSS") : (limit ? "TAKE_PROFIT_LIMIT" : "TAKE_PROFIT");
    q["stopPrice"] = lx_core::fmt::f64_display(order.order_type.trigger_price());
    // STOP_LOSS and TAKE_PROFIT execute at market once triggered, so only the _LIMIT types carry a
    // price and a time in force.
    if (limit) {
      q["price"] = lx_core::fmt::f64_display(order.price);
      q["timeInForce"] = lx_core::domain::exchanges::entities::to_string(order.time_in_force);
    }
  } else {
    q["type"] = impl::upper(order.order_type.to_string());
    // A market order gets neither field, even when the caller filled in order.price.
    if (kind == Kind::Limit) {
      q["price"] = lx_core::fmt::f64_display(order.price);
      q["timeInForce"] = lx_core::domain::exchanges::entities::to_string(order.time_in_force);
    }
  }
  // Set before the extras are copied, so that a caller's sideEffectType, say AUTO_REPAY,
  // overwrites the margin market's MARGIN_BUY. Spot has an empty text here and sends no such
  // parameter.
  if (!market_.side_effect.empty()) q["sideEffectType"] = std::string(market_.side_effect);
  if (order.extra_params) {
    for (const auto& [key, value] : *order.extra_params) {
      // A key outside the market's list is dropped without an error. The copy runs last and
      // overwrites, so an extra stopPrice also replaces the one written from the order's trigger.
      if (std::find(market_.order_extras.begin(), market_.order_extras.end(), key) != market_.order_extras.end())
        q[key] = value;
    }
  }
  return q;
}

template <class Records>
Task<Res<Order<typename Records::Create>>> BasicClient<Records>::place_order(OrderRequest order) const {
  std::string description = lx_core::domain::exchanges::common::request_description(
      [&] { return "Place order for " + lx_core::fmt::debug_string(order); });
  auto params = order_params(order);
  if (!params) co_return lx_core::Err<Error>{std::move(params).error()};
  auto sent = co_await send(impl::HTTPMethod::POST, market_.order_path, std::move(params).value(), common::kSigned,
                            std::move(description), "place_order");
  if (!sent) co_return lx_core::Err<Error>{std::move(sent).error()};
  auto reply = read_reply<Create>(sent.value(), impl::kOrderPrefix);
  if (!reply) co_return lx_core::Err<Error>{std::move(reply).error()};
  // Copied out before the call below, which moves the record away: the order in which arguments
  // are evaluated is not fixed, so reading the identifier inside the call could find it empty.
  // Taking it from the reply also covers an order sent without one, which Binance names itself.
  std::string id = reply.value().client_order_id;
  co_return impl::unified_order(std::move(reply).value(), std::move(id), market_.exchange);
}

template <class Records>
Task<Res<Order<typename Records::Cancel>>> BasicClient<Records>::cancel_order(CancelOrderRequest request) const {
  // The pair is optional in the unified request, but Binance does not cancel by identifier alone,
  // so its absence is refused before sending.
  if (!request.currency_pair) co_return lx_core::fail("Symbol is required!");
  Query q;
  q["symbol"] = request.currency_pair->base + request.currency_pair->quote;
  // Exactly one identifier is sent, under the key that matches its kind: an exchange identifier
  // 12345 as orderId, a client's own "abc" as origClientOrderId.
  q[request.order_id.is_exchange() ? "orderId" : "origClientOrderId"] = request.order_id.str();
  auto sent = co_await send(impl::HTTPMethod::DELETE, market_.order_path, std::move(q), common::kSigned,
                            "Cancel order", "cancel_order");
  if (!sent) co_return lx_core::Err<Error>{std::move(sent).error()};
  auto reply = read_reply<Cancel>(sent.value(), impl::kOrderPrefix);
  if (!reply) co_return lx_core::Err<Error>{std::move(reply).error()};
  // In a cancel reply Binance's clientOrderId names the cancel request, and origClientOrderId the
  // order that was cancelled; the unified order must carry the latter.
  std::string id = reply.value().orig_client_order_id;
  co_return impl::unified_order(std::move(reply).value(), std::move(id), market_.exchange);
}

template <class Records>
Task<Res<void>> BasicClient<Records>::cancel_all_orders(CancelAllOrdersRequest request) const {
  Query q;
  q["symbol"] = request.currency_pair.base + request.currency_pair.quote;
  auto sent = co_await send(impl::HTTPMethod::DELETE, market_.open_orders_path, std::move(q), common::kSigned,
                            "Cancel all order", "cancel_all_orders");
  if (!sent) co_return lx_core::Err<Error>{std::move(sent).error()};
  // The cancelled orders are not handed back; the caller learns only success or the error that
  // cancellation_status finds in the reply.
  co_return cancellation_status(sent.value());
}

template <class Records>
Task<Res<std::vector<Order<typename Records::GetOrder>>>> BasicClient<Records>::get_open_orders(
    std::optional<CurrencyPair> currency_pair, ExtraParams extra_params) const {
  Query q;
  // Without a pair no symbol is sent, and Binance answers with the open orders of all symbols, at
  // a higher request weight.
  if (currency_pair) q["symbol"] = currency_pair->symbol();
  if (extra_params) {
    for (const auto& [key, value] : *extra_params) {
      const auto& keys = market_.open_order_extras;
      if (std::find(keys.begin(), keys.end(), key) == keys.end()) continue;
      // Only the limit is checked before it is sent, and a refused value ends the call; the other
      // listed keys pass as the caller wrote them.
      if (key == "limit") {
        auto limit = open_orders_limit(value);
        if (!limit) co_return lx_core::Err<Error>{std::move(limit).error()};
        q[key] = std::move(limit).value();
      } else {
        q[key] = value;
      }
    }
  }
  auto sent = co_await send(impl::HTTPMethod::GET, market_.open_orders_path, std::move(q), common::kSigned,
                            "Get open orders", "get_open_orders");
  if (!sent) co_return lx_core::Err<Error>{std::move(sent).error()};
  // Records that do not read are left out, so the result can be shorter than Binance's list, and
  // an order missing from it is not proof that the order is closed.
  auto reply = read_reply<typename impl::ListOf<Family, GetOrder>::type>(sent.value(), impl::kOrderPrefix);
  if (!reply) co_return lx_core::Err<Error>{std::move(reply).error()};
  std::vector<Order<GetOrder>> out;
  out.reserve(reply.value().size());
  for (auto& record : reply.value()) {
    std::string id = record.client_order_id;
    out.push_back(impl::unified_order(std::move(record), std::move(id), market_.exchange));
  }
  co_return out;
}

template <class Records>
Task<Res<std::vector<UnifiedPosition>>> BasicClient<Records>::get_open_positions(std::optional<CurrencyPair>,
                                                                                ExtraParams) const {
  // An error rather than an empty list, which would read as an account without positions.
  co_return lx_core::fail("Rest API does not support get open positions!");
}

template <class Records>
Task<Res<std::vector<UnifiedBalance>>> BasicClient<Records>::get_account_balance(std::optional<std::vector<std::string>>,
                                                                                ExtraParams) const {
  auto sent = co_await send(impl::HTTPMethod::GET, "/sapi/v1/capital/config/getall", Query{}, common::kSigned,
                            "Get wallet balance", "get_account_balance");
  if (!sent) co_return lx_core::Err<Error>{std::move(sent).error()};
  auto reply = read_reply<typename impl::ListOf<Family, spot::models::GetBalanceResult>::type>(
      sent.value(), impl::kOrderPrefix);
  if (!reply) co_return lx_core::Err<Error>{std::move(reply).error()};
  std::vector<UnifiedBalance> out;
  out.reserve(reply.value().size());
  for (auto& coin : reply.value()) {
    UnifiedBalance b;
    b.coin = std::move(coin.coin);
    // Free and locked amounts are separate in the reply: 1.5 free and 0.5 locked give a wallet
    // balance of 2.0, of which 1.5 is available.
    b.wallet_balance = coin.locked + coin.free;
    b.available_balance = coin.free;
    b.exchange = market_.exchange;
    out.push_back(std::move(b));
  }
  co_return out;
}

template <class Records>
Task<Res<SymbolInfoMap>> BasicClient<Records>::get_symbol_info(std::optional<CurrencyPair> currency_pair,
                                                              ExtraParams) const {
  // Answered from the data loaded at construction, without a request, so symbols listed or changed
  // since then do not appear. Without a pair the whole map is returned as a copy.
  if (!currency_pair) co_return parts_.unified_symbol_info;
  const std::string key = currency_pair->symbol_by_exchange(market_.exchange);
  const auto it = parts_.unified_symbol_info.find(key);
  if (it == parts_.unified_symbol_info.end()) co_return lx_core::fail("Unable to find symbol info for " + key);
  SymbolInfoMap one;
  // Kept under the same key as in the full map, so a caller looks the symbol up alike in both
  // results.
  one.emplace(key, it->second);
  co_return one;
}

template <class Records>
Task<Res<UnifiedOrderBook>> BasicClient<Records>::get_order_book_snapshot(CurrencyPair currency_pair,
                                                                         ExtraParams extra_params) const {
  std::string description = "Order book for '" + currency_pair.to_string() + "'";
  const std::string symbol = currency_pair.symbol_by_exchange(market_.exchange);
  auto q = depth_query(symbol, market_.exchange, extra_params);
  if (!q) co_return lx_core::Err<Error>{std::move(q).error()};
  auto sent = co_await send(impl::HTTPMethod::GET, "/api/v3/depth", std::move(q).value(), common::kUnsigned,
                            std::move(description), "get_order_book_snapshot");
  if (!sent) co_return lx_core::Err<Error>{std::move(sent).error()};
  // Binance's spot depth reply does not name its symbol, so the requested one is supplied for the
  // later lookup in the symbol map.
  auto snapshot = read_book_snapshot(sent.value(), symbol);
  if (!snapshot) co_return lx_core::Err<Error>{std::move(snapshot).error()};
  co_return Family::order_book(snapshot.value(), std::move(currency_pair), parts_.unified_symbol_info,
                               market_.exchange);
}

// The exchange information of a family market for the shared construction
// sequence: one unsigned GET of "/api/v3/exchangeInfo", the reply cached as
// its text.
template <class Family>
struct ExchangeInfoSource {
  using Reply = typename Family::ExchangeInfo;
  using Record = typename Family::SymbolData;

  Market market;
  // Not owned: it points at the key local to load_family_parts, which must stay in place until the
  // fetch has finished.
  const common::HmacSha256Key* rkey;

  std::string_view log_target() const { return market.log_target; }
  Task<Res<Reply>> fetch(const typename Family::Transport& rest_c, const std::string& base) const {
    // The clock may be null because an unsigned request carries no timestamp.
    auto sent = co_await common::send_query(rest_c, impl::HTTPMethod::GET, base, "/api/v3/exchangeInfo", Query{},
                                            *rkey, common::kUnsigned, nullptr, "Get Exchange Info",
                                            "get_symbol_info", common::RawLog{market.log_target});
    if (!sent) co_return lx_core::Err<Error>{std::move(sent).error()};
    co_return common::read_reply<Reply>(sent.value(), "Unable to parse symbol info: ");
  }
  std::vector<Record>& records(Reply& reply) const { return reply.symbols; }
  // This text becomes the key of symbol_info, so it must equal what symbol_by_exchange gives in
  // order_params, or orders for the symbol are refused as an invalid pair.
  std::string key_of(const Record& record) const { return record.symbol; }
  Res<SymbolInfoMap> to_unified(const Reply& reply) const { return Family::to_unified(reply, market.exchange); }
};

template <class Family>
Task<Res<BasicParts<Family>>> load_family_parts(Market market, std::string base, std::string cache_key,
                                                std::string client_id, typename Family::Signer signer,
                                                std::string_view api_secret, common::TextCache* cache,
                                                std::shared_ptr<lx_core::client::rest::HttpSender> sender) {
  using Transport = typename Family::Transport;
  // api_secret is only a view, so its owner must keep the text until the key has been made from
  // it.
  common::HmacSha256Key rkey(api_secret);
  // Built while client_id still holds its text; the loader call below moves it away.
  lx_core::domain::exchanges::common::ExchangeErrorHandler<typename Family::ErrorHandler> handler(client_id, false,
                                                                                                 market.exchange);
  // Only the chosen branch runs, so handler and signer are moved once. A null sender leaves the
  // transport to use its own HTTPS client.
  Transport rest_c = sender ? Transport(std::move(handler), std::move(signer), std::move(sender))
                            : Transport(std::move(handler), std::move(signer));
  common::SymbolCaching caching{common::SymbolCacheUse::RawReply, cache, std::move(cache_key)};
  auto parts = co_await common::load_client_parts(std::move(rest_c), std::move(base), std::move(client_id),
                                                  ExchangeInfoSource<Family>{market, &rkey}, std::move(caching));
  if (!parts) co_return lx_core::Err<Error>{std::move(parts).error()};
  auto& p = parts.value();
  // The key is moved out only now that the load is over, since the source held a pointer to it
  // until then.
  co_return BasicParts<Family>{std::move(p.rest_client), std::move(p.base_url),    std::move(p.client_id),
                               std::move(rkey),          std::move(p.symbol_info), std::move(p.unified_symbol_info)};
}

}  // namespace lx_exchanges::binance::spot_family
