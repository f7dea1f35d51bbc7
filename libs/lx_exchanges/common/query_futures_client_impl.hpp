/*
 * Loads the contract list and credentials of a query-signed futures client and carries out its
 * operations. Each private operation builds a Query, sends it through `send`, reads the reply into
 * the exchange's record type and converts that to the unified one, returning at the first failure.
 * The contract maps come from load_query_futures_parts and are only read later, by position
 * conversion and symbol lookups among others. Operations are coroutines using the client's
 * members, so the client must stay alive and in place until their tasks finish. The macro at the
 * end instantiates these templates for one exchange.
 */
#pragma once
// The operations of common::QueryFuturesClient. Included only by the source
// file of each exchange that instantiates the client for its description.

#include <algorithm>

#include "lx_core/client/rest/exchange_error_handler.hpp"
#include "lx_core/client/rest/exchange_client.hpp"
#include "lx_core/fmt/number.hpp"
#include "lx_core/serde/deserializer.hpp"
#include "lx_exchanges/common/depth_position.hpp"
#include "lx_exchanges/common/query_frame.hpp"
#include "lx_exchanges/common/query_futures_client.hpp"
#include "lx_exchanges/common/query_request.hpp"
#include "lx_exchanges/common/snapshot_book.hpp"
#include "lx_exchanges/common/usd_futures_order.hpp"

namespace lx_exchanges::common {

namespace query_futures_detail {

inline constexpr std::string_view kOrderPrefix = "Unable to parse order: ";

// The contract list for the shared construction sequence: one unsigned GET
// of the exchange's contract path, the reply cached as its text.
template <class X>
struct ContractSource {
  using Reply = typename X::ContractList;
  using Record = typename X::Symbol;

  QueryFuturesMarket<typename X::API> market;
  // Borrowed from the caller of load_query_futures_parts, so that key must outlive the awaited
  // load.
  const HmacSha256Key* rkey;

  std::string_view log_target() const { return market.log_target; }
  Task<lx_core::Res<Reply>> fetch(const typename X::Transport& rest_c, const std::string& base) const {
    // send_query takes a key and a clock in every case; kUnsigned is what makes this a public
    // request, and so no clock is given.
    auto sent = co_await send_query(rest_c, lx_core::client::rest::HTTPMethod::GET, base, X::kContractsPath, Query{},
                                    *rkey, kUnsigned, nullptr, "Get Exchange Info", "get_symbol_info",
                                    RawLog{market.log_target});
    if (!sent) co_return lx_core::Err<lx_core::Error>{std::move(sent).error()};
    co_return read_reply<Reply>(sent.value(), "Unable to parse symbol info: ");
  }
  // The reference points into `reply`, which must outlive its use.
  std::vector<Record>& records(Reply& reply) const { return X::contracts(reply); }
  // This key must match the symbol the exchange uses in its own records, since the client's raw
  // contract map is looked up by it.
  std::string key_of(const Record& record) const { return record.symbol; }
  lx_core::Res<SymbolInfoMap> to_unified(const Reply& reply) const { return X::into_unified(reply, market.exchange); }
};

// A decimal text in the standard form (no spaces, no thousands separators;
// inf, infinity and NaN in any letter case), or nothing.
inline std::optional<double> decimal(const std::string& text) {
  // The parse error is dropped here; the caller decides whether an unreadable text becomes 0 or an
  // empty field.
  auto v = lx_core::utils::deserializer::parse_float_text(text);
  if (!v) return std::nullopt;
  return v.value();
}

}  // namespace query_futures_detail

// `rkey` is an output besides the returned parts. It stays untouched when the address or cache key
// is refused, but is already set if the contract list then fails to load, so callers should use it
// only after success. It is a reference held across suspensions: the caller has to keep the key
// alive until the task ends, as `create` does by awaiting at once.
template <class X>
Task<lx_core::Res<QueryFuturesParts<X>>> load_query_futures_parts(
    QueryFuturesMarket<typename X::API> market, lx_core::domain::exchanges::config::RestConfigCachedWithAPI<> config,
    std::shared_ptr<lx_core::client::rest::HttpSender> sender, HmacSha256Key& rkey) {
  using Transport = typename X::Transport;
  // Environments without a host: refused before the cache or the network.
  auto base = X::rest_base_url(market.api, config.environment);
  if (!base) co_return lx_core::Err<lx_core::Error>{std::move(base).error()};
  auto key = X::cache_key(market.api, config.environment);
  if (!key) co_return lx_core::Err<lx_core::Error>{std::move(key).error()};

  std::string id = X::client_id(market.api);
  rkey = HmacSha256Key(config.api_secret);
  typename X::HeadersBuilder signer(market.api, std::move(config.api_key), config.api_secret,
                                    config.recv_window.value_or(kDefaultRecvWindow));
  // Cleared only after the signing key and the headers builder have both been made from it; moving
  // this line up would leave them with an empty secret.
  config.api_secret.clear();
  lx_core::domain::exchanges::common::ExchangeErrorHandler<typename X::ErrorHandler> handler(id, false,
                                                                                            market.exchange);
  Transport rest_c = sender ? Transport(std::move(handler), std::move(signer), std::move(sender))
                            : Transport(std::move(handler), std::move(signer));

  // The futures markets share the raw contract entry and convert it per market.
  SymbolCaching caching{SymbolCacheUse::RawReply, config.cache.get(), std::move(key).value()};
  // `caching` borrows the cache as a raw pointer from `config`, and the source borrows `rkey`.
  // Awaiting here, instead of returning the inner task, keeps this coroutine's `config` alive
  // until the load is done.
  co_return co_await load_client_parts(std::move(rest_c), std::move(base).value(), std::move(id),
                                       query_futures_detail::ContractSource<X>{market, &rkey}, std::move(caching));
}

template <class X>
void QueryFuturesClient<X>::debug(lx_core::fmt::DebugWriter& w) const {
  // The transport supplies finished debug text, so it is written as it stands instead of being
  // formatted as a string value. The market and the clock are left out.
  w.struct_("Client")
      .field_with("rest_client", [this](lx_core::fmt::DebugWriter& dw) { dw.write(parts_.rest_client.debug()); })
      .field("base_url", parts_.base_url)
      .field("client_id", parts_.client_id)
      .field("rkey", rkey_)
      .field("symbol_info", parts_.symbol_info)
      .field("unified_symbol_info", parts_.unified_symbol_info)
      .finish();
}

// Adds the client's transport, address, key, clock and log target to one request. It is a plain
// function that passes on the task of send_query, so the operations await the result directly.
template <class X>
auto QueryFuturesClient<X>::send(lx_core::client::rest::HTTPMethod method, std::string_view path, Query query,
                                 QuerySigning signing, std::string description, std::string_view operation,
                                 lx_core::log::Level level) const -> TaskRes<lx_core::client::rest::RestResponse> {
  return send_query(parts_.rest_client, method, parts_.base_url, path, std::move(query), rkey_, signing, clock_,
                    std::move(description), operation, RawLog{market_.log_target, level});
}

// Gathers the parameters without sending anything. The exchange's amounts go in first, the common
// keys are then assigned over them, and the permitted extras come last, so a later step wins where
// keys coincide.
template <class X>
lx_core::Res<Query> QueryFuturesClient<X>::order_params(const lx_core::domain::exchanges::OrderRequest& order) const {
  using lx_core::domain::exchanges::entities::OrderSide;
  Query q;
  // Runs first because it can refuse the order; whatever it had put into `q` by then is discarded
  // with the error.
  auto amounts = X::add_amounts(order, market_.exchange, parts_, q);
  if (!amounts) return lx_core::Err<lx_core::Error>{std::move(amounts).error()};
  if (order.client_order_id) q["newClientOrderId"] = order.client_order_id->str();
  q["symbol"] = order.currency_pair.base + order.currency_pair.quote;
  // In hedge mode the flag is not sent, as positionSide together with side already tells whether
  // the order opens or reduces.
  if (order.reduce_only && !order.hedge_mode) q["reduceOnly"] = "true";
  // In hedge mode the four cases are: buy to open (true != false) LONG, sell to reduce (false !=
  // true) LONG, sell to open (false != false) SHORT, buy to reduce (true != true) SHORT.
  const bool buy = order.side == OrderSide::Buy;
  // Hedge mode: opening buys and reducing sells act on the long side.
  q["positionSide"] = !order.hedge_mode ? "BOTH" : (buy != order.reduce_only ? "LONG" : "SHORT");
  q["side"] = lx_core::domain::exchanges::entities::to_exchange_format(order.side, market_.exchange);
  q["type"] = order.order_type.to_string();
  // Only these extra keys are passed on and others are dropped without an error. An extra
  // "symbol", "side" or "quantity" therefore cannot replace the value set above; a key added to
  // this list could.
  static constexpr std::string_view kExtras[] = {"stopPrice",     "workingType",     "callbackRate",    "priceProtect",
                                                 "closePosition", "activationPrice", "newOrderRespType"};
  if (order.extra_params) {
    for (const auto& [key, value] : *order.extra_params)
      if (std::find(std::begin(kExtras), std::end(kExtras), key) != std::end(kExtras)) q[key] = value;
  }
  return q;
}

template <class X>
auto QueryFuturesClient<X>::place_order(lx_core::domain::exchanges::OrderRequest order) const
    -> TaskRes<Order<usd_futures::CreateOrderResult>> {
  using lx_core::client::rest::HTTPMethod;
  std::string description = lx_core::domain::exchanges::common::request_description(
      [&] { return "Place order for " + lx_core::fmt::debug_string(order); });
  // An order refused here never reaches the exchange.
  auto params = order_params(order);
  if (!params) co_return lx_core::Err<lx_core::Error>{std::move(params).error()};
  auto sent = co_await send(HTTPMethod::POST, "/fapi/v1/order", std::move(params).value(), kSigned,
                            std::move(description), "place_order");
  if (!sent) co_return lx_core::Err<lx_core::Error>{std::move(sent).error()};
  auto reply = read_reply<usd_futures::CreateOrderResult>(sent.value(), query_futures_detail::kOrderPrefix);
  // The request has gone out by now, so an error from this point on does not prove that no order
  // was placed.
  if (!reply) co_return lx_core::Err<lx_core::Error>{std::move(reply).error()};
  co_return usd_futures::unified_order(std::move(reply).value(), market_.exchange);
}

template <class X>
auto QueryFuturesClient<X>::cancel_order(lx_core::domain::exchanges::CancelOrderRequest request) const
    -> TaskRes<Order<usd_futures::CancelOrderResult>> {
  using lx_core::client::rest::HTTPMethod;
  // The pair is optional in the request type but the query needs a symbol, so its absence is
  // refused before anything is sent.
  if (!request.currency_pair) co_return lx_core::fail("Symbol is required!");
  Query q;
  q["symbol"] = request.currency_pair->base + request.currency_pair->quote;
  // The key tells the exchange whose identifier follows: its own order number, or the client's,
  // the one place_order sends as newClientOrderId.
  q[request.order_id.is_exchange() ? "orderId" : "origClientOrderId"] = request.order_id.str();
  auto sent =
      co_await send(HTTPMethod::DELETE, "/fapi/v1/order", std::move(q), kSigned, "Cancel order", "cancel_order");
  if (!sent) co_return lx_core::Err<lx_core::Error>{std::move(sent).error()};
  auto reply = read_reply<usd_futures::CancelOrderResult>(sent.value(), query_futures_detail::kOrderPrefix);
  if (!reply) co_return lx_core::Err<lx_core::Error>{std::move(reply).error()};
  co_return usd_futures::unified_order(std::move(reply).value(), market_.exchange);
}

// Works on one contract per call, as the pair is mandatory in this request. It bypasses `send` and
// hands the parts to usd_futures::cancel_all, which answers without a value.
template <class X>
auto QueryFuturesClient<X>::cancel_all_orders(lx_core::domain::exchanges::CancelAllOrdersRequest request) const
    -> TaskRes<void> {
  Query q;
  q["symbol"] = request.currency_pair.base + request.currency_pair.quote;
  co_return co_await usd_futures::cancel_all(parts_.rest_client, parts_.base_url, "/fapi/v1/allOpenOrders",
                                             std::move(q), rkey_, clock_, market_.log_target);
}

template <class X>
auto QueryFuturesClient<X>::get_open_orders(std::optional<CurrencyPair> currency_pair, ExtraParams) const
    -> TaskRes<std::vector<Order<usd_futures::GetOrderResult>>> {
  using lx_core::client::rest::HTTPMethod;
  Query q;
  // Without a pair the query names no symbol, so the request is not narrowed to one contract.
  if (currency_pair) q["symbol"] = currency_pair->symbol();
  auto sent = co_await send(HTTPMethod::GET, "/fapi/v1/openOrders", std::move(q), kSigned, "Get open orders",
                            "get_open_orders");
  if (!sent) co_return lx_core::Err<lx_core::Error>{std::move(sent).error()};
  auto reply =
      read_reply<typename X::template List<usd_futures::GetOrderResult>>(sent.value(), query_futures_detail::kOrderPrefix);
  if (!reply) co_return lx_core::Err<lx_core::Error>{std::move(reply).error()};
  std::vector<Order<usd_futures::GetOrderResult>> out;
  out.reserve(reply.value().size());
  // Each record is moved out of the reply, which must not be read after this loop.
  for (auto& record : reply.value()) out.push_back(usd_futures::unified_order(std::move(record), market_.exchange));
  co_return out;
}

// Gives one balance per asset in the reply. The coin filter and the extra parameters are not
// applied, so a caller wanting certain coins has to pick them from the result.
template <class X>
auto QueryFuturesClient<X>::get_account_balance(std::optional<std::vector<std::string>>, ExtraParams) const
    -> TaskRes<std::vector<lx_core::domain::exchanges::UnifiedBalance>> {
  using lx_core::client::rest::HTTPMethod;
  using lx_core::domain::exchanges::UnifiedBalance;
  using query_futures_detail::decimal;
  auto sent = co_await send(HTTPMethod::GET, "/fapi/v2/account", Query{}, kSigned, "Get wallet balance",
                            "get_account_balance", market_.balance_log);
  if (!sent) co_return lx_core::Err<lx_core::Error>{std::move(sent).error()};
  auto reply = read_reply<usd_futures::GetBalanceResult>(sent.value(), query_futures_detail::kOrderPrefix);
  if (!reply) co_return lx_core::Err<lx_core::Error>{std::move(reply).error()};
  const usd_futures::GetBalanceResult& account = reply.value();
  const bool totals = market_.balances == BalanceSource::AccountTotals;
  std::vector<UnifiedBalance> out;
  out.reserve(account.assets.size());
  for (const auto& asset : account.assets) {
    UnifiedBalance b;
    b.coin = asset.asset;
    if (totals) {
      // Account-wide figures are repeated in each asset's entry: with a total wallet balance of
      // 100 and two assets, both entries report 100. Adding wallet_balance, initial_margin or
      // unrealised_pnl over the coins would count them more than once. Unreadable text becomes 0
      // in the two balance fields, while the optional fields below stay empty, which keeps unknown
      // apart from zero.
      b.wallet_balance = decimal(account.total_wallet_balance).value_or(0.0);
      b.available_balance = decimal(asset.max_withdraw_amount).value_or(0.0);
      b.initial_margin = decimal(account.total_initial_margin);
      b.margin_balance = decimal(asset.margin_balance);
      b.maintenance_margin = decimal(asset.maint_margin);
      b.equity = decimal(asset.margin_balance);
      b.unrealised_pnl = decimal(account.total_unrealized_profit);
    } else {
      // The margin, equity and profit fields keep their defaults here, since this source fills
      // only the two balances.
      b.wallet_balance = asset.wallet_balance;
      b.available_balance = asset.available_balance;
    }
    b.exchange = market_.exchange;
    out.push_back(std::move(b));
  }
  co_return out;
}

// Records can drop out or fail at two stages: the exchange's List skips those that do not read,
// whereas one that reads but does not convert ends the call with its error.
template <class X>
auto QueryFuturesClient<X>::get_open_positions(std::optional<CurrencyPair> currency_pair, ExtraParams) const
    -> TaskRes<std::vector<lx_core::domain::exchanges::UnifiedPosition>> {
  using lx_core::client::rest::HTTPMethod;
  Query q;
  std::string description = "Position information for '";
  if (currency_pair) {
    const std::string symbol = currency_pair->symbol();
    description += "Some(\"" + symbol + "\")";
    q["symbol"] = symbol;
  } else {
    description += "None";
  }
  description += "'";
  auto sent = co_await send(HTTPMethod::GET, "/fapi/v2/positionRisk", std::move(q), kSigned, std::move(description),
                            "position_information");
  if (!sent) co_return lx_core::Err<lx_core::Error>{std::move(sent).error()};
  auto reply = read_reply<typename X::template List<depth_position::PositionRisk>>(sent.value(),
                                                                                    "Unable to parse positions: ");
  if (!reply) co_return lx_core::Err<lx_core::Error>{std::move(reply).error()};
  std::vector<lx_core::domain::exchanges::UnifiedPosition> out;
  out.reserve(reply.value().size());
  // One position that does not convert fails the whole call.
  for (const auto& position : reply.value()) {
    // Conversion uses the contract map loaded at construction, not a fresh list.
    auto unified = depth_position::into_unified(position, parts_.unified_symbol_info, market_.exchange);
    if (!unified) co_return lx_core::Err<lx_core::Error>{std::move(unified).error()};
    out.push_back(std::move(unified).value());
  }
  co_return out;
}

// Answers from the map loaded at construction without a request, so contracts listed since then do
// not appear until a new client is built. Without a pair the caller gets a copy of the whole map.
template <class X>
auto QueryFuturesClient<X>::get_symbol_info(std::optional<CurrencyPair> currency_pair, ExtraParams) const
    -> TaskRes<SymbolInfoMap> {
  if (!currency_pair) co_return parts_.unified_symbol_info;
  const std::string key = currency_pair->symbol_by_exchange(market_.exchange);
  const auto it = parts_.unified_symbol_info.find(key);
  if (it == parts_.unified_symbol_info.end()) co_return lx_core::fail("Unable to find symbol info for " + key);
  SymbolInfoMap one;
  // The single entry keeps the exchange's symbol as its key, so both forms of the answer are
  // looked up the same way.
  one.emplace(key, it->second);
  co_return one;
}

template <class X>
auto QueryFuturesClient<X>::get_order_book_snapshot(CurrencyPair currency_pair, ExtraParams extra_params) const
    -> TaskRes<lx_core::domain::exchanges::UnifiedOrderBook> {
  using lx_core::client::rest::HTTPMethod;
  std::string description = "Order book for '" + currency_pair.to_string() + "'";
  // Of the extra parameters only "limit" has an effect, inside depth_query; without it the deepest
  // listed depth is requested.
  auto q = depth_query(currency_pair.symbol_by_exchange(market_.exchange), market_.exchange, extra_params);
  if (!q) co_return lx_core::Err<lx_core::Error>{std::move(q).error()};
  auto sent = co_await send(HTTPMethod::GET, "/fapi/v1/depth", std::move(q).value(), kUnsigned,
                            std::move(description), "get_order_book_snapshot");
  if (!sent) co_return lx_core::Err<lx_core::Error>{std::move(sent).error()};
  auto reply = read_reply<depth_position::OrderBookSnapshot>(sent.value(), "Unable to parse order book: ");
  if (!reply) co_return lx_core::Err<lx_core::Error>{std::move(reply).error()};
  // The reply carries no pair for the book, so the caller's is handed over, moved only now that
  // the description and query have been built from it.
  co_return snapshot_book(reply.value(), std::move(currency_pair), market_.exchange);
}

}  // namespace lx_exchanges::common

// Instantiates the client, and its construction, for an exchange description.
#define LX_QUERY_FUTURES_CLIENT_INSTANTIATE(X)                                                              \
  namespace lx_exchanges::common {                                                                          \
  template class QueryFuturesClient<X>;                                                                     \
  template Task<lx_core::Res<QueryFuturesParts<X>>> load_query_futures_parts<X>(                            \
      QueryFuturesMarket<X::API>, lx_core::domain::exchanges::config::RestConfigCachedWithAPI<>,            \
      std::shared_ptr<lx_core::client::rest::HttpSender>, HmacSha256Key&);                                  \
  }
