#include "lx_exchanges/kucoin/spot/rest/client.hpp"

#include <cmath>
#include <utility>

#include <boost/uuid/uuid_io.hpp>

#include "lx_core/client/rest/exchange_error_handler.hpp"
#include "lx_core/domain/exchanges/common/error.hpp"
#include "lx_core/fmt/number.hpp"
#include "lx_core/log/log.hpp"
#include "lx_core/serde/read.hpp"
#include "lx_core/serde/write.hpp"
#include "lx_core/utils/random.hpp"
#include "lx_exchanges/common/bool_param.hpp"
#include "lx_exchanges/common/params.hpp"
#include "lx_exchanges/common/query_frame.hpp"
#include "lx_exchanges/common/quantity.hpp"
#include "lx_exchanges/common/request.hpp"
#include "lx_exchanges/common/rest_url.hpp"
#include "lx_exchanges/kucoin/order_kinds.hpp"
#include "lx_exchanges/kucoin/paged_list.hpp"
#include "lx_exchanges/kucoin/spotmargin/rest/client.hpp"

namespace lx_exchanges::kucoin::spot::rest {

using common::read_reply;
using lx_core::client::rest::HTTPMethod;
using models::Resp;
using models::Response;
using lx_core::client::rest::NoParams;
using lx_core::client::rest::RestResponse;
using lx_core::domain::exchanges::entities::ClientOrderId;
using lx_core::domain::exchanges::entities::ExchangeOrderId;
using lx_core::domain::exchanges::entities::OrderType;

namespace {

using Err = lx_core::Err<Error>;

constexpr std::string_view kOrdersPath = "/api/v1/orders";
constexpr std::string_view kParseOrder = "Unable to parse order: ";

// The extra parameters an open-orders query passes on.
constexpr std::string_view kOpenOrderFilters[] = {"side", "type", "startAt", "endAt", "tradeType"};

std::string dash_symbol(const CurrencyPair& pair) { return pair.base + "-" + pair.quote; }

// "<base>-<quote>" for a query, refused when it could change the query.
Res<std::string> query_symbol(const CurrencyPair& pair) {
  std::string text = dash_symbol(pair);
  auto ok = common::check_query_text("symbol", text);
  if (!ok) return Err{std::move(ok).error()};
  return text;
}

// One extra parameter of a placement: its exchange key and its checked value,
// or no key when the placement does not send it.
Res<std::optional<std::pair<std::string, std::string>>> extra_param(const std::string& key, const std::string& value,
                                                                    Placement placement) {
  using Out = std::optional<std::pair<std::string, std::string>>;
  const bool margin = placement == Placement::SpotMargin || placement == Placement::Margin;
  if (key == "stp") {
    if (value != "CN" && value != "CO" && value != "CB" && value != "DC") {
      return lx_core::fail("Unable to parse stp value: " + lx_core::fmt::debug_string(value) +
                           ", it must be one of CN, CO, CB or DC");
    }
    return Out{{key, value}};
  }
  if (key == "hidden" || key == "iceberg") {
    auto flag = common::read_bool_param(key, value);
    if (!flag) return Err{std::move(flag).error()};
    return Out{{key, value}};
  }
  if (key == "remark" || key == "cancelAfter" || key == "visibleSize") return Out{{key, value}};
  if (key == "tradeType") {
    if (margin) return Out{};
    if (value != "TRADE" && value != "MARGIN_TRADE") return lx_core::fail("Either TRADE OR MARGIN_TRADE, Default is TRADE.");
    return Out{{key, value}};
  }
  if (placement == Placement::SpotMargin) {
    if (key == "auto_borrow") return Out{{"autoBorrow", value}};
    if (key == "auto_repay") return Out{{"autoRepay", value}};
  }
  return Out{};
}

}  // namespace

Res<Params> order_params(const OrderRequest& order, const SpotSymbolMap& symbols, Placement placement,
                         Exchange exchange) {
  using Kind = OrderType::Kind;
  const Kind kind = order.order_type.kind();
  // A stop order would go out as an immediate order: KuCoin's stop orders
  // have endpoints of their own.
  if (auto taken = common::check_kind(exchange, kSpotOrderKinds, order.order_type); !taken)
    return lx_core::Err<lx_core::Error>{std::move(taken).error()};
  Params params;
  if (placement == Placement::Spot) params["symbol"] = order.currency_pair.symbol(U'-');
  if (placement == Placement::SpotMargin || placement == Placement::Margin) {
    params["symbol"] = dash_symbol(order.currency_pair);
  }
  params["clientOid"] = order.client_order_id
                            ? order.client_order_id->str()
                            : boost::uuids::to_string(lx_core::utils::random::random_uuid());

  const auto it = symbols.find(dash_symbol(order.currency_pair));
  if (it == symbols.end()) return lx_core::fail("This currency pair is invalid: " + order.currency_pair.debug_string());
  const models::SymbolInfoResult& info = it->second;
  if (!(order.quantity >= info.base_min_size && order.quantity <= info.base_max_size)) {
    return lx_core::fail("The quantity is invalid: " + lx_core::fmt::f64_debug(order.quantity) +
                         ", quantity must be greater: " + lx_core::fmt::f64_debug(info.base_min_size));
  }
  auto size = common::cut_to_places_of(order.quantity, info.base_min_size);
  if (!size) return Err{std::move(size).error()};
  params["size"] = lx_core::fmt::f64_display(size.value());
  if (kind == Kind::Limit) {
    if (!std::isfinite(order.price)) return lx_core::fail("The price is invalid: " + lx_core::fmt::f64_debug(order.price));
    params["price"] = lx_core::fmt::f64_display(order.price);
  }
  if (order.post_only) {
    params["postOnly"] = "true";
  } else {
    params["timeInForce"] = std::string(lx_core::domain::exchanges::entities::to_string(order.time_in_force));
  }
  params["side"] = lx_core::domain::exchanges::entities::to_exchange_format(order.side, exchange);
  params["type"] = order.order_type.to_exchange_format(exchange);
  if (placement == Placement::Margin) params["autoBorrow"] = "true";
  if (order.extra_params) {
    for (const auto& [key, value] : *order.extra_params) {
      auto extra = extra_param(key, value, placement);
      if (!extra) return Err{std::move(extra).error()};
      if (extra.value()) params[extra.value()->first] = extra.value()->second;
    }
  }
  return params;
}

Res<std::string> cancel_path(const lx_core::domain::exchanges::entities::OrderId& id) {
  auto ok = common::check_path_text("order_id", id.str());
  if (!ok) return Err{std::move(ok).error()};
  std::string path = id.is_client() ? "/api/v1/order/client-order/" : "/api/v1/orders/";
  path += id.str();
  return path;
}

Res<Cancellation> read_cancellation(const RestResponse& reply, bool by_client) {
  constexpr std::string_view kPrefix = "Unable to parse cancel order: ";
  Cancellation out;
  if (by_client) {
    auto read = read_reply<Response<models::ClientOrderIdCancelOrderResult>>(reply, kPrefix);
    if (!read) return Err{std::move(read).error()};
    out.order_ids.push_back(std::move(read->result.order_id));
    out.client_order_id = std::move(read->result.client_order_id);
    return out;
  }
  auto read = read_reply<Response<models::OrderIdCancelOrderResult>>(reply, kPrefix);
  if (!read) return Err{std::move(read).error()};
  if (read->result.order_id.empty()) {
    return Err{lx_core::domain::exchanges::common::ExchangeError{
        lx_core::domain::exchanges::common::ExchangeErrorKind::ParsingError,
        std::string(kPrefix) + "empty cancelled order id list", std::nullopt}
                   .to_error()};
  }
  out.order_ids = std::move(read->result.order_id);
  return out;
}

// ---------------------------------------------------------------- construction

namespace {

// The spot symbol list (both markets read it).
struct SymbolSource {
  using Reply = Response<models::SymbolList>;
  using Record = models::SymbolInfoResult;
  Market market;

  std::string_view log_target() const { return market.log_target; }

  Task<Res<Reply>> fetch(const Transport& rest_c, const std::string& base) const {
    auto sent = co_await common::send_request(rest_c, HTTPMethod::GET, base, "/api/v2/symbols", nullptr,
                                              std::optional<NoParams>(), "Get Symbol Info", "get_symbol_info",
                                              common::RawLog{market.log_target});
    if (!sent) co_return Err{std::move(sent).error()};
    co_return read_reply<Reply>(sent.value(), "Unable to parse symbol info result: ");
  }

  std::vector<Record>& records(Reply& reply) const { return reply.result; }
  std::string key_of(const Record& record) const { return record.symbol; }
  Res<SymbolInfoMap> to_unified(const Reply& reply) const {
    return models::into_unified(reply.result, market.exchange);
  }
};

}  // namespace

Task<Res<ClientParts>> load_client_parts(Market market, Config config, std::optional<std::string> client_id,
                                         std::shared_ptr<lx_core::client::rest::HttpSender> sender,
                                         HeadersBuilderKucoin::Clock clock) {
  return load_parts(API::Spot, market.exchange, market.cache_name, std::move(config), std::move(client_id),
                    std::move(sender), clock, SymbolSource{market});
}

Task<Res<Client>> Client::create(Config config, std::optional<std::string> client_id,
                                 std::shared_ptr<lx_core::client::rest::HttpSender> sender,
                                 HeadersBuilderKucoin::Clock clock) {
  auto parts = co_await load_client_parts(kSpot, std::move(config), std::move(client_id), std::move(sender), clock);
  if (!parts) co_return Err{std::move(parts).error()};
  co_return Client(std::move(parts).value());
}

// ---------------------------------------------------------------- the shared frame

template <class Self>
SpotFrame<Self>::SpotFrame(Market market, ClientParts parts)
    : market_(market),
      rest_client_(std::move(parts.rest_client)),
      base_url_(std::move(parts.base_url)),
      client_id_(std::move(parts.client_id)),
      symbol_info_(std::move(parts.symbol_info)),
      unified_symbol_info_(std::move(parts.unified_symbol_info)) {}

template <class Self>
Task<std::string> SpotFrame<Self>::base_url() const {
  co_return base_url_;
}

template <class Self>
void SpotFrame<Self>::debug(lx_core::fmt::DebugWriter& w) const {
  w.struct_("Client")
      .field_with("rest_client", [this](lx_core::fmt::DebugWriter& dw) { dw.write(rest_client_.debug()); })
      .field("base_url", base_url_)
      .field("client_id", client_id_)
      .field_with("symbol_info",
                  [this](lx_core::fmt::DebugWriter& dw) {
                    auto m = dw.map();
                    for (const auto& [k, v] : symbol_info_) m.entry(k, lx_core::serde::to_json(v));
                    m.finish();
                  })
      .field("unified_symbol_info", unified_symbol_info_)
      .finish();
}

template <class Self>
template <class Body>
Task<Res<RestResponse>> SpotFrame<Self>::send(HTTPMethod method, std::string path, std::optional<Params> query,
                                              std::optional<Body> body, std::string description,
                                              std::string_view operation) const {
  co_return co_await common::send_request<Body>(rest_client_, method, base_url_, path, query ? &*query : nullptr,
                                                std::move(body), std::move(description), operation,
                                                common::RawLog{market_.log_target});
}

template <class Self>
Task<Res<Order<models::CreateOrderResult>>> SpotFrame<Self>::place(OrderRequest order, Placement placement,
                                                                   std::string_view path, std::string description,
                                                                   std::string_view operation,
                                                                   std::string_view parse_prefix) const {
  auto params = order_params(order, symbol_info_, placement, market_.exchange);
  if (!params) co_return Err{std::move(params).error()};
  auto sent = co_await send<Params>(HTTPMethod::POST, std::string(path), std::nullopt, std::move(params).value(),
                                    std::move(description), operation);
  if (!sent) co_return Err{std::move(sent).error()};
  auto reply = read_reply<Response<models::CreateOrderResult>>(sent.value(), parse_prefix);
  if (!reply) co_return Err{std::move(reply).error()};
  // Orders placed by the spot client are spot orders in the unified model,
  // margin or not.
  co_return models::into_unified(reply.value(), order, market_.exchange);
}

template <class Self>
Task<Res<SymbolInfoMap>> SpotFrame<Self>::get_symbol_info(std::optional<CurrencyPair> currency_pair,
                                                          ExtraParams /*extra_params*/) const {
  if (!currency_pair) co_return unified_symbol_info_;
  std::string key = currency_pair->symbol(U'-');
  const auto it = unified_symbol_info_.find(key);
  if (it == unified_symbol_info_.end()) co_return lx_core::fail("Unable to find symbol info for " + currency_pair->symbol());
  SymbolInfoMap one;
  one.emplace(std::move(key), it->second);
  co_return one;
}

template <class Self>
Task<Res<std::vector<UnifiedPosition>>> SpotFrame<Self>::get_open_positions(std::optional<CurrencyPair>,
                                                                            ExtraParams) const {
  co_return lx_core::fail("Rest API does not support get open positions!");
}

template <class Self>
Task<Res<UnifiedOrderUpdate>> SpotFrame<Self>::get_order_details(CurrencyPair, std::string) const {
  co_return lx_core::fail("not yet implemented");
}

template <class Self>
Task<Res<void>> SpotFrame<Self>::cancel_all_orders(CancelAllOrdersRequest request) const {
  auto symbol = query_symbol(request.currency_pair);
  if (!symbol) co_return Err{std::move(symbol).error()};
  Params query;
  query["symbol"] = std::move(symbol).value();
  auto sent = co_await send(HTTPMethod::DELETE, std::string(kOrdersPath), std::move(query), std::optional<NoParams>(),
                            "Cancel all order", "cancel_all_orders");
  if (!sent) co_return Err{std::move(sent).error()};
  // The body is not read, but a refused request is no success.
  co_return common::cancellation_status(sent.value());
}

template <class Self>
Task<Res<std::vector<Order<models::GetOrderResult>>>> SpotFrame<Self>::get_open_orders(
    std::optional<CurrencyPair> currency_pair, ExtraParams extra_params) const {
  Params query;
  if (currency_pair) {
    auto symbol = query_symbol(*currency_pair);
    if (!symbol) co_return Err{std::move(symbol).error()};
    query["symbol"] = std::move(symbol).value();
  }
  query["status"] = "active";
  if (extra_params) {
    for (const std::string_view filter : kOpenOrderFilters) {
      const auto it = extra_params->find(std::string(filter));
      if (it == extra_params->end()) continue;
      auto ok = common::check_query_text(filter, it->second);
      if (!ok) co_return Err{std::move(ok).error()};
      query[it->first] = it->second;
    }
  }
  auto items = co_await read_pages<models::GetOrderResultData>(
      rest_client_,
      PagedRequest{base_url_, kOrdersPath, "Get all open order", "get_open_orders", kParseOrder,
                   common::RawLog{market_.log_target}},
      std::move(query));
  if (!items) co_return Err{std::move(items).error()};
  std::vector<Order<models::GetOrderResult>> out;
  out.reserve(items->size());
  for (auto& item : *items) out.push_back(models::into_unified(std::move(item), market_.exchange));
  co_return out;
}

template <class Self>
Task<Res<std::vector<UnifiedBalance>>> SpotFrame<Self>::get_account_balance(
    std::optional<std::vector<std::string>> coins, ExtraParams /*extra_params*/) const {
  // One request for every currency asked (each after the previous one was
  // read), or one for all.
  std::vector<std::optional<std::string>> requests;
  if (!coins) {
    requests.emplace_back();
  } else {
    for (auto& coin : *coins) {
      auto ok = common::check_query_text("currency", coin);
      if (!ok) co_return Err{std::move(ok).error()};
      requests.emplace_back(std::move(coin));
    }
  }
  std::vector<UnifiedBalance> out;
  for (auto& currency : requests) {
    // The spot-margin market's balances are those of its margin account.
    Params query;
    query["type"] = market_.exchange == Exchange::KucoinSpotMargin ? "margin" : "trade";
    if (currency) query["currency"] = std::move(*currency);
    auto sent = co_await send(HTTPMethod::GET, "/api/v1/accounts", std::move(query), std::optional<NoParams>(),
                              "Get Balance", "get_account_balance");
    if (!sent) co_return Err{std::move(sent).error()};
    auto accounts = read_reply<Resp<models::BalanceList>>(sent.value(), "Unable to parse balance: ");
    if (!accounts) co_return Err{std::move(accounts).error()};
    for (auto& account : accounts->result) {
      UnifiedBalance b;
      b.coin = std::move(account.currency);
      b.wallet_balance = account.balance;
      b.available_balance = account.available;
      b.exchange = market_.exchange;
      out.push_back(std::move(b));
    }
  }
  co_return out;
}

template <class Self>
Task<Res<UnifiedOrderBook>> SpotFrame<Self>::get_order_book_snapshot(CurrencyPair currency_pair,
                                                                     ExtraParams /*extra_params*/) const {
  std::string description = "Order book for '" + currency_pair.base + "/" + currency_pair.quote + "'";
  std::string symbol = currency_pair.symbol(U'-');
  auto ok = common::check_query_text("symbol", symbol);
  if (!ok) co_return Err{std::move(ok).error()};
  Params query;
  query["symbol"] = std::move(symbol);
  auto sent = co_await send(HTTPMethod::GET, "/api/v3/market/orderbook/level2", std::move(query),
                            std::optional<NoParams>(), std::move(description), "get_order_book_snapshot");
  if (!sent) co_return Err{std::move(sent).error()};
  auto book = read_reply<Resp<models::OrderBookSnapshot>>(sent.value(), "Unable to parse order book: ");
  if (!book) co_return Err{std::move(book).error()};
  auto unified = models::into_unified(book->result, std::move(currency_pair), market_.exchange);
  if (!unified) co_return Err{std::move(unified).error()};
  co_return std::move(unified).value();
}

template class SpotFrame<Client>;
template class SpotFrame<spotmargin::rest::Client>;

// ---------------------------------------------------------------- the spot client

Task<Res<Order<models::CreateOrderResult>>> Client::place_order(OrderRequest order) const {
  if (order.extra_params &&
      (order.extra_params->count("auto_borrow") != 0 || order.extra_params->count("auto_repay") != 0)) {
    co_return co_await place_margin_order(std::move(order));
  }
  std::string description = lx_core::domain::exchanges::common::request_description(
      [&] { return "Place order for " + lx_core::fmt::debug_string(order); });
  co_return co_await place(std::move(order), Placement::Spot, kOrdersPath, std::move(description), "place_order",
                           kParseOrder);
}

Task<Res<Order<models::CreateOrderResult>>> Client::place_margin_order(OrderRequest order) const {
  std::string description = lx_core::domain::exchanges::common::request_description(
      [&] { return "Place margin order for " + lx_core::fmt::debug_string(order); });
  co_return co_await place(std::move(order), Placement::SpotMargin, kOrdersPath, std::move(description),
                           "place_margin_order", kParseOrder);
}

Task<Res<std::vector<Order<models::CreateBatchOrderResult>>>> Client::place_batch_order(
    std::vector<OrderRequest> orders) const {
  if (orders.empty()) co_return lx_core::fail("A batch of orders needs at least one order");
  const CurrencyPair& pair = orders.front().currency_pair;
  for (const OrderRequest& order : orders) {
    if (order.currency_pair.base != pair.base || order.currency_pair.quote != pair.quote) {
      co_return lx_core::fail("A batch of orders holds orders of one pair only: " + pair.debug_string() + " and " +
                              order.currency_pair.debug_string());
    }
  }
  std::string description = lx_core::domain::exchanges::common::request_description(
      [&] { return "Place order for " + lx_core::fmt::debug_string(orders); });
  std::vector<Params> list;
  list.reserve(orders.size());
  for (const OrderRequest& order : orders) {
    auto params = order_params(order, symbol_info_, Placement::Batch, market_.exchange);
    if (!params) co_return Err{std::move(params).error()};
    list.push_back(std::move(params).value());
  }
  Params body;
  body["symbol"] = pair.symbol(U'-');
  body["orderList"] = lx_core::serde::to_json(list);
  auto sent = co_await send<Params>(HTTPMethod::POST, "/api/v1/orders/multi", std::nullopt, std::move(body),
                                    std::move(description), "place_batch_order");
  if (!sent) co_return Err{std::move(sent).error()};
  auto reply = read_reply<Response<models::BatchResultList>>(sent.value(), kParseOrder);
  if (!reply) co_return Err{std::move(reply).error()};
  std::vector<Order<models::CreateBatchOrderResult>> out;
  out.reserve(reply->result.size());
  for (auto& entry : reply->result) {
    Order<models::CreateBatchOrderResult> o;
    o.price = entry.price;
    o.quantity = entry.size;
    o.exchange_order_id = ExchangeOrderId(entry.id);
    o.client_order_id = ClientOrderId(entry.client_order_id);
    o.symbol = entry.symbol;
    o.order_type = entry.order_type;
    o.side = entry.side;
    o.time_in_force = entry.time_in_force;
    o.exchange = market_.exchange;
    o.orig = std::move(entry);
    out.push_back(std::move(o));
  }
  co_return out;
}

Task<Res<Order<models::CancelOrderResult>>> Client::cancel_order(CancelOrderRequest request) const {
  auto path = cancel_path(request.order_id);
  if (!path) co_return Err{std::move(path).error()};
  auto sent = co_await send(HTTPMethod::DELETE, std::move(path).value(), std::nullopt, std::optional<NoParams>(),
                            "Cancel order", "cancel_order");
  if (!sent) co_return Err{std::move(sent).error()};
  auto cancelled = read_cancellation(sent.value(), request.order_id.is_client());
  if (!cancelled) co_return Err{std::move(cancelled).error()};
  Order<models::CancelOrderResult> o;
  o.exchange_order_id = ExchangeOrderId(cancelled->order_ids.front());
  o.client_order_id = ClientOrderId(std::move(cancelled->client_order_id));
  o.exchange = market_.exchange;
  o.orig = models::CancelOrderResult{std::move(cancelled->order_ids)};
  co_return o;
}

}  // namespace lx_exchanges::kucoin::spot::rest
