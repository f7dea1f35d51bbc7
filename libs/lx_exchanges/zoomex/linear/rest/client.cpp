/*
 * Sends Zoomex linear futures operations over REST and turns the replies into the unified
 * entities. create loads the transport and instrument data that the const operations later read.
 * An operation typically builds a query or body, passes it to a shared send or fetch helper,
 * parses the reply and hands the result to a converter in the models; an error at one of these
 * steps ends the coroutine with that error. Symbols need care, since placing, cancelling and
 * querying spell them differently.
 */
#include "lx_exchanges/zoomex/linear/rest/client.hpp"

#include <utility>

#include "lx_core/client/rest/exchange_error_handler.hpp"
#include "lx_core/domain/exchanges/common/error.hpp"
#include "lx_core/fmt/number.hpp"
#include "lx_exchanges/common/held_positions.hpp"
#include "lx_exchanges/common/v5_frame.hpp"
#include "lx_exchanges/common/quantity.hpp"

namespace lx_exchanges::zoomex::linear::rest {

namespace frame = common::v5;
using common::json_text;
using frame::Body;
using frame::read_reply;
using lx_core::client::rest::ExtraHeaders;
using lx_core::client::rest::RestResponse;
using lx_core::domain::exchanges::NoRecord;

namespace {

// Shared by the requests here except the position list, which passes its own setting with logging
// off.
constexpr common::RawLog kLog{kLogTarget, lx_core::log::Level::Debug};
constexpr std::string_view kInstrumentsPath = "/cloud/trade/v3/market/instruments-info";
// Upper bound on pages, handed to the open-order fetch.
constexpr std::size_t kMaxOrderPages = 100;

// Base and quote are joined with nothing between them: BTC, USDT and "-Perp" give "BTCUSDT-Perp".
// The suffix is an argument because placement and cancellation use different ones.
std::string instrument(const CurrencyPair& pair, std::string_view suffix) {
  std::string s = pair.base + pair.quote;
  s += suffix;
  return s;
}

// The linear instrument list, followed page by page.
struct InstrumentSource {
  using Reply = models::GetFuturesSymbolResult;
  using Record = models::GetFuturesSymbolData;

  std::string_view log_target() const { return kLogTarget; }
  Task<Res<Reply>> fetch(const Transport& transport, const std::string& base) const {
    return frame::fetch_instrument_pages<Reply>(transport, base, Query{{"category", std::string(kCategory)}}, kLog,
                                                kInstrumentsPath);
  }
  std::vector<Record>& records(Reply& reply) const { return reply.list; }
  // place_order finds an instrument by the pair's own symbol text, so this key has to be spelled
  // the same way.
  std::string key_of(const Record& record) const { return record.symbol; }
  Res<SymbolInfoMap> to_unified(const Reply& reply) const { return models::into_unified(reply); }
};

}  // namespace

Task<Res<Client>> Client::create(lx_core::domain::exchanges::config::RestConfigCachedWithAPI<> config,
                                 std::optional<std::string> client_id,
                                 std::shared_ptr<lx_core::client::rest::HttpSender> sender) {
  auto parts =
      co_await load_parts(Exchange::ZoomexLinear, std::move(config), std::move(client_id),
                          std::move(sender), "symbol_info", InstrumentSource{});
  if (!parts) co_return lx_core::Err<Error>{std::move(parts).error()};
  co_return Client(std::move(parts).value());
}

// ---------------------------------------------------------------- symbols


// ---------------------------------------------------------------- orders

Task<Res<Order<models::CreateOrderResult>>> Client::place_order(OrderRequest order) const {
  using Kind = lx_core::domain::exchanges::entities::OrderType::Kind;
  using lx_core::domain::exchanges::entities::Direction;
  using lx_core::domain::exchanges::entities::OrderSide;
  std::string label = lx_core::domain::exchanges::common::request_description(
      [&] { return "Place order for " + lx_core::fmt::debug_string(order); });
  Body body;
  body["symbol"] = json_text(instrument(order.currency_pair, kPlaceSuffix));
  body["reduceOnly"] = order.reduce_only;
  body["side"] = json_text(lx_core::domain::exchanges::entities::to_exchange_format(order.side, exchange()));
  body["category"] = json_text(kCategory);
  const Kind kind = order.order_type.kind();
  // Stop kinds share the wire type of their plain kind; the trigger fields added further down are
  // what set them apart.
  if (kind == Kind::Market || kind == Kind::StopMarket) {
    body["orderType"] = json_text("Market");
  } else if (kind == Kind::Limit || kind == Kind::StopLimit) {
    body["orderType"] = json_text("Limit");
  } else {
    co_return lx_core::fail("Invalid order type: " + order.order_type.debug_string());
  }
  // The raw instrument record supplies the lot limits, so a pair missing from the loaded list is
  // refused before anything is sent.
  const auto it = symbol_info_.find(order.currency_pair.symbol());
  if (it == symbol_info_.end()) {
    co_return lx_core::fail("This currency pair is invalid: " + order.currency_pair.debug_string());
  }
  const auto& lot = it->second.lot_size_filter;
  auto bounds = common::check_quantity_bounds(order.quantity, lot.min_order_qty, lot.max_order_qty);
  if (!bounds) co_return lx_core::Err<Error>{std::move(bounds).error()};
  // The limits above are tested on the quantity as requested; what is sent is cut to the decimal
  // places of the lot minimum. With a minimum of 0.001, 0.12345 goes out as 0.123.
  auto cut = common::cut_to_places_of(order.quantity, lot.min_order_qty);
  if (!cut) co_return lx_core::Err<Error>{std::move(cut).error()};
  body["qty"] = json_text(lx_core::fmt::f64_display(cut.value()));

  std::string_view idx = "0";
  // One-way mode keeps "0". In hedge mode the index names the position, not the order side: an
  // opening buy and a reducing sell give "1", an opening sell and a reducing buy give "2". For a
  // reduce-only sell, false != true holds, hence "1".
  if (order.hedge_mode) idx = ((order.side == OrderSide::Buy) != order.reduce_only) ? "1" : "2";
  body["positionIdx"] = json_text(idx);
  std::string tif = lx_core::domain::exchanges::entities::to_string(order.time_in_force);
  // Post-only replaces the requested time in force for plain limit orders, and a plain market
  // order goes out as "IOC" whatever was asked. The stop kinds keep the requested value.
  if (order.post_only && kind == Kind::Limit) {
    tif = "PostOnly";
  } else if (kind == Kind::Market) {
    tif = "IOC";
  }
  body["timeInForce"] = json_text(tif);
  // Market kinds leave the price out, so a price set on such an order is not sent.
  if (kind == Kind::Limit || kind == Kind::StopLimit) body["price"] = json_text(lx_core::fmt::f64_display(order.price));
  // An Up trigger is sent as 1, any other direction as 2. The check comes first so that the
  // trigger's price and direction are read just for kinds that have one.
  if (order.order_type.has_trigger()) {
    body["triggerPrice"] = json_text(lx_core::fmt::f64_display(order.order_type.trigger_price()));
    body["triggerDirection"] = order.order_type.trigger_direction() == Direction::Up ? 1 : 2;
  }
  if (order.client_order_id) body["orderLinkId"] = json_text(order.client_order_id->str());
  std::optional<std::string> referer;
  // Must run before the headers are built and the body is moved: it writes into the body and may
  // fill referer, which travels as a header instead of a body field.
  auto extras = frame::put_order_extras(body, order.extra_params, /*text_values=*/true, &referer);
  if (!extras) co_return lx_core::Err<Error>{std::move(extras).error()};
  ExtraHeaders headers;
  if (referer) headers["Referer"] = json_text(*referer);

  // Body, headers and label are moved away here and must not be read afterwards; order is kept
  // because the reply conversion below needs it.
  auto sent = co_await common::send_post(rest_client_, base_url_, "/cloud/trade/v3/order/create", std::move(body),
                                         std::move(headers), std::move(label), "place_order", kLog);
  if (!sent) co_return lx_core::Err<Error>{std::move(sent).error()};
  auto reply = read_reply<models::CreateOrderResult>(sent.value(), "Unable to parse order: ");
  if (!reply) co_return lx_core::Err<Error>{std::move(reply).error()};
  co_return bybit::models::into_unified(reply.value(), order, exchange());
}

Task<Res<Order<models::CancelOrderResult>>> Client::cancel_order(CancelOrderRequest request) const {
  Body body{{"category", json_text(kCategory)}};
  // The pair is optional in the request type but needed here, as the symbol is built from it;
  // without it nothing is sent.
  if (!request.currency_pair) co_return lx_core::fail("Symbol is required!");
  body["symbol"] = json_text(instrument(*request.currency_pair, kCancelSuffix));
  frame::put_order_id(body, request.order_id);
  auto sent = co_await common::send_post(rest_client_, base_url_, "/cloud/trade/v3/order/cancel", std::move(body),
                                         std::nullopt, "Cancel order", "cancel_order", kLog);
  if (!sent) co_return lx_core::Err<Error>{std::move(sent).error()};
  auto reply = read_reply<models::CancelOrderResult>(sent.value(), "Unable to parse order: ");
  if (!reply) co_return lx_core::Err<Error>{std::move(reply).error()};
  co_return bybit::models::cancel_into_unified(reply.value(), models::kRecordExchange);
}

Task<Res<void>> Client::cancel_all_orders(CancelAllOrdersRequest request) const {
  Body body = frame::cancel_all_body(kCategory, request);
  // Assigned after the shared body is built, so the cancelling form of the symbol stands whatever
  // that body held under this name.
  body["symbol"] = json_text(instrument(request.currency_pair, kCancelSuffix));
  auto sent = co_await common::send_post(rest_client_, base_url_, "/cloud/trade/v3/order/cancel-all", std::move(body),
                                         std::nullopt, "Cancel all order", "cancel_all_orders", kLog);
  if (!sent) co_return lx_core::Err<Error>{std::move(sent).error()};
  // The reply's content is not parsed, so success says that the request went through, not which
  // orders were cancelled.
  co_return Res<void>{};
}

Res<Query> Client::open_orders_query(const std::optional<CurrencyPair>& currency_pair,
                                     const ExtraParams& extra_params) const {
  return frame::open_orders_query(kCategory, currency_pair, extra_params);
}

Task<Res<std::vector<Order<models::GetOrderData>>>> Client::get_open_orders(std::optional<CurrencyPair> currency_pair,
                                                                            ExtraParams extra_params) const {
  // The lambda holds the parameters by reference, which works because they live in this
  // coroutine's frame until the awaited fetch has finished.
  auto orders = co_await frame::fetch_open_orders<models::GetOrderResult>(
      rest_client_, base_url_, "/cloud/trade/v3/order/realtime", extra_params,
      [&] { return open_orders_query(currency_pair, extra_params); }, kLog, frame::OrderPaging{true, kMaxOrderPages});
  if (!orders) co_return lx_core::Err<Error>{std::move(orders).error()};
  co_return models::into_unified(std::move(orders).value());
}

Task<Res<UnifiedOrderUpdate>> Client::get_order_details(CurrencyPair currency_pair, std::string client_order_id) const {
  // Querying uses the pair's own symbol text, with neither the placing nor the cancelling suffix
  // added.
  Query query{{"category", std::string(kCategory)}, {"symbol", currency_pair.symbol()}};
  auto put = frame::put_query_text(query, "orderLinkId", client_order_id);
  if (!put) co_return lx_core::Err<Error>{std::move(put).error()};
  auto sent = co_await common::send_get(rest_client_, base_url_, "/cloud/trade/v3/order/realtime", query, "Get order",
                                        "get_order_details", kLog);
  if (!sent) co_return lx_core::Err<Error>{std::move(sent).error()};
  auto reply = read_reply<models::GetOrderResult>(sent.value(), "Unable to parse order: ");
  if (!reply) co_return lx_core::Err<Error>{std::move(reply).error()};
  // An empty list is a well-formed reply that found nothing; it has to be caught here because
  // front() on an empty vector is undefined. When several records come back, the first is taken.
  if (reply->result.list.empty()) co_return lx_core::fail("Order does not exist");
  co_return models::order_update_of(reply->result.list.front());
}

// ---------------------------------------------------------------- positions, balance, book

Task<Res<std::vector<UnifiedPosition>>> Client::get_open_positions(std::optional<CurrencyPair> currency_pair,
                                                                   ExtraParams extra_params) const {
  Query query{{"category", std::string(kCategory)}};
  if (currency_pair) query["symbol"] = currency_pair->symbol();
  auto extras = frame::put_position_list_extras(query, extra_params);
  if (!extras) co_return lx_core::Err<Error>{std::move(extras).error()};
  auto sent = co_await common::send_get(rest_client_, base_url_, "/cloud/trade/v3/position/list", query,
                                        "Get open positions", "get_open_positions",
                                        common::RawLog{kLogTarget, lx_core::log::Level::Off});
  if (!sent) co_return lx_core::Err<Error>{std::move(sent).error()};
  auto reply = read_reply<models::GetPositionResult>(sent.value(), "Unable to parse positions: ");
  if (!reply) co_return lx_core::Err<Error>{std::move(reply).error()};
  auto symbols = co_await get_symbol_info(std::nullopt, std::nullopt);
  if (!symbols) co_return lx_core::Err<Error>{std::move(symbols).error()};
  std::vector<UnifiedPosition> out;
  out.reserve(reply->result.list.size());
  for (const auto& entry : reply->result.list) {
    // The symbol map is searched without the suffix: "BTCUSDT-Perp" becomes "BTCUSDT". When the
    // suffix is missing, find gives npos and substr keeps the whole symbol.
    const std::string key = entry.symbol.substr(0, entry.symbol.find(kPlaceSuffix));
    // An entry that fails this check is left out and the rest still go through, while a conversion
    // error below drops the whole result.
    if (!common::holds_position_symbol(symbols.value(), key, entry.symbol, kLogTarget)) continue;
    auto position = models::position_into_unified(entry, key, symbols.value());
    if (!position) co_return lx_core::Err<Error>{std::move(position).error()};
    out.push_back(std::move(position).value());
  }
  co_return out;
}

Task<Res<bool>> Client::get_current_hedge_mode(ExtraParams extra_params) const {
  Query query{{"category", std::string(kCategory)}, {"limit", "200"}};
  co_return co_await read_hedge_mode(rest_client_, base_url_, "/cloud/trade/v3/position/list", std::move(query),
                                     extra_params, kLog);
}

Task<Res<std::vector<UnifiedBalance>>> Client::get_account_balance(std::optional<std::vector<std::string>> coins,
                                                                   ExtraParams) const {
  // The unnamed ExtraParams argument is not read, so a caller's extras have no effect here.
  Query query{{"accountType", "contract"}};
  auto put = frame::put_coins(query, coins);
  if (!put) co_return lx_core::Err<Error>{std::move(put).error()};
  auto sent = co_await common::send_get(rest_client_, base_url_, "/cloud/trade/v3/account/wallet-balance", query,
                                        "Get wallet balance", "get_account_balance", kLog);
  if (!sent) co_return lx_core::Err<Error>{std::move(sent).error()};
  auto reply = read_reply<models::GetBalanceResult>(sent.value(), "Unable to parse balance: ");
  if (!reply) co_return lx_core::Err<Error>{std::move(reply).error()};
  co_return models::balances_into_unified(reply->result);
}

Task<Res<UnifiedOrderBook>> Client::get_order_book_snapshot(CurrencyPair currency_pair, ExtraParams) const {
  // Unlike place_order, which reads the raw records, this passes the unified symbol map and leaves
  // both request and conversion to the shared reader.
  co_return co_await read_order_book(rest_client_, base_url_, currency_pair, unified_symbol_info_, kLog);
}

// ---------------------------------------------------------------- not offered

Task<Res<Order<NoRecord>>> Client::replace_order(ReplaceOrderRequest) const {
  co_return lx_core::fail(std::string(kNotYetImplemented));
}
Task<Res<UnifiedFundingRate>> Client::get_funding_rate(CurrencyPair) const {
  co_return lx_core::fail(std::string(kNotYetImplemented));
}
Task<Res<std::vector<Order<NoRecord>>>> Client::place_batch_order(std::vector<OrderRequest>) const {
  co_return lx_core::fail(std::string(kNotYetImplemented));
}
Task<Res<std::vector<Order<NoRecord>>>> Client::cancel_batch_order(std::vector<CancelOrderRequest>) const {
  co_return lx_core::fail(std::string(kNotYetImplemented));
}
Task<Res<std::vector<Order<NoRecord>>>> Client::replace_batch_order(std::vector<ReplaceOrderRequest>) const {
  co_return lx_core::fail(std::string(kNotYetImplemented));
}

}  // namespace lx_exchanges::zoomex::linear::rest
