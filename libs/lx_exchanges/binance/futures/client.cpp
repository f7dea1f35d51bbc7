/*
 * Talks to the REST interface of Binance's USD-M and COIN-M futures through one class template,
 * BasicClient, instantiated once per market. load_client_parts runs first and gathers the
 * transport, the signing key and the symbol tables, which the const methods then read. A typical
 * call builds a Query, signs and sends it, reads the reply into the market's own record and
 * converts that to the unified type. Each stage returns a Res, and a failure leaves the method at
 * once. Differences between the markets come from market() at run time and from the Records types
 * at compile time.
 */
#include "lx_exchanges/binance/futures/client.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <type_traits>
#include <utility>

#include "lx_core/client/rest/exchange_error_handler.hpp"
#include "lx_core/fmt/number.hpp"
#include "lx_core/serde/skipping_list.hpp"
#include "lx_core/utils/decimal.hpp"
#include "lx_core/serde/deserializer.hpp"
#include "lx_core/utils/time.hpp"
#include "lx_exchanges/binance/frame.hpp"
#include "lx_exchanges/binance/market_lot.hpp"
#include "lx_exchanges/binance/models.hpp"
#include "lx_exchanges/binance/mod.hpp"
#include "lx_exchanges/common/client_parts.hpp"
#include "lx_exchanges/common/held_positions.hpp"
#include "lx_exchanges/common/order_price.hpp"
#include "lx_exchanges/common/params.hpp"
#include "lx_exchanges/common/quantity.hpp"
#include "lx_exchanges/binance/order_kinds.hpp"
#include "lx_exchanges/common/uri.hpp"
#include "lx_exchanges/common/usd_futures_order.hpp"

namespace lx_exchanges::binance::futures {

namespace {

using lx_core::client::rest::HTTPMethod;
using lx_core::client::rest::RestResponse;
using lx_core::domain::exchanges::common::ExchangeError;
using lx_core::domain::exchanges::common::ExchangeErrorKind;
using lx_core::domain::exchanges::entities::ClientOrderId;
using lx_core::domain::exchanges::entities::ExchangeOrderId;
using lx_core::domain::exchanges::entities::OrderSide;
using lx_core::domain::exchanges::entities::OrderStatus;
using lx_core::domain::exchanges::entities::OrderType;
using lx_core::domain::exchanges::entities::TimeInForce;
using Kind = OrderType::Kind;

constexpr std::string_view kOrderPrefix = "Unable to parse order: ";
// No order closes more than its quantity: "closePosition" is never passed.
constexpr std::string_view kPassThrough[] = {"stopPrice",    "workingType",     "callbackRate",
                                             "priceProtect", "activationPrice", "newOrderRespType"};

// Lets a function return the error of one Res from a function whose Res holds another value type:
// Result accepts an Err whatever its T is.
lx_core::Err<Error> fail_with(Error e) { return lx_core::Err<Error>{std::move(e)}; }

Error parsing(std::string message) {
  return ExchangeError{ExchangeErrorKind::ParsingError, std::move(message), std::nullopt}.to_error();
}

// num writes the numbers that go into request parameters, dbg those that go into error texts. Keep
// them apart, as the exchange reads the first kind.
std::string num(double v) { return lx_core::fmt::f64_display(v); }
std::string dbg(double v) { return lx_core::fmt::f64_debug(v); }

using common::usd_futures::unified_order;

// A text read as a decimal number, or nothing.
std::optional<double> number_of(std::string_view text) {
  auto v = lx_core::utils::deserializer::parse_float_text(text);
  if (!v) return std::nullopt;
  return v.value();
}

// Falls back to the current time when millis is not a supported date. The first test must come
// before the cast: the largest unsigned value would otherwise become -1 and pass as the last
// millisecond of 1969. Zero is in range and gives 1970-01-01, not the current time. The final
// value() relies on the clock itself reading a supported date.
lx_core::utils::time::UtcDateTime time_or_now(std::uint64_t millis) {
  if (millis <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    auto t = lx_core::utils::time::get_datetime_from_millis(static_cast<std::int64_t>(millis));
    if (t) return t.value();
  }
  return lx_core::utils::time::get_datetime_from_millis(
             static_cast<std::int64_t>(lx_core::utils::time::get_current_milliseconds()))
      .value();
}

// The market-specific half of loading the symbol tables: common::load_client_parts receives it as
// an argument, and Symbol picks the reply type and the conversion at compile time. It borrows
// market and rkey through pointers, so both must outlive the load.
template <class Symbol>
struct ExchangeInfoSource {
  using Reply = std::conditional_t<std::is_same_v<Symbol, linear::rest::models::SymbolData>,
                                   linear::rest::models::SymbolInfoResult, inverse::rest::models::SymbolInfoResult>;
  using Record = Symbol;

  const Market* market;
  const common::HmacSha256Key* rkey;

  std::string_view log_target() const { return market->log_target; }
  // The request is unsigned, so the place where the other requests pass their clock is null. The
  // key is handed over all the same, because send_query takes it by position.
  Task<Res<Reply>> fetch(const Transport& rest_c, const std::string& base) const {
    std::string path(market->prefix);
    path += "/v1/exchangeInfo";
    auto sent = co_await common::send_query(rest_c, HTTPMethod::GET, base, path, Query{}, *rkey, common::kUnsigned,
                                            nullptr, "Get Exchange Info", "get_symbol_info",
                                            common::RawLog{market->log_target, market->log_level});
    if (!sent) co_return fail_with(std::move(sent).error());
    co_return read_reply<Reply>(sent.value(), market->info_parse_prefix);
  }
  // Returns a reference into reply, valid only as long as reply is.
  std::vector<Record>& records(Reply& reply) const { return reply.symbols; }
  std::string key_of(const Record& record) const { return record.symbol; }
  Res<SymbolInfoMap> to_unified(const Reply& reply) const {
    // Has to be if constexpr: reply has one fixed type per instantiation, and the other market's
    // conversion is not meant for it.
    if constexpr (std::is_same_v<Symbol, linear::rest::models::SymbolData>)
      return linear::rest::models::into_unified(reply, market->exchange);
    else
      return inverse::rest::models::into_unified(reply, market->exchange);
  }
};

}  // namespace

// Percent-encodes every byte outside the RFC 3986 unreserved set, so '[' (0x5B) becomes "%5B" and
// a space "%20". Text in UTF-8 is encoded byte by byte. The batch methods use it for JSON that
// goes into a query.
std::string rfc3986_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // Three characters per byte is the worst case, so the appends below do not reallocate.
  out.reserve(text.size() * 3);
  for (const char c : text) {
    // Where char is signed, bytes from 0x80 up are negative; without the cast, the shift below
    // would give a negative index into kHex.
    const auto u = static_cast<unsigned char>(c);
    if ((u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z') || (u >= '0' && u <= '9') || u == '-' || u == '.' ||
        u == '_' || u == '~') {
      out += c;
    } else {
      out += '%';
      out += kHex[u >> 4];
      out += kHex[u & 0xF];
    }
  }
  return out;
}

// Resolves the address and cache key, builds the signers and the transport, then awaits the symbol
// tables. All arguments are taken by value and so live in the coroutine frame across the await. A
// failure at any stage is returned and no parts are produced.
template <class Records>
Task<Res<ClientParts<typename Records::Symbol>>> load_client_parts(
    lx_core::domain::exchanges::config::RestConfigCachedWithAPI<> config, std::optional<std::string> client_id,
    std::shared_ptr<lx_core::client::rest::HttpSender> sender) {
  const Market& market = Records::kMarket;
  // Demo has no Binance host: refused before the cache or the network.
  auto base = rest_base_url(market.api, config.environment);
  if (!base) co_return fail_with(std::move(base).error());
  auto key = get_cache_key(market.api, config.environment, "symbol_info");
  if (!key) co_return fail_with(std::move(key).error());

  // Without a client id the market's own name serves as the id.
  std::string id = client_id ? std::move(*client_id) : binance::to_string(market.api);
  common::HmacSha256Key rkey(config.api_secret);
  // Takes the API key by move but still reads the secret, so it has to be built before the secret
  // is cleared.
  HeadersBuilderBinance signer(market.api, std::move(config.api_key), config.api_secret,
                               config.recv_window.value_or(headers_builder::kDefaultRecvWindow));
  // rkey and signer have both been built from the secret by now. Clearing it earlier would hand
  // them an empty string; leaving it would keep the text in config during the whole load.
  config.api_secret.clear();
  // id is passed without a move because it is needed again for load_client_parts below.
  lx_core::domain::exchanges::common::ExchangeErrorHandler<ErrorHandlerBinanceFutures> handler(id, false,
                                                                                              market.exchange);
  // A sender given by the caller is used for the requests; with a null one the transport is built
  // without that argument.
  Transport rest_c = sender ? Transport(std::move(handler), std::move(signer), std::move(sender))
                            : Transport(std::move(handler), std::move(signer));

  // Holds a plain pointer to the cache. config keeps the owner alive until this coroutine ends,
  // which is after the load.
  common::SymbolCaching caching{common::SymbolCacheUse::RawReply, config.cache.get(), std::move(key).value()};
  // The source points at the local rkey, so rkey must stay in place until this await has finished;
  // it is moved into the result only afterwards.
  auto parts = co_await common::load_client_parts(std::move(rest_c), std::move(base).value(), std::move(id),
                                                  ExchangeInfoSource<typename Records::Symbol>{&market, &rkey},
                                                  std::move(caching));
  if (!parts) co_return fail_with(std::move(parts).error());
  auto& p = parts.value();
  co_return ClientParts<typename Records::Symbol>{std::move(p.rest_client), std::move(p.base_url),
                                                  std::move(p.client_id),   std::move(rkey),
                                                  std::move(p.symbol_info), std::move(p.unified_symbol_info)};
}

// The template body lives in this source file, so other translation units link against these two
// instantiations. A further Records type needs its own.
template Task<Res<ClientParts<LinearRecords::Symbol>>> load_client_parts<LinearRecords>(
    lx_core::domain::exchanges::config::RestConfigCachedWithAPI<>, std::optional<std::string>,
    std::shared_ptr<lx_core::client::rest::HttpSender>);
template Task<Res<ClientParts<InverseRecords::Symbol>>> load_client_parts<InverseRecords>(
    lx_core::domain::exchanges::config::RestConfigCachedWithAPI<>, std::optional<std::string>,
    std::shared_ptr<lx_core::client::rest::HttpSender>);

// ---------------------------------------------------------------- the frame

template <class Records>
bool BasicClient<Records>::logging() const {
  // Asked before a log text is built, so that the debug strings of orders and id lists cost
  // nothing while the level is off.
  return lx_core::log::enabled(market().log_level, market().log_target);
}

template <class Records>
void BasicClient<Records>::log(std::string message) const {
  lx_core::log::write(market().log_level, market().log_target, std::move(message));
}

template <class Records>
void BasicClient<Records>::debug(lx_core::fmt::DebugWriter& w) const {
  debug_client(w, parts_);
}

// Sends an address that is already complete. place_order, replace_order and send_batch build and
// sign theirs beforehand; the remaining requests go through send, which takes a path and a Query.
template <class Records>
Task<Res<RestResponse>> BasicClient<Records>::send_url(HTTPMethod method, std::string uri, std::string description,
                                                       std::string_view operation) const {
  return common::send_url(parts_.rest_client, method, std::move(uri), std::move(description), operation,
                          common::RawLog{market().log_target, market().log_level});
}

// Builds the address from path and query, signs it if signing asks for that, and sends it. clock_
// is passed along for the timestamp, so a client with a fixed clock signs reproducible requests.
template <class Records>
Task<Res<RestResponse>> BasicClient<Records>::send(HTTPMethod method, std::string_view path, Query query,
                                                   common::QuerySigning signing, std::string description,
                                                   std::string_view operation) const {
  return common::send_query(parts_.rest_client, method, parts_.base_url, path, std::move(query), parts_.rkey, signing,
                            clock_, std::move(description), operation,
                            common::RawLog{market().log_target, market().log_level});
}

// Signs and sends a batch whose parameters are already encoded text. The signature has to cover
// the query exactly as it is sent, so the order is fixed: parameters, timestamp, signing, and the
// signature appended last. For "symbol=X&orderIdList=%5B1%5D" the signed text ends in
// "&timestamp=" and the milliseconds. params must not be empty or end in "&", since the timestamp
// brings its own.
template <class Records>
Task<Res<RestResponse>> BasicClient<Records>::send_batch(HTTPMethod method, std::string params,
                                                         std::string description, std::string_view operation) const {
  // clock_ may be empty; the system clock then gives the timestamp.
  const std::uint64_t now = clock_ ? clock_() : lx_core::utils::time::get_current_milliseconds();
  std::string query = std::move(params);
  query += "&timestamp=";
  query += std::to_string(now);
  const std::string signature = parts_.rkey.sign_hex(query);
  // An empty signature means that signing failed. Stopping here keeps a request without a valid
  // signature off the network.
  if (signature.empty()) co_return lx_core::fail("Unable to compute the request signature");
  std::string path(market().prefix);
  path += "/v1/batchOrders";
  // Only the address is built here. The query is appended by hand so that the signed text stays
  // unchanged byte for byte.
  auto base = common::build_uri(parts_.base_url, path);
  if (!base) co_return fail_with(std::move(base).error());
  std::string uri = std::move(base).value();
  uri += '?';
  uri += query;
  uri += "&signature=";
  uri += signature;
  // The signed address is never logged: with its signature it is a valid
  // request for the exchange's receive window.
  co_return co_await send_url(method, std::move(uri), std::move(description), operation);
}

// ---------------------------------------------------------------- orders

template <class Records>
Res<Query> BasicClient<Records>::order_params(const OrderRequest& order, bool batch) const {
  // Turns an order into the exchange's parameters for both place_order and place_batch_order, and
  // refuses what the symbol's filters rule out before anything is sent. batch changes one thing:
  // which kinds have their order value checked.
  const Market& m = market();
  if (m.linear) {
    auto taken = common::check_kind(m.exchange, kLinearOrderKinds, order.order_type);
    if (!taken) return fail_with(std::move(taken).error());
  }
  Query q;
  if (order.client_order_id) q["newClientOrderId"] = order.client_order_id->str();
  // This text is both the parameter and the key into symbol_info. On USD-M it is base and quote
  // joined, BTC and USDT giving "BTCUSDT"; COIN-M needs the exchange's own contract name, such as
  // "BTCUSD_PERP".
  const std::string symbol =
      m.linear ? order.currency_pair.base + order.currency_pair.quote : order.currency_pair.symbol_by_exchange(m.exchange);
  q["symbol"] = symbol;

  const auto it = parts_.symbol_info.find(symbol);
  if (it == parts_.symbol_info.end())
    return lx_core::fail("This currency pair is invalid: " + order.currency_pair.debug_string());
  const futures_models::FilterRules rules = futures_models::filter_rules(it->second.symbol_filters);
  // A null rule means the symbol came without that filter. The price and lot filters are required
  // for every kind of order; the notional filter is asked for further down, on USD-M alone.
  if (rules.price == nullptr) return lx_core::fail("no min_price");
  if (rules.lot == nullptr) return lx_core::fail("no min_qty");
  // Binance has no maker-only type on futures: a LimitMaker order is a limit
  // order with the post-only time in force GTX.
  const bool maker = order.order_type.kind() == Kind::LimitMaker;
  const Kind kind = maker ? Kind::Limit : order.order_type.kind();
  // The lot size bounds every order, the market lot size market orders too.
  const double qty = order.quantity;
  // Both limits are inclusive. A NaN quantity fails the comparisons and is therefore refused as
  // out of range.
  const bool fits = qty >= rules.lot->min_qty && qty <= rules.lot->max_qty &&
                    (kind != Kind::Market || within_market_lot(qty, rules.market_lot));
  // Post-only wins over the time in force named in the order. It is a lambda because just the
  // kinds that carry a price use it.
  const auto time_in_force = [&] {
    return order.post_only || maker
               ? std::string("GTX")
               : lx_core::domain::exchanges::entities::to_exchange_format(order.time_in_force, m.exchange);
  };

  if (m.linear) {
    if (rules.notional == nullptr) return lx_core::fail("no min_notional");
    if (!fits)
      return lx_core::fail("The quantity is invalid: " + dbg(qty) + ", quantity must be within: " +
                           dbg(rules.lot->min_qty) + " and: " + dbg(rules.lot->max_qty));
    auto cut = common::cut_to_places_of(qty, rules.lot->min_qty);
    if (!cut) return fail_with(std::move(cut).error());
    const double rounded = cut.value();
    // A value exactly at the minimum passes: 0.002 at a price of 50000 is 100, which is enough for
    // a minimum of 100.
    const auto value_check = [&]() -> Res<void> {
      if (rounded * order.price >= rules.notional->notional) return Res<void>{};
      return lx_core::fail("The order value is invalid: " + dbg(order.price * qty) +
                           ", order value must be greater than: " + dbg(rules.notional->notional));
    };
    // A single market order skips the value check, as do block trades and the Binance stop kinds.
    // In a batch every kind is checked, so there the price field counts for a market order too: at
    // price 0 its value is 0.
    const bool checked = batch || (kind != Kind::Market && kind != Kind::BlockTrade && kind != Kind::BlockTradeLimit &&
                                   kind != Kind::BinanceStopLimit && kind != Kind::BinanceStopMarket);
    if (checked) {
      auto ok = value_check();
      if (!ok) return fail_with(std::move(ok).error());
    }
    switch (kind) {
      case Kind::Market: q["quantity"] = num(rounded); break;
      case Kind::Limit:
        q["price"] = num(order.price);
        q["quantity"] = num(qty);
        q["timeInForce"] = time_in_force();
        break;
      default: break;
    }
    // Binance does not take reduceOnly in hedge mode. There the position side below expresses the
    // same wish.
    if (order.reduce_only && !order.hedge_mode) q["reduceOnly"] = "true";
    const bool buy = order.side == OrderSide::Buy;
    // One-way mode uses "BOTH". In hedge mode the side names the position acted on: a buy opens
    // LONG, a reducing buy closes SHORT, a sell opens SHORT, and a reducing sell closes LONG. The
    // comparison of buy with reduce_only yields exactly these four cases.
    q["positionSide"] = !order.hedge_mode ? "BOTH" : ((buy != order.reduce_only) ? "LONG" : "SHORT");
  } else {
    // COIN-M quantities count contracts, not coins, and no order value is checked on this branch.
    if (!fits)
      return lx_core::fail("The order cont value is invalid: " + dbg(qty) + ", order cont value must be within: " +
                           dbg(rules.lot->min_qty) + ", and: " + dbg(rules.lot->max_qty));
    q["quantity"] = num(qty);
    // Market kinds carry neither a price nor a time in force; a stop-limit order carries both as
    // well as its trigger price.
    if (kind == Kind::Limit || kind == Kind::StopLimit) {
      q["price"] = num(order.price);
      q["timeInForce"] = time_in_force();
    }
    if (order.order_type.has_trigger()) q["stopPrice"] = num(order.order_type.trigger_price());
    if (order.reduce_only) q["reduceOnly"] = "true";
  }
  q["side"] = lx_core::domain::exchanges::entities::to_exchange_format(order.side, m.exchange);
  if (!m.linear && order.order_type.has_trigger()) {
    // COIN-M names a trigger by what it does to the order's side: STOP when
    // the price moves against it (a buy's rising, a sell's falling),
    // TAKE_PROFIT when it moves the other way.
    const bool limit = kind == Kind::StopLimit;
    const bool loss = is_stop_loss(order.side, order.order_type.trigger_direction());
    q["type"] = loss ? (limit ? "STOP" : "STOP_MARKET") : (limit ? "TAKE_PROFIT" : "TAKE_PROFIT_MARKET");
  } else {
    // order_type still says LimitMaker for a maker order, since just the local kind was changed to
    // Limit, so the type has to be written out here.
    q["type"] = maker ? std::string("LIMIT") : order.order_type.to_exchange_format(m.exchange);
  }
  // Applied last, so a permitted key replaces what was computed above: a "stopPrice" given here
  // overrides the trigger price. Keys that are not in kPassThrough are dropped without an error.
  if (order.extra_params) {
    for (const auto& [key, value] : *order.extra_params) {
      if (std::find(std::begin(kPassThrough), std::end(kPassThrough), key) != std::end(kPassThrough)) q[key] = value;
    }
  }
  return q;
}

// Converts the exchange's answer to a new order. By this time the order exists there, so a failure
// here does not mean that nothing was placed. place_batch_order calls it once per accepted entry,
// where one failure ends the reading of the whole batch.
template <class Records>
Res<Order<typename Records::Create>> BasicClient<Records>::created_order(Create record) const {
  if (!market().linear && !parts_.unified_symbol_info.contains(record.symbol)) {
    // The exchange holds the order: name it so that it can be found.
    return lx_core::fail("Cannot find symbol info for " + record.symbol + " in exchange " +
                         std::string(lx_core::serde::enum_name(market().exchange)) + " (exchange order id " +
                         std::to_string(record.order_id) + ")");
  }
  return unified_order(std::move(record), market().exchange);
}

// Validates, logs, signs, sends and reads, in that order. A refusal by order_params costs no
// request. An error after the send is different: the exchange may already hold the order, so a
// caller should look it up before trying again.
template <class Records>
Task<Res<Order<typename Records::Create>>> BasicClient<Records>::place_order(OrderRequest order) const {
  std::string description = lx_core::domain::exchanges::common::request_description(
      [&] { return "Place order for " + lx_core::fmt::debug_string(order); });
  auto params = order_params(order, false);
  if (!params) co_return fail_with(std::move(params).error());
  // Has to come before the address is built, because params is moved from there.
  if (logging()) {
    std::string text = lx_core::fmt::debug_string(params.value());
    log(market().linear ? std::move(text) : "Create order for " + text);
  }
  // The single-order calls share this path and differ by method: POST places, PUT replaces and
  // DELETE cancels.
  std::string path(market().prefix);
  path += "/v1/order";
  auto uri = common::build_uri(parts_.base_url, path, std::move(params).value(), parts_.rkey, common::kSigned, clock_);
  if (!uri) co_return fail_with(std::move(uri).error());
  auto sent = co_await send_url(HTTPMethod::POST, std::move(uri).value(), std::move(description), "place_order");
  if (!sent) co_return fail_with(std::move(sent).error());
  auto reply = read_reply<Create>(sent.value(), kOrderPrefix);
  if (!reply) co_return fail_with(std::move(reply).error());
  co_return created_order(std::move(reply).value());
}

template <class Records>
Task<Res<Order<typename Records::Cancel>>> BasicClient<Records>::cancel_order(CancelOrderRequest request) const {
  // The pair is optional in the request type but needed for this call, so its absence is refused
  // before anything is sent.
  if (!request.currency_pair) co_return lx_core::fail("Symbol is required!");
  Query q;
  q["symbol"] = request.currency_pair->symbol_by_exchange(market().exchange);
  // The kind of id decides the parameter name: an exchange id goes out as orderId, a client id as
  // origClientOrderId.
  q[request.order_id.is_exchange() ? "orderId" : "origClientOrderId"] = request.order_id.str();
  std::string path(market().prefix);
  path += "/v1/order";
  auto sent = co_await send(HTTPMethod::DELETE, path, std::move(q), common::kSigned, "Cancel order", "cancel_order");
  if (!sent) co_return fail_with(std::move(sent).error());
  auto reply = read_reply<Cancel>(sent.value(), kOrderPrefix);
  if (!reply) co_return fail_with(std::move(reply).error());
  co_return unified_order(std::move(reply).value(), market().exchange);
}

// Cancels the open orders of one symbol. The reply holds no order record to convert, so
// cancellation_status alone decides between success and error.
template <class Records>
Task<Res<void>> BasicClient<Records>::cancel_all_orders(CancelAllOrdersRequest request) const {
  Query q;
  q["symbol"] = request.currency_pair.symbol_by_exchange(market().exchange);
  std::string path(market().prefix);
  path += "/v1/allOpenOrders";
  auto sent = co_await send(HTTPMethod::DELETE, path, std::move(q), common::kSigned, "Cancel all order",
                            "cancel_all_orders");
  if (!sent) co_return fail_with(std::move(sent).error());
  co_return cancellation_status(sent.value());
}

template <class Records>
Res<Query> BasicClient<Records>::replace_params(const ReplaceOrderRequest& request) const {
  Query q;
  // Exactly one id is sent. The client id takes precedence, and order_id is read only when there
  // is none.
  if (request.client_order_id)
    q["origClientOrderId"] = request.client_order_id->str();
  else
    q["orderId"] = request.order_id.str();
  q["symbol"] = request.currency_pair.symbol_by_exchange(market().exchange);
  q["side"] = lx_core::domain::exchanges::entities::to_exchange_format(request.side, market().exchange);
  // Quantity and price go out as given; unlike order_params, no symbol filters are consulted here.
  q["quantity"] = num(request.quantity);
  q["price"] = num(request.price);
  return q;
}

// Follows the same route as place_order but with PUT, and reads the reply as the market's Replace
// record. replace_params is shared with replace_batch_order, so a change there affects both.
template <class Records>
Task<Res<Order<typename Records::Replace>>> BasicClient<Records>::replace_order(ReplaceOrderRequest request) const {
  std::string description = lx_core::domain::exchanges::common::request_description(
      [&] { return "Replace order for " + lx_core::fmt::debug_string(request); });
  auto params = replace_params(request);
  if (!params) co_return fail_with(std::move(params).error());
  std::string path(market().prefix);
  path += "/v1/order";
  auto uri = common::build_uri(parts_.base_url, path, std::move(params).value(), parts_.rkey, common::kSigned, clock_);
  if (!uri) co_return fail_with(std::move(uri).error());
  auto sent = co_await send_url(HTTPMethod::PUT, std::move(uri).value(), std::move(description), "replace_order");
  if (!sent) co_return fail_with(std::move(sent).error());
  auto reply = read_reply<Replace>(sent.value(), kOrderPrefix);
  if (!reply) co_return fail_with(std::move(reply).error());
  co_return unified_order(std::move(reply).value(), market().exchange);
}

template <class Records>
Task<Res<std::vector<Order<typename Records::GetOrder>>>> BasicClient<Records>::get_open_orders(
    std::optional<CurrencyPair> currency_pair, ExtraParams extra_params) const {
  // The extra parameters let through on COIN-M. USD-M ignores extra_params entirely, and other
  // keys are skipped without an error.
  static constexpr std::string_view kFilters[] = {"orderId", "startTime", "endTime", "orderLinkId", "limit"};
  Query q;
  // Without a pair no symbol is sent, and Binance answers with the open orders of all symbols.
  if (currency_pair) q["symbol"] = currency_pair->symbol_by_exchange(market().exchange);
  if (!market().linear && extra_params) {
    for (const auto& [key, value] : *extra_params) {
      if (std::find(std::begin(kFilters), std::end(kFilters), key) == std::end(kFilters)) continue;
      if (key == "limit") {
        // limit is the one filter that is checked, and a bad value ends the call before sending.
        // The others are passed on as given.
        auto limit = open_orders_limit(value);
        if (!limit) co_return fail_with(std::move(limit).error());
        q[key] = std::move(limit).value();
      } else {
        q[key] = value;
      }
    }
  }
  std::string path(market().prefix);
  path += "/v1/openOrders";
  auto sent =
      co_await send(HTTPMethod::GET, path, std::move(q), common::kSigned, "Get open orders", "get_open_orders");
  if (!sent) co_return fail_with(std::move(sent).error());
  auto reply = read_reply<lx_core::serde::SkippingList<GetOrder>>(sent.value(), kOrderPrefix);
  if (!reply) co_return fail_with(std::move(reply).error());
  std::vector<Order<GetOrder>> out;
  out.reserve(reply.value().size());
  for (auto& record : reply.value()) {
    // COIN-M orders must belong to a listed symbol. One that does not fails the whole call rather
    // than being left out, so the caller does not mistake a partial list for a full one.
    if constexpr (std::is_same_v<GetOrder, inverse::rest::models::GetOrderResult>) {
      if (!parts_.unified_symbol_info.contains(record.symbol))
        co_return lx_core::fail("Unable to parse order result: Cannot find symbol info for " + record.symbol +
                                " in exchange BinanceInverse");
      // Read before the record is moved into unified_order. An average of 0 means nothing has been
      // filled, and the order's own price then stays; otherwise the average replaces it.
      const double avg = record.avg_price;
      auto o = unified_order(std::move(record), market().exchange);
      if (avg != 0.0) o.price = avg;
      out.push_back(std::move(o));
    } else {
      out.push_back(unified_order(std::move(record), market().exchange));
    }
  }
  co_return out;
}

template <class Records>
Task<Res<UnifiedOrderUpdate>> BasicClient<Records>::get_order_details(CurrencyPair currency_pair,
                                                                      std::string client_order_id) const {
  // Decided at compile time, because the body below reads fields of the USD-M record. COIN-M gets
  // a not_implemented error without any request.
  if constexpr (!std::is_same_v<GetOrder, linear::rest::models::GetOrderResult>) {
    co_return lx_core::Err<Error>{lx_core::domain::exchanges::not_implemented(exchange(), NativeOp::get_order_details)};
  } else {
    Query q;
    q["origClientOrderId"] = std::move(client_order_id);
    q["symbol"] = currency_pair.base + currency_pair.quote;
    auto sent = co_await send(HTTPMethod::GET, "/fapi/v1/order", std::move(q), common::kSigned, "Get order",
                              "get_order_details");
    if (!sent) co_return fail_with(std::move(sent).error());
    auto reply = read_reply<GetOrder>(sent.value(), kOrderPrefix);
    if (!reply) co_return fail_with(std::move(reply).error());
    GetOrder& r = reply.value();
    UnifiedOrderUpdate u;
    // An executed quantity that cannot be read counts as nothing filled, which also affects the
    // status and the remaining size below.
    const double filled = number_of(r.executed_qty).value_or(0.0);
    OrderStatus status = r.status;
    // A cancelled order that had been filled in part gets its own status, so its fill is not
    // overlooked: 0.4 of 1 filled and then cancelled becomes PartiallyFilledCancelled.
    if (status == OrderStatus::Cancelled && filled != 0.0) status = OrderStatus::PartiallyFilledCancelled;
    // The pair: from the symbol information when the symbol is listed, else
    // the text before the first "USDT" with USDT as quote.
    const auto listed = parts_.unified_symbol_info.find(r.symbol);
    if (listed != parts_.unified_symbol_info.end()) {
      u.symbol = listed->second.symbol;
    } else {
      const auto at = r.symbol.find("USDT");
      u.symbol = CurrencyPair(at == std::string::npos ? r.symbol : r.symbol.substr(0, at), "USDT");
    }
    u.exchange_order_id = std::to_string(r.order_id);
    u.client_order_id = r.client_order_id;
    u.order_type = r.order_type;
    u.size = r.orig_qty;
    u.filled_size = filled;
    // Goes through the decimal helper because plain subtraction of doubles leaves a residue: 0.3 -
    // 0.1 gives 0.19999999999999998.
    u.remain_size = lx_core::utils::decimal::difference(r.orig_qty, filled);
    u.price = common::reported_price(number_of(r.avg_price), filled, r.price);
    // A time outside the supported dates becomes the current time, so one bad field does not lose
    // the order update.
    u.order_time = time_or_now(r.time);
    u.updated_time = time_or_now(r.update_time);
    u.side = r.side;
    // In hedge mode order_params sends no reduceOnly, so the flag alone would miss such orders. A
    // sell on the LONG side or a buy on the SHORT side is what marks them as reducing.
    u.is_reduce_only = r.reduce_only || common::usd_futures::closes_hedge_side(r.side, r.position_side);
    u.is_hedge_mode = false;
    u.time_in_force = r.time_in_force;
    u.status = status;
    u.exchange = exchange();
    co_return u;
  }
}

// ---------------------------------------------------------------- account

template <class Records>
Task<Res<std::vector<UnifiedBalance>>> BasicClient<Records>::get_account_balance(
    std::optional<std::vector<std::string>>, ExtraParams) const {
  // The coin list and the extra parameters are unnamed and have no effect: the balances of all
  // assets in the reply are returned.
  auto sent = co_await send(HTTPMethod::GET, market().account_path, Query{}, common::kSigned, "Get wallet balance",
                            "get_account_balance");
  if (!sent) co_return fail_with(std::move(sent).error());
  auto reply = read_reply<typename Records::Balance>(sent.value(), kOrderPrefix);
  if (!reply) co_return fail_with(std::move(reply).error());
  std::vector<UnifiedBalance> out;
  out.reserve(reply.value().assets.size());
  for (auto& asset : reply.value().assets) {
    UnifiedBalance b;
    b.coin = std::move(asset.asset);
    b.wallet_balance = asset.wallet_balance;
    b.exchange = exchange();
    // The two records differ in their fields. USD-M gives its amounts as text: one that cannot be
    // read leaves the optional field empty, except for the available balance, which becomes 0.
    // COIN-M fills in just the wallet and available balances, and the margin fields keep their
    // defaults.
    if constexpr (std::is_same_v<typename Records::Balance, linear::rest::models::GetBalanceResult>) {
      const auto withdrawable = number_of(asset.max_withdraw_amount);
      b.available_balance = withdrawable.value_or(0.0);
      b.equity = number_of(asset.margin_balance);
      b.initial_margin = number_of(asset.initial_margin);
      b.margin_balance = number_of(asset.margin_balance);
      b.maintenance_margin = number_of(asset.maint_margin);
      b.unrealised_pnl = number_of(asset.unrealized_profit);
    } else {
      b.available_balance = asset.available_balance;
    }
    out.push_back(std::move(b));
  }
  co_return out;
}

// With a pair, Binance is asked for that pair only: USD-M by its symbol,
// COIN-M by the pair ("BTCUSD"), which it answers with the records of every
// contract of the pair (BTCUSD_PERP and the dated ones). Either way only the
// records of the client's own symbol for the pair are kept, none when the
// account has none. Without a pair the account's positions of every symbol
// come back: USD-M dated contracts ("BTCUSDT_250328") are not positions of a
// pair and are left out, and records of symbols the client does not hold are
// skipped (holds_position_symbol).
template <class Records>
Task<Res<std::vector<UnifiedPosition>>> BasicClient<Records>::get_open_positions(
    std::optional<CurrencyPair> currency_pair, ExtraParams) const {
  Query q;
  // asked goes into the request and wanted is compared with the reply. On COIN-M they differ: for
  // BTC and USD, "BTCUSD" is asked for and only records named "BTCUSD_PERP" are kept.
  std::optional<std::string> asked;
  std::optional<std::string> wanted;
  if (currency_pair) {
    asked = currency_pair->symbol();
    wanted = currency_pair->symbol_by_exchange(exchange());
    q[market().linear ? "symbol" : "pair"] = *asked;
  }
  std::string description = market().linear
                                ? "Position information for '" + lx_core::fmt::debug_string(asked) + "'"
                                : "Get position information for " + lx_core::fmt::debug_string(asked);
  auto sent = co_await send(HTTPMethod::GET, market().position_path, std::move(q), common::kSigned,
                            std::move(description), "position_information");
  if (!sent) co_return fail_with(std::move(sent).error());
  auto reply = read_reply<lx_core::serde::SkippingList<models::PositionRisk>>(sent.value(), "Unable to parse positions: ");
  if (!reply) co_return fail_with(std::move(reply).error());
  std::vector<UnifiedPosition> out;
  for (const auto& record : reply.value()) {
    // With a pair, the exact match is the only filter, and holds_position_symbol is not consulted.
    // Without one, the cheaper test for dated contracts runs first.
    if (wanted) {
      if (record.symbol != *wanted) continue;
    } else {
      if (market().linear && record.symbol.find('_') != std::string::npos) continue;
      if (!common::holds_position_symbol(parts_.unified_symbol_info, record.symbol, record.symbol,
                                         market().log_target))
        continue;
    }
    auto position = models::into_unified(record, parts_.unified_symbol_info, exchange());
    // One position that cannot be converted fails the whole call, so a returned list is not
    // missing it unnoticed.
    if (!position) co_return fail_with(std::move(position).error());
    out.push_back(std::move(position).value());
  }
  co_return out;
}

// ---------------------------------------------------------------- market data

template <class Records>
Task<Res<SymbolInfoMap>> BasicClient<Records>::get_symbol_info(std::optional<CurrencyPair> currency_pair,
                                                              ExtraParams) const {
  // Answered from the table loaded with the client, without a request, so the data is as old as
  // that load. The caller gets a copy.
  if (!currency_pair) co_return parts_.unified_symbol_info;
  const std::string key = currency_pair->symbol_by_exchange(exchange());
  const std::string name = currency_pair->symbol();
  const auto it = parts_.unified_symbol_info.find(key);
  if (it == parts_.unified_symbol_info.end()) co_return lx_core::fail("Unable to find symbol info for " + name);
  SymbolInfoMap one;
  // The key of the single entry depends on the market. USD-M keeps the exchange symbol, while
  // COIN-M uses the pair's name: the entry stored under "BTCUSD_PERP" comes back under "BTCUSD".
  one.emplace(market().linear ? key : name, it->second);
  co_return one;
}

template <class Records>
Task<Res<UnifiedOrderBook>> BasicClient<Records>::get_order_book_snapshot(CurrencyPair currency_pair,
                                                                         ExtraParams extra_params) const {
  // Only USD-M goes past this point, which is why the path below can be written out instead of
  // being built from the market's prefix.
  if (!market().linear)
    co_return lx_core::Err<Error>{lx_core::domain::exchanges::not_supported(exchange(), NativeOp::get_order_book_snapshot)};
  std::string description = "Order book for '" + currency_pair.to_string() + "'";
  const std::string symbol = currency_pair.symbol_by_exchange(exchange());
  // Checks the extra parameters as well, so an unacceptable one is reported before anything is
  // sent.
  auto q = depth_query(symbol, exchange(), extra_params);
  if (!q) co_return fail_with(std::move(q).error());
  auto sent = co_await send(HTTPMethod::GET, "/fapi/v1/depth", std::move(q).value(), common::kUnsigned,
                            std::move(description), "get_order_book_snapshot");
  if (!sent) co_return fail_with(std::move(sent).error());
  co_return read_order_book(sent.value(), symbol, parts_.unified_symbol_info, exchange());
}

template <class Records>
Task<Res<UnifiedFundingRate>> BasicClient<Records>::get_funding_rate(CurrencyPair currency_pair) const {
  constexpr std::string_view kPrefix = "Unable to parse funding rate: ";
  std::string description = "Get Funding Rate for '" + currency_pair.to_string() + "'";
  Query q;
  q["symbol"] = currency_pair.symbol_by_exchange(exchange());
  std::string path(market().prefix);
  path += "/v1/premiumIndex";
  auto sent =
      co_await send(HTTPMethod::GET, path, std::move(q), common::kUnsigned, std::move(description), "get_funding_rate");
  if (!sent) co_return fail_with(std::move(sent).error());
  auto reply = read_reply<typename Records::Funding>(sent.value(), kPrefix);
  if (!reply) co_return fail_with(std::move(reply).error());
  const auto& data = [&]() -> const auto& {
    if constexpr (std::is_same_v<typename Records::Funding, linear::rest::models::FundingRateData>)
      return reply.value();
    else
      return reply.value();
  }();
  // USD-M answers with one object and COIN-M with a list, of which the first record is used. The
  // pointer covers both shapes and is null for an empty list. It points into reply, so reply must
  // not be moved from while first is in use.
  const auto* first = [&] {
    if constexpr (std::is_same_v<typename Records::Funding, linear::rest::models::FundingRateData>)
      return &data;
    else
      return data.empty() ? nullptr : &data.front();
  }();
  if (first == nullptr) co_return fail_with(parsing(std::string(kPrefix) + "empty list"));
  const auto it = parts_.unified_symbol_info.find(first->symbol);
  if (it == parts_.unified_symbol_info.end())
    co_return lx_core::fail("cannot find symbol info for symbol: " + first->symbol);
  // Tested before the cast for the same reason as in time_or_now: the largest unsigned value would
  // turn into -1, an accepted date in 1969. Here a bad time is an error and is not replaced by the
  // current time, as a made-up funding time would mislead the caller.
  if (first->next_funding_time > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
    co_return fail_with(parsing(std::string(kPrefix) + "next funding time out of range: " +
                                std::to_string(first->next_funding_time)));
  auto next = lx_core::utils::time::get_datetime_from_millis(static_cast<std::int64_t>(first->next_funding_time));
  if (!next)
    co_return fail_with(parsing(std::string(kPrefix) + "next funding time out of range: " +
                                std::to_string(first->next_funding_time)));
  UnifiedFundingRate f;
  f.symbol = it->second.symbol;
  f.funding_rate = first->last_funding_rate;
  f.mark_price = first->mark_price;
  f.index_price = first->index_price;
  f.next_funding_time = next.value();
  f.exchange = exchange();
  co_return f;
}

// ---------------------------------------------------------------- batches

template <class Records>
template <class R, class Convert>
Res<std::vector<Order<BatchEntry<R>>>> BasicClient<Records>::read_batch(const RestResponse& response,
                                                                       std::string_view operation,
                                                                       Convert convert) const {
  // Produces one order for each entry read, in the same order, so refused entries keep their
  // place. convert turns an accepted record into a unified order and may fail, which fails the
  // whole batch.
  auto reply = read_reply<lx_core::serde::SkippingList<BatchEntry<R>>>(response, kOrderPrefix);
  if (!reply) return fail_with(std::move(reply).error());
  std::vector<Order<BatchEntry<R>>> out;
  out.reserve(reply.value().size());
  for (auto& entry : reply.value()) {
    // failure points into entry, so its code and message have to be logged before entry is moved
    // into orig below. The resulting order has just exchange and orig filled in; callers must look
    // at orig before using its other fields.
    if (const auto* failure = entry.failure()) {
      lx_core::log::write(lx_core::log::Level::Warn, market().log_target,
                          std::string("A batch entry failed in [") + std::string(operation) + "]: code " +
                              std::to_string(failure->code) + ", " + failure->msg);
      Order<BatchEntry<R>> o;
      o.exchange = exchange();
      o.orig = std::move(entry);
      out.push_back(std::move(o));
      continue;
    }
    auto converted = convert(std::get<R>(std::move(entry.value)));
    if (!converted) return fail_with(std::move(converted).error());
    Order<R>& c = converted.value();
    // convert returned an order whose orig is a plain R. That record is moved out and wrapped
    // first, then the remaining fields are moved over together with the wrapped record.
    BatchEntry<R> record{std::move(c.orig)};
    out.push_back(std::move(c).with_orig(std::move(record)));
  }
  return out;
}

template <class Records>
Task<Res<std::vector<Order<BatchEntry<typename Records::Create>>>>> BasicClient<Records>::place_batch_order(
    std::vector<OrderRequest> orders) const {
  std::string description = lx_core::domain::exchanges::common::request_description(
      [&] { return "Place order for " + lx_core::fmt::debug_string(orders); });
  std::vector<Query> maps;
  maps.reserve(orders.size());
  // The first order that fails its checks ends the call with nothing sent, so a batch is not
  // placed in part because of a local refusal.
  for (const auto& order : orders) {
    auto params = order_params(order, true);
    if (!params) co_return fail_with(std::move(params).error());
    maps.push_back(std::move(params).value());
  }
  // The orders travel as a JSON array inside the query, hence the encoding: [{"symbol":"BTCUSDT"}]
  // becomes %5B%7B%22symbol%22%3A%22BTCUSDT%22%7D%5D. send_batch signs this encoded form.
  std::string text = lx_core::serde::to_json(maps);
  auto sent = co_await send_batch(HTTPMethod::POST, "batchOrders=" + rfc3986_encode(text), std::move(description),
                                  "place_batch_order");
  if (!sent) co_return fail_with(std::move(sent).error());
  co_return read_batch<Create>(sent.value(), "place_batch_order",
                               [this](Create r) { return created_order(std::move(r)); });
}

// Mirrors place_batch_order with PUT and replace_params. As there, the parameters of all requests
// are built before the single send.
template <class Records>
Task<Res<std::vector<Order<BatchEntry<typename Records::Replace>>>>> BasicClient<Records>::replace_batch_order(
    std::vector<ReplaceOrderRequest> requests) const {
  std::string description = lx_core::domain::exchanges::common::request_description(
      [&] { return "Replace batch order for " + lx_core::fmt::debug_string(requests); });
  std::vector<Query> maps;
  maps.reserve(requests.size());
  for (const auto& request : requests) {
    auto params = replace_params(request);
    if (!params) co_return fail_with(std::move(params).error());
    maps.push_back(std::move(params).value());
  }
  std::string text = lx_core::serde::to_json(maps);
  auto sent = co_await send_batch(HTTPMethod::PUT, "batchOrders=" + rfc3986_encode(text), std::move(description),
                                  "replace_batch_order");
  if (!sent) co_return fail_with(std::move(sent).error());
  // The return type is spelled out because unified_order gives a plain Order, while read_batch
  // tests the result of convert and then calls value() on it.
  co_return read_batch<Replace>(sent.value(), "replace_batch_order", [this](Replace r) -> Res<Order<Replace>> {
    return unified_order(std::move(r), exchange());
  });
}

template <class Records>
Task<Res<std::vector<Order<BatchEntry<typename Records::Cancel>>>>> BasicClient<Records>::cancel_batch_order(
    std::vector<CancelOrderRequest> requests) const {
  // The first request sets the symbol for the whole batch, so it must name a pair. Later requests
  // may leave theirs out but may not name a different one.
  if (requests.empty() || !requests.front().currency_pair) co_return lx_core::fail("Symbol is required!");
  // Refers into requests, which stays in the coroutine frame and is not changed afterwards.
  const CurrencyPair& pair = *requests.front().currency_pair;
  const std::string symbol = pair.symbol_by_exchange(exchange());
  std::vector<std::uint64_t> exchange_ids;
  std::vector<std::string> client_ids;
  for (const auto& request : requests) {
    if (request.currency_pair && !(*request.currency_pair == pair))
      co_return lx_core::fail("Batch cancellation must name one currency pair and one kind of order id");
    if (request.order_id.is_exchange()) {
      // Exchange ids are read as numbers so that the JSON list holds 123 and not "123". An id that
      // is not an unsigned 64-bit number is refused before anything is sent.
      auto id = common::read_unsigned(request.order_id.str(), std::numeric_limits<std::uint64_t>::max());
      if (!id)
        co_return fail_with(parsing("Unable to parse batch cancel exchange order id to u64: ParseIntError { kind: " +
                                    std::string(id.error()) + " }"));
      exchange_ids.push_back(id.value());
    } else {
      client_ids.push_back(request.order_id.str());
    }
  }
  // The request has one list parameter, for one kind of id, so a mixture is refused rather than
  // cancelled in part.
  if (!exchange_ids.empty() && !client_ids.empty())
    co_return lx_core::fail("Batch cancellation must name one currency pair and one kind of order id");
  // The symbol is put into the query as it stands, without passing through rfc3986_encode, so text
  // that cannot be sent unencoded has to be stopped here.
  if (const char* why = common::unsafe_query_text(symbol))
    co_return lx_core::fail("unable add parameter to query with key symbol: the value cannot be sent unencoded, " +
                            std::string(why));
  if (logging())
    log("order_req_arr_clientorderid: " + lx_core::fmt::debug_string(client_ids) +
        ", order_req_arr_orderid: " + lx_core::fmt::debug_string(exchange_ids));
  std::string params = "symbol=" + symbol + "&";
  // The id list is encoded like the client-id list: the request address
  // cannot carry "[" and "]" in its query unencoded.
  if (!exchange_ids.empty())
    params += "orderIdList=" + rfc3986_encode(lx_core::serde::to_json(exchange_ids));
  else
    params += "origClientOrderIdList=" + rfc3986_encode(lx_core::serde::to_json(client_ids));
  auto sent = co_await send_batch(HTTPMethod::DELETE, std::move(params), "Cancel batch order", "cancel_batch_order");
  if (!sent) co_return fail_with(std::move(sent).error());
  co_return read_batch<Cancel>(sent.value(), "cancel_batch_order", [this](Cancel r) -> Res<Order<Cancel>> {
    return unified_order(std::move(r), exchange());
  });
}

// Instantiates every member for both markets, so each body above must compile with either set of
// records. Code that touches fields of just one market therefore needs if constexpr; a run-time
// test of market().linear is not enough.
template class BasicClient<LinearRecords>;
template class BasicClient<InverseRecords>;

}  // namespace lx_exchanges::binance::futures
