/*
 * Carries out the REST operations of the Bybit spot and spot-margin markets and loads what a
 * client needs before it can start. An order goes through order_quantity and order_body, which
 * check and build without sending, and then through post_order, which sends. Most other operations
 * build a query or body, await one request, and convert the reply, passing the first error
 * straight back. load_client_parts runs before a client exists and supplies the instrument maps
 * that the size checks and symbol lookups read later. What differs between the two markets hangs
 * on market_.margin.
 */
#include "lx_exchanges/bybit/spot/client.hpp"

#include <algorithm>
#include <cctype>
#include <utility>

#include "lx_core/fmt/number.hpp"
#include "lx_exchanges/bybit/models.hpp"
#include "lx_exchanges/bybit/models/balance.hpp"
#include "lx_exchanges/bybit/models/market.hpp"
#include "lx_exchanges/bybit/mod.hpp"
#include "lx_exchanges/common/quantity.hpp"
#include "lx_exchanges/common/rest_url.hpp"

namespace lx_exchanges::bybit::spot {

using common::find_param;
using common::json_text;
using common::read_bool_param;
using frame::read_reply;
using lx_core::client::rest::ExtraHeaders;
using lx_core::client::rest::RestResponse;
using lx_core::domain::exchanges::NativeOp;
using lx_core::domain::exchanges::not_implemented;
using lx_core::domain::exchanges::not_supported;
using Kind = lx_core::domain::exchanges::entities::OrderType::Kind;

SpotClient::SpotClient(Market market, Transport rest_client, std::string base_url, std::string client_id,
                       SpotSymbolMap symbol_info, SymbolInfoMap unified_symbol_info)
    : market_(market),
      rest_client_(std::move(rest_client)),
      base_url_(std::move(base_url)),
      client_id_(std::move(client_id)),
      symbol_info_(std::move(symbol_info)),
      unified_symbol_info_(std::move(unified_symbol_info)) {}

// Each argument moves a different member out of `parts`, so the order in which they are evaluated
// does not matter.
SpotClient::SpotClient(Market market, ClientParts parts)
    : SpotClient(market, std::move(parts.rest_client), std::move(parts.base_url), std::move(parts.client_id),
                 std::move(parts.symbol_info), std::move(parts.unified_symbol_info)) {}

Task<std::string> SpotClient::base_url() const { co_return base_url_; }

void SpotClient::debug(lx_core::fmt::DebugWriter& w) const {
  w.struct_("Client")
      .field_with("rest_client", [this](lx_core::fmt::DebugWriter& dw) { dw.write(rest_client_.debug()); })
      .field("base_url", base_url_)
      .field("client_id", client_id_)
      .field("symbol_info", symbol_info_)
      .field("unified_symbol_info", unified_symbol_info_)
      .finish();
}

// ---------------------------------------------------------------- placement

Res<std::string> SpotClient::order_quantity(const OrderRequest& order) const {
  using lx_core::fmt::f64_debug;
  // The map is keyed by base and quote run together, such as BTCUSDT, and is not refreshed, so a
  // pair listed after this client was loaded is refused here.
  const auto it = symbol_info_.find(order.currency_pair.symbol());
  if (it == symbol_info_.end()) return lx_core::fail("This currency pair is invalid: " + order.currency_pair.debug_string());
  const auto& lot = it->second.lot_size_filter;
  // One message serves both size checks, so it names both ranges. It reports the quantity as the
  // caller gave it, not the cut or converted amount that was tested.
  const auto invalid = [&] {
    return lx_core::fail("The quantity is invalid: " + f64_debug(order.quantity) +
                         ", limit quantity must be within: " + f64_debug(lot.min_order_qty) +
                         ", and: " + f64_debug(lot.max_order_qty) +
                         " or market quantity must be within: " + f64_debug(lot.min_order_amt) +
                         ", and: " + f64_debug(lot.max_order_amt) + " ");
  };
  // Only a plain market buy takes this branch. A StopMarket buy falls through to the base-coin
  // checks, which fits the marketUnit that order_body sends with it.
  if (order.order_type.kind() == Kind::Market && order.side == lx_core::domain::exchanges::entities::OrderSide::Buy) {
    // A market buy is sized in the quote currency.
    auto amount = common::cut_to_places_of(order.quantity * order.price, lot.quote_precision);
    if (!amount) return lx_core::Err<Error>{std::move(amount).error()};
    // The range is tested on the amount after cutting: 0.5 at a price of 20000 gives 10000, which
    // must lie between min_order_amt and max_order_amt. A market buy therefore needs a price even
    // though none is sent. The negated form also refuses a NaN, for which both comparisons are
    // false.
    if (!(amount.value() >= lot.min_order_amt && amount.value() <= lot.max_order_amt)) return invalid();
    return lx_core::fmt::f64_display(amount.value());
  }
  // Here the quantity is tested as given, before it is cut. Market sells and all orders with a
  // trigger are held to this same base-coin range.
  if (!(order.quantity >= lot.min_order_qty && order.quantity <= lot.max_order_qty)) return invalid();
  // The number of decimal places comes from the minimum quantity: with a minimum of 0.001, a
  // quantity of 1.2301 becomes 1.23.
  auto cut = common::cut_to_places_of(order.quantity, lot.min_order_qty);
  if (!cut) return lx_core::Err<Error>{std::move(cut).error()};
  return lx_core::fmt::f64_display(cut.value());
}

// Fills in the fields derived from the order first and the caller's extra parameters last. Nothing
// is sent, so replace_order can use it as a check before it cancels. `referer` is written only for
// a non-empty Referer in the spot market and must then point to a live object.
Res<Body> SpotClient::order_body(const OrderRequest& order, std::optional<std::string>* referer) const {
  Body body;
  body["symbol"] = json_text(order.currency_pair.base + order.currency_pair.quote);
  auto qty = order_quantity(order);
  if (!qty) return lx_core::Err<Error>{std::move(qty).error()};
  body["qty"] = json_text(qty.value());
  body["reduceOnly"] = json_text("false");
  body["positionIdx"] = json_text("0");
  const Kind kind = order.order_type.kind();
  // Market and StopMarket orders carry no time in force. For the other kinds post_only wins over
  // order.time_in_force: a GTC order with post_only set goes out as PostOnly.
  if (kind != Kind::Market && kind != Kind::StopMarket) {
    body["timeInForce"] =
        json_text(order.post_only ? std::string("PostOnly") : lx_core::domain::exchanges::entities::to_string(order.time_in_force));
  }
  // Market orders leave the price out, although a market buy has already used it in order_quantity
  // to work out its amount.
  if (kind == Kind::Limit || kind == Kind::StopLimit) body["price"] = json_text(lx_core::fmt::f64_display(order.price));
  body["side"] = json_text(lx_core::domain::exchanges::entities::to_string(order.side));
  if (order.order_type.has_trigger()) {
    // A spot conditional order: a market or limit order with a trigger price,
    // marked as a stop order; spot takes no trigger direction.
    body["orderType"] = json_text(kind == Kind::StopMarket ? "Market" : "Limit");
    body["triggerPrice"] = json_text(lx_core::fmt::f64_display(order.order_type.trigger_price()));
    body["orderFilter"] = json_text("StopOrder");
    // Its quantity is in the base coin, as every quantity here but a market buy's.
    if (kind == Kind::StopMarket) body["marketUnit"] = json_text("baseCoin");
  } else {
    body["orderType"] = json_text(order.order_type.to_string());
  }
  body["category"] = json_text("spot");
  if (order.client_order_id) body["orderLinkId"] = json_text(order.client_order_id->str());
  // Sent as a number, unlike the text fields around it. On the spot market the field stays absent
  // unless an extra parameter sets it.
  if (market_.margin) body["isLeverage"] = 1;

  if (!order.extra_params) return body;
  // These come after the derived fields and assign by key, so an extra parameter with the name of
  // a field above, such as timeInForce, replaces the value worked out from the order. The first
  // value that cannot be read ends the build with its error.
  for (const auto& [key, value] : *order.extra_params) {
    // These two are parsed so that the body holds JSON booleans; an unknown key is passed on as
    // text instead.
    if (key == "mmp" || key == "closeOnTrigger") {
      auto v = read_bool_param(key, value);
      if (!v) return lx_core::Err<Error>{std::move(v).error()};
      body[key] = v.value();
    } else if (key == "triggerDirection") {
      auto v = frame::read_trigger_direction(value);
      if (!v) return lx_core::Err<Error>{std::move(v).error()};
      // The parsed direction is an enum, and the cast puts its number into the body.
      body[key] = static_cast<int>(v.value());
    } else if (market_.margin) {
      // The margin market knows no other special key; an empty Referer is not sent.
      if (key == "Referer" && value.empty()) continue;
      body[key] = json_text(value);
    } else if (key == "auto_repay" || key == "auto_borrow") {
      // Both keys write the one field isLeverage: true gives 1 and false gives 0. If both are
      // present, the one visited later in the map decides.
      auto v = read_bool_param("isLeverage", value);
      if (!v) return lx_core::Err<Error>{std::move(v).error()};
      body["isLeverage"] = v.value() ? 1 : 0;
    } else if (key == "Referer") {
      // On the spot market the Referer leaves the body and travels as a header, which post_order
      // adds. An empty value leaves `referer` unset, so no header is sent.
      if (!value.empty()) *referer = value;
    } else {
      body[key] = json_text(value);
    }
  }
  return body;
}

// Sends a body that order_body has already checked and makes no checks of its own. `order` is held
// by reference across the await, so the caller must keep it alive until the task ends; both
// callers await it with the order in their own frame.
Task<Res<Order<models::CreateOrderResult>>> SpotClient::post_order(const OrderRequest& order, Body body,
                                                                   std::optional<std::string> referer) const {
  // The spot market always passes a header map, empty when there is no Referer, while the margin
  // market passes none at all.
  std::optional<ExtraHeaders> extra;
  if (!market_.margin) {
    extra.emplace();
    if (referer) (*extra)["Referer"] = json_text(*referer);
  }
  auto sent = co_await common::send_post(rest_client_, base_url_, "/v5/order/create", std::move(body), std::move(extra),
                                         "Place order for " + lx_core::fmt::debug_string(order), "place_order",
                                         log_spec());
  if (!sent) co_return lx_core::Err<Error>{std::move(sent).error()};
  auto reply = read_reply<models::CreateOrderResult>(sent.value(), "Unable to parse order: ");
  if (!reply) co_return lx_core::Err<Error>{std::move(reply).error()};
  // The request is handed over along with the reply, so the unified order can be built from both.
  co_return models::into_unified(reply.value(), order, market_.exchange);
}

// `order` is taken by value and so lives in this coroutine's frame, which keeps the reference
// given to post_order valid. If the body cannot be built, nothing is sent.
Task<Res<Order<models::CreateOrderResult>>> SpotClient::place_order(OrderRequest order) const {
  std::optional<std::string> referer;
  auto body = order_body(order, &referer);
  if (!body) co_return lx_core::Err<Error>{std::move(body).error()};
  co_return co_await post_order(order, std::move(body).value(), std::move(referer));
}

// Replaces by two separate requests, a cancel and then a create, so there is a time in between
// when neither order stands. All that can be checked locally is done before the first request.
Task<Res<Order<models::CreateOrderResult>>> SpotClient::replace_order(ReplaceOrderRequest request) const {
  using lx_core::domain::exchanges::entities::ClientOrderId;
  using lx_core::domain::exchanges::entities::TimeInForce;
  // The new order's id travels in the extra parameters. Without it the call ends here, with the
  // old order untouched.
  const std::string* new_id = find_param(request.extra_params, "new_client_order_id");
  if (new_id == nullptr) co_return lx_core::fail("new_client_order_id is required!");
  const std::string* type = find_param(request.extra_params, "order_type");
  // Only the word "market", in any letter case, makes a market order; a missing order_type or any
  // other text makes a limit order.
  bool market = false;
  if (type != nullptr) {
    std::string lower = *type;
    // The cast to unsigned char is needed because std::tolower is undefined for negative values,
    // which a plain char may hold.
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    market = lower == "market";
  }

  OrderRequest order;
  order.currency_pair = request.currency_pair;
  order.side = request.side;
  order.order_type = market ? Kind::Market : Kind::Limit;
  order.time_in_force = request.time_in_force.value_or(TimeInForce::GTC);
  order.quantity = request.quantity;
  order.client_order_id = ClientOrderId(*new_id);
  order.price = request.price;
  order.reduce_only = request.reduce_only;
  order.post_only = request.post_only.value_or(false);
  order.hedge_mode = request.hedge_mode;
  // Copied rather than moved, so order_body sees the same extra parameters as it would for
  // place_order.
  order.extra_params = request.extra_params;
  // The new order is checked in full before the old one goes.
  std::optional<std::string> referer;
  auto body = order_body(order, &referer);
  if (!body) co_return lx_core::Err<Error>{std::move(body).error()};

  // Copied now because order_id is moved into the cancel request below, and the failure message at
  // the end still needs it.
  const std::string old_id = request.order_id.str();
  CancelOrderRequest cancel;
  cancel.currency_pair = request.currency_pair;
  cancel.order_id = std::move(request.order_id);
  auto cancelled = co_await cancel_order(std::move(cancel));
  // If the cancel fails, the new order is not sent, so the old and the new order cannot both end
  // up standing.
  if (!cancelled) co_return lx_core::Err<Error>{std::move(cancelled).error()};

  // Uses the body built before the cancel, so no local size or parameter check can fail at this
  // point.
  auto placed = co_await post_order(order, std::move(body).value(), std::move(referer));
  if (!placed) {
    // The error is wrapped because the caller must learn that the old order is gone; the create
    // error alone would read as if nothing had changed.
    co_return lx_core::fail("Order " + old_id + " was cancelled but the replacement failed: " +
                            placed.error().to_string());
  }
  co_return placed;
}

// ---------------------------------------------------------------- cancellation and open orders

Task<Res<Order<models::CancelOrderResult>>> SpotClient::cancel_order(CancelOrderRequest request) const {
  // The pair is optional in the request type but needed here for the symbol field, so its absence
  // is an error before anything is sent.
  if (!request.currency_pair) co_return lx_core::fail("Symbol is required!");
  Body body{{"category", json_text("spot")}, {"symbol", json_text(request.currency_pair->symbol())}};
  frame::put_order_id(body, request.order_id);
  // The one extra parameter a cancel passes on; other keys in the request are ignored.
  if (const std::string* filter = find_param(request.extra_params, "orderFilter")) body["orderFilter"] = json_text(*filter);
  auto sent = co_await common::send_post(rest_client_, base_url_, "/v5/order/cancel", std::move(body), std::nullopt,
                                         "Cancel order", "cancel_order", log_spec());
  if (!sent) co_return lx_core::Err<Error>{std::move(sent).error()};
  auto reply = read_reply<models::CancelOrderResult>(sent.value(), "Unable to parse order: ");
  if (!reply) co_return lx_core::Err<Error>{std::move(reply).error()};
  co_return models::cancel_into_unified(reply.value(), market_.exchange);
}

Task<Res<void>> SpotClient::cancel_all_orders(CancelAllOrdersRequest request) const {
  auto sent = co_await common::send_post(rest_client_, base_url_, "/v5/order/cancel-all",
                                         frame::cancel_all_body("spot", request), std::nullopt, "Cancel all order",
                                         "cancel_all_orders", log_spec());
  if (!sent) co_return lx_core::Err<Error>{std::move(sent).error()};
  // The contents of the reply are not read here, so success means only that the send reported no
  // error.
  co_return Res<void>{};
}

Task<Res<std::vector<Order<models::GetOrderData>>>> SpotClient::get_open_orders(
    std::optional<CurrencyPair> currency_pair, ExtraParams extra_params) const {
  auto query = frame::open_orders_query("spot", currency_pair, extra_params);
  // A query that cannot be built from the extra parameters ends the call before any request.
  if (!query) co_return lx_core::Err<Error>{std::move(query).error()};
  auto sent = co_await common::send_get(rest_client_, base_url_, "/v5/order/realtime", query.value(),
                                        "Get open orders", "get_open_orders", log_spec());
  if (!sent) co_return lx_core::Err<Error>{std::move(sent).error()};
  auto reply = read_reply<models::GetOrderResult>(sent.value(), "Unable to parse order: ");
  if (!reply) co_return lx_core::Err<Error>{std::move(reply).error()};
  co_return models::into_unified(std::move(reply->result));
}

Task<Res<UnifiedOrderUpdate>> SpotClient::get_order_details(CurrencyPair /*currency_pair*/,
                                                            std::string /*client_order_id*/) const {
  co_return lx_core::fail("not yet implemented");
}

// ---------------------------------------------------------------- queries

Task<Res<std::vector<UnifiedBalance>>> SpotClient::get_account_balance(std::optional<std::vector<std::string>> coins,
                                                                       ExtraParams extra_params) const {
  auto query = frame::balance_query(coins, extra_params);
  if (!query) co_return lx_core::Err<Error>{std::move(query).error()};
  auto sent = co_await common::send_get(rest_client_, base_url_, "/v5/account/wallet-balance", query.value(),
                                        "Get wallet balance", "get_account_balance", log_spec());
  if (!sent) co_return lx_core::Err<Error>{std::move(sent).error()};
  auto reply = read_reply<models::GetBalanceResult>(sent.value(), "Unable to parse balance: ");
  if (!reply) co_return lx_core::Err<Error>{std::move(reply).error()};
  // Both markets ask the same account endpoint, so the exchange is passed in to mark the balances
  // with the market of this client.
  co_return models::into_unified(reply->result, market_.exchange);
}

Task<Res<UnifiedOrderBook>> SpotClient::get_order_book_snapshot(CurrencyPair currency_pair,
                                                                ExtraParams /*extra_params*/) const {
  // The margin market is refused before any request is made.
  if (market_.margin) co_return lx_core::Err<Error>{not_supported(market_.exchange, NativeOp::get_order_book_snapshot)};
  const Query query{{"category", "spot"}, {"symbol", currency_pair.symbol()}};
  // Level Off keeps the send step from logging the reply, which log_raw below does with the usual
  // log_spec. A reply that cannot be parsed therefore does not reach that log call.
  auto sent = co_await common::send_get(rest_client_, base_url_, "/v5/market/orderbook", query,
                                        "Retrieving order book snapshot", "get_order_book_snapshot",
                                        common::RawLog{market_.log_target, lx_core::log::Level::Off});
  if (!sent) co_return lx_core::Err<Error>{std::move(sent).error()};
  auto reply = read_reply<models::OrderBookSnapShotData>(sent.value(), "Unable to parse fee rate from Bybit: ");
  if (!reply) co_return lx_core::Err<Error>{std::move(reply).error()};
  // This reply is recorded only once it has been read.
  common::log_raw(log_spec(), "get_order_book_snapshot", sent.value());
  co_return models::into_unified(reply.value(), market_.exchange, unified_symbol_info_);
}

Task<Res<SymbolInfoMap>> SpotClient::get_symbol_info(std::optional<CurrencyPair> currency_pair,
                                                     ExtraParams /*extra_params*/) const {
  // Sends no request: the answer comes from the map loaded with the client. Without a pair a null
  // key is passed in place of an empty string, so that "no pair" stays distinct from a symbol.
  const std::string key = currency_pair ? currency_pair->symbol() : std::string();
  co_return common::pick_symbol_info(unified_symbol_info_, currency_pair ? &key : nullptr);
}

Task<Res<std::vector<UnifiedPosition>>> SpotClient::get_open_positions(std::optional<CurrencyPair> /*currency_pair*/,
                                                                       ExtraParams /*extra_params*/) const {
  co_return lx_core::fail("Rest API does not support get open positions!");
}

// Fetches the collateral list without a filter and then picks the wanted coins from it. The result
// follows the order of `coins` and repeats a coin that is given twice. An empty `coins` still
// costs a request and gives an empty result.
Task<Res<std::vector<UnifiedSpotMarginInfo>>> SpotClient::get_spot_margin_info(std::vector<std::string> coins) const {
  if (!market_.margin) co_return lx_core::Err<Error>{not_implemented(market_.exchange, NativeOp::get_spot_margin_info)};
  auto sent = co_await common::send_get(rest_client_, base_url_, "/v5/account/collateral-info", Query{},
                                        "Collateral info for bybit", "get_spot_margin_info", log_spec());
  if (!sent) co_return lx_core::Err<Error>{std::move(sent).error()};
  auto reply = read_reply<models::CollateralInfoList>(sent.value(), "Unable to parse collaterral info: ");
  if (!reply) co_return lx_core::Err<Error>{std::move(reply).error()};
  const auto& entries = reply->result.list;
  std::vector<UnifiedSpotMarginInfo> out;
  out.reserve(coins.size());
  for (const auto& coin : coins) {
    // The names must match exactly, including letter case.
    const auto it = std::find_if(entries.begin(), entries.end(), [&](const auto& e) { return e.currency == coin; });
    if (it == entries.end()) {
      LX_ERROR(market_.log_target, "Cant find this asset: " + coin + " in spot margin info");
      // An unknown coin is logged and skipped, not treated as a failure, so the result may be
      // shorter than `coins`. Callers must match entries by info.coin and not by position.
      continue;
    }
    UnifiedSpotMarginInfo info;
    info.coin = it->currency;
    info.max_borrow_amount = it->maxBorrowingAmount;
    // A fixed value, not one read from the reply.
    info.min_borrow_amount = 0.0;
    info.borrowed_amount = it->borrowAmount;
    info.available_amount = it->availableToBorrow;
    info.hourly_interest_rate = it->hourlyBorrowRate;
    info.borrowable = it->borrowable;
    info.exchange = market_.exchange;
    out.push_back(std::move(info));
  }
  co_return out;
}

// ---------------------------------------------------------------- construction

namespace {

// The spot instrument list, asked for with exactly "category=spot" and
// followed page by page.
struct InstrumentSource {
  using Reply = models::GetSpotSymbolResult;
  using Record = models::GetSpotSymbolData;
  // Used only for its log target; the query is the same for both markets.
  Market market;

  std::string_view log_target() const { return market.log_target; }
  Task<Res<Reply>> fetch(const Transport& rest_c, const std::string& base) const {
    return frame::fetch_instrument_pages<Reply>(rest_c, base, Query{{"category", "spot"}},
                                                common::RawLog{market.log_target, lx_core::log::Level::Debug});
  }
  // Returns a reference into `reply`, so it is valid only as long as the reply itself.
  std::vector<Record>& records(Reply& reply) const { return reply.list; }
  // Must give the same text as CurrencyPair::symbol(), by which order_quantity looks instruments
  // up: BTC and USDT give BTCUSDT.
  std::string key_of(const Record& record) const { return record.base_coin + record.quote_coin; }
  Res<SymbolInfoMap> to_unified(const Reply& reply) const { return models::into_unified(reply); }
};

}  // namespace

// Builds the signer, error handler and transport first, then settles the base address and cache
// key, and only then loads the instruments. An error in the address or the key ends it before the
// load begins.
Task<Res<ClientParts>> load_client_parts(Market market,
                                         lx_core::domain::exchanges::config::RestConfigCachedWithAPI<> config,
                                         std::optional<std::string> client_id,
                                         std::shared_ptr<lx_core::client::rest::HttpSender> sender) {
  std::string id = client_id ? std::move(*client_id) : bybit::to_string(API::SpotV5);
  // Only api_key is moved out of the configuration; the environment, base address and cache are
  // still read from it below.
  HeadersBuilderBybit signer(API::SpotV5, std::move(config.api_key), config.api_secret,
                            config.recv_window.value_or(kSpotRecvWindow));
  lx_core::domain::exchanges::common::ExchangeErrorHandler<SpotErrorHandlerBybit> handler(id, false, market.exchange);
  // Without a given sender the transport is constructed from the handler and signer alone.
  Transport rest_c = sender ? Transport(std::move(handler), std::move(signer), std::move(sender))
                            : Transport(std::move(handler), std::move(signer));
  auto base = common::client_base_url(kRestUrlExchange, bybit::base_url(API::SpotV5, config.environment),
                                      config.base_url);
  if (!base) co_return lx_core::Err<Error>{std::move(base).error()};
  auto key = get_cache_key(API::SpotV5, config.environment, "symbol_info");
  if (!key) co_return lx_core::Err<Error>{std::move(key).error()};
  // The cache goes in as a raw pointer. That holds because `config` belongs to this coroutine's
  // frame, which lives until the load awaited below has finished.
  common::SymbolCaching caching{common::SymbolCacheUse::RawReply, config.cache.get(), std::move(key).value()};
  co_return co_await common::load_client_parts(std::move(rest_c), std::move(base).value(), std::move(id),
                                               InstrumentSource{market}, std::move(caching));
}

}  // namespace lx_exchanges::bybit::spot
