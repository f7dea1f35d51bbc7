/*
 * Implements the Binance options REST client, from loading its exchange information to trading and
 * account queries. Creation fetches or reuses the exchange information and keeps it in two maps:
 * the raw records, whose filters check orders, and the unified ones, which answer symbol lookups
 * and convert positions. An operation resolves its currency pair to an exchange symbol, fills a
 * query, sends it signed through Client::send and parses the reply into unified records. Errors
 * are returned as values at the first step that fails, so a bad pair or quantity stops a call
 * before any request goes out.
 */
#include "lx_exchanges/binance/option/rest/client.hpp"

#include <cmath>
#include <utility>

#include "lx_core/client/rest/exchange_error_handler.hpp"
#include "lx_core/fmt/number.hpp"
#include "lx_exchanges/binance/frame.hpp"
#include "lx_exchanges/binance/mod.hpp"
#include "lx_exchanges/common/client_parts.hpp"
#include "lx_exchanges/common/option_symbol.hpp"
#include "lx_exchanges/common/quantity.hpp"
#include "lx_exchanges/common/query_frame.hpp"

namespace lx_exchanges::binance::option::rest::client {

namespace {

using lx_core::client::rest::HTTPMethod;
using lx_core::client::rest::RestResponse;
using lx_core::domain::exchanges::entities::ClientOrderId;
using lx_core::domain::exchanges::entities::Environment;
using lx_core::domain::exchanges::entities::ExchangeOrderId;
using Kind = lx_core::domain::exchanges::entities::OrderType::Kind;

constexpr std::string_view kOrderPrefix = "Unable to parse order: ";
// The extra parameters an order passes on to the exchange; order_params drops other keys without
// an error.
constexpr std::string_view kOrderExtras[] = {"isMmp", "newOrderRespType"};
// Copied unchanged into the open-orders query. "limit" is absent because get_open_orders checks
// its value first.
constexpr std::string_view kOpenOrderExtras[] = {"orderId", "startTime", "endTime"};

// Rewraps an error so that functions with different Res types can return it alike.
lx_core::Err<Error> fail_with(Error e) { return lx_core::Err<Error>{std::move(e)}; }

bool listed(std::span<const std::string_view> keys, std::string_view key) {
  for (const std::string_view k : keys)
    if (k == key) return true;
  return false;
}

// The extra parameters take part in the lookup along with the pair, so callers must pass on those
// of the same request.
Res<std::string> symbol_of(const CurrencyPair& pair, const ExtraParams& extra_params) {
  auto symbol = common::option_symbol(pair, extra_params, Exchange::BinanceOption);
  if (!symbol) return fail_with(std::move(symbol).error());
  return std::move(symbol).value().symbol;
}

// The unified order of an order reply, keeping the reply as its record.
template <class R>
Order<R> unified_order(R record) {
  Order<R> o;
  // The exchange sends a numeric id, while the unified order holds text.
  o.exchange_order_id = ExchangeOrderId(std::to_string(record.order_id));
  o.client_order_id = ClientOrderId(record.client_order_id);
  o.symbol = record.symbol;
  o.price = record.price;
  o.quantity = record.quantity;
  o.order_type = record.order_type;
  o.side = record.side;
  o.time_in_force = record.time_in_force;
  o.reduce_only = record.reduce_only;
  o.exchange = Exchange::BinanceOption;
  // Must stay last: the fields above are read from the record, and this move empties its strings.
  o.orig = std::move(record);
  return o;
}

// Tells the shared loader how this market gets its exchange information: how to fetch the reply,
// where its records are, which key each is stored under and how the whole becomes unified symbols.
struct ExchangeInfoSource {
  using Reply = models::SymbolInfoResult;
  using Record = models::SymbolData;

  // Borrowed: the key must outlive the load. In Client::create it is a local that is moved away
  // after the load has finished.
  const common::HmacSha256Key* rkey;

  std::string_view log_target() const { return kLogTarget; }
  Task<Res<Reply>> fetch(const Transport& rest_c, const std::string& base) const {
    return get_symbol_info(rest_c, base, *rkey);
  }
  std::vector<Record>& records(Reply& reply) const { return reply.option_symbols; }
  std::string key_of(const Record& record) const { return record.symbol; }
  Res<SymbolInfoMap> to_unified(const Reply& reply) const { return models::into_unified(reply); }
};

}  // namespace

// Fetches the option exchange information. The request goes out as kUnsigned with no clock, and
// thus needs no timestamp source; the key is passed because send_query takes one for both kinds.
Task<Res<models::SymbolInfoResult>> get_symbol_info(const Transport& rest_client, const std::string& base_url,
                                                    const common::HmacSha256Key& rkey) {
  auto sent = co_await common::send_query(rest_client, HTTPMethod::GET, base_url, "/eapi/v1/exchangeInfo", Query{},
                                          rkey, common::kUnsigned, nullptr, "Get Exchange Info", "get_symbol_info",
                                          common::RawLog{kLogTarget});
  if (!sent) co_return fail_with(std::move(sent).error());
  co_return common::read_reply<models::SymbolInfoResult>(sent.value(), "Unable to parse symbol info: ");
}

// Derives the address and cache key first, then the signing objects, then loads the exchange
// information, and builds the client from the loaded parts. The order matters because config and
// rkey are moved from or cleared along the way.
Task<Res<Client>> Client::create(lx_core::domain::exchanges::config::RestConfigCachedWithAPI<> config,
                                  std::optional<std::string> client_id,
                                  std::shared_ptr<lx_core::client::rest::HttpSender> sender) {
  // The options market has no test network: refused before the cache or the
  // network, like Demo (which has no Binance host at all).
  if (config.environment == Environment::Testnet) co_return lx_core::fail(std::string(kTestnetRefusal));
  auto base = rest_base_url(API::Option, config.environment);
  if (!base) co_return fail_with(std::move(base).error());
  auto key = get_cache_key(API::Option, config.environment, "symbol_info");
  if (!key) co_return fail_with(std::move(key).error());

  // Without a caller's id the client is named "binance-option", and the error handler gets the
  // same name.
  std::string id = client_id ? std::move(*client_id) : binance::to_string(API::Option);
  common::HmacSha256Key rkey(config.api_secret);
  HeadersBuilderBinance signer(API::Option, std::move(config.api_key), config.api_secret,
                               config.recv_window.value_or(headers_builder::kDefaultRecvWindow));
  // The signing key and the header builder both read the secret above, so it can be emptied here
  // and no earlier.
  config.api_secret.clear();
  lx_core::domain::exchanges::common::ExchangeErrorHandler<ErrorHandlerBinanceOption> handler(
      id, false, Exchange::BinanceOption);
  // A given sender replaces the one the transport would otherwise set up for itself.
  Transport rest_c = sender ? Transport(std::move(handler), std::move(signer), std::move(sender))
                            : Transport(std::move(handler), std::move(signer));

  // The cache is passed as a raw pointer. config is a by-value coroutine parameter and so stays
  // alive across the await below.
  common::SymbolCaching caching{common::SymbolCacheUse::RawReply, config.cache.get(), std::move(key).value()};
  auto parts = co_await common::load_client_parts(std::move(rest_c), std::move(base).value(), std::move(id),
                                                  ExchangeInfoSource{&rkey}, std::move(caching));
  if (!parts) co_return fail_with(std::move(parts).error());
  auto& p = parts.value();
  // The signing key moves into the client here, once the source that pointed to it is done.
  co_return Client(ClientParts{std::move(p.rest_client), std::move(p.base_url), std::move(p.client_id),
                               std::move(rkey), std::move(p.symbol_info), std::move(p.unified_symbol_info)});
}

void Client::debug(lx_core::fmt::DebugWriter& w) const { debug_client(w, parts_); }

// Common path of the signed calls: it adds the client's transport, base address, key and clock, so
// the operations supply just the endpoint, the query and the log texts.
Task<Res<RestResponse>> Client::send(HTTPMethod method, std::string_view path, Query query, std::string description,
                                     std::string_view operation, lx_core::log::Level level) const {
  return common::send_query(parts_.rest_client, method, parts_.base_url, path, std::move(query), parts_.rkey,
                            common::kSigned, clock_, std::move(description), operation,
                            common::RawLog{kLogTarget, level});
}

// Checks an order against the symbol's filters and builds its query without touching the network.
// The pair must be a known symbol with both a price filter and a lot size, and the quantity must
// lie within the lot's bounds, ends included. The price itself is not compared with the price
// filter.
Res<Query> Client::order_params(const OrderRequest& order) const {
  Query q;
  if (order.client_order_id) q["clientOrderId"] = order.client_order_id->str();
  auto symbol = symbol_of(order.currency_pair, order.extra_params);
  if (!symbol) return fail_with(std::move(symbol).error());

  // Looks in the raw records, since the filters needed below are kept there.
  const auto it = parts_.symbol_info.find(symbol.value());
  if (it == parts_.symbol_info.end())
    return lx_core::fail("This currency pair is invalid: " + order.currency_pair.debug_string());
  bool has_price_filter = false;
  // Points into the client's own symbol map, which this const method leaves unchanged. If a symbol
  // had several lot sizes, the last would count.
  const models::LotSize* lot = nullptr;
  for (const models::SymbolFilters& f : it->second.filters) {
    has_price_filter = has_price_filter || std::holds_alternative<models::PriceFilter>(f);
    if (const auto* l = std::get_if<models::LotSize>(&f)) lot = l;
  }
  if (!has_price_filter) return lx_core::fail("no min_price");
  if (lot == nullptr) return lx_core::fail("no min_qty");
  const double qty = order.quantity;
  // Written as a negated range so that NaN is refused too, since comparisons with it are false.
  // With bounds 0.01 and 100, a quantity of 0.005 fails and 100 passes.
  if (!(qty >= lot->min_qty && qty <= lot->max_qty))
    return lx_core::fail("The quantity is invalid: " + lx_core::fmt::f64_debug(qty) + ", quantity must be within: " +
                         lx_core::fmt::f64_debug(lot->min_qty) + " and: " + lx_core::fmt::f64_debug(lot->max_qty));
  // The bounds were checked on the quantity as requested; the value sent is the cut one, which is
  // not compared with them again.
  auto cut = common::cut_to_places_of(qty, lot->min_qty);
  if (!cut) return fail_with(std::move(cut).error());

  q["symbol"] = std::move(symbol).value();
  q["quantity"] = lx_core::fmt::f64_display(cut.value());
  // Market orders carry neither price nor timeInForce. For the other types, post_only takes
  // precedence over the order's own time in force.
  if (order.order_type.kind() != Kind::Market) {
    q["price"] = lx_core::fmt::f64_display(order.price);
    // "PostOnly" and "UNKNOWN" go as the exchange reads them; it judges them.
    q["timeInForce"] = order.post_only ? std::string("PostOnly")
                                       : lx_core::domain::exchanges::entities::to_exchange_format(
                                             order.time_in_force, Exchange::BinanceOption);
  }
  // In hedge mode the flag is left out even when the order asks for it.
  if (order.reduce_only && !order.hedge_mode) q["reduceOnly"] = "true";
  q["side"] = lx_core::domain::exchanges::entities::to_exchange_format(order.side, Exchange::BinanceOption);
  q["type"] = order.order_type.to_exchange_format(Exchange::BinanceOption);
  // Runs last, but the two keys let through differ from those set above, so extras cannot replace
  // the symbol, quantity or side.
  if (order.extra_params) {
    for (const auto& [key, value] : *order.extra_params)
      if (listed(kOrderExtras, key)) q[key] = value;
  }
  return q;
}

// Places one order. The description is made from the whole request up front, while parameter
// errors return before anything is sent; the reply is kept in the unified order's orig.
Task<Res<Order<models::CreateOrderResult>>> Client::place_order(OrderRequest order) const {
  std::string description = lx_core::domain::exchanges::common::request_description(
      [&] { return "Place order for " + lx_core::fmt::debug_string(order); });
  auto params = order_params(order);
  if (!params) co_return fail_with(std::move(params).error());
  auto sent = co_await send(HTTPMethod::POST, "/eapi/v1/order", std::move(params).value(), std::move(description),
                            "place_order");
  if (!sent) co_return fail_with(std::move(sent).error());
  auto reply = common::read_reply<models::CreateOrderResult>(sent.value(), kOrderPrefix);
  if (!reply) co_return fail_with(std::move(reply).error());
  co_return unified_order(std::move(reply).value());
}

Task<Res<Order<models::CancelOrderResult>>> Client::cancel_order(CancelOrderRequest request) const {
  // The pair is optional in the shared request type but required here, because the query names the
  // symbol.
  if (!request.currency_pair) co_return lx_core::fail("Symbol is required!");
  auto symbol = symbol_of(*request.currency_pair, request.extra_params);
  if (!symbol) co_return fail_with(std::move(symbol).error());
  Query q;
  q["symbol"] = std::move(symbol).value();
  // The kind of id picks the key: an exchange id goes as orderId, a client's own id as
  // origClientOrderId.
  q[request.order_id.is_exchange() ? "orderId" : "origClientOrderId"] = request.order_id.str();
  auto sent = co_await send(HTTPMethod::DELETE, "/eapi/v1/order", std::move(q), "Cancel order", "cancel_order");
  if (!sent) co_return fail_with(std::move(sent).error());
  auto reply = common::read_reply<models::CancelOrderResult>(sent.value(), kOrderPrefix);
  if (!reply) co_return fail_with(std::move(reply).error());
  co_return unified_order(std::move(reply).value());
}

// Cancels the open orders of one symbol. The reply yields just success or failure, with no list of
// the orders cancelled.
Task<Res<void>> Client::cancel_all_orders(CancelAllOrdersRequest request) const {
  auto symbol = symbol_of(request.currency_pair, request.extra_params);
  if (!symbol) co_return fail_with(std::move(symbol).error());
  Query q;
  q["symbol"] = std::move(symbol).value();
  auto sent = co_await send(HTTPMethod::DELETE, "/eapi/v1/allOpenOrders", std::move(q), "Cancel all order",
                            "cancel_all_orders");
  if (!sent) co_return fail_with(std::move(sent).error());
  co_return common::cancellation_status(sent.value());
}

// Lists open orders, for one symbol or, without a pair, with no symbol in the query. Extra
// parameters outside the listed keys and "limit" are ignored here, though symbol_of still receives
// them all.
Task<Res<std::vector<Order<models::GetOrderResult>>>> Client::get_open_orders(std::optional<CurrencyPair> currency_pair,
                                                                              ExtraParams extra_params) const {
  Query q;
  if (currency_pair) {
    auto symbol = symbol_of(*currency_pair, extra_params);
    if (!symbol) co_return fail_with(std::move(symbol).error());
    q["symbol"] = std::move(symbol).value();
  }
  if (extra_params) {
    for (const auto& [key, value] : *extra_params) {
      if (key == "limit") {
        // An unacceptable limit fails the call before sending; an accepted one is sent in the form
        // open_orders_limit returns.
        auto limit = common::open_orders_limit(value);
        if (!limit) co_return fail_with(std::move(limit).error());
        q[key] = std::move(limit).value();
      } else if (listed(kOpenOrderExtras, key)) {
        q[key] = value;
      }
    }
  }
  auto sent = co_await send(HTTPMethod::GET, "/eapi/v1/openOrders", std::move(q), "Get open orders", "get_open_orders");
  if (!sent) co_return fail_with(std::move(sent).error());
  auto reply = common::read_reply<lx_core::serde::SkippingList<models::GetOrderResult>>(sent.value(), kOrderPrefix);
  if (!reply) co_return fail_with(std::move(reply).error());
  std::vector<Order<models::GetOrderResult>> out;
  out.reserve(reply.value().size());
  for (auto& record : reply.value()) out.push_back(unified_order(std::move(record)));
  co_return out;
}

// Takes the exchange's own symbol text, not a currency pair, and returns the raw records;
// get_open_positions does the resolving and converting.
Task<Res<std::vector<models::PositionRisk>>> Client::position_information(std::optional<std::string> symbol) const {
  // Built before the symbol is moved into the query below.
  std::string description = "Position information for '" + lx_core::fmt::debug_string(symbol) + "'";
  Query q;
  if (symbol) q["symbol"] = std::move(*symbol);
  auto sent = co_await send(HTTPMethod::GET, "/eapi/v1/position", std::move(q), std::move(description),
                            "position_information");
  if (!sent) co_return fail_with(std::move(sent).error());
  auto reply =
      common::read_reply<lx_core::serde::SkippingList<models::PositionRisk>>(sent.value(), "Unable to parse positions: ");
  if (!reply) co_return fail_with(std::move(reply).error());
  co_return std::vector<models::PositionRisk>(std::move(reply).value());
}

Task<Res<std::vector<UnifiedPosition>>> Client::get_open_positions(std::optional<CurrencyPair> currency_pair,
                                                                   ExtraParams extra_params) const {
  // Answered from the client's own map with no request. This copy supplies the symbol data that
  // into_unified needs for each record.
  auto symbols = co_await get_symbol_info(std::nullopt, std::nullopt);
  if (!symbols) co_return fail_with(std::move(symbols).error());
  std::optional<std::string> symbol;
  if (currency_pair) {
    auto s = symbol_of(*currency_pair, extra_params);
    if (!s) co_return fail_with(std::move(s).error());
    // Left empty without a pair, so position_information then asks without a symbol.
    symbol = std::move(s).value();
  }
  auto records = co_await position_information(std::move(symbol));
  if (!records) co_return fail_with(std::move(records).error());
  std::vector<UnifiedPosition> out;
  out.reserve(records.value().size());
  // A position that does not convert fails the whole answer: leaving it out
  // would report an open position as absent.
  for (const auto& record : records.value()) {
    auto position = models::into_unified(record, symbols.value());
    if (!position) co_return fail_with(std::move(position).error());
    out.push_back(std::move(position).value());
  }
  co_return out;
}

// Both parameters are unnamed and have no effect: a caller asking for certain coins still gets
// every asset in the parsed reply.
Task<Res<std::vector<UnifiedBalance>>> Client::get_account_balance(std::optional<std::vector<std::string>>,
                                                                   ExtraParams) const {
  auto sent = co_await send(HTTPMethod::GET, "/eapi/v2/account", Query{}, "Get wallet balance", "get_account_balance",
                            lx_core::log::Level::Debug);
  if (!sent) co_return fail_with(std::move(sent).error());
  auto reply = common::read_reply<models::GetBalanceResult>(sent.value(), kOrderPrefix);
  if (!reply) co_return fail_with(std::move(reply).error());
  std::vector<UnifiedBalance> out;
  out.reserve(reply.value().assets.size());
  for (auto& asset : reply.value().assets) {
    UnifiedBalance b;
    // The loop takes assets by mutable reference so that the name can be moved out; the reply is
    // not used afterwards.
    b.coin = std::move(asset.asset);
    b.wallet_balance = asset.wallet_balance;
    b.available_balance = asset.available_balance;
    b.exchange = Exchange::BinanceOption;
    out.push_back(std::move(b));
  }
  co_return out;
}

// Serves symbol information from what was loaded at creation, so it sends nothing and does not see
// later changes on the exchange. Without a pair it returns a copy of the whole map; with one, a
// map holding that single entry, or an error when the symbol is unknown.
Task<Res<SymbolInfoMap>> Client::get_symbol_info(std::optional<CurrencyPair> currency_pair,
                                                 ExtraParams extra_params) const {
  if (!currency_pair) co_return parts_.unified_symbol_info;
  auto symbol = symbol_of(*currency_pair, extra_params);
  if (!symbol) co_return fail_with(std::move(symbol).error());
  const auto it = parts_.unified_symbol_info.find(symbol.value());
  if (it == parts_.unified_symbol_info.end())
    co_return lx_core::fail("Unable to find symbol info for " + symbol.value());
  SymbolInfoMap one;
  one.emplace(it->first, it->second);
  co_return one;
}

}  // namespace lx_exchanges::binance::option::rest::client
