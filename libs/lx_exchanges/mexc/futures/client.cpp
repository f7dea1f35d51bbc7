#include "lx_exchanges/mexc/futures/client.hpp"

// GCC 12 reports the coroutine frames of these operations as freed by a
// mismatched operator delete; Asio's awaitable frames allocate and free
// through their own class operators, so the report is spurious.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include <algorithm>

#include "lx_core/fmt/number.hpp"
#include "lx_core/serde/read.hpp"
#include "lx_core/utils/precision.hpp"
#include "lx_exchanges/binance/models.hpp"
#include "lx_exchanges/common/params.hpp"
#include "lx_exchanges/common/query_frame.hpp"
#include "lx_exchanges/common/query_request.hpp"
#include "lx_exchanges/common/usd_futures_order.hpp"
#include "lx_exchanges/common/snapshot_book.hpp"

namespace lx_exchanges::mexc::futures {

namespace {

using lx_core::client::rest::HTTPMethod;
using lx_core::client::rest::RestResponse;
using common::Query;

constexpr std::string_view kOrderPrefix = "Unable to parse order: ";

using common::read_reply;

using common::usd_futures::unified_order;

// The contract list for the shared construction sequence: one unsigned GET
// of "/api/v1/contract/detail", the reply cached as its text.
struct ContractSource {
  using Reply = models::ContractList;
  using Record = models::SymbolInfoResult;

  Market market;
  const common::HmacSha256Key* rkey;

  std::string_view log_target() const { return market.log_target; }
  Task<Res<Reply>> fetch(const Transport& rest_c, const std::string& base) const {
    auto sent = co_await common::send_query(rest_c, HTTPMethod::GET, base, "/api/v1/contract/detail", Query{}, *rkey,
                                            common::kUnsigned, nullptr, "Get Exchange Info", "get_symbol_info",
                                            common::RawLog{market.log_target});
    if (!sent) co_return lx_core::Err<Error>{std::move(sent).error()};
    co_return read_reply<Reply>(sent.value(), "Unable to parse symbol info: ");
  }
  std::vector<Record>& records(Reply& reply) const { return reply.data; }
  std::string key_of(const Record& record) const { return record.symbol; }
  Res<SymbolInfoMap> to_unified(const Reply& reply) const { return models::into_unified(reply, market.exchange); }
};

}  // namespace

Task<Res<ClientParts>> load_client_parts(Market market, lx_core::domain::exchanges::config::RestConfigCachedWithAPI<> config,
                                         std::shared_ptr<lx_core::client::rest::HttpSender> sender,
                                         common::HmacSha256Key& rkey) {
  // Testnet and Demo have no MEXC host: refused before the cache or the network.
  auto base = rest_base_url(market.api, config.environment);
  if (!base) co_return lx_core::Err<Error>{std::move(base).error()};
  auto key = get_cache_key(market.api, config.environment, "symbol_info");
  if (!key) co_return lx_core::Err<Error>{std::move(key).error()};

  std::string id = mexc::to_string(market.api);
  rkey = common::HmacSha256Key(config.api_secret);
  HeadersBuilderMexc signer(market.api, std::move(config.api_key), config.api_secret,
                            config.recv_window.value_or(common::kDefaultRecvWindow));
  config.api_secret.clear();
  lx_core::domain::exchanges::common::ExchangeErrorHandler<linear::rest::error::ErrorHandlerMexc> handler(
      id, false, market.exchange);
  Transport rest_c = sender ? Transport(std::move(handler), std::move(signer), std::move(sender))
                            : Transport(std::move(handler), std::move(signer));

  // Linear and inverse share the raw contract entry and convert it per market.
  common::SymbolCaching caching{common::SymbolCacheUse::RawReply, config.cache.get(), std::move(key).value()};
  co_return co_await common::load_client_parts(std::move(rest_c), std::move(base).value(), std::move(id),
                                               ContractSource{market, &rkey}, std::move(caching));
}

FuturesClient::FuturesClient(Market market, ClientParts parts, common::HmacSha256Key rkey, common::MillisClock clock)
    : market_(market), parts_(std::move(parts)), rkey_(std::move(rkey)), clock_(clock) {}

void FuturesClient::debug(lx_core::fmt::DebugWriter& w) const {
  w.struct_("Client")
      .field_with("rest_client", [this](lx_core::fmt::DebugWriter& dw) { dw.write(parts_.rest_client.debug()); })
      .field("base_url", parts_.base_url)
      .field("client_id", parts_.client_id)
      .field("rkey", rkey_)
      .field("symbol_info", parts_.symbol_info)
      .field("unified_symbol_info", parts_.unified_symbol_info)
      .finish();
}

Task<Res<RestResponse>> FuturesClient::send(HTTPMethod method, std::string_view path, Query query,
                                            common::QuerySigning signing, std::string description,
                                            std::string_view operation, lx_core::log::Level level) const {
  return common::send_query(parts_.rest_client, method, parts_.base_url, path, std::move(query), rkey_, signing,
                            clock_, std::move(description), operation, common::RawLog{market_.log_target, level});
}

Res<Query> FuturesClient::order_params(const OrderRequest& order) const {
  using Kind = lx_core::domain::exchanges::entities::OrderType::Kind;
  using lx_core::domain::exchanges::entities::OrderSide;
  Query q;
  if (order.client_order_id) q["newClientOrderId"] = order.client_order_id->str();
  q["symbol"] = order.currency_pair.base + order.currency_pair.quote;
  const auto it = parts_.symbol_info.find(order.currency_pair.symbol(U'_'));
  if (it == parts_.symbol_info.end())
    return lx_core::fail("This currency pair is invalid: " + order.currency_pair.debug_string());
  const models::SymbolInfoResult& contract = it->second;

  const double quantity = order.quantity;
  if (!(quantity >= contract.price_unit)) {
    return lx_core::fail("The quantity is invalid: " + lx_core::fmt::f64_debug(quantity) +
                         ", quantity must be within: " + lx_core::fmt::f64_debug(contract.price_unit));
  }
  auto places = lx_core::utils::precision::get_decimal_place(contract.price_unit);
  if (!places) {
    return lx_core::fail("The quantity is invalid: " + lx_core::fmt::f64_debug(quantity) +
                         ", quantity must be within: " + lx_core::fmt::f64_debug(contract.price_unit));
  }
  auto cut = lx_core::utils::precision::round_with_precision(quantity, places.value());
  if (!cut) return lx_core::Err<Error>{std::move(cut).error()};
  if (!(cut.value() * order.price >= contract.min_vol)) {
    return lx_core::fail("The order value is invalid: " + lx_core::fmt::f64_debug(order.price * quantity) +
                         ", order value must be greater than: " + lx_core::fmt::f64_debug(contract.min_vol));
  }

  switch (order.order_type.kind()) {
    case Kind::Market: q["quantity"] = lx_core::fmt::f64_display(cut.value()); break;
    case Kind::Limit:
      q["quantity"] = lx_core::fmt::f64_display(quantity);
      q["price"] = lx_core::fmt::f64_display(order.price);
      q["timeInForce"] =
          order.post_only ? "PostOnly" : lx_core::domain::exchanges::entities::to_string(order.time_in_force);
      break;
    case Kind::StopLimit:
      q["quantity"] = lx_core::fmt::f64_display(quantity);
      q["price"] = lx_core::fmt::f64_display(order.price);
      q["stopPrice"] = lx_core::fmt::f64_display(order.order_type.trigger_price());
      break;
    case Kind::StopMarket:
      q["closePosition"] = "true";
      q["stopPrice"] = lx_core::fmt::f64_display(order.order_type.trigger_price());
      break;
    default: break;
  }
  if (order.reduce_only && !order.hedge_mode) q["reduceOnly"] = "true";
  const bool buy = order.side == OrderSide::Buy;
  // Hedge mode: opening buys and reducing sells act on the long side.
  q["positionSide"] = !order.hedge_mode ? "BOTH" : (buy != order.reduce_only ? "LONG" : "SHORT");
  q["side"] = lx_core::domain::exchanges::entities::to_exchange_format(order.side, market_.exchange);
  q["type"] = order.order_type.to_string();
  static constexpr std::string_view kExtras[] = {"stopPrice",     "workingType",   "callbackRate",    "priceProtect",
                                                 "closePosition", "activationPrice", "newOrderRespType"};
  if (order.extra_params) {
    for (const auto& [key, value] : *order.extra_params)
      if (std::find(std::begin(kExtras), std::end(kExtras), key) != std::end(kExtras)) q[key] = value;
  }
  return q;
}

Task<Res<Order<models::CreateOrderResult>>> FuturesClient::place_order(OrderRequest order) const {
  std::string description = "Place order for " + lx_core::fmt::debug_string(order);
  auto params = order_params(order);
  if (!params) co_return lx_core::Err<Error>{std::move(params).error()};
  auto sent = co_await send(HTTPMethod::POST, "/fapi/v1/order", std::move(params).value(), common::kSigned,
                            std::move(description), "place_order");
  if (!sent) co_return lx_core::Err<Error>{std::move(sent).error()};
  auto reply = read_reply<models::CreateOrderResult>(sent.value(), kOrderPrefix);
  if (!reply) co_return lx_core::Err<Error>{std::move(reply).error()};
  co_return unified_order(std::move(reply).value(), market_.exchange);
}

Task<Res<Order<models::CancelOrderResult>>> FuturesClient::cancel_order(CancelOrderRequest request) const {
  if (!request.currency_pair) co_return lx_core::fail("Symbol is required!");
  Query q;
  q["symbol"] = request.currency_pair->base + request.currency_pair->quote;
  q[request.order_id.is_exchange() ? "orderId" : "origClientOrderId"] = request.order_id.str();
  auto sent = co_await send(HTTPMethod::DELETE, "/fapi/v1/order", std::move(q), common::kSigned, "Cancel order",
                            "cancel_order");
  if (!sent) co_return lx_core::Err<Error>{std::move(sent).error()};
  auto reply = read_reply<models::CancelOrderResult>(sent.value(), kOrderPrefix);
  if (!reply) co_return lx_core::Err<Error>{std::move(reply).error()};
  co_return unified_order(std::move(reply).value(), market_.exchange);
}

Task<Res<void>> FuturesClient::cancel_all_orders(CancelAllOrdersRequest request) const {
  Query q;
  q["symbol"] = request.currency_pair.base + request.currency_pair.quote;
  co_return co_await common::usd_futures::cancel_all(parts_.rest_client, parts_.base_url, "/fapi/v1/allOpenOrders",
                                                     std::move(q), rkey_, clock_, market_.log_target);
}

Task<Res<std::vector<Order<models::GetOrderResult>>>> FuturesClient::get_open_orders(
    std::optional<CurrencyPair> currency_pair, ExtraParams) const {
  Query q;
  if (currency_pair) q["symbol"] = currency_pair->symbol();
  auto sent = co_await send(HTTPMethod::GET, "/fapi/v1/openOrders", std::move(q), common::kSigned, "Get open orders",
                            "get_open_orders");
  if (!sent) co_return lx_core::Err<Error>{std::move(sent).error()};
  auto reply = read_reply<std::vector<models::GetOrderResult>>(sent.value(), kOrderPrefix);
  if (!reply) co_return lx_core::Err<Error>{std::move(reply).error()};
  std::vector<Order<models::GetOrderResult>> out;
  out.reserve(reply.value().size());
  for (auto& record : reply.value()) out.push_back(unified_order(std::move(record), market_.exchange));
  co_return out;
}

Task<Res<std::vector<UnifiedBalance>>> FuturesClient::get_account_balance(std::optional<std::vector<std::string>>,
                                                                          ExtraParams) const {
  auto sent = co_await send(HTTPMethod::GET, "/fapi/v2/account", Query{}, common::kSigned, "Get wallet balance",
                            "get_account_balance", lx_core::log::Level::Info);
  if (!sent) co_return lx_core::Err<Error>{std::move(sent).error()};
  auto reply = read_reply<models::GetBalanceResult>(sent.value(), kOrderPrefix);
  if (!reply) co_return lx_core::Err<Error>{std::move(reply).error()};
  std::vector<UnifiedBalance> out;
  out.reserve(reply.value().assets.size());
  for (auto& asset : reply.value().assets) {
    UnifiedBalance b;
    b.coin = std::move(asset.asset);
    b.wallet_balance = asset.wallet_balance;
    b.available_balance = asset.available_balance;
    b.exchange = market_.exchange;
    out.push_back(std::move(b));
  }
  co_return out;
}

Task<Res<std::vector<UnifiedPosition>>> FuturesClient::get_open_positions(std::optional<CurrencyPair> currency_pair,
                                                                         ExtraParams) const {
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
  auto sent = co_await send(HTTPMethod::GET, "/fapi/v2/positionRisk", std::move(q), common::kSigned,
                            std::move(description), "position_information");
  if (!sent) co_return lx_core::Err<Error>{std::move(sent).error()};
  auto reply = read_reply<std::vector<binance::models::PositionRisk>>(sent.value(), "Unable to parse positions: ");
  if (!reply) co_return lx_core::Err<Error>{std::move(reply).error()};
  std::vector<UnifiedPosition> out;
  out.reserve(reply.value().size());
  // One position that does not convert fails the whole call.
  for (const auto& position : reply.value()) {
    auto unified = binance::models::into_unified(position, parts_.unified_symbol_info, Exchange::MexcLinear);
    if (!unified) co_return lx_core::Err<Error>{std::move(unified).error()};
    out.push_back(std::move(unified).value());
  }
  co_return out;
}

Task<Res<SymbolInfoMap>> FuturesClient::get_symbol_info(std::optional<CurrencyPair> currency_pair,
                                                       ExtraParams) const {
  if (!currency_pair) co_return parts_.unified_symbol_info;
  const std::string key = currency_pair->symbol(U'_');
  const auto it = parts_.unified_symbol_info.find(key);
  if (it == parts_.unified_symbol_info.end()) co_return lx_core::fail("Unable to find symbol info for " + key);
  SymbolInfoMap one;
  one.emplace(key, it->second);
  co_return one;
}

Task<Res<UnifiedOrderBook>> FuturesClient::get_order_book_snapshot(CurrencyPair currency_pair,
                                                                  ExtraParams extra_params) const {
  std::string description = "Order book for '" + currency_pair.to_string() + "'";
  auto q = common::depth_query(currency_pair.symbol(U'_'), market_.exchange, extra_params);
  if (!q) co_return lx_core::Err<Error>{std::move(q).error()};
  auto sent = co_await send(HTTPMethod::GET, "/fapi/v1/depth", std::move(q).value(), common::kUnsigned,
                            std::move(description), "get_order_book_snapshot");
  if (!sent) co_return lx_core::Err<Error>{std::move(sent).error()};
  auto reply = read_reply<binance::models::OrderBookSnapshot>(sent.value(), "Unable to parse order book: ");
  if (!reply) co_return lx_core::Err<Error>{std::move(reply).error()};
  co_return common::snapshot_book(reply.value(), std::move(currency_pair), market_.exchange);
}

}  // namespace lx_exchanges::mexc::futures
