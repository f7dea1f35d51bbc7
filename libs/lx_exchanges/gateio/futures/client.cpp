/*
 * Turns unified trading requests into Gate.io futures REST calls and turns the replies back into
 * unified records, with one template serving linear contracts (true) and inverse ones (false).
 * load_client_parts comes first: it resolves the host, builds the signed transport and loads the
 * contract list, and the constructor then takes the finished parts. After that, const methods only
 * read the two symbol maps, which hold raw contract records and unified symbol info. Order methods
 * convert quantity to signed whole contracts and price to whole ticks, build a JSON body, send it
 * and convert the reply. Checks on the caller's input run before the request goes out, so input
 * refused there costs no call.
 */
#include "lx_exchanges/gateio/futures/client.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <limits>
#include <utility>

#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value_from.hpp>

#include "lx_core/client/rest/exchange_error_handler.hpp"
#include "lx_core/domain/exchanges/common/error.hpp"
#include "lx_core/fmt/number.hpp"
#include "lx_core/log/log.hpp"
#include "lx_core/serde/read.hpp"
#include "lx_core/serde/write.hpp"
#include "lx_core/precision/precision.hpp"
#include "lx_core/utils/time.hpp"
#include "lx_exchanges/common/held_positions.hpp"
#include "lx_exchanges/common/params.hpp"
#include "lx_exchanges/common/quantity.hpp"
#include "lx_exchanges/common/rest_url.hpp"
#include "lx_exchanges/gateio/frame.hpp"
#include "lx_exchanges/gateio/order_text.hpp"

namespace lx_exchanges::gateio::futures {

using lx_core::client::rest::HTTPMethod;
using lx_core::client::rest::NoParams;
using lx_core::client::rest::RestResponse;
using lx_core::domain::exchanges::entities::Direction;
using lx_core::domain::exchanges::entities::ExchangeOrderId;
using lx_core::domain::exchanges::entities::OrderSide;
using lx_core::domain::exchanges::entities::OrderType;
using lx_core::domain::exchanges::entities::TimeInForce;
using frame::read_reply;

namespace {

using Err = lx_core::Err<Error>;
using Kind = OrderType::Kind;

// "GateIoLinear", "GateIoInverse".
std::string market_name(Exchange exchange) {
  return std::string(lx_core::domain::exchanges::entities::debug_name(exchange));
}

// The contract name of a pair as the exchange spells it: base "_" quote,
// letter case kept.
std::string contract_name(const CurrencyPair& pair) { return pair.base + "_" + pair.quote; }

// Outside text bound for a query, refused when it could change the query.
Res<void> query_text(std::string_view key, std::string_view value) { return common::check_query_text(key, value); }

// The whole part of a finite double, as a signed 64-bit integer.
std::int64_t whole(double v) {
  // Casting a NaN or an out-of-range double to an integer is undefined behaviour, so those cases
  // are settled before the cast. The bound 9.2e18 lies a little under 2^63 (about 9.223e18), which
  // a double cannot approach exactly from below at the int64 maximum; values beyond it saturate.
  // In range the cast drops the fraction toward zero: 5.9 gives 5 and -5.9 gives -5.
  if (std::isnan(v)) return 0;
  if (v >= 9.2e18) return std::numeric_limits<std::int64_t>::max();
  if (v <= -9.2e18) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(v);
}

// `quantity` ÷ `multiplier` on the decimals both stand for, cut toward zero;
// not a number when either cannot be represented.
double whole_contracts(double quantity, double multiplier) {
  // The error is folded into NaN so that callers need a single range test: contracts() checks
  // !(count >= min && count <= max), which is true for NaN, and so refuses it with the ordinary
  // message.
  auto contracts = common::whole_contracts(quantity, multiplier);
  return contracts ? contracts.value() : std::numeric_limits<double>::quiet_NaN();
}

// `price` (positive) to a whole number of `tick`s, on the decimals both
// stand for: down for a buy, up for a sell, so that it never passes the
// order's limit.
Res<double> whole_ticks(double price, double tick, OrderSide side) {
  using lx_core::precision::Decimal;
  // Works in decimals because a binary quotient of price and tick can land just under a whole
  // number and lose a tick. With price 100.07 and tick 0.05 the quotient is 2001.4, cut to 2001: a
  // buy gets 100.05, a sell gets 2002 ticks, which is 100.10.
  LX_TRY(Decimal p, Decimal::from_double(price));
  LX_TRY(Decimal t, Decimal::from_double(tick));
  LX_TRY(Decimal ticks, p.div(t));
  const Decimal whole = ticks.trunc();
  LX_TRY(Decimal down, whole.mul(t));
  // The second test catches a sell that already sits on the grid. At 100.05 with tick 0.05, down
  // equals the price, so it is returned as it is instead of being raised one tick to 100.10.
  if (side == OrderSide::Buy || !(down.to_double() < price))
    return down.to_double();
  // Whole tick counts of a price stay far below 2^53: exact as doubles.
  LX_TRY(Decimal up, Decimal::from_int(static_cast<std::int64_t>(whole.to_double()) + 1).mul(t));
  return up.to_double();
}

// An existing order in a path: an exchange id as it is, a client id as its
// "t-" text; refused when it could name another resource.
Res<std::string> order_path_id(const lx_core::domain::exchanges::entities::OrderId& id) {
  // The id becomes part of the URL path in cancel_order and replace_order, so its final text is
  // checked after order_ref has formed it, not the raw id before.
  auto text = order_ref(id);
  if (!text) return Err{std::move(text).error()};
  auto ok = common::check_path_text("order_id", text.value());
  if (!ok) return Err{std::move(ok).error()};
  return text;
}

// The positions of a reply: the one position Gate.io answers for a contract,
// or a list (a record that does not read is skipped with a warning).
Res<std::vector<models::Position>> read_positions(const RestResponse& response) {
  constexpr std::string_view kPrefix = "Unable to parse positions: ";
  const std::string_view text = response.content;
  // The first character that is not JSON white space decides the shape: '[' means a list, anything
  // else is read as one record. An empty or blank body gives npos, which is tested before
  // indexing, and then goes to the single-record reader.
  const auto start = text.find_first_not_of(" \t\r\n");
  if (start != std::string_view::npos && text[start] == '[') {
    auto list = read_reply<lx_core::serde::SkippingList<models::Position>>(response, kPrefix);
    if (!list) return Err{std::move(list).error()};
    std::vector<models::Position> records = std::move(list).value();
    return records;
  }
  auto one = read_reply<models::Position>(response, kPrefix);
  if (!one) return Err{std::move(one).error()};
  return std::vector<models::Position>{std::move(one).value()};
}

// The same order over another record.
template <class To, class From>
Order<To> rewrap(Order<From> from) {
  // std::move(from) is only a cast here; the argument, which moves orig out, is built before
  // with_orig runs. To must be constructible from From, which lets one unified order carry a wider
  // reply type such as Create or CreateBatchOrderResult.
  return std::move(from).with_orig(To(std::move(from.orig)));
}

}  // namespace

// ---------------------------------------------------------------- construction

namespace {

// The Gate.io half of the shared construction sequence: common::load_client_parts drives it, and
// this type supplies the contract request, the key of a record and the conversion to the unified
// map. It holds only the market description and keeps no state between calls.
struct ContractSource {
  using Reply = frame::ListReply<models::SymbolInfoResult>;
  using Record = models::SymbolInfoResult;
  Market market;

  std::string_view log_target() const { return market.log_target; }

  // A coroutine that takes the transport and base by reference, so both, and this object too, must
  // outlive the returned task. A transport error is passed on unchanged, while a body that is not
  // a readable list becomes a parsing error with its own prefix.
  Task<Res<Reply>> fetch(const Transport& rest_c, const std::string& base) const {
    auto sent = co_await frame::send(rest_c, market.log_target, base, HTTPMethod::GET, market.contracts_path, nullptr,
                                     std::optional<NoParams>(), "Get Exchange Info", "get_symbol_info");
    if (!sent) co_return Err{std::move(sent).error()};
    auto read = Reply::parse(sent.value().content);
    if (!read) co_return Err{common::parsing_error("Unable to parse symbol_info: ", read.error())};
    co_return std::move(read).value();
  }

  std::vector<Record>& records(Reply& reply) const { return reply.records; }
  std::string key_of(const Record& record) const { return record.name; }
  // Builds the map all or nothing: one contract that parsed but does not convert fails the whole
  // load, unlike a record that does not parse, which ListReply has already skipped.
  Res<SymbolInfoMap> to_unified(const Reply& reply) const {
    SymbolInfoMap out;
    out.reserve(reply.records.size());
    for (const Record& contract : reply.records) {
      auto info = models::into_unified(contract, market.exchange, market.exchange == Exchange::GateIoInverse);
      if (!info) return lx_core::fail("Failed to convert into UnifiedSymbolInfo");
      // The key is the unified symbol joined with '_', the same form that get_symbol_info and
      // get_order_book_snapshot look up. It has to be taken before info is moved into the map. If
      // two contracts give the same key, the later one replaces the earlier.
      std::string key = info->symbol.symbol(U'_');
      out.insert_or_assign(std::move(key), std::move(info).value());
    }
    return out;
  }
};

}  // namespace

// Order matters in this sequence: host and cache key are settled first, then the transport, then
// the base address, and the contract list is loaded last. make_transport moves the API key out of
// config, so config's credentials must not be read after it; base_url and cache are still intact
// there.
Task<Res<ClientParts>> load_client_parts(Market market,
                                         lx_core::domain::exchanges::config::RestConfigCachedWithAPI<> config,
                                         std::optional<std::string> client_id,
                                         std::shared_ptr<lx_core::client::rest::HttpSender> sender,
                                         HeadersBuilderGateIo::Clock clock) {
  // No Gate.io host serves Demo: refused before the cache or the network.
  auto host = gateio::base_url(market.api, config.environment);
  if (!host) co_return Err{std::move(host).error()};
  auto key = get_cache_key(market.api, config.environment, market.cache_suffix);
  if (!key) co_return Err{std::move(key).error()};
  // Without a caller's client id the text of the API family is used. make_transport takes id by
  // const reference, so the same string can still be moved into the parts at the end.
  std::string id = client_id ? std::move(*client_id) : to_string(market.api);
  Transport rest_c = frame::make_transport<ErrorHandlerGateIoFutures>(market.api, market.exchange, id, config,
                                                                      std::move(sender), clock);
  auto base = common::client_base_url(kRestUrlExchange, std::string(host.value()), config.base_url);
  if (!base) co_return Err{std::move(base).error()};
  // The cache is handed over as a borrowed pointer while config lives in this coroutine's frame.
  // Awaiting the load here, instead of passing its task on, keeps config, and with it its hold on
  // the cache, alive until the load has finished.
  common::SymbolCaching caching{common::SymbolCacheUse::UnifiedMap, config.cache.get(), std::move(key).value()};
  co_return co_await common::load_client_parts(std::move(rest_c), std::move(base).value(), std::move(id),
                                               ContractSource{market}, std::move(caching));
}

// Uses the Spot host whichever futures market the client serves, with the same override rule as
// the main address: a configured base goes through common::client_base_url together with the
// default host. It fails when the environment has no Spot host.
Res<std::string> cross_margin_base_url(Environment env, const std::optional<std::string>& configured) {
  auto host = gateio::base_url(API::Spot, env);
  if (!host) return Err{std::move(host).error()};
  return common::client_base_url(kRestUrlExchange, std::string(host.value()), configured);
}

// Only moves finished values into place, so construction sends no request and reports no error.
// The symbol maps are a snapshot from load time: a contract listed later is unknown to this client
// until a new one is built.
template <bool Linear>
FuturesClient<Linear>::FuturesClient(ClientParts parts, std::string cross_margin_base_url)
    : rest_client_(std::move(parts.rest_client)),
      base_url_(std::move(parts.base_url)),
      cross_margin_base_url_(std::move(cross_margin_base_url)),
      client_id_(std::move(parts.client_id)),
      symbol_info_(std::move(parts.symbol_info)),
      unified_symbol_info_(std::move(parts.unified_symbol_info)) {}

template <bool Linear>
Task<std::string> FuturesClient<Linear>::base_url() const {
  co_return base_url_;
}

template <bool Linear>
void FuturesClient<Linear>::debug(lx_core::fmt::DebugWriter& w) const {
  w.struct_("Client")
      .field_with("rest_client", [this](lx_core::fmt::DebugWriter& dw) { dw.write(rest_client_.debug()); })
      .field("base_url", base_url_)
      .field("get_cross_margin_base_url", cross_margin_base_url_)
      .field("client_id", client_id_)
      .field_with("symbol_info",
                  [this](lx_core::fmt::DebugWriter& dw) {
                    // The raw contract records are written as their JSON text, one map entry per
                    // contract, while the unified map prints through its own debug form.
                    auto m = dw.map();
                    for (const auto& [k, v] : symbol_info_) m.entry(k, lx_core::serde::to_json(v));
                    m.finish();
                  })
      .field("unified_symbol_info", unified_symbol_info_)
      .finish();
}

// ---------------------------------------------------------------- request frame

template <bool Linear>
template <class Body>
Task<Res<RestResponse>> FuturesClient<Linear>::send(HTTPMethod method, std::string_view path,
                                                    const common::Query* query, std::optional<Body> body,
                                                    std::string label, std::string_view operation) const {
  // Binds the market's log target and this client's base to the shared frame. path, query and
  // operation are borrowed across the await, so callers co_await the task in the expression that
  // creates it: a temporary from path() then lives until the reply is in, and a local Query
  // outlasts the call.
  co_return co_await frame::send<Body>(rest_client_, kMarket.log_target, base_url_, method, path, query,
                                       std::move(body), std::move(label), operation);
}

// Prefixes the settle currency that picks the market's branch of the API. The tail brings its own
// leading slash: with settle "usdt", "/orders" gives "/api/v4/futures/usdt/orders".
template <bool Linear>
std::string FuturesClient<Linear>::path(std::string_view tail) const {
  std::string out = "/api/v4/futures/";
  out += kMarket.settle;
  out += tail;
  return out;
}

// ---------------------------------------------------------------- symbol information

template <bool Linear>
Task<Res<SymbolInfoMap>> FuturesClient<Linear>::get_symbol_info(std::optional<CurrencyPair> currency_pair,
                                                                ExtraParams /*extra_params*/) const {
  // Answers from the map loaded at construction without a request. No pair means a copy of the
  // whole map; a pair gives a map with that single entry, or an error when the key is not there.
  if (!currency_pair) co_return unified_symbol_info_;
  std::string key = currency_pair->symbol(U'_');
  const auto it = unified_symbol_info_.find(key);
  if (it == unified_symbol_info_.end()) co_return lx_core::fail("Unable to find symbol info for " + key);
  SymbolInfoMap one;
  one.emplace(std::move(key), it->second);
  co_return one;
}

// ---------------------------------------------------------------- placement

template <bool Linear>
Res<double> FuturesClient<Linear>::contracts(const CurrencyPair& pair, double quantity, lx_core::domain::exchanges::entities::OrderSide side) const {
  // Converts a unified quantity into the signed contract count Gate.io trades in. The lookup uses
  // contract_name, which must match the record names symbol_info_ is keyed by. Calling it twice
  // with the same arguments gives the same result, which price_triggered_order relies on.
  const auto it = symbol_info_.find(contract_name(pair));
  if (it == symbol_info_.end()) return lx_core::fail("This currency pair is invalid: " + pair.debug_string());
  const models::SymbolInfoResult& c = it->second;
  double count = 0.0;
  if constexpr (Linear) {
    // The comparison is negated so that NaN is refused along with anything under one contract;
    // infinity passes the comparison and needs the separate test. With a multiplier of 0.01, a
    // quantity of 0.009 stops here.
    if (!(quantity >= c.quanto_multiplier) || !std::isfinite(quantity)) {
      return lx_core::fail("The quantity is invalid: " + lx_core::fmt::f64_debug(quantity) +
                           ", quantity must be greater: " + lx_core::fmt::f64_debug(c.quanto_multiplier));
    }
    // With a multiplier of 0.01, a quantity of 0.057 becomes 5 contracts; the remaining 0.007 is
    // dropped, not rounded up. The size limits are counted in contracts, so they are compared
    // after the division. A NaN count fails the negated test as well.
    count = whole_contracts(quantity, c.quanto_multiplier);
    if (!(count >= c.order_size_min && count <= c.order_size_max)) {
      return lx_core::fail("The quote amount is invalid: " + lx_core::fmt::f64_debug(count) +
                           ", quote amount must be greater: " + lx_core::fmt::f64_display(c.order_size_min));
    }
  } else {
    // One inverse contract is one quote unit where the multiplier is 0.
    const double multiplier = c.quanto_multiplier > 0.0 ? c.quanto_multiplier : 1.0;
    // Replacing a multiplier of 0 by 1 avoids a division by zero and makes the count the whole
    // part of the quantity: 250.7 gives 250 contracts.
    count = whole_contracts(quantity, multiplier);
    if (!(count >= c.order_size_min && count <= c.order_size_max)) {
      return lx_core::fail("The CONT amount is invalid: " + lx_core::fmt::f64_debug(count) +
                           ", CONT amount must be greater: " + lx_core::fmt::f64_display(c.order_size_min));
    }
  }
  // The sign carries the direction, since the order bodies have no side field: a buy of 5
  // contracts is sent as 5, a sell as -5. The limits above are tested on the unsigned count, so
  // the sign has to be applied last.
  return side == OrderSide::Sell ? -count : count;
}

template <bool Linear>
Res<double> FuturesClient<Linear>::cut_price(const CurrencyPair& pair, double price, OrderSide side) const {
  // Fits a limit price to the contract's price step. The finite check comes before whole_ticks,
  // which works on decimals and has no form for NaN or infinity.
  const auto it = symbol_info_.find(contract_name(pair));
  if (it == symbol_info_.end()) return lx_core::fail("This currency pair is invalid: " + pair.debug_string());
  const double tick = it->second.order_price_round;
  if (!std::isfinite(price)) return lx_core::fail("The price is invalid: " + lx_core::fmt::f64_debug(price));
  // A contract without a price step takes the price as it is.
  if (!(tick > 0.0)) return price;
  auto cut = whole_ticks(price, tick, side);
  if (!cut) return Err{std::move(cut).error()};
  // Gate.io reads a price of 0 as a market order.
  if (!(cut.value() > 0.0)) {
    // Reached when a buy price under one tick is cut to nothing: 0.03 with a tick of 0.05 gives 0
    // ticks. Sending that 0 would turn a limit order into a market order. A sell at 0.03 is raised
    // to 0.05 and passes.
    return lx_core::fail("The price is invalid: " + lx_core::fmt::f64_debug(price) +
                         ", price must be at least one tick: " + lx_core::fmt::f64_debug(tick));
  }
  return cut;
}

template <bool Linear>
Res<OrderBody> FuturesClient<Linear>::order_body(const OrderRequest& order) const {
  // Builds the body shared by single and batch placement. Market and Limit are the kinds it can
  // express, so a trigger order in a batch or on the inverse market is refused here, before
  // anything is sent.
  const Kind kind = order.order_type.kind();
  if (kind != Kind::Market && kind != Kind::Limit) {
    return lx_core::fail(market_name(kMarket.exchange) + " does not support order type " +
                         order.order_type.to_string());
  }
  auto size = contracts(order.currency_pair, order.quantity, order.side);
  if (!size) return Err{std::move(size).error()};
  // A market order keeps the price "0", the exchange's mark for one, and any price in the request
  // is ignored. Prices travel as text, so the decimal digits of the cut price reach the exchange
  // without another number conversion.
  std::string price = "0";
  if (kind == Kind::Limit) {
    auto cut = cut_price(order.currency_pair, order.price, order.side);
    if (!cut) return Err{std::move(cut).error()};
    price = lx_core::fmt::f64_display(cut.value());
  }
  OrderBody body;
  // The text field is left out when the caller gave no client order id. An id that order_text
  // cannot express fails the order instead of being dropped, because the caller would otherwise
  // lose the means to recognise it.
  if (order.client_order_id) {
    auto text = order_text(*order.client_order_id);
    if (!text) return Err{std::move(text).error()};
    body["text"] = boost::json::string(text.value());
  }
  body["contract"] = boost::json::string(contract_name(order.currency_pair));
  body["size"] = whole(size.value());
  body["price"] = boost::json::string(price);
  body["settle"] = boost::json::string(kMarket.settle);
  // A market order is always "ioc", and post_only takes precedence over time_in_force for a limit
  // order: a post-only GTC order goes out as "poc". Otherwise the enum's text is used and lowered
  // below, so GTC becomes "gtc".
  std::string tif = kind == Kind::Market ? std::string("ioc")
                    : order.post_only    ? std::string("poc")
                                         : lx_core::domain::exchanges::entities::to_string(order.time_in_force);
  // The lambda takes unsigned char because std::tolower is undefined for negative values other
  // than EOF, which a plain char can hold.
  std::transform(tif.begin(), tif.end(), tif.begin(), [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
  body["tif"] = boost::json::string(tif);
  body["reduce_only"] = order.reduce_only;
  if (order.reduce_only) body["close"] = false;
  return body;
}

// Builds a price-triggered order from two objects: "initial" is the order to place and "trigger"
// the condition that releases it. place_order calls it for linear orders with a trigger; a kind
// other than StopLimit takes the market form, with price "0".
template <bool Linear>
Res<OrderBody> FuturesClient<Linear>::price_triggered_body(const OrderRequest& order) const {
  // The checks of the ordinary path come first: a size of 0 would close the
  // position on the exchange.
  auto size = contracts(order.currency_pair, order.quantity, order.side);
  if (!size) return Err{std::move(size).error()};
  const bool limit = order.order_type.kind() == Kind::StopLimit;
  std::string price = "0";
  if (limit) {
    auto cut = cut_price(order.currency_pair, order.price, order.side);
    if (!cut) return Err{std::move(cut).error()};
    price = lx_core::fmt::f64_display(cut.value());
  }
  // The trigger price is turned into text below, and NaN or infinity has no valid number form
  // there, so it is refused first.
  const double trigger = order.order_type.trigger_price();
  if (!std::isfinite(trigger)) {
    return lx_core::fail("The trigger price is invalid: " + lx_core::fmt::f64_debug(trigger));
  }
  boost::json::object initial;
  initial["contract"] = contract_name(order.currency_pair);
  initial["price"] = price;
  initial["size"] = whole(size.value());
  // Once triggered, a stop-limit rests at its price; a stop fills at the
  // market price at once or not at all.
  initial["tif"] = limit ? "gtc" : "ioc";
  // The direction comes from the order type, not from a comparison with the current price. A
  // trigger of 95 with direction Up sends rule 1 and waits for 95 or more; with any other
  // direction it sends rule 2 and waits for 95 or less.
  boost::json::object rule;
  rule["price"] = lx_core::fmt::f64_display(trigger);
  rule["price_type"] = 0;  // the last trade price
  // 1: the price rises to the trigger or above; 2: it falls to it or below.
  rule["rule"] = order.order_type.trigger_direction() == Direction::Up ? 1 : 2;
  rule["strategy_type"] = 0;
  OrderBody body;
  body["initial"] = std::move(initial);
  body["trigger"] = std::move(rule);
  return body;
}

// Rebuilds the unified order from the request. The lookup with at() throws on an unknown contract,
// so this must run only after price_triggered_body has accepted the same order; symbol_info_ does
// not change between the two calls.
template <bool Linear>
Res<Order<models::PriceOrderResult>> FuturesClient<Linear>::price_triggered_order(
    const OrderRequest& order, models::PriceOrderResult placed) const {
  // Gate.io answers with the trigger's id alone: the rest is what was sent.
  const models::SymbolInfoResult& contract = symbol_info_.at(contract_name(order.currency_pair));
  // Size and price are worked out again with the functions that built the body, so the result
  // reports what was sent and not what was asked. A buy of 0.057 at a multiplier of 0.01 went out
  // as 5 contracts, and it is that count which is converted back to a quantity.
  auto size = contracts(order.currency_pair, order.quantity, order.side);
  if (!size) return Err{std::move(size).error()};
  auto quantity = common::contracts_quantity(size.value(), contract.quanto_multiplier);
  if (!quantity) return Err{std::move(quantity).error()};
  double price = 0.0;
  if (order.order_type.kind() == Kind::StopLimit) {
    auto cut = cut_price(order.currency_pair, order.price, order.side);
    if (!cut) return Err{std::move(cut).error()};
    price = cut.value();
  }
  Order<models::PriceOrderResult> out;
  out.exchange_order_id = ExchangeOrderId(placed.id);
  out.symbol = contract.name;
  out.price = price;
  out.quantity = quantity.value();
  out.order_type = order.order_type;
  out.side = order.side;
  // Mirrors the "gtc" and "ioc" chosen in price_triggered_body; the two choices have to change
  // together.
  out.time_in_force = order.order_type.kind() == Kind::StopLimit ? TimeInForce::GTC : TimeInForce::IOC;
  out.exchange = kMarket.exchange;
  out.orig = placed;
  return out;
}

template <bool Linear>
Task<Res<Order<typename FuturesClient<Linear>::Create>>> FuturesClient<Linear>::place_order(OrderRequest order) const {
  std::string label = lx_core::domain::exchanges::common::request_description(
      [&] { return "Place order for " + lx_core::fmt::debug_string(order); });
  // Linear is part of the condition, so a trigger order on the inverse market goes to order_body,
  // which refuses it by name. The same flag later picks the endpoint and the reply type, so the
  // three cannot disagree.
  const bool triggered = Linear && order.order_type.has_trigger();
  auto body = triggered ? price_triggered_body(order) : order_body(order);
  if (!body) co_return Err{std::move(body).error()};
  // The level is tested first because serialising the body is wasted work when debug logging is
  // off. It must also come before the send, which moves the body away.
  if (triggered && lx_core::log::enabled(lx_core::log::Level::Debug, kMarket.log_target)) {
    lx_core::log::write(lx_core::log::Level::Debug, kMarket.log_target,
                        "BODY : " + boost::json::serialize(boost::json::value_from(body.value())));
  }
  auto sent = co_await send<OrderBody>(HTTPMethod::POST, path(triggered ? "/price_orders" : "/orders"), nullptr,
                                       std::move(body).value(), std::move(label), "place_order");
  if (!sent) co_return Err{std::move(sent).error()};
  // From here on the request has been sent. An error in reading or converting the reply therefore
  // does not show that no order was placed.
  if constexpr (Linear) {
    if (triggered) {
      auto placed = read_reply<models::PriceOrderResult>(sent.value(), "Unable to parse order: ");
      if (!placed) co_return Err{std::move(placed).error()};
      // The request is still whole here, as only the body built from it was moved into the send.
      // The trigger's reply lacks the order's details, so they are taken from the request; rewrap
      // then puts the record into Create, the type shared with ordinary linear orders.
      auto unified = price_triggered_order(order, placed.value());
      if (!unified) co_return Err{std::move(unified).error()};
      co_return rewrap<Create>(std::move(unified).value());
    }
    auto record = read_reply<models::CreateOrderResult>(sent.value(), "Unable to parse order: ");
    if (!record) co_return Err{std::move(record).error()};
    auto unified =
        models::into_unified(record.value(), unified_symbol_info_, models::OrderConversion{kMarket.exchange});
    if (!unified) co_return Err{std::move(unified).error()};
    co_return rewrap<Create>(std::move(unified).value());
  } else {
    auto record = read_reply<Create>(sent.value(), "Unable to parse order: ");
    if (!record) co_return Err{std::move(record).error()};
    co_return models::into_unified(record.value(), unified_symbol_info_, models::OrderConversion{kMarket.exchange});
  }
}

template <bool Linear>
Task<Res<std::vector<Order<CreateBatchOrderResult>>>> FuturesClient<Linear>::place_batch_order(
    std::vector<OrderRequest> orders) const {
  if constexpr (!Linear) {
    co_return this->decline(NativeOp::place_batch_order);
  } else {
    std::string label = lx_core::domain::exchanges::common::request_description(
      [&] { return "Place batch order for " + lx_core::fmt::debug_string(orders); });
    // Every body is built before anything is sent, so a single invalid order fails the whole batch
    // with no order placed.
    std::vector<OrderBody> body;
    body.reserve(orders.size());
    for (const OrderRequest& order : orders) {
      auto one = order_body(order);
      if (!one) co_return Err{std::move(one).error()};
      body.push_back(std::move(one).value());
    }
    auto sent = co_await send<std::vector<OrderBody>>(HTTPMethod::POST, path("/batch_orders"), nullptr,
                                                      std::move(body), std::move(label), "place_batch_order");
    if (!sent) co_return Err{std::move(sent).error()};
    auto entries = read_reply<lx_core::serde::SkippingList<CreateBatchOrderResult>>(
        sent.value(), "Unable to parse palce batch order: ");
    if (!entries) co_return Err{std::move(entries).error()};
    // Entries that did not read were skipped, so the result can be shorter than the request and
    // positions need not line up. Match orders by client order id rather than by index.
    std::vector<Order<CreateBatchOrderResult>> out;
    out.reserve(entries->size());
    for (auto& entry : entries.value()) {
      // An entry is either a placed order or a rejection. A placed order that cannot be converted
      // ends the call with an error, although others in the batch may already be on the exchange.
      if (const auto* placed = std::get_if<models::CreateOrderResult>(&entry)) {
        auto order = models::into_unified(*placed, unified_symbol_info_, models::OrderConversion{kMarket.exchange});
        if (!order) co_return Err{std::move(order).error()};
        out.push_back(rewrap<CreateBatchOrderResult>(std::move(order).value()));
        continue;
      }
      // Kept in the result with Gate.io's reason, so the caller sees which
      // order was refused.
      const auto& refused = std::get<spot::rest::models::BatchOrderRejection>(entry);
      LX_WARN(kMarket.log_target, "Gate.io refused batch order " + lx_core::fmt::debug_string(refused.text) + ": " +
                                      refused.label + ", " + refused.message);
      // A refused order has the client id, the exchange and the raw rejection filled in; the other
      // fields keep their defaults. refused points into entry, so its text must be read before
      // entry is moved into orig.
      Order<CreateBatchOrderResult> o;
      o.client_order_id = client_order_id_of(refused.text);
      o.exchange = kMarket.exchange;
      o.orig = std::move(entry);
      out.push_back(std::move(o));
    }
    co_return out;
  }
}

template <bool Linear>
Task<Res<Order<models::ReplaceOrderResult>>> FuturesClient<Linear>::replace_order(ReplaceOrderRequest request) const {
  if constexpr (!Linear) {
    co_return this->decline(NativeOp::replace_order);
  } else {
    std::string label = lx_core::domain::exchanges::common::request_description(
      [&] { return "Place order for " + lx_core::fmt::debug_string(request); });
    // The request's pair is not sent. It serves to look up the multiplier, limits and tick, so it
    // has to be the pair of the order being changed. The new size follows the placement rules,
    // including the negative sign for a sell, so a wrong side would flip it.
    auto size = contracts(request.currency_pair, request.quantity, request.side);
    if (!size) co_return Err{std::move(size).error()};
    auto price = cut_price(request.currency_pair, request.price, request.side);
    if (!price) co_return Err{std::move(price).error()};
    auto id = order_path_id(request.order_id);
    if (!id) co_return Err{std::move(id).error()};
    // Size and price are both sent each time, even when the caller means to change one of them.
    // The order itself is named by the path alone.
    OrderBody body{{"size", whole(size.value())},
                   {"price", boost::json::string(lx_core::fmt::f64_display(price.value()))}};
    auto sent = co_await send<OrderBody>(HTTPMethod::PUT, path("/orders/" + id.value()), nullptr,
                                         std::move(body), std::move(label), "replace_order");
    if (!sent) co_return Err{std::move(sent).error()};
    auto record = read_reply<models::ReplaceOrderResult>(sent.value(), "Unable to parse order: ");
    if (!record) co_return Err{std::move(record).error()};
    co_return models::into_unified(record.value(), unified_symbol_info_, models::OrderConversion{kMarket.exchange});
  }
}

// ---------------------------------------------------------------- cancellation

template <bool Linear>
Task<Res<Order<models::CancelOrderResult>>> FuturesClient<Linear>::cancel_order(CancelOrderRequest request) const {
  // The order is named by its id alone; the request's pair plays no part. The id is checked before
  // it joins the path, since the endpoint without an id is the one cancel_all_orders uses.
  auto id = order_path_id(request.order_id);
  if (!id) co_return Err{std::move(id).error()};
  // A named local, not a temporary, because send receives its address. The linear market sends the
  // settle parameter and the inverse one sends no query at all.
  const common::Query query{{"settle", std::string(kMarket.settle)}};
  auto sent = co_await send(HTTPMethod::DELETE, path("/orders/" + id.value()), Linear ? &query : nullptr,
                            std::optional<NoParams>(), "Cancel order", "cancel_order");
  if (!sent) co_return Err{std::move(sent).error()};
  auto record = read_reply<models::CancelOrderResult>(sent.value(), "Unable to parse order: ");
  if (!record) co_return Err{std::move(record).error()};
  co_return models::into_unified(record.value(), unified_symbol_info_,
                                 models::OrderConversion{kMarket.exchange, Linear});
}

template <bool Linear>
Task<Res<void>> FuturesClient<Linear>::cancel_all_orders(CancelAllOrdersRequest request) const {
  if constexpr (!Linear) {
    co_return this->decline(NativeOp::cancel_all_orders);
  } else {
    std::string contract = contract_name(request.currency_pair);
    // The contract is checked before it is moved into the query below; after the move the local
    // string must not be read.
    auto ok = query_text("contract", contract);
    if (!ok) co_return Err{std::move(ok).error()};
    common::Query query{{"contract", std::move(contract)}, {"settle", std::string(kMarket.settle)}};
    // "side" is the one extra parameter honoured here, and others are ignored. Without it the
    // query names the contract alone, which asks for both sides to be cancelled.
    if (request.extra_params) {
      const auto side = request.extra_params->find("side");
      if (side != request.extra_params->end()) {
        auto side_ok = query_text("side", side->second);
        if (!side_ok) co_return Err{std::move(side_ok).error()};
        query["side"] = side->second;
      }
    }
    auto sent = co_await send(HTTPMethod::DELETE, path("/orders"), &query, std::optional<NoParams>(),
                              "Cancel all order", "cancel_all_orders");
    if (!sent) co_return Err{std::move(sent).error()};
    // The reply body is not parsed: success rests on the HTTP status being 2xx, so a 404 that the
    // transport passed on still becomes an error.
    co_return frame::check_cancel_all_status(sent.value());
  }
}

// ---------------------------------------------------------------- queries

template <bool Linear>
Task<Res<std::vector<Order<models::GetOrderResult>>>> FuturesClient<Linear>::get_open_orders(
    std::optional<CurrencyPair> currency_pair, ExtraParams extra_params) const {
  // Makes a single request, so the result is one page at most; a caller who wants more pages
  // passes the paging filters through extra_params.
  if (!currency_pair) co_return lx_core::fail("Symbol is required!");
  std::string contract = Linear ? currency_pair->symbol(U'_') : contract_name(*currency_pair);
  auto ok = query_text("contract", contract);
  if (!ok) co_return Err{std::move(ok).error()};
  common::Query query{{"contract", std::move(contract)}, {"status", "open"}};
  if constexpr (!Linear) query["settle"] = std::string(kMarket.settle);
  // Just these four names are copied from the caller, so "status" and "contract" cannot be
  // overridden. A filter the caller did not give is left out, and one whose value fails the check
  // fails the call instead of being dropped.
  if (extra_params) {
    for (const std::string_view filter : {"page", "limit", "offset", "last_id"}) {
      const auto it = extra_params->find(std::string(filter));
      if (it == extra_params->end()) continue;
      auto filter_ok = query_text(filter, it->second);
      if (!filter_ok) co_return Err{std::move(filter_ok).error()};
      query[it->first] = it->second;
    }
  }
  auto sent = co_await send(HTTPMethod::GET, path("/orders"), &query, std::optional<NoParams>(), "Get all open order",
                            "get_open_orders");
  if (!sent) co_return Err{std::move(sent).error()};
  auto records =
      read_reply<lx_core::serde::SkippingList<models::GetOrderResult>>(sent.value(), "Unable to parse order: ");
  if (!records) co_return Err{std::move(records).error()};
  std::vector<Order<models::GetOrderResult>> out;
  out.reserve(records->size());
  // Records that did not parse are already gone from the list, but one that parsed and does not
  // convert fails the whole call, so the caller never receives a list with such an order silently
  // left out.
  for (const auto& record : records.value()) {
    auto order = models::into_unified(record, unified_symbol_info_, models::OrderConversion{kMarket.exchange, Linear});
    if (!order) co_return Err{std::move(order).error()};
    out.push_back(std::move(order).value());
  }
  co_return out;
}

template <bool Linear>
Task<Res<UnifiedOrderUpdate>> FuturesClient<Linear>::get_order_details(CurrencyPair /*currency_pair*/,
                                                                       std::string /*client_order_id*/) const {
  if constexpr (!Linear) {
    co_return this->decline(NativeOp::get_order_details);
  } else {
    co_return lx_core::fail("not yet implemented");
  }
}

template <bool Linear>
Task<Res<std::vector<UnifiedPosition>>> FuturesClient<Linear>::get_open_positions(
    std::optional<CurrencyPair> currency_pair, ExtraParams /*extra_params*/) const {
  if constexpr (!Linear) {
    co_return lx_core::fail(std::string(lx_core::domain::exchanges::entities::to_string(kMarket.exchange)) +
                            " API does not support get open positions yet!");
  } else {
    // One pair is asked for by its contract (Gate.io answers with that
    // position alone); without one, the account's positions are listed.
    std::optional<std::string> contract;
    std::string positions = path("/positions");
    if (currency_pair) {
      contract = contract_name(*currency_pair);
      // The contract becomes a path segment here, so it gets the path check and not the query
      // check used by the order calls.
      auto ok = common::check_path_text("contract", *contract);
      if (!ok) co_return Err{std::move(ok).error()};
      positions += '/';
      positions += *contract;
    }
    auto sent = co_await send(HTTPMethod::GET, positions, nullptr, std::optional<NoParams>(), "Get open positions",
                              "get_open_positions");
    if (!sent) co_return Err{std::move(sent).error()};
    auto records = read_positions(sent.value());
    if (!records) co_return Err{std::move(records).error()};
    std::vector<UnifiedPosition> out;
    out.reserve(records->size());
    for (const models::Position& record : records.value()) {
      // Drops a record for another contract, so a caller who asked for one pair never receives a
      // different position. Without a pair, contract is empty and no record is dropped here.
      if (contract && record.contract != *contract) {
        LX_DEBUG(kMarket.log_target, "Skipping the position of " + record.contract + ": " + *contract +
                                         " was asked for");
        continue;
      }
      // The account may hold a contract listed after the client was built.
      if (!common::holds_position_symbol(symbol_info_, record.contract, record.contract, kMarket.log_target)) {
        continue;
      }
      // at() throws on an unknown contract, so the membership test above must stay in front of it.
      // The multiplier is handed over because the conversion needs it to restate a size counted in
      // contracts.
      auto position =
          models::into_unified(record, symbol_info_.at(record.contract).quanto_multiplier, kMarket.exchange);
      if (!position) co_return Err{std::move(position).error()};
      out.push_back(std::move(position).value());
    }
    co_return out;
  }
}

template <bool Linear>
Task<Res<std::vector<UnifiedBalance>>> FuturesClient<Linear>::get_account_balance(
    std::optional<std::vector<std::string>> /*coins*/, ExtraParams /*extra_params*/) const {
  // The settle currency in the path selects the account, and the coins filter is not applied. The
  // result therefore holds exactly one balance on success.
  auto sent = co_await send(HTTPMethod::GET, path("/accounts"), nullptr, std::optional<NoParams>(),
                            "Get wallet balance", "get_account_balance");
  if (!sent) co_return Err{std::move(sent).error()};
  auto account = read_reply<models::FuturesAccount>(sent.value(), "Unable to parse balance: ");
  if (!account) co_return Err{std::move(account).error()};
  co_return std::vector<UnifiedBalance>{models::into_unified(account.value(), kMarket.exchange)};
}

template <bool Linear>
Task<Res<UnifiedOrderBook>> FuturesClient<Linear>::get_order_book_snapshot(CurrencyPair currency_pair,
                                                                           ExtraParams /*extra_params*/) const {
  if constexpr (!Linear) {
    co_return this->decline(NativeOp::get_order_book_snapshot);
  } else {
    std::string contract = currency_pair.symbol(U'_');
    auto ok = query_text("contract", contract);
    if (!ok) co_return Err{std::move(ok).error()};
    auto depths = lx_core::domain::exchanges::entities::order_book_depth(kMarket.exchange);
    if (!depths) co_return Err{std::move(depths).error()};
    // Asks for the deepest book the exchange supports. max_element returns end() for an empty
    // list, which must not be dereferenced, so 100 is used then; a list of 5, 20 and 50 would ask
    // for 50.
    const auto deepest = std::max_element(depths->begin(), depths->end());
    const common::Query query{{"contract", contract},
                              {"limit", deepest == depths->end() ? std::string("100") : std::to_string(*deepest)},
                              {"with_id", "true"}};
    auto sent = co_await send(HTTPMethod::GET, path("/order_book"), &query, std::optional<NoParams>(),
                              "Get order book snapshot", "get_order_book_snapshot");
    if (!sent) co_return Err{std::move(sent).error()};
    auto book = read_reply<models::OrderBookSnapShotData>(sent.value(), "Unable to parse order book: ");
    if (!book) co_return Err{std::move(book).error()};
    // The query took a copy of contract, which leaves the string usable as the key here. A pair
    // unknown to the symbol map is detected only after the request.
    const auto it = unified_symbol_info_.find(contract);
    if (it == unified_symbol_info_.end()) {
      co_return lx_core::fail("cannot find symbol info for symbol: " + currency_pair.base + "/" + currency_pair.quote);
    }
    // Level sizes come in contracts and are scaled to a quantity below: 250 contracts at a
    // multiplier of 0.01 become 2.5. A symbol without a multiplier keeps its sizes unchanged.
    const double multiplier = it->second.quanto_multiplier.value_or(1.0);
    auto time = lx_core::utils::time::get_datetime_from_millis(whole(book->update));
    if (!time) co_return Err{std::move(time).error()};
    using lx_core::domain::exchanges::entities::LevelAction;
    using lx_core::domain::exchanges::entities::UnifiedLevel;
    UnifiedOrderBook out;
    // The pair is moved only now because the error message above still reads it.
    out.symbol = std::move(currency_pair);
    for (const models::Level& l : book->bids) out.bids.push_back(UnifiedLevel{l.p, l.s * multiplier, LevelAction::Update});
    for (const models::Level& l : book->asks) out.asks.push_back(UnifiedLevel{l.p, l.s * multiplier, LevelAction::Update});
    out.last_update_time = time.value();
    out.book_kind = 0;
    out.exchange = kMarket.exchange;
    co_return out;
  }
}

template <bool Linear>
Task<Res<UnifiedFundingRate>> FuturesClient<Linear>::get_funding_rate(CurrencyPair currency_pair) const {
  // The funding data is part of the contract's own record, so this asks for that single contract
  // afresh instead of using symbol_info_, whose rates date from construction.
  std::string contract = contract_name(currency_pair);
  auto ok = common::check_path_text("contract", contract);
  if (!ok) co_return Err{std::move(ok).error()};
  auto sent = co_await send(HTTPMethod::GET, path("/contracts/" + contract), nullptr, std::optional<NoParams>(),
                            "Get Exchange Info", "get_fundingrate_info");
  if (!sent) co_return Err{std::move(sent).error()};
  auto record = models::read_contract(sent.value().content);
  if (!record) co_return Err{common::parsing_error("Unable to parse funding rate: ", record.error())};
  // The time arrives in seconds and is multiplied by 1000 below, so the bound is the largest value
  // whose product fits: 9223372036854775 gives 9223372036854775000, within the int64 maximum,
  // while one second more would overflow, which is undefined for signed integers.
  constexpr std::uint64_t kLargestSeconds = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) / 1000;
  if (record->funding_next_apply > kLargestSeconds) {
    co_return lx_core::fail("The next funding time is out of range: " +
                            std::to_string(record->funding_next_apply));
  }
  // The cast comes before the multiplication, so the product is formed in int64, the type the
  // bound was worked out for. 1700000000 seconds become 1700000000000 milliseconds.
  auto next = lx_core::utils::time::get_datetime_from_millis(static_cast<std::int64_t>(record->funding_next_apply) *
                                                             1000);
  if (!next) co_return Err{std::move(next).error()};
  UnifiedFundingRate out;
  out.symbol = std::move(currency_pair);
  out.funding_rate = record->funding_rate;
  out.mark_price = record->mark_price;
  out.index_price = record->index_price;
  out.next_funding_time = next.value();
  out.exchange = kMarket.exchange;
  co_return out;
}

// The member templates are defined in this source file, so both variants are instantiated here for
// other translation units to link against. Each one also compiles its own side of the if constexpr
// branches.
template class FuturesClient<true>;
template class FuturesClient<false>;

}  // namespace lx_exchanges::gateio::futures
