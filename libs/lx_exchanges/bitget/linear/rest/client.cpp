#include "lx_exchanges/bitget/linear/rest/client.hpp"

#include <algorithm>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "lx_core/client/rest/exchange_error_handler.hpp"
#include "lx_core/fmt/number.hpp"
#include "lx_core/log/log.hpp"
#include "lx_core/utils/decimal.hpp"
#include "lx_core/serde/deserializer.hpp"
#include "lx_core/utils/time.hpp"
#include "lx_exchanges/bitget/order_kinds.hpp"
#include "lx_exchanges/common/bool_param.hpp"
#include "lx_exchanges/common/order_price.hpp"
#include "lx_exchanges/common/params.hpp"
#include "lx_exchanges/common/request.hpp"
#include "lx_exchanges/common/quantity.hpp"
#include "lx_exchanges/common/query_request.hpp"

namespace lx_exchanges::bitget::linear::rest::client {

namespace {

using common::Query;
using common::read_reply;
using lx_core::client::rest::ExtraHeaders;
using lx_core::client::rest::RestResponse;
using lx_core::domain::exchanges::entities::ClientOrderId;
using lx_core::domain::exchanges::entities::ExchangeOrderId;
using lx_core::domain::exchanges::entities::OrderSide;
using lx_core::domain::exchanges::entities::OrderStatus;
using lx_core::domain::exchanges::entities::OrderType;
using lx_core::domain::exchanges::entities::PositionMargin;
using lx_core::domain::exchanges::entities::PositionSide;
using lx_core::domain::exchanges::entities::TimeInForce;
using Kind = OrderType::Kind;
using common::find_param;
using common::quoted;

constexpr std::string_view kProductType = "usdt-futures";
constexpr std::string_view kOrderPrefix = "Unable to parse order: ";
constexpr common::RawLog kLog{kLogTarget, lx_core::log::Level::Debug};

template <class T>
using Reply = models::Response<T>;

lx_core::Err<Error> fail_with(Error e) { return lx_core::Err<Error>{std::move(e)}; }

// The contract list for the shared construction sequence: one signed GET of
// "/api/v2/mix/market/contracts", the reply cached as its writer's text.
struct ContractSource {
  using Reply = models::ContractList;
  using Record = models::FuturesSymbolInfo;

  std::string_view log_target() const { return kLogTarget; }
  Task<Res<Reply>> fetch(const Transport& transport, const std::string& base) const {
    const Query query{{"productType", std::string(kProductType)}};
    auto sent = co_await common::send_get(transport, base, "/api/v2/mix/market/contracts", query,
                                          "Get symbol info", "get_symbol_info", kLog);
    if (!sent) co_return fail_with(std::move(sent).error());
    co_return read_reply<Reply>(sent.value(), "Unable to parse symbol info: ");
  }
  std::vector<Record>& records(Reply& reply) const { return reply.data; }
  std::string key_of(const Record& record) const { return record.symbol; }
  Res<SymbolInfoMap> to_unified(const Reply& reply) const { return models::into_unified(reply); }
};

// The pair's symbol text, checked as a query value.
Res<std::string> query_symbol(const CurrencyPair& pair) {
  std::string symbol = pair.symbol();
  auto ok = common::check_query_text("symbol", symbol);
  if (!ok) return fail_with(std::move(ok).error());
  return symbol;
}

// The time of `millis`, or the ParsingError "<prefix><field> out of range: <millis>".
Res<lx_core::utils::time::UtcDateTime> time_of(std::int64_t millis, std::string_view prefix, std::string_view field) {
  auto t = lx_core::utils::time::get_datetime_from_millis(millis);
  if (t) return t.value();
  lx_core::domain::exchanges::common::ExchangeError e;
  e.error_type = lx_core::domain::exchanges::common::ExchangeErrorType(
      lx_core::domain::exchanges::common::ExchangeErrorKind::ParsingError);
  e.message = std::string(prefix) + std::string(field) + " out of range: " + std::to_string(millis);
  return fail_with(Error(std::move(e)));
}

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

Res<OrderSide> side_of(std::string_view text) {
  const std::string s = lower(text);
  if (s == "buy") return OrderSide::Buy;
  if (s == "sell") return OrderSide::Sell;
  return lx_core::fail("Unknown side: " + quoted(text));
}

Res<OrderType> type_of(std::string_view text) {
  const std::string s = lower(text);
  if (s == "limit") return OrderType(Kind::Limit);
  if (s == "market") return OrderType(Kind::Market);
  return lx_core::fail("Unknown type: " + quoted(text));
}

// "force" of an order: post-only limits, the request's time in force in
// lower case for the other priced kinds, "ioc" for market orders.
std::string force_of(const OrderRequest& order) {
  const Kind kind = order.order_type.kind();
  if (order.post_only && kind == Kind::Limit) return "post_only";
  if (kind == Kind::Market) return "ioc";
  if (order.time_in_force == TimeInForce::PostOnly) return "post_only";
  return lower(lx_core::domain::exchanges::entities::to_string(order.time_in_force));
}

// The extra parameters of an order, last: typed keys are checked, "Referer"
// goes to the header values, every other key is copied into the body.
Res<void> put_order_extras(Body& body, ExtraHeaders& headers, const ExtraParams& extra) {
  if (!extra) return {};
  for (const auto& [key, value] : *extra) {
    if (key == "mmp") {
      auto v = common::read_bool_param("mmp", value);
      if (!v) return fail_with(std::move(v).error());
      body[key] = v.value();
    } else if (key == "closeOnTrigger") {
      auto v = common::read_bool_param("closeOnTrigger", value);
      if (!v) return fail_with(std::move(v).error());
      body[key] = v.value() ? "true" : "false";
    } else if (key == "presetStopLossPrice" || key == "presetStopSurplusPrice") {
      auto v = common::read_float_param(key == "presetStopLossPrice" ? "stopLoss" : "takeProfit", value);
      if (!v) return fail_with(std::move(v).error());
      body[key] = lx_core::fmt::f64_display(v.value());
    } else if (key == "Referer") {
      headers[key] = boost::json::string(value);
    } else {
      body[key] = boost::json::string(value);
    }
  }
  return {};
}

// Each entry of a cancel-all reply's "failureList", as a warning.
void warn_failed_cancels(std::string_view content) {
  boost::system::error_code ec;
  const boost::json::value reply = boost::json::parse(content, ec);
  if (ec || !reply.is_object()) return;
  const auto* data = reply.get_object().if_contains("data");
  if (data == nullptr || !data->is_object()) return;
  const auto* failures = data->get_object().if_contains("failureList");
  if (failures == nullptr || !failures->is_array()) return;
  for (const auto& entry : failures->get_array())
    LX_WARN(kLogTarget, "Bitget could not cancel the order " + boost::json::serialize(entry));
}

// A position side from "posMode" and "holdSide".
Res<PositionSide> position_side_of(const models::PositionInfo& p) {
  if (p.hold_side.empty() || p.hold_side == "None") return PositionSide::Closed;
  const bool hedge = p.pos_mode == "hedge_mode";
  if (hedge || p.pos_mode == "one_way_mode") {
    if (p.hold_side == "long") return hedge ? PositionSide::HedgeLong : PositionSide::OneWayLong;
    if (p.hold_side == "short") return hedge ? PositionSide::HedgeShort : PositionSide::OneWayShort;
  }
  return lx_core::fail("invalid position index: " + p.pos_mode);
}

// The symbol text with every "USDT" removed.
std::string base_without_usdt(std::string symbol) {
  for (std::size_t at; (at = symbol.find("USDT")) != std::string::npos;) symbol.erase(at, 4);
  return symbol;
}

Res<UnifiedPosition> position_of(const models::PositionInfo& p) {
  UnifiedPosition u;
  u.symbol = CurrencyPair(base_without_usdt(p.symbol), "USDT");
  auto side = position_side_of(p);
  if (!side) return fail_with(std::move(side).error());
  u.position_side = side.value();
  if (p.margin_mode == "crossed") {
    u.margin = PositionMargin::Cross;
  } else if (p.margin_mode == "isolated") {
    u.margin = PositionMargin::Isolated;
  } else {
    return lx_core::fail("invalid trade mode: " + p.margin_mode);
  }
  auto time = time_of(p.c_time, "Unable to parse positions: ", "cTime");
  if (!time) return fail_with(std::move(time).error());
  u.updated_time = time.value();
  u.quantity = p.total;
  u.value = p.total * p.open_price_avg;
  u.entry_price = p.open_price_avg;
  u.cumulative_realized_pnl = p.achieved_profits;
  u.unrealized_pnl = p.unrealized_pl;
  u.liquidation_price = p.liquidation_price;
  u.initial_margin = u.value / p.leverage;
  u.leverage = p.leverage;
  u.exchange = Exchange::BitgetLinear;
  return u;
}

// An open order of the pending list, all but its record; fails on a side,
// order type or reduce-only text the client does not know.
Res<Order<models::GetOrderData>> open_order_of(const models::GetOrderData& o) {
  auto side = side_of(o.side);
  if (!side) return fail_with(std::move(side).error());
  auto type = type_of(o.order_type);
  if (!type) return fail_with(std::move(type).error());
  const std::string reduce = lower(o.reduce_only);
  if (reduce != "yes" && reduce != "no") return lx_core::fail("Unknown reduce_only value: " + quoted(o.reduce_only));
  Order<models::GetOrderData> u;
  u.exchange_order_id = ExchangeOrderId(o.order_id);
  u.client_order_id = ClientOrderId(o.client_oid);
  u.symbol = o.symbol;
  u.price = o.price.value_or(0.0);
  u.quantity = o.size;
  u.order_type = type.value();
  u.side = side.value();
  u.reduce_only = reduce == "yes";
  u.time_in_force = o.force;
  u.exchange = Exchange::BitgetLinear;
  return u;
}

// Bitget writes coin names in either case ("USDT", "usdt").
bool same_coin(std::string_view a, std::string_view b) { return lower(a) == lower(b); }

double number_or_zero(const std::string& text) {
  auto v = lx_core::utils::deserializer::parse_float_text(text);
  return v ? v.value() : 0.0;
}

}  // namespace

Task<Res<ClientParts>> load_client_parts(PassphraseConfig config, std::optional<std::string> client_id,
                                         std::shared_ptr<lx_core::client::rest::HttpSender> sender) {
  // Only the main network has a Bitget host: refused before the cache or the network.
  auto base = rest_base_url(API::Linear, config.environment);
  if (!base) co_return fail_with(std::move(base).error());
  auto key = get_cache_key(config.environment, "symbol_info");
  if (!key) co_return fail_with(std::move(key).error());

  std::string id = client_id ? std::move(*client_id) : bitget::to_string(API::Linear);
  HeadersBuilderBitget signer(std::move(config.api_key), config.api_secret, std::move(config.api_passphrase));
  config.api_secret.clear();
  lx_core::domain::exchanges::common::ExchangeErrorHandler<ErrorHandlerBitget> handler(id, false,
                                                                                        Exchange::BitgetLinear);
  Transport transport = sender ? Transport(std::move(handler), std::move(signer), std::move(sender))
                               : Transport(std::move(handler), std::move(signer));
  common::SymbolCaching caching{common::SymbolCacheUse::RawReply, config.cache.get(), std::move(key).value()};
  co_return co_await common::load_client_parts(std::move(transport), std::move(base).value(), std::move(id),
                                               ContractSource{}, std::move(caching));
}

Task<Res<Client>> Client::create(PassphraseConfig config, std::optional<std::string> client_id,
                                 std::shared_ptr<lx_core::client::rest::HttpSender> sender) {
  auto parts = co_await load_client_parts(std::move(config), std::move(client_id), std::move(sender));
  if (!parts) co_return fail_with(std::move(parts).error());
  co_return Client(std::move(parts).value());
}

void Client::debug(lx_core::fmt::DebugWriter& w) const {
  w.struct_("Client")
      .field_with("rest_client", [this](lx_core::fmt::DebugWriter& dw) { dw.write(parts_.rest_client.debug()); })
      .field("base_url", parts_.base_url)
      .field("client_id", parts_.client_id)
      .field("symbol_info", parts_.symbol_info)
      .field("unified_symbol_info", parts_.unified_symbol_info)
      .finish();
}

// ---------------------------------------------------------------- orders

Res<Body> Client::order_body(const OrderRequest& order, ExtraHeaders& headers) const {
  const Kind kind = order.order_type.kind();
  if (kind != Kind::Market && kind != Kind::Limit && kind != Kind::StopMarket && kind != Kind::StopLimit)
    return lx_core::fail("Invalid order type: " + lx_core::fmt::debug_string(order.order_type));
  // This endpoint reads no trigger: a stop would be placed at once.
  if (auto taken = common::check_kind(Exchange::BitgetLinear, kLinearOrderKinds, order.order_type); !taken)
    return fail_with(std::move(taken).error());
  const std::string symbol = order.currency_pair.symbol();
  const auto it = parts_.unified_symbol_info.find(symbol);
  if (it == parts_.unified_symbol_info.end())
    return lx_core::fail("This currency pair is invalid: " + order.currency_pair.debug_string());
  auto fits = common::check_quantity_bounds(order.quantity, it->second.min_qty, it->second.max_qty);
  if (!fits) return fail_with(std::move(fits).error());
  auto size = common::cut_to_places_of(order.quantity, it->second.min_qty);
  if (!size) return fail_with(std::move(size).error());

  const bool market = kind == Kind::Market || kind == Kind::StopMarket;
  Body body;
  body["symbol"] = boost::json::string(symbol);
  body["reduceOnly"] = order.reduce_only ? "YES" : "NO";
  body["side"] = order.side == OrderSide::Buy ? "buy" : "sell";
  body["productType"] = kProductType;
  body["orderType"] = market ? "market" : "limit";
  body["size"] = boost::json::string(lx_core::fmt::f64_display(size.value()));
  if (order.hedge_mode) body["tradeSide"] = order.reduce_only ? "close" : "open";
  body["force"] = boost::json::string(force_of(order));
  if (!market) body["price"] = boost::json::string(lx_core::fmt::f64_display(order.price));
  if (order.client_order_id) body["clientOid"] = boost::json::string(order.client_order_id->str());
  body["marginCoin"] = "USDT";
  body["marginMode"] = "isolated";
  auto extras = put_order_extras(body, headers, order.extra_params);
  if (!extras) return fail_with(std::move(extras).error());
  return body;
}

Task<Res<Order<models::CreateOrderResult>>> Client::place_order(OrderRequest order) const {
  std::string label = lx_core::domain::exchanges::common::request_description(
      [&] { return "Place order for " + lx_core::fmt::debug_string(order); });
  ExtraHeaders headers;
  auto body = order_body(order, headers);
  if (!body) co_return fail_with(std::move(body).error());
  auto sent = co_await common::send_post(parts_.rest_client, parts_.base_url, "/api/v2/mix/order/place-order",
                                         std::move(body).value(), std::move(headers), std::move(label),
                                         "place_order", kLog);
  if (!sent) co_return fail_with(std::move(sent).error());
  auto reply = read_reply<Reply<models::CreateOrderResult>>(sent.value(), kOrderPrefix);
  if (!reply) co_return fail_with(std::move(reply).error());
  models::CreateOrderResult& r = reply.value().data;
  Order<models::CreateOrderResult> out;
  out.exchange_order_id = ExchangeOrderId(r.order_id);
  out.client_order_id = ClientOrderId(r.client_oid);
  out.symbol = order.currency_pair.symbol();
  out.price = order.price;
  out.quantity = order.quantity;
  out.order_type = order.order_type;
  out.side = order.side;
  out.reduce_only = order.reduce_only;
  out.time_in_force = order.time_in_force;
  out.exchange = Exchange::BitgetLinear;
  out.orig = std::move(r);
  co_return out;
}

Task<Res<Order<models::CreateOrderResult>>> Client::cancel_order(CancelOrderRequest request) const {
  if (!request.currency_pair) co_return lx_core::fail("Symbol is required!");
  Body body;
  body["productType"] = kProductType;
  body["symbol"] = boost::json::string(request.currency_pair->symbol());
  body[request.order_id.is_exchange() ? "orderId" : "clientOid"] = boost::json::string(request.order_id.str());
  auto sent = co_await common::send_post(parts_.rest_client, parts_.base_url, "/api/v2/mix/order/cancel-order",
                                         std::move(body), std::nullopt, "Cancel order", "cancel_order", kLog);
  if (!sent) co_return fail_with(std::move(sent).error());
  auto reply = read_reply<Reply<models::CreateOrderResult>>(sent.value(), kOrderPrefix);
  if (!reply) co_return fail_with(std::move(reply).error());
  models::CreateOrderResult& r = reply.value().data;
  Order<models::CreateOrderResult> out;
  out.exchange_order_id = ExchangeOrderId(r.order_id);
  out.client_order_id = ClientOrderId(r.client_oid);
  out.symbol = request.currency_pair->symbol();
  out.exchange = Exchange::BitgetLinear;
  out.orig = std::move(r);
  co_return out;
}

Task<Res<void>> Client::cancel_all_orders(CancelAllOrdersRequest request) const {
  Body body;
  body["productType"] = kProductType;
  body["symbol"] = boost::json::string(request.currency_pair.symbol());
  auto sent = co_await common::send_post(parts_.rest_client, parts_.base_url,
                                         "/api/v2/mix/order/cancel-all-orders", std::move(body), std::nullopt,
                                         "Cancel all order", "cancel_all_orders", kLog);
  if (!sent) co_return fail_with(std::move(sent).error());
  warn_failed_cancels(sent.value().content);
  co_return Res<void>{};
}

Task<Res<std::vector<Order<models::GetOrderData>>>> Client::get_open_orders(std::optional<CurrencyPair> currency_pair,
                                                                            ExtraParams extra_params) const {
  if (const std::string* limit = find_param(extra_params, "limit")) {
    auto ok = common::read_unsigned(*limit, UINT64_MAX);
    if (!ok) co_return lx_core::fail("Unable to parse limit value: " + quoted(*limit) + ", error: " + std::string(ok.error()));
  }
  Query query{{"productType", std::string(kProductType)}};
  if (currency_pair) {
    auto symbol = query_symbol(*currency_pair);
    if (!symbol) co_return fail_with(std::move(symbol).error());
    query["symbol"] = std::move(symbol).value();
  }
  auto sent = co_await common::send_get(parts_.rest_client, parts_.base_url, "/api/v2/mix/order/orders-pending",
                                        query, "Get open orders", "get_open_orders", kLog);
  if (!sent) co_return fail_with(std::move(sent).error());
  auto reply = read_reply<Reply<models::GetOrderResult>>(sent.value(), kOrderPrefix);
  if (!reply) co_return fail_with(std::move(reply).error());
  std::optional<lx_core::serde::SkippingList<models::GetOrderData>>& list = reply.value().data.entrusted_list;
  std::vector<Order<models::GetOrderData>> out;
  if (!list) co_return out;
  out.reserve(list->size());
  for (models::GetOrderData& o : *list) {
    auto u = open_order_of(o);
    if (!u) {
      LX_WARN(kLogTarget, "Skipping the open order " + quoted(o.order_id) + ": " + u.error().to_string());
      continue;
    }
    u.value().orig = std::move(o);  // each order carries its own record
    out.push_back(std::move(u).value());
  }
  co_return out;
}

Task<Res<UnifiedOrderUpdate>> Client::get_order_details(CurrencyPair currency_pair, std::string client_order_id) const {
  constexpr std::string_view kPrefix = "Unable to parse order details from Bitget: ";
  auto id_ok = common::check_query_text("clientOid", client_order_id);
  if (!id_ok) co_return fail_with(std::move(id_ok).error());
  auto symbol = query_symbol(currency_pair);
  if (!symbol) co_return fail_with(std::move(symbol).error());
  const Query query{{"clientOid", client_order_id},
                    {"productType", std::string(kProductType)},
                    {"symbol", std::move(symbol).value()}};
  auto sent = co_await common::send_get(parts_.rest_client, parts_.base_url, "/api/v2/mix/order/detail", query,
                                        "Retrieving order details", "get_order_details",
                                        common::RawLog{kLogTarget, lx_core::log::Level::Off});
  if (!sent) co_return fail_with(std::move(sent).error());
  LX_DEBUG(kLogTarget, "Raw response from [get_order_details]: " + quoted(sent.value().content));
  auto reply = read_reply<Reply<models::GetOrderData>>(sent.value(), kPrefix);
  if (!reply) co_return fail_with(std::move(reply).error());
  const models::GetOrderData& o = reply.value().data;
  auto side = side_of(o.side);
  if (!side) co_return fail_with(std::move(side).error());
  auto type = type_of(o.order_type);
  if (!type) co_return fail_with(std::move(type).error());
  auto order_time = time_of(o.c_time, kPrefix, "cTime");
  if (!order_time) co_return fail_with(std::move(order_time).error());
  auto updated_time = time_of(o.u_time, kPrefix, "uTime");
  if (!updated_time) co_return fail_with(std::move(updated_time).error());

  UnifiedOrderUpdate u;
  const std::size_t usdt = o.symbol.find("USDT");
  u.symbol = CurrencyPair(usdt == std::string::npos ? o.symbol : o.symbol.substr(0, usdt), "USDT");
  u.exchange_order_id = o.order_id;
  u.client_order_id = o.client_oid;
  u.order_type = type.value();
  u.side = side.value();
  u.size = o.size;
  u.filled_size = o.base_volume;
  u.remain_size = lx_core::utils::decimal::difference(o.size, o.base_volume);
  u.status = o.status == OrderStatus::Cancelled && o.base_volume != 0.0 ? OrderStatus::PartiallyFilledCancelled
                                                                        : o.status;
  u.price = common::reported_price(o.price_avg, o.base_volume, o.price);
  u.order_time = order_time.value();
  u.updated_time = updated_time.value();
  u.is_reduce_only = lower(o.reduce_only) == "yes";
  u.is_hedge_mode = o.pos_mode != "one_way_mode";
  u.time_in_force = o.force;
  u.exchange = Exchange::BitgetLinear;
  co_return u;
}

// ---------------------------------------------------------------- account

Task<Res<std::vector<UnifiedBalance>>> Client::get_account_balance(std::optional<std::vector<std::string>> coins,
                                                                   ExtraParams extra_params) const {
  constexpr std::string_view kNeedsCoin = "Account Balance for bitget requires marginCoin in extra params";
  constexpr std::string_view kNeedsPair = "Account Balance for bitget requires Trading Pair params";
  if (!extra_params) co_return lx_core::fail(std::string(kNeedsCoin));
  if (!coins) co_return lx_core::fail(std::string(kNeedsPair));
  const std::string* margin_coin = find_param(extra_params, "marginCoin");
  if (margin_coin == nullptr) co_return lx_core::fail(std::string(kNeedsCoin));
  if (coins->empty()) co_return lx_core::fail(std::string(kNeedsPair));
  Query query{{"productType", "USDT-FUTURES"}};
  for (auto [key, value] : {std::pair<const char*, std::string>{"marginCoin", *margin_coin},
                            std::pair<const char*, std::string>{"symbol", coins->back() + "USDT"}}) {
    auto ok = common::check_query_text(key, value);
    if (!ok) co_return fail_with(std::move(ok).error());
    query[key] = std::move(value);
  }
  auto sent = co_await common::send_get(parts_.rest_client, parts_.base_url, "/api/v2/mix/account/account",
                                        query, "Get wallet balance", "get_account_balance", kLog);
  if (!sent) co_return fail_with(std::move(sent).error());
  auto reply = read_reply<Reply<models::GetBalanceData>>(sent.value(), "Unable to parse balance: ");
  if (!reply) co_return fail_with(std::move(reply).error());
  const models::GetBalanceData& a = reply.value().data;
  // The USDT-futures account is the one of margin coin USDT; an account of
  // another coin (coin-margined, USDC) is not reported as USDT.
  if (!same_coin(a.margin_coin, "USDT")) {
    LX_DEBUG(kLogTarget, "Bitget answered the account of margin coin " + quoted(a.margin_coin) +
                             ", which the USDT-futures client does not report");
    co_return std::vector<UnifiedBalance>{};
  }
  const double equity = number_or_zero(a.usdt_equity);
  const double pnl = number_or_zero(a.unrealized_pl);
  const double wallet = equity - pnl;
  UnifiedBalance b;
  b.coin = "USDT";
  b.equity = equity;
  b.unrealised_pnl = pnl;
  b.wallet_balance = wallet;
  // The account answer tells no initial or maintenance margin.
  b.margin_balance = equity;
  b.available_balance = number_or_zero(a.available);
  b.exchange = Exchange::BitgetLinear;
  co_return std::vector<UnifiedBalance>{std::move(b)};
}

Task<Res<bool>> Client::get_current_hedge_mode(ExtraParams extra_params) const {
  Query query{{"marginCoin", "USDT"}, {"productType", "USDT-FUTURES"}};
  // Bitget requires a symbol; any contract of the account tells its mode.
  if (!parts_.symbol_info.empty()) {
    query["symbol"] =
        std::min_element(parts_.symbol_info.begin(), parts_.symbol_info.end(), [](const auto& a, const auto& b) {
          return a.first < b.first;
        })->first;
  }
  for (const char* key : {"marginCoin", "symbol"}) {
    const std::string* value = find_param(extra_params, key);
    if (value == nullptr) continue;
    auto ok = common::check_query_text(key, *value);
    if (!ok) co_return fail_with(std::move(ok).error());
    query[key] = *value;
  }
  if (query.find("symbol") == query.end())
    co_return lx_core::fail("Unable to tell the position mode: BitgetLinear knows no symbol to ask about");
  auto sent = co_await common::send_get(parts_.rest_client, parts_.base_url, "/api/v2/mix/account/account",
                                        query, "Retrieving position info", "get_position_info", kLog);
  if (!sent) co_return fail_with(std::move(sent).error());
  auto reply = read_reply<Reply<models::GetBalanceData>>(sent.value(), "Unable to parse position info from Bitget: ");
  if (!reply) co_return fail_with(std::move(reply).error());
  co_return reply.value().data.pos_mode == "hedge_mode";
}

Task<Res<std::vector<UnifiedPosition>>> Client::get_open_positions(std::optional<CurrencyPair> currency_pair,
                                                                   ExtraParams extra_params) const {
  Query query{{"productType", std::string(kProductType)}, {"marginCoin", "USDT"}};
  std::string_view path = "/api/v2/mix/position/all-position";
  if (currency_pair) {
    auto symbol = query_symbol(*currency_pair);
    if (!symbol) co_return fail_with(std::move(symbol).error());
    query["symbol"] = std::move(symbol).value();
    path = "/api/v2/mix/position/single-position";
  }
  if (const std::string* coin = find_param(extra_params, "marginCoin")) {
    auto ok = common::check_query_text("marginCoin", *coin);
    if (!ok) co_return fail_with(std::move(ok).error());
    query["marginCoin"] = *coin;
  }
  auto sent = co_await common::send_get(parts_.rest_client, parts_.base_url, path, query, "Get open positions",
                                        "get_open_positions", kLog);
  if (!sent) co_return fail_with(std::move(sent).error());
  auto reply = read_reply<Reply<lx_core::serde::SkippingList<models::PositionInfo>>>(sent.value(),
                                                                                      "Unable to parse positions: ");
  if (!reply) co_return fail_with(std::move(reply).error());
  std::vector<UnifiedPosition> out;
  out.reserve(reply.value().data.size());
  for (const models::PositionInfo& p : reply.value().data) {
    auto position = position_of(p);
    if (!position) {
      LX_WARN(kLogTarget, "Skipping the position of " + quoted(p.symbol) + ": " + position.error().to_string());
      continue;
    }
    out.push_back(std::move(position).value());
  }
  co_return out;
}

// ---------------------------------------------------------------- market

Task<Res<UnifiedOrderBook>> Client::get_order_book_snapshot(CurrencyPair currency_pair, ExtraParams) const {
  constexpr std::string_view kPrefix = "Unable to parse fee rate from Bitget: ";
  auto symbol = query_symbol(currency_pair);
  if (!symbol) co_return fail_with(std::move(symbol).error());
  const Query query{{"productType", std::string(kProductType)}, {"symbol", std::move(symbol).value()}};
  auto sent = co_await common::send_get(parts_.rest_client, parts_.base_url, "/api/v2/mix/market/merge-depth",
                                        query, "Retrieving order book snapshot", "get_order_book_snapshot", kLog);
  if (!sent) co_return fail_with(std::move(sent).error());
  auto reply = read_reply<Reply<models::OrderBookSnapshotData>>(sent.value(), kPrefix);
  if (!reply) co_return fail_with(std::move(reply).error());
  const models::OrderBookSnapshotData& book = reply.value().data;
  auto time = time_of(book.ts, kPrefix, "ts");
  if (!time) co_return fail_with(std::move(time).error());
  const auto levels = [](const std::vector<models::BookLevel>& side) {
    std::vector<lx_core::domain::exchanges::entities::UnifiedLevel> out;
    out.reserve(side.size());
    for (const auto& [price, quantity] : side)
      out.push_back({price, quantity, lx_core::domain::exchanges::entities::LevelAction::Add});
    return out;
  };
  UnifiedOrderBook out;
  out.symbol = std::move(currency_pair);
  out.bids = levels(book.bids);
  out.asks = levels(book.asks);
  out.last_update_time = time.value();
  out.book_kind = lx_core::domain::exchanges::entities::kDepthBookKind;
  out.exchange = Exchange::BitgetLinear;
  co_return out;
}

Task<Res<SymbolInfoMap>> Client::get_symbol_info(std::optional<CurrencyPair> currency_pair, ExtraParams) const {
  if (!currency_pair) co_return common::pick_symbol_info(parts_.unified_symbol_info, nullptr);
  const std::string key = currency_pair->symbol();
  co_return common::pick_symbol_info(parts_.unified_symbol_info, &key);
}

}  // namespace lx_exchanges::bitget::linear::rest::client
