/*
 * Serves the REST operations of an OKX spot market, and of a margin market when the Market handed
 * in sets its margin flag. Creation runs through load_client_parts, which sets up the signed
 * transport and loads the SPOT instrument list through InstrumentSource into two maps, raw records
 * and unified information. The const operations read these maps instead of fetching the list
 * again. An operation that reaches the network builds its parameters, goes through send_get or
 * send_post, reads the envelope and converts the records. Failures along the way come back as
 * error results, and what can be checked locally is checked before a request leaves.
 */
#include "lx_exchanges/okx/spot/rest/client.hpp"

#include <cctype>
#include <utility>

#include <boost/url/url.hpp>

#include "lx_core/client/rest/exchange_error_handler.hpp"
#include "lx_core/domain/exchanges/common/error.hpp"
#include "lx_core/fmt/number.hpp"
#include "lx_core/log/log.hpp"
#include "lx_core/serde/deserializer.hpp"
#include "lx_core/utils/time.hpp"
#include "lx_exchanges/common/params.hpp"
#include "lx_exchanges/common/quantity.hpp"
#include "lx_exchanges/common/rest_url.hpp"
#include "lx_exchanges/okx/order_kinds.hpp"
#include "lx_exchanges/common/uri.hpp"

namespace lx_exchanges::okx::spot::rest {

using lx_core::client::rest::NoParams;
using lx_core::client::rest::RestResponse;
using lx_core::domain::exchanges::common::ExchangeError;
using lx_core::domain::exchanges::common::ExchangeErrorKind;
using lx_core::domain::exchanges::entities::ClientOrderId;
using lx_core::domain::exchanges::entities::ExchangeOrderId;
using lx_core::domain::exchanges::entities::OrderSide;
using lx_core::domain::exchanges::entities::OrderType;
using lx_core::domain::exchanges::entities::TimeInForce;

namespace {

using Err = lx_core::Err<Error>;

using frame::acknowledged;
using frame::batch_entries;
using frame::first_entry;
using frame::read_reply;

// The dash form matches the instrument ids that key symbol_info_: base BTC and quote USDT give
// "BTC-USDT".
std::string inst_id(const CurrencyPair& pair) { return pair.base + "-" + pair.quote; }

// The extra parameters that become body keys of a placement, by market.
struct Passthrough {
  // Name the caller uses in extra_params; it is compared exactly, including case.
  std::string_view param;
  // Body key that receives the caller's value unchanged.
  std::string_view key;
  std::string_view second_key;  // empty: one key only
};
// Two rows share "quickMgnType", so if a caller gives both auto_repay and auto_borrow, the one
// visited later in extra_params stands. The price rows fill two keys with one value: stopLossPrice
// "100" sets both slTriggerPx and slOrdPx to "100", so the triggered order is a limit at the
// trigger price.
constexpr Passthrough kPlacementParams[] = {
    {"ccy", "ccy", ""},
    {"tgtCcy", "tgtCcy", ""},
    {"banAmend", "banAmend", ""},
    {"auto_repay", "quickMgnType", ""},
    {"auto_borrow", "quickMgnType", ""},
    {"stopLossPrice", "slTriggerPx", "slOrdPx"},
    {"takeProfitPrice", "tpTriggerPx", "tpOrdPx"},
    {"stopLossTriggerType", "slTriggerPxType", ""},
    {"takeProfitTriggerType", "tpTriggerPxType", ""},
};


// "limit": digits (one leading "+" allowed) from 1 to 100, sent as digits.
// "ordId" for an exchange id, "clOrdId" for a client id, and "instId".
Res<Params> cancel_params(const CancelOrderRequest& request) {
  Params p;
  // The id goes under one key only, chosen by the kind of id the request holds.
  p[request.order_id.is_exchange() ? "ordId" : "clOrdId"] = request.order_id.str();
  // An order id alone is not enough, because the body also needs the instrument; without a pair
  // nothing is sent.
  if (!request.currency_pair) return lx_core::fail("Currency pair is required");
  p["instId"] = inst_id(*request.currency_pair);
  return p;
}

}  // namespace

// ---------------------------------------------------------------- construction

namespace {

// The SPOT instrument list (both markets read it).
struct InstrumentSource {
  using Reply = models::SymbolInfoResponse;
  using Record = models::SymbolInfoResult;
  // Supplies the log target for the fetch and the exchange tag for the unified records.
  Market market;
  // Travels in the request frame so that the signer knows which environment it signs for.
  Environment env;

  std::string_view log_target() const { return market.log_target; }

  // The frame made here holds the addresses of `rest_c` and `base`, so both must outlive the
  // awaited task. `query` is a local of this coroutine and therefore survives the suspension.
  Task<Res<Reply>> fetch(const Transport& rest_c, const std::string& base) const {
    const Params query{{"instType", "SPOT"}};
    auto sent = co_await frame::send_get(frame::RequestFrame{&rest_c, &base, env, market.log_target},
                                         "/api/v5/public/instruments", query, "Get Symbol Info", "get_symbol_info");
    if (!sent) co_return Err{std::move(sent).error()};
    // One unreadable instrument does not fail the load; it is left out of the list, and orders for
    // it are later refused as an invalid pair.
    co_return frame::read_instruments<Reply>(sent.value(), "Unable to parse symbol info result: ");
  }

  // Hands out the list inside the reply itself, not a copy, so the reply must stay alive while the
  // list is used.
  std::vector<Record>& records(Reply& reply) const { return reply.result; }
  // This key ends up as the lookup key of symbol_info_, which is why order_params searches with
  // the dash form of a pair.
  std::string key_of(const Record& record) const { return record.instrument_id; }
  Res<SymbolInfoMap> to_unified(const Reply& reply) const { return models::into_unified(reply, market.exchange); }
};

}  // namespace

// Builds what a client of either market needs: host, signer, error handler, transport, base URL
// and cache settings, then the instrument maps. The steps that can fail without a request come
// first, so a bad configuration ends here before the instruments are loaded.
Task<Res<ClientParts>> load_client_parts(
    Market market, lx_core::domain::exchanges::config::RestConfigCachedWithAPIPassphrase<> config,
    std::optional<std::string> client_id, std::shared_ptr<lx_core::client::rest::HttpSender> sender,
    HeadersBuilderOkx::Clock clock) {
  // No OKX host serves Testnet: refused before the cache or the network.
  auto host = base_url(config.environment);
  if (!host) co_return Err{std::move(host).error()};
  // Without an id from the caller the client is named after the spot API, whichever market is
  // passed.
  std::string id = client_id ? std::move(*client_id) : to_string(API::Spot);
  // Key and passphrase are moved out of `config` here. The code below may still read its
  // environment, base URL and cache, but not those two again.
  HeadersBuilderOkx signer(API::Spot, std::move(config.api_key), config.api_secret,
                           std::move(config.api_passphrase), config.environment, clock);
  lx_core::domain::exchanges::common::ExchangeErrorHandler<ErrorHandlerOkx> handler(id, false, market.exchange);
  // A null sender selects the constructor that takes none; a given one is moved in and carries the
  // requests.
  Transport rest_c = sender ? Transport(std::move(handler), std::move(signer), std::move(sender))
                            : Transport(std::move(handler), std::move(signer));

  auto base = common::client_base_url(kRestUrlExchange, std::move(host), config.base_url);
  if (!base) co_return Err{std::move(base).error()};
  // The key is made from the API, the environment and a fixed name, with no trace of the market,
  // so two markets of one environment that use the same cache share one stored instrument reply.
  auto key = get_cache_key(API::Spot, config.environment, "symbol_info");
  if (!key) co_return Err{std::move(key).error()};

  // `caching` gets a raw pointer from config.cache. It stays valid because `config` is a parameter
  // of this coroutine and lives until the co_await below has finished.
  common::SymbolCaching caching{common::SymbolCacheUse::RawReply, config.cache.get(), std::move(key).value(),
                                /*fetch_again_for_records=*/true};
  // `id` can be moved only at this point, since the error handler above was also built from it.
  co_return co_await common::load_client_parts(std::move(rest_c), std::move(base).value(), std::move(id),
                                               InstrumentSource{market, config.environment}, std::move(caching));
}

// Entry point for the plain spot client: it fixes the market to kSpot and wraps the loaded parts.
// A failed load yields the error and no client.
Task<Res<Client>> Client::create(lx_core::domain::exchanges::config::RestConfigCachedWithAPIPassphrase<> config,
                                 std::optional<std::string> client_id,
                                 std::shared_ptr<lx_core::client::rest::HttpSender> sender,
                                 HeadersBuilderOkx::Clock clock) {
  // Read before `config` is moved into the loader on the next line; the constructor needs it
  // afterwards.
  const Environment env = config.environment;
  auto parts = co_await load_client_parts(kSpot, std::move(config), std::move(client_id), std::move(sender), clock);
  if (!parts) co_return Err{std::move(parts).error()};
  co_return Client(env, std::move(parts).value());
}

// Takes over finished parts and makes no request. Each member moves from its own field of `parts`,
// so no initialiser depends on another.
SpotClient::SpotClient(Market market, Environment env, ClientParts parts)
    : market_(market),
      rest_client_(std::move(parts.rest_client)),
      base_url_(std::move(parts.base_url)),
      client_id_(std::move(parts.client_id)),
      env_(env),
      symbol_info_(std::move(parts.symbol_info)),
      unified_symbol_info_(std::move(parts.unified_symbol_info)) {}

// Hands out a copy, so the caller's string does not depend on the client's lifetime.
Task<std::string> SpotClient::base_url() const { co_return base_url_; }

// Prints under the name "Client" for both markets. Raw instrument records are written as JSON, the
// transport through its own debug text.
void SpotClient::debug(lx_core::fmt::DebugWriter& w) const {
  w.struct_("Client")
      .field_with("rest_client", [this](lx_core::fmt::DebugWriter& dw) { dw.write(rest_client_.debug()); })
      .field("base_url", base_url_)
      .field("client_id", client_id_)
      .field("env", env_)
      .field_with("symbol_info", [this](lx_core::fmt::DebugWriter& dw) {
        // Writes one entry per instrument; finish() closes the map and must follow the last entry.
        auto m = dw.map();
        for (const auto& [k, v] : symbol_info_) m.entry(k, lx_core::serde::to_json(v));
        m.finish();
      })
      .field("unified_symbol_info", unified_symbol_info_)
      .finish();
}

// ---------------------------------------------------------------- request frame

Task<Res<RestResponse>> SpotClient::send_get(std::string_view path, const Params& query, std::string label,
                                             std::string_view operation) const {
  // The returned task points into this client and refers to `path` and `query` without copying
  // them. All of these must live until it completes; the callers here co_await it in the same
  // expression, which keeps even a temporary Params{} alive.
  return frame::send_get(frame::RequestFrame{&rest_client_, &base_url_, env_, market_.log_target}, path, query,
                         std::move(label), operation);
}

// Serves single orders with a Params body and batches with a vector of them. The body is taken by
// value and moved on, so the task owns it and the caller need not keep it.
template <class Body>
Task<Res<RestResponse>> SpotClient::send_post(std::string_view path, Body body, std::string label,
                                              std::string_view operation) const {
  return frame::send_post<Body>(frame::RequestFrame{&rest_client_, &base_url_, env_, market_.log_target}, path,
                                std::move(body), std::move(label), operation);
}

// ---------------------------------------------------------------- symbol information

Task<Res<SymbolInfoMap>> SpotClient::get_symbol_info(std::optional<CurrencyPair> currency_pair,
                                                     ExtraParams /*extra_params*/) const {
  // Answers from the map loaded at creation, with no request; without a pair the caller gets a
  // copy of the whole map.
  if (!currency_pair) co_return unified_symbol_info_;
  std::string key = currency_pair->symbol(U'-');
  const auto it = unified_symbol_info_.find(key);
  if (it == unified_symbol_info_.end()) co_return lx_core::fail("Unable to find symbol info for " + key);
  SymbolInfoMap one;
  // `key` is given up only here, after the lookup and the error text have used it.
  one.emplace(std::move(key), it->second);
  co_return one;
}

// ---------------------------------------------------------------- placement

Res<Params> SpotClient::order_params(const OrderRequest& order) const {
  using Kind = OrderType::Kind;
  // Order kinds this endpoint does not take are refused first, before the instrument lookup or any
  // size check.
  auto taken = common::check_kind(market_.exchange, kOrderKinds, order.order_type);
  if (!taken) return Err{std::move(taken).error()};
  // Only instruments loaded at creation can be traded through this client; a pair missing from the
  // map fails here without a request.
  const auto it = symbol_info_.find(order.currency_pair.symbol(U'-'));
  if (it == symbol_info_.end()) return lx_core::fail("This currency pair is invalid: " + order.currency_pair.debug_string());
  const models::SymbolInfoResult& instrument = it->second;
  // The limits apply to the quantity as the caller gave it, before its decimals are cut.
  auto bounds = common::check_quantity_bounds(order.quantity, instrument.min_size, instrument.max_limit_size);
  if (!bounds) return Err{std::move(bounds).error()};
  // The size sent has no more decimal places than min_size: a minimum of 0.001 allows three.
  auto cut = common::cut_to_places_of(order.quantity, instrument.min_size);
  if (!cut) return Err{std::move(cut).error()};

  Params p;
  const Kind kind = order.order_type.kind();
  // Only market buys need the special sizing below. Market sells and orders with a limit price
  // send the base quantity as it is.
  const bool market_buy = kind == Kind::Market && order.side == OrderSide::Buy;
  if (market_buy) {
    // A market buy therefore needs a price from the caller, if only as an estimate. Price 0.5 with
    // quantity 1 gives 0.5 and is refused; quantity 2 gives exactly 1.0 and passes. The negated
    // comparison also refuses NaN, which a plain "< 1.0" would let through.
    const double notional = order.price * cut.value();
    if (!(notional >= 1.0)) {
      return lx_core::fail("The quantity is invalid: " + lx_core::fmt::f64_debug(order.quantity) +
                           ", in market order the quantity multiply market price must be more than 1.0");
    }
    // The same order is sized differently by market: at price 20000 and quantity 0.015, margin
    // sends "300" (quote currency), while spot sends "0.015" (base currency).
    if (market_.margin) {
      // Margin market buys are sized in the quote currency.
      auto quote = common::cut_to_places_of(notional, instrument.min_size);
      if (!quote) return Err{std::move(quote).error()};
      p["sz"] = lx_core::fmt::f64_display(quote.value());
    } else {
      p["sz"] = lx_core::fmt::f64_display(cut.value());
      // States the unit of `sz`, because OKX reads a spot market buy as a quote amount by default.
      p["tgtCcy"] = "base_ccy";
    }
  } else {
    p["sz"] = lx_core::fmt::f64_display(cut.value());
  }
  p["instId"] = inst_id(order.currency_pair);
  // The client id is optional, but one that is given must pass validation, or the order fails
  // before it is sent.
  if (order.client_order_id) {
    auto valid = validate_client_order_id(order.client_order_id->str());
    if (!valid) return Err{std::move(valid).error()};
    p["clOrdId"] = order.client_order_id->str();
  }
  p["tdMode"] = std::string(market_.trade_mode);
  // For BTC-USDT a buy names USDT and a sell names BTC, the currency that is being spent.
  if (market_.margin) p["ccy"] = order.side == OrderSide::Buy ? order.currency_pair.quote : order.currency_pair.base;
  p["side"] = lx_core::domain::exchanges::entities::to_exchange_format(order.side, market_.exchange);
  p["ordType"] = order_type_text(order, market_.exchange);
  // The price goes out only for order types that carry one, although a market buy has already used
  // it above for the notional.
  if (sends_price(order.order_type)) p["px"] = lx_core::fmt::f64_display(order.price);
  // Set ahead of the extra parameters, whose loop skips this key on margin, so the value stands
  // whatever the caller passes.
  if (market_.margin) p["quickMgnType"] = "auto_borrow";
  // Runs last, so a caller's "ccy" or "tgtCcy" replaces the value set above. Parameters without a
  // row in the table are dropped silently.
  if (order.extra_params) {
    for (const auto& [param, value] : *order.extra_params) {
      // The scan does not stop at the first match, so a parameter listed in several rows would
      // fill the keys of each.
      for (const Passthrough& pass : kPlacementParams) {
        if (pass.param != param) continue;
        // The margin market borrows on its own; it takes no borrowing switch.
        if (market_.margin && pass.key == "quickMgnType") continue;
        p[std::string(pass.key)] = value;
        if (!pass.second_key.empty()) p[std::string(pass.second_key)] = value;
      }
    }
  }
  return p;
}

// Sends one order and answers with the acknowledgement completed from the request. `order` is held
// by value because it is read again after the await.
Task<Res<Order<models::CreateOrderResult>>> SpotClient::place_order(OrderRequest order) const {
  std::string label = lx_core::domain::exchanges::common::request_description(
      [&] { return "Place order for " + lx_core::fmt::debug_string(order); });
  auto params = order_params(order);
  if (!params) co_return Err{std::move(params).error()};
  auto sent = co_await send_post("/api/v5/trade/order", std::move(params).value(), std::move(label), "place_order");
  if (!sent) co_return Err{std::move(sent).error()};
  // The strict reader is used here: with a single order there is no other entry to fall back on,
  // so an unreadable one is an error.
  auto reply = read_reply<models::CreateOrderResult>(sent.value(), "Unable to parse order: ");
  if (!reply) co_return Err{std::move(reply).error()};
  auto entry = first_entry(reply.value(), "Unable to parse order: ");
  if (!entry) co_return Err{std::move(entry).error()};
  Order<models::CreateOrderResult> out = acknowledged(std::move(entry).value(), market_.exchange);
  // The acknowledgement supplies the identifiers; the terms are copied from the request. The
  // quantity is the one asked for, which can have more decimals than the size actually sent.
  out.price = order.price;
  out.quantity = order.quantity;
  // The symbol is written with a slash, as in "BTC/USDT", not with the dash of the instrument id.
  out.symbol = order.currency_pair.base + "/" + order.currency_pair.quote;
  out.order_type = order.order_type;
  out.side = order.side;
  out.time_in_force = order.time_in_force;
  co_return out;
}

Task<Res<std::vector<Order<models::CreateBatchOrderResult>>>> SpotClient::place_batch_order(
    std::vector<OrderRequest> orders) const {
  std::string label = lx_core::domain::exchanges::common::request_description(
      [&] { return "Place order for " + lx_core::fmt::debug_string(orders); });
  std::vector<Params> body;
  body.reserve(orders.size());
  // All orders are checked before the single request. If the third of five is invalid, its error
  // is returned and none of the five is sent.
  for (const OrderRequest& order : orders) {
    auto params = order_params(order);
    if (!params) co_return Err{std::move(params).error()};
    body.push_back(std::move(params).value());
  }
  auto sent = co_await send_post("/api/v5/trade/batch-orders", std::move(body), std::move(label),
                                 "place_batch_order");
  if (!sent) co_return Err{std::move(sent).error()};
  // Entries that cannot be read are skipped, so the result may be shorter than `orders`. Match
  // results by their identifiers, not by position.
  auto reply = frame::read_list<models::CreateBatchOrderResult>(sent.value(), "Unable to parse order: ");
  if (!reply) co_return Err{std::move(reply).error()};
  // A successful result does not mean that each order was accepted: refused entries are included,
  // with their code in `orig`.
  co_return batch_entries(reply->result, market_.exchange, market_.log_target, "place");
}

// ---------------------------------------------------------------- cancellation

Task<Res<Order<models::CancelOrderResult>>> SpotClient::cancel_order(CancelOrderRequest request) const {
  // Builds the body first, so a request without a pair fails before anything is sent.
  auto params = cancel_params(request);
  if (!params) co_return Err{std::move(params).error()};
  auto sent = co_await send_post("/api/v5/trade/cancel-order", std::move(params).value(), "Cancel order",
                                 "cancel_order");
  if (!sent) co_return Err{std::move(sent).error()};
  auto reply = read_reply<models::CancelOrderResult>(sent.value(), "Unable to parse cancel order: ");
  if (!reply) co_return Err{std::move(reply).error()};
  auto entry = first_entry(reply.value(), "Unable to parse cancel order: ");
  if (!entry) co_return Err{std::move(entry).error()};
  // Only the identifiers, the exchange and the record are filled in; price, quantity and symbol
  // are not copied from anywhere.
  co_return acknowledged(std::move(entry).value(), market_.exchange);
}

Task<Res<std::vector<Order<models::CancelBatchOrderResult>>>> SpotClient::cancel_batch_order(
    std::vector<CancelOrderRequest> requests) const {
  std::vector<Params> body;
  body.reserve(requests.size());
  // As with batch placement, one request without a pair fails the whole batch before it is sent.
  for (const CancelOrderRequest& request : requests) {
    auto params = cancel_params(request);
    if (!params) co_return Err{std::move(params).error()};
    body.push_back(std::move(params).value());
  }
  auto sent = co_await send_post("/api/v5/trade/cancel-batch-orders", std::move(body), "Cancel batch order",
                                 "cancel_batch_order");
  if (!sent) co_return Err{std::move(sent).error()};
  // The tolerant reader again: one unreadable entry does not hide the outcome of the other
  // cancellations.
  auto reply = frame::read_list<models::CancelBatchOrderResult>(sent.value(), "Unable to parse cancel order: ");
  if (!reply) co_return Err{std::move(reply).error()};
  co_return batch_entries(reply->result, market_.exchange, market_.log_target, "cancel");
}

Task<Res<void>> SpotClient::cancel_all_orders(CancelAllOrdersRequest /*request*/) const {
  // Nothing is sent and no order is touched; the call is logged and then fails, so callers must
  // cancel by id instead.
  LX_WARN(market_.log_target, "OKX has no [cancel_all_orders]");
  co_return lx_core::fail("OKX has no [cancel_all_orders]");
}

// ---------------------------------------------------------------- queries

Task<Res<std::vector<Order<models::GetOrderResult>>>> SpotClient::get_open_orders(
    std::optional<CurrencyPair> currency_pair, ExtraParams extra_params) const {
  // Both markets ask for instType "SPOT". A pair narrows the query to one instrument, and the
  // extra parameters are checked and added by the query builder.
  auto query = okx::open_orders_query("SPOT", currency_pair ? std::optional<std::string>(inst_id(*currency_pair)) : std::nullopt,
                                      extra_params);
  if (!query) co_return Err{std::move(query).error()};
  auto sent = co_await send_get("/api/v5/trade/orders-pending", query.value(), "Get all order", "get_open_orders");
  if (!sent) co_return Err{std::move(sent).error()};
  auto reply = frame::read_list<models::GetOrderResult>(sent.value(), "Unable to parse order: ");
  if (!reply) co_return Err{std::move(reply).error()};
  // Spot sizes are listed in the unit they are placed in.
  co_return frame::open_orders(reply->result, market_.exchange, market_.log_target,
                               [this](const std::string& id) -> std::optional<double> {
                                 // An id without a loaded record yields no unit, which makes
                                 // open_orders leave that order out of the result.
                                 if (!symbol_info_.contains(id)) return std::nullopt;
                                 // A factor of 1.0 leaves the listed size unchanged: 0.25 listed
                                 // is 0.25 reported.
                                 return 1.0;
                               });
}

Task<Res<std::vector<UnifiedPosition>>> SpotClient::get_open_positions(std::optional<CurrencyPair> /*currency_pair*/,
                                                                       ExtraParams /*extra_params*/) const {
  // Fails at once without a request; an empty list would wrongly read as "no positions".
  co_return lx_core::fail("Rest API does not support get open positions!");
}

Task<Res<lx_core::domain::exchanges::UnifiedOrderUpdate>> SpotClient::get_order_details(
    CurrencyPair /*currency_pair*/, std::string /*client_order_id*/) const {
  co_return lx_core::fail("not yet implemented");
}

Task<Res<std::vector<lx_core::domain::exchanges::UnifiedSpotMarginInfo>>> SpotClient::get_spot_margin_info(
    std::vector<std::string> coins) const {
  // Only the margin market answers this; spot returns the not-implemented error before any
  // request.
  if (!market_.margin) co_return Err{lx_core::domain::exchanges::not_implemented(market_.exchange, NativeOp::get_spot_margin_info)};
  constexpr std::string_view kPrefix = "Unable to parse collaterral info: ";
  auto sent = co_await send_get("/api/v5/public/interest-rate-loan-quota", Params{},
                                "Check spot margin borrowable for okx", "get_spot_margin_info");
  if (!sent) co_return Err{std::move(sent).error()};
  auto reply = read_reply<models::BorrowInfo>(sent.value(), kPrefix);
  if (!reply) co_return Err{std::move(reply).error()};
  auto info = first_entry(reply.value(), kPrefix);
  if (!info) co_return Err{std::move(info).error()};
  std::vector<lx_core::domain::exchanges::UnifiedSpotMarginInfo> out;
  // Results follow the order of the reply, not of `coins`. A coin OKX does not list is simply
  // absent, one named twice in `coins` appears twice, and an empty `coins` gives an empty result.
  for (const models::BasicInfo& basic : info->basic) {
    for (const std::string& coin : coins) {
      if (coin != basic.ccy) continue;
      lx_core::domain::exchanges::UnifiedSpotMarginInfo m;
      m.coin = basic.ccy;
      m.max_borrow_amount = basic.quota;
      // The listed rate is treated as a daily one: 0.0024 becomes 0.0001 per hour.
      m.hourly_interest_rate = basic.rate / 24.0;
      // A quota of zero marks the coin as not borrowable, though it is still reported.
      m.borrowable = basic.quota != 0.0;
      m.exchange = market_.exchange;
      out.push_back(std::move(m));
    }
  }
  co_return out;
}

Task<Res<std::vector<UnifiedBalance>>> SpotClient::get_account_balance(std::optional<std::vector<std::string>> coins,
                                                                       ExtraParams /*extra_params*/) const {
  Params query;
  // Without a list no filter is sent. With one, the names become a single value, so BTC and ETH
  // give "BTC,ETH".
  if (coins) {
    std::string joined;
    for (const std::string& coin : *coins) {
      // Each name is checked on its own before it joins the query text, and the first bad one ends
      // the call.
      auto ok = check_query_text("ccy", coin);
      if (!ok) co_return Err{std::move(ok).error()};
      if (!joined.empty()) joined += ',';
      joined += coin;
    }
    query["ccy"] = std::move(joined);
  }
  auto sent = co_await send_get("/api/v5/account/balance", query, "Get Balance", "get_account_balance");
  if (!sent) co_return Err{std::move(sent).error()};
  auto reply = frame::read_list<models::GetBalanceResult>(sent.value(), "Unable to parse balance: ");
  if (!reply) co_return Err{std::move(reply).error()};
  std::vector<UnifiedBalance> out;
  // The details of all returned accounts go into one flat list, so a coin held in two of them
  // appears twice.
  for (const auto& account : reply->result) {
    for (const auto& d : account.details) {
      UnifiedBalance b;
      b.coin = d.currency;
      b.wallet_balance = d.cash_balance;
      b.available_balance = d.available_balance;
      if (!market_.margin) {
        // Equity and unrealised profit arrive as text. One that does not parse leaves its field as
        // constructed and does not fail the balance; on margin neither field is set.
        if (auto eq = lx_core::utils::deserializer::parse_float_text(d.equity)) b.equity = eq.value();
        if (auto upl = lx_core::utils::deserializer::parse_float_text(d.unrealised_pnl)) b.unrealised_pnl = upl.value();
      }
      b.exchange = market_.exchange;
      out.push_back(std::move(b));
    }
  }
  co_return out;
}

Task<Res<UnifiedOrderBook>> SpotClient::get_order_book_snapshot(CurrencyPair currency_pair,
                                                                ExtraParams /*extra_params*/) const {
  // The margin market offers no book of its own.
  if (market_.margin) {
    co_return Err{lx_core::domain::exchanges::not_supported(market_.exchange, NativeOp::get_order_book_snapshot)};
  }
  std::string id = currency_pair.symbol(U'-');
  // Checked before the id goes into the query, as the pair comes from the caller and is not looked
  // up among the loaded instruments.
  auto ok = check_query_text("instId", id);
  if (!ok) co_return Err{std::move(ok).error()};
  // Asks for up to 25 levels on each side of the book.
  const Params query{{"instId", std::move(id)}, {"sz", "25"}};
  auto sent = co_await send_get("/api/v5/market/books", query, "Get order book snapshot", "get_order_book_snapshot");
  if (!sent) co_return Err{std::move(sent).error()};
  auto reply = read_reply<models::OrderBookSnapShotData>(sent.value(), "Unable to parse ob_data: ");
  if (!reply) co_return Err{std::move(reply).error()};
  auto book = first_entry(reply.value(), "Unable to parse ob_data: ");
  if (!book) co_return Err{std::move(book).error()};
  // `currency_pair` is moved here because this is its last use; the id above was already built
  // from it.
  co_return models::book_into_unified(book.value(), std::move(currency_pair), market_.exchange);
}

}  // namespace lx_exchanges::okx::spot::rest
