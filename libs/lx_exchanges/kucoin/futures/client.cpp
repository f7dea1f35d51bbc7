/*
 * Serves both KuCoin futures markets, linear and inverse, from one client whose behaviour turns on
 * the Market value it is built with. Construction fetches the active contracts, keeps those of
 * this market, and derives the pair lookup and the settle currencies that later calls depend on.
 * Network operations follow one path: check any text bound for a path or query, send through the
 * shared helper, read the reply and fill a unified value. On the linear market quantities are base
 * units for the caller and lots in the request. Errors are returned as values and end the
 * operation at once.
 */
#include "lx_exchanges/kucoin/futures/client.hpp"

#include <chrono>
#include <cmath>
#include <string>
#include <utility>

#include <boost/uuid/uuid_io.hpp>

#include "lx_core/client/rest/exchange_error_handler.hpp"
#include "lx_core/domain/exchanges/common/error.hpp"
#include "lx_core/fmt/number.hpp"
#include "lx_core/log/log.hpp"
#include "lx_core/serde/write.hpp"
#include "lx_core/precision/precision.hpp"
#include "lx_core/utils/random.hpp"
#include "lx_core/utils/time.hpp"
#include "lx_exchanges/common/bool_param.hpp"
#include "lx_exchanges/common/params.hpp"
#include "lx_exchanges/common/query_frame.hpp"
#include "lx_exchanges/common/request.hpp"
#include "lx_exchanges/kucoin/models.hpp"
#include "lx_exchanges/kucoin/paged_list.hpp"

namespace lx_exchanges::kucoin::futures {

using lx_core::client::rest::HTTPMethod;
using lx_core::client::rest::NoParams;
using lx_core::client::rest::RestResponse;
using lx_core::domain::exchanges::common::ExchangeError;
using lx_core::domain::exchanges::common::ExchangeErrorKind;
using lx_core::domain::exchanges::entities::ClientOrderId;
using lx_core::domain::exchanges::entities::ExchangeOrderId;
using lx_core::domain::exchanges::entities::OrderType;
using lx_core::domain::exchanges::entities::TimeInForce;
using lx_core::domain::exchanges::entities::UnifiedLevel;
using lx_core::precision::Decimal;
using kucoin::models::Response;

namespace {

using Err = lx_core::Err<Error>;

// One path serves four operations: POST places, DELETE with an identifier appended cancels one
// order, DELETE with only a symbol query cancels a contract's orders, and the paged read lists the
// active ones.
constexpr std::string_view kOrdersPath = "/api/v1/orders";
// The extra parameters an open-orders query passes on.
constexpr std::string_view kOpenOrderFilters[] = {"side", "type", "startAt", "endAt"};

// Entries made here are quoted, so a flag passed as "true" goes out as JSON text and not as a JSON
// boolean.
boost::json::value json_text(std::string_view text) { return boost::json::value(boost::json::string(text)); }

// A JSON number, or null when it is not finite.
boost::json::value json_number(double v) {
  // JSON has no form for NaN or infinity. This matters for the prices, which are not range-checked
  // in order_body; the size has already been held between two bounds when it gets here.
  if (!std::isfinite(v)) return nullptr;
  return boost::json::value(v);
}

std::string market_name(Exchange exchange) { return std::string(lx_core::serde::enum_name(exchange)); }

// The text of a query value, refused when it could change the signed query.
Res<std::string> query_text(std::string_view key, const std::string& text) {
  // The text comes back unchanged on success, so callers can put the result straight into the
  // query.
  auto ok = common::check_query_text(key, text);
  if (!ok) return Err{std::move(ok).error()};
  return text;
}

// `quantity` / `multiplier` truncated toward zero, computed in decimal so that
// 0.3 at a multiplier of 0.1 is 3 lots.
Res<double> whole_lots(double quantity, double multiplier) {
  // In binary doubles 0.3 / 0.1 is 2.9999999999999996, which would truncate to 2 and lose a whole
  // lot; the decimal quotient is exactly 3. A number that does not convert to decimal, or a
  // division that fails, is returned as an error.
  auto q = Decimal::from_double(quantity);
  if (!q) return Err{std::move(q).error()};
  auto m = Decimal::from_double(multiplier);
  if (!m) return Err{std::move(m).error()};
  auto lots = q->div(m.value());
  if (!lots) return Err{std::move(lots).error()};
  // Truncating means an order is never larger than asked: 0.35 at a multiplier of 0.1 is 3.5,
  // which becomes 3 lots, or 0.3 in base units.
  return lots->trunc().to_double();
}

// Lots back in base units (lots × multiplier), in decimal where it can be.
double base_units(double lots, double multiplier) {
  // The reverse of whole_lots, but without an error to return. In doubles 3 × 0.1 is
  // 0.30000000000000004, while the decimal product is 0.3; the plain product below is the fallback
  // when a conversion or the multiplication fails.
  auto l = Decimal::from_double(lots);
  auto m = Decimal::from_double(multiplier);
  if (l && m) {
    auto product = l->mul(m.value());
    if (product) return product->to_double();
  }
  return lots * multiplier;
}

// The body entries of an extra parameter, checked: "stop", "stopPriceType",
// "stopPrice", "remark", "forceHold", "closeOrder"; other keys ("leverage"
// included) put nothing here.
Res<void> put_extra(Body& body, const std::string& key, const std::string& value) {
  // Each key writes only the entry of its own name, so the order in which the extras are visited
  // does not matter. order_body calls this last, which lets an extra "stop", "stopPrice" or
  // "stopPriceType" replace the value set from a stop order type.
  if (key == "stop") {
    if (value != "up" && value != "down") {
      return lx_core::fail("Either down or up. Requires stopPrice and stopPriceType to be defined ");
    }
    body["stop"] = json_text(value);
  } else if (key == "stopPriceType") {
    if (value != "TP" && value != "IP" && value != "MP") {
      return lx_core::fail("Either TP, IP or MP, Need to be defined if stop is specified.");
    }
    body["stopPriceType"] = json_text(value);
  } else if (key == "stopPrice" || key == "remark") {
    // The stop price is passed on as the caller's text and is not read as a number, whereas a stop
    // order type writes its trigger price as a JSON number.
    auto ok = common::check_query_text(key, value);
    if (!ok) return Err{std::move(ok).error()};
    body[key] = json_text(value);
  } else if (key == "forceHold" || key == "closeOrder") {
    // The flag is read first and then written in one spelling, so whatever form the shared reader
    // accepts goes out as "true" or "false".
    auto flag = common::read_bool_param(key, value);
    if (!flag) return Err{std::move(flag).error()};
    body[key] = json_text(flag.value() ? "true" : "false");
  }
  return {};
}

}  // namespace

// ---------------------------------------------------------------- construction

namespace {

// The active-contract list (both markets read the same one).
struct ContractSource {
  using Reply = models::ContractList;
  using Record = models::SymbolInfoResult;
  // Held by value, so the source does not depend on the caller's Market staying alive while the
  // list is being fetched.
  Market market;

  std::string_view log_target() const { return market.log_target; }

  // The list holds the contracts of both markets; only this market's are kept.
  Task<Res<Reply>> fetch(const Transport& rest_c, const std::string& base) const {
    // The null pointer and the empty optional mean that there is neither a query nor a body.
    auto sent = co_await common::send_request(rest_c, HTTPMethod::GET, base, "/api/v1/contracts/active", nullptr,
                                              std::optional<NoParams>(), "Get Symbol Info", "get_symbol_info",
                                              common::RawLog{market.log_target});
    if (!sent) co_return Err{std::move(sent).error()};
    auto reply = common::read_reply<Reply>(sent.value(), "Unable to parse symbol info result: ");
    if (!reply) co_return Err{std::move(reply).error()};
    // Everything derived later rests on this filter: the symbol map that order_body checks, the
    // pair lookup, and the settle currencies used for balances and open orders.
    std::erase_if(reply->result, [this](const Record& c) { return !models::belongs_to(c, market.exchange); });
    co_return reply;
  }

  // Refers into the reply, so the reply has to outlive the use of the list.
  std::vector<Record>& records(Reply& reply) const { return reply.result; }
  // The contract symbol is the key, the same text contract_symbol returns, which is what makes the
  // lookup in order_body work.
  std::string key_of(const Record& record) const { return record.symbol; }
  Res<SymbolInfoMap> to_unified(const Reply& reply) const {
    return models::unified_symbol_info_map(reply.result, market.exchange);
  }
};

}  // namespace

// Not a coroutine itself: it passes its arguments on to load_parts, which takes them by value, so
// nothing in this function has to live on after the return. The cache name travels as a view, so
// its text must still exist when the task reads it.
Task<Res<ClientParts>> load_client_parts(Market market, Config config, std::optional<std::string> client_id,
                                         std::shared_ptr<lx_core::client::rest::HttpSender> sender,
                                         HeadersBuilderKucoin::Clock clock) {
  return load_parts(market.api, market.exchange, market.cache_name, std::move(config), std::move(client_id),
                    std::move(sender), clock, ContractSource{market});
}

// contract_of_pair_ is built from the member symbol_info_ and not from the moved-from parts.
// Members are initialised in the order of their declaration, so symbol_info_ has to be declared
// before it in the class.
FuturesClient::FuturesClient(Market market, ClientParts parts)
    : market_(market),
      rest_client_(std::move(parts.rest_client)),
      base_url_(std::move(parts.base_url)),
      client_id_(std::move(parts.client_id)),
      symbol_info_(std::move(parts.symbol_info)),
      unified_symbol_info_(std::move(parts.unified_symbol_info)),
      contract_of_pair_(models::contract_symbols(symbol_info_)) {
  // Many contracts settle in the same coin, and the set keeps each coin once. An empty contract
  // list leaves the set empty.
  for (const auto& [symbol, contract] : symbol_info_) settle_currencies_.insert(contract.settle_currency);
}

// For a pair without a listed contract the exchange's usual spelling is used. order_body then
// refuses it, because it is not in the symbol map, while cancellations and queries still send it,
// so orders of a contract that has left the list can be addressed.
std::string FuturesClient::contract_symbol(const CurrencyPair& pair) const {
  const auto found = contract_of_pair_.find(pair);
  return found != contract_of_pair_.end() ? found->second : pair.symbol_by_exchange(market_.exchange);
}

Task<std::string> FuturesClient::base_url() const { co_return base_url_; }

// The pair lookup and the settle currencies are left out; both are derived from the symbol info
// that is shown.
void FuturesClient::debug(lx_core::fmt::DebugWriter& w) const {
  w.struct_("Client")
      .field_with("rest_client", [this](lx_core::fmt::DebugWriter& dw) { dw.write(rest_client_.debug()); })
      .field("base_url", base_url_)
      .field("client_id", client_id_)
      .field("symbol_info", symbol_info_)
      .field("unified_symbol_info", unified_symbol_info_)
      .finish();
}

// Returns the task of the shared request without awaiting it. The path is a view and the query a
// pointer, so both must stay alive until the returned task has finished; the callers in this file
// await it in the same expression.
template <class B>
Task<Res<RestResponse>> FuturesClient::send(HTTPMethod method, std::string_view path, const Query* query,
                                            std::optional<B> body, std::string label,
                                            std::string_view operation) const {
  return common::send_request<B>(rest_client_, method, base_url_, path, query, std::move(body), std::move(label),
                                 operation, common::RawLog{market_.log_target});
}

// ---------------------------------------------------------------- orders

Res<Body> FuturesClient::order_body(const OrderRequest& order) const {
  using Kind = OrderType::Kind;
  const std::string symbol = contract_symbol(order.currency_pair);
  Body body;
  body["symbol"] = json_text(symbol);
  // A random UUID stands in when the caller gives no identifier. Its text has 36 characters, 32
  // hex digits and 4 hyphens, which fits the limit of 40 and the allowed signs in
  // client_id_rule.hpp.
  body["clientOid"] = json_text(order.client_order_id ? order.client_order_id->str()
                                                      : boost::uuids::to_string(lx_core::utils::random::random_uuid()));

  // An unlisted contract ends the order here, because the bounds and the multiplier needed below
  // come from its record.
  const auto found = symbol_info_.find(symbol);
  if (found == symbol_info_.end()) {
    return lx_core::fail("This currency pair is invalid: " + order.currency_pair.debug_string());
  }
  const models::SymbolInfoResult& contract = found->second;
  const double q = order.quantity;
  // On the inverse market the quantity is already a number of contracts and goes out as given; the
  // linear branch replaces it with lots.
  double size = q;
  if (market_.linear) {
    const double multiplier = models::contract_multiplier(contract);
    // Written as a negated comparison so that a NaN quantity is refused too, as every comparison
    // with NaN is false. With a multiplier of 0.1, 0.05 is refused here and 0.1 passes as one lot.
    if (!(q >= multiplier)) {
      return lx_core::fail("The quantity is invalid: " + lx_core::fmt::f64_debug(q) +
                           ", quantity must be greater: " + lx_core::fmt::f64_debug(multiplier));
    }
    auto lots = whole_lots(q, multiplier);
    if (!lots) return Err{std::move(lots).error()};
    size = lots.value();
    // The contract's limits count lots, so they can only be compared after the conversion. Both
    // ends are allowed: with a lot size of 1 and a maximum of 100, sizes 1 and 100 pass.
    if (!(contract.lot_size <= size && size <= contract.max_order_qty)) {
      return lx_core::fail("The quote amount is invalid: " + lx_core::fmt::f64_debug(size) +
                           ", quote amount must be greater: " + lx_core::fmt::f64_debug(contract.lot_size));
    }
  } else if (!(contract.lot_size <= q && q <= contract.max_order_qty)) {
    return lx_core::fail("The CONT amount is invalid: " + lx_core::fmt::f64_debug(q) +
                         ", CONT amount must be greater: " + lx_core::fmt::f64_debug(contract.lot_size));
  }
  body["size"] = json_number(size);

  // A stop order always carries its trigger: it never goes out as a plain
  // market or limit order.
  const Kind kind = order.order_type.kind();
  // Only the two limit kinds carry a price; for a market or stop-market order the price in the
  // request is ignored.
  if (kind == Kind::Limit || kind == Kind::StopLimit) body["price"] = json_number(order.price);
  if (kind == Kind::StopMarket || kind == Kind::StopLimit) {
    body["stop"] = json_text(lx_core::domain::exchanges::entities::as_string(order.order_type.trigger_direction()));
    body["stopPrice"] = json_number(order.order_type.trigger_price());
    // Triggered by the last trade price, as the engine's own prices are.
    body["stopPriceType"] = json_text("TP");
  }
  body["side"] = json_text(lx_core::domain::exchanges::entities::to_exchange_format(order.side, market_.exchange));
  body["type"] = json_text(order.order_type.to_exchange_format(market_.exchange));
  // Present only when set; an ordinary order leaves the entry out instead of sending "false".
  if (order.reduce_only) body["reduceOnly"] = json_text("true");
  // Refused before the choice below, which sends whatever is neither post-only nor IOC as GTC: an
  // FOK order would otherwise turn into one that may rest in the book.
  if (order.time_in_force == TimeInForce::FOK) {
    return lx_core::fail(market_name(market_.exchange) + " does not support time in force FOK");
  }
  // Either the flag or the time in force is enough, and the body then has no "timeInForce". The
  // flag wins over the time in force, so a post-only order marked IOC goes out as post-only alone.
  if (order.post_only || order.time_in_force == TimeInForce::PostOnly) {
    body["postOnly"] = json_text("true");
  } else {
    body["timeInForce"] = json_text(order.time_in_force == TimeInForce::IOC ? "IOC" : "GTC");
  }

  if (!order.extra_params) return lx_core::fail("Leverage must be specified ");
  const auto leverage = order.extra_params->find("leverage");
  if (leverage != order.extra_params->end()) {
    auto ok = common::check_query_text("leverage", leverage->second);
    if (!ok) return Err{std::move(ok).error()};
    body["leverage"] = json_text(leverage->second);
  }
  for (const auto& [key, value] : *order.extra_params) {
    auto put = put_extra(body, key, value);
    // One bad extra value abandons the whole body, and nothing has been sent at this point.
    if (!put) return Err{std::move(put).error()};
  }
  return body;
}

Task<Res<Order<models::CreateOrderResult>>> FuturesClient::place_order(OrderRequest order) const {
  std::string label = lx_core::domain::exchanges::common::request_description(
      [&] { return "Place order for " + lx_core::fmt::debug_string(order); });
  auto body = order_body(order);
  // A refused order ends here without a request, so symbol, size and parameter errors never reach
  // the exchange.
  if (!body) co_return Err{std::move(body).error()};
  auto sent = co_await send<Body>(HTTPMethod::POST, kOrdersPath, nullptr, std::move(body).value(), std::move(label),
                                  "place_order");
  if (!sent) co_return Err{std::move(sent).error()};
  auto reply = common::read_reply<Response<models::CreateOrderResult>>(sent.value(), "Unable to parse order: ");
  if (!reply) co_return Err{std::move(reply).error()};
  Order<models::CreateOrderResult> out;
  // The reply supplies the order identifier only. The values below repeat the request, so the
  // quantity is in the caller's units and not in lots. The identifier is copied before the reply
  // is moved into orig at the end.
  out.exchange_order_id = ExchangeOrderId(reply->result.order_id);
  out.client_order_id = order.client_order_id ? std::move(*order.client_order_id) : ClientOrderId();
  out.symbol = order.currency_pair.symbol(U'/');
  out.price = order.price;
  out.quantity = order.quantity;
  out.order_type = order.order_type;
  out.side = order.side;
  out.time_in_force = order.time_in_force;
  out.exchange = market_.exchange;
  out.orig = std::move(reply).value().result;
  co_return out;
}

Task<Res<Order<models::CancelOrderResult>>> FuturesClient::cancel_order(CancelOrderRequest request) const {
  // A reference into the request, which the coroutine owns as a by-value parameter, so it stays
  // valid across the await.
  const std::string& id = request.order_id.str();
  // The identifier becomes part of the path, so it is held to the path rule and not to the query
  // rule.
  auto ok = common::check_path_text("order_id", id);
  if (!ok) co_return Err{std::move(ok).error()};
  // An order named by its client identifier has a path of its own, and
  // KuCoin asks for its contract there.
  const bool by_client = request.order_id.is_client();
  // Stays empty when the exchange's own order number is used, and a null pointer is then passed
  // on.
  std::optional<Query> query;
  std::string path = std::string(kOrdersPath) + "/";
  if (by_client) {
    // The contract can only be found through the pair, so a cancellation by client identifier
    // without one is refused before anything is sent.
    if (!request.currency_pair) co_return lx_core::fail("Currency pair is required");
    auto symbol = query_text("symbol", contract_symbol(*request.currency_pair));
    if (!symbol) co_return Err{std::move(symbol).error()};
    query.emplace();
    (*query)["symbol"] = std::move(symbol).value();
    path += "client-order/";
  }
  // For the identifier abc the path is "/api/v1/orders/abc", or "/api/v1/orders/client-order/abc"
  // when it is a client identifier.
  path += id;
  auto sent = co_await send(HTTPMethod::DELETE, path, query ? &*query : nullptr, std::optional<NoParams>(),
                            "Cancel order", "cancel_order");
  if (!sent) co_return Err{std::move(sent).error()};
  constexpr std::string_view kPrefix = "Unable to parse cancel order: ";
  auto reply = common::read_reply<Response<models::CancelOrderResult>>(sent.value(), kPrefix);
  if (!reply) co_return Err{std::move(reply).error()};
  models::CancelOrderResult& result = reply->result;
  Order<models::CancelOrderResult> out;
  if (by_client) {
    // KuCoin answers the client identifier only.
    if (!result.client_order_id) result.client_order_id = id;
    out.client_order_id = ClientOrderId(*result.client_order_id);
  } else {
    // Guards the front() below, which has undefined behaviour on an empty list. One order was
    // named, so the first identifier is the one reported.
    if (result.cancelled_order_ids.empty()) {
      co_return Err{ExchangeError{ExchangeErrorKind::ParsingError,
                                  std::string(kPrefix) + "empty cancelled order id list", std::nullopt}
                        .to_error()};
    }
    out.exchange_order_id = ExchangeOrderId(result.cancelled_order_ids.front());
  }
  out.exchange = market_.exchange;
  // Moved last, because the identifiers above are copied out of the result.
  out.orig = std::move(result);
  co_return out;
}

Task<Res<void>> FuturesClient::cancel_all_orders(CancelAllOrdersRequest request) const {
  auto symbol = query_text("symbol", contract_symbol(request.currency_pair));
  if (!symbol) co_return Err{std::move(symbol).error()};
  // The query has to outlive the await, since send keeps only a pointer to it. Its symbol limits
  // the cancellation to a single contract.
  const Query query{{"symbol", std::move(symbol).value()}};
  auto sent = co_await send(HTTPMethod::DELETE, kOrdersPath, &query, std::optional<NoParams>(), "Cancel all order",
                            "cancel_all_orders");
  if (!sent) co_return Err{std::move(sent).error()};
  co_return common::cancellation_status(sent.value());
}

Task<Res<std::vector<Order<models::GetOrderResult>>>> FuturesClient::get_open_orders(
    std::optional<CurrencyPair> currency_pair, ExtraParams extra_params) const {
  // Only active orders are asked for, and the caller cannot change that: "status" and "symbol" are
  // not among the filters copied from the extra parameters.
  Query query{{"status", "active"}};
  if (currency_pair) {
    auto symbol = query_text("symbol", contract_symbol(*currency_pair));
    if (!symbol) co_return Err{std::move(symbol).error()};
    query["symbol"] = std::move(symbol).value();
  }
  if (extra_params) {
    // Walks the permitted keys and not the caller's map, so an unknown extra parameter is left out
    // without an error.
    for (const std::string_view key : kOpenOrderFilters) {
      const auto it = extra_params->find(std::string(key));
      if (it == extra_params->end()) continue;
      auto value = query_text(key, it->second);
      if (!value) co_return Err{std::move(value).error()};
      query[std::string(key)] = std::move(value).value();
    }
  }
  auto records = co_await read_pages<models::GetOrderResultData>(
      rest_client_,
      PagedRequest{base_url_, kOrdersPath, "Get all open order", "get_open_orders", "Unable to parse order: ",
                   common::RawLog{market_.log_target}},
      std::move(query));
  // Conversion starts only after the paged read has succeeded, so an error there ends the call and
  // no partial list is returned.
  if (!records) co_return Err{std::move(records).error()};
  std::vector<Order<models::GetOrderResult>> out;
  out.reserve(records->size());
  for (auto& record : *records) {
    const auto contract = symbol_info_.find(record.symbol);
    // An order of a contract no longer listed is this market's when it
    // settles in one of the market's currencies.
    if (contract == symbol_info_.end() && !settle_currencies_.contains(record.settle_currency)) {
      LX_DEBUG(market_.log_target, "Skipping open order " + lx_core::fmt::debug_string(record.id) + " of " +
                                       lx_core::fmt::debug_string(record.symbol) + ": not a contract of " +
                                       market_name(market_.exchange));
      // Three cases arise: a listed contract is kept, an unlisted one that settles in, say, USDT
      // is kept on a market with that settle coin, and an unlisted one with another settle coin is
      // dropped without failing the call.
      continue;
    }
    Order<models::GetOrderResult> o;
    o.exchange_order_id = ExchangeOrderId(record.id);
    // An order placed without a client identifier gets an empty one; that is no error.
    o.client_order_id = ClientOrderId(record.client_order_id.value_or(""));
    o.symbol = record.symbol;
    o.price = record.price;
    o.quantity = record.size;
    // Linear orders count lots: in base units where the contract is known.
    if (market_.linear && contract != symbol_info_.end()) {
      // With a multiplier of 0.1, a record of 3 lots is reported as 0.3. Without the contract
      // there is no multiplier, and the size stays in lots as set above.
      o.quantity = base_units(record.size, models::contract_multiplier(contract->second));
    }
    o.reduce_only = record.reduce_only;
    o.order_type = record.order_type;
    o.side = record.side;
    o.time_in_force = record.time_in_force;
    o.exchange = market_.exchange;
    // Moved only after the last read of the record; the contract iterator points into symbol_info_
    // and is not affected.
    o.orig = std::move(record);
    out.push_back(std::move(o));
  }
  co_return out;
}

Task<Res<UnifiedOrderUpdate>> FuturesClient::get_order_details(CurrencyPair /*currency_pair*/,
                                                               std::string /*client_order_id*/) const {
  co_return lx_core::fail("not yet implemented");
}

Task<Res<std::vector<UnifiedPosition>>> FuturesClient::get_open_positions(std::optional<CurrencyPair> /*currency_pair*/,
                                                                          ExtraParams /*extra_params*/) const {
  co_return lx_core::fail(std::string(lx_core::domain::exchanges::entities::to_string(market_.exchange)) +
                          " API does not support get open positions yet!");
}

Task<Res<SymbolInfoMap>> FuturesClient::get_symbol_info(std::optional<CurrencyPair> currency_pair,
                                                        ExtraParams /*extra_params*/) const {
  // Answers from the map loaded at construction, without a request, so contracts listed since then
  // do not appear.
  if (!currency_pair) co_return unified_symbol_info_;
  std::string key = contract_symbol(*currency_pair);
  const auto found = unified_symbol_info_.find(key);
  if (found == unified_symbol_info_.end()) {
    co_return lx_core::fail("Unable to find symbol info for " + currency_pair->symbol());
  }
  // The key is the contract symbol, as in the full map, and not the text of the pair.
  co_return SymbolInfoMap{{std::move(key), found->second}};
}

// ---------------------------------------------------------------- account and market data

Task<Res<std::vector<UnifiedBalance>>> FuturesClient::get_account_balance(std::optional<std::vector<std::string>> coins,
                                                                          ExtraParams /*extra_params*/) const {
  // Without a list, the account of the market's settle currencies: USDT on the
  // linear market (KuCoin answers the XBT account when none is named), every
  // settle coin of the listed contracts on the inverse market.
  std::vector<std::optional<std::string>> currencies;
  // A given list wins even when it is empty: no request is sent then, and the result is an empty
  // vector, not an error.
  if (coins) {
    for (auto& coin : *coins) currencies.emplace_back(std::move(coin));
  } else if (market_.linear) {
    currencies.emplace_back("USDT");
  } else {
    for (const auto& coin : settle_currencies_) currencies.emplace_back(coin);
  }
  std::vector<UnifiedBalance> out;
  out.reserve(currencies.size());
  // One request per currency, each sent after the previous reply is read.
  for (const auto& currency : currencies) {
    Query query{{"type", "trade"}};
    if (currency) {
      auto text = query_text("currency", *currency);
      if (!text) co_return Err{std::move(text).error()};
      query["currency"] = std::move(text).value();
    }
    auto sent = co_await send(HTTPMethod::GET, "/api/v1/account-overview", &query, std::optional<NoParams>(),
                              "Get Balance", "get_account_balance");
    // A failure for one currency ends the call, and the balances already read for earlier ones are
    // discarded.
    if (!sent) co_return Err{std::move(sent).error()};
    auto reply = common::read_reply<Response<models::GetBalanceResult>>(sent.value(), "Unable to parse balance: ");
    if (!reply) co_return Err{std::move(reply).error()};
    const models::GetBalanceResult& r = reply->result;
    UnifiedBalance b;
    b.coin = r.currency;
    // With a margin balance of 100 and an unrealised profit of 5, the wallet shows 100 while
    // margin balance and equity below show 105.
    b.wallet_balance = r.margin_balance;
    b.available_balance = r.available_balance;
    // KuCoin's "marginBalance" leaves out the unrealised profit, which its
    // "accountEquity" adds.
    b.margin_balance = r.account_equity;
    b.equity = r.account_equity;
    b.unrealised_pnl = r.unrealised_pnl;
    b.exchange = market_.exchange;
    out.push_back(std::move(b));
  }
  co_return out;
}

Task<Res<UnifiedOrderBook>> FuturesClient::get_order_book_snapshot(CurrencyPair currency_pair,
                                                                   ExtraParams /*extra_params*/) const {
  // The inverse market declines before the pair is looked at and before any request is made.
  if (!market_.linear) co_return decline(NativeOp::get_order_book_snapshot);
  auto symbol = query_text("symbol", contract_symbol(currency_pair));
  if (!symbol) co_return Err{std::move(symbol).error()};
  const Query query{{"symbol", std::move(symbol).value()}};
  std::string label = "Order book for '" + currency_pair.to_string() + "'";
  auto sent = co_await send(HTTPMethod::GET, "/api/v1/level2/snapshot", &query, std::optional<NoParams>(),
                            std::move(label), "get_order_book_snapshot");
  if (!sent) co_return Err{std::move(sent).error()};
  auto reply = common::read_reply<Response<models::OrderBookSnapshot>>(sent.value(), "Unable to parse order book: ");
  if (!reply) co_return Err{std::move(reply).error()};
  const models::OrderBookSnapshot& snapshot = reply->result;
  UnifiedOrderBook book;
  // The pair can be moved from here on, because the symbol and the label were already made from
  // it.
  book.symbol = std::move(currency_pair);
  book.last_update_id = snapshot.sequence;
  // Levels keep the order of the reply; nothing is sorted here. Their quantities are copied as
  // they come and are not converted with the contract multiplier.
  book.bids.reserve(snapshot.bids.size());
  for (const auto& l : snapshot.bids) book.bids.push_back(UnifiedLevel{l.price, l.quantity});
  book.asks.reserve(snapshot.asks.size());
  for (const auto& l : snapshot.asks) book.asks.push_back(UnifiedLevel{l.price, l.quantity});
  // The snapshot's own time (nanoseconds); a reply without one is stamped when read.
  if (snapshot.ts) {
    // Integer division drops the part below a millisecond: 1,234,567,890 ns becomes 1,234 ms.
    const std::uint64_t millis = *snapshot.ts / 1'000'000;
    auto when = lx_core::utils::time::get_datetime_from_millis(static_cast<std::int64_t>(millis));
    if (!when) co_return Err{std::move(when).error()};
    book.last_update_time = when.value();
  } else {
    // The cast brings the system clock's time point to the resolution of the book's time type, to
    // which it might not convert by itself.
    book.last_update_time = std::chrono::time_point_cast<lx_core::utils::time::UtcDateTime::duration>(
        std::chrono::system_clock::now());
  }
  book.exchange = market_.exchange;
  co_return book;
}

Task<Res<UnifiedFundingRate>> FuturesClient::get_funding_rate(CurrencyPair currency_pair) const {
  const std::string symbol = contract_symbol(currency_pair);
  // Here the symbol is a path segment, so it is checked by the path rule, unlike the symbols sent
  // in a query.
  auto ok = common::check_path_text("symbol", symbol);
  if (!ok) co_return Err{std::move(ok).error()};
  std::string label = "Funding rate for '" + currency_pair.debug_string() + "'";
  // The joined path is a temporary that send sees only as a view; it lives until the end of this
  // full expression, await included. Storing the task and awaiting it later would leave the view
  // dangling.
  auto sent = co_await send(HTTPMethod::GET, "/api/v1/contracts/" + symbol, nullptr, std::optional<NoParams>(),
                            std::move(label), "get_funding_rate");
  if (!sent) co_return Err{std::move(sent).error()};
  // The reply has the shape of one entry of the contract list, so the same record type reads it.
  // It is fetched anew because the rate and the prices held since construction would be out of
  // date.
  auto reply = common::read_reply<Response<models::SymbolInfoResult>>(
      sent.value(), market_.linear ? "Unable to parse positions: " : "Unable to parse funding rate: ");
  if (!reply) co_return Err{std::move(reply).error()};
  const models::SymbolInfoResult& contract = reply->result;
  UnifiedFundingRate rate;
  rate.symbol = std::move(currency_pair);
  // A contract without a funding rate is reported with a rate of zero and not as an error.
  rate.funding_rate = contract.funding_fee_rate.value_or(0.0);
  rate.mark_price = contract.mark_price;
  rate.index_price = contract.index_price;
  if (contract.next_funding_rate_time) {
    auto when = lx_core::utils::time::get_datetime_from_millis(static_cast<std::int64_t>(*contract.next_funding_rate_time));
    if (!when) co_return Err{std::move(when).error()};
    rate.next_funding_time = when.value();
  } else {
    rate.next_funding_time = std::chrono::time_point_cast<lx_core::utils::time::UtcDateTime::duration>(
        std::chrono::system_clock::now());
  }
  rate.exchange = market_.exchange;
  co_return rate;
}

}  // namespace lx_exchanges::kucoin::futures
