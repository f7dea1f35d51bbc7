/*
 * Trades and queries Gate.io's spot and cross-margin markets through one client class, where a
 * Market value supplies the account name, exchange and log target and decides which calls are
 * declined. load_client_parts gathers the transport, base URL and pair records before a client
 * exists, and the constructor only moves them in. A typical call checks its input, sends one
 * request, reads the reply into a Gate.io record and converts that to a unified type, returning
 * the first error it meets. New orders are checked against the raw pair records, while replies are
 * converted with the unified map.
 */
#include "lx_exchanges/gateio/spot/rest/client.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <utility>

#include <boost/url/url.hpp>

#include "lx_core/client/rest/exchange_error_handler.hpp"
#include "lx_core/domain/exchanges/common/error.hpp"
#include "lx_core/fmt/number.hpp"
#include "lx_core/log/log.hpp"
#include "lx_core/serde/read.hpp"
#include "lx_exchanges/common/params.hpp"
#include "lx_exchanges/common/quantity.hpp"
#include "lx_exchanges/common/rest_url.hpp"
#include "lx_exchanges/common/uri.hpp"
#include "lx_exchanges/gateio/frame.hpp"
#include "lx_exchanges/gateio/order_text.hpp"

namespace lx_exchanges::gateio::spot::rest {

using lx_core::client::rest::HTTPMethod;
using lx_core::client::rest::NoParams;
using lx_core::client::rest::RestResponse;
using lx_core::domain::exchanges::entities::ClientOrderId;
using lx_core::domain::exchanges::entities::ExchangeOrderId;
using lx_core::domain::exchanges::entities::OrderSide;
using lx_core::domain::exchanges::entities::OrderType;
using lx_core::domain::exchanges::entities::TimeInForce;

namespace {

using Err = lx_core::Err<Error>;

// Placement, the open-orders list and cancel-all use this path as it is; order_path appends an id
// to it for a single order.
constexpr std::string_view kOrdersPath = "/api/v4/spot/orders";
// Read twice for different records: get_account_balance takes balances from it,
// get_margin_account_detail the account details.
constexpr std::string_view kAccountsPath = "/api/v4/margin/cross/accounts";
constexpr std::string_view kSpotAccountsPath = "/api/v4/spot/accounts";
// The extra parameters an open-orders query passes on.
constexpr std::string_view kOpenOrderFilters[] = {"to", "page", "from", "side", "limit"};

using frame::read_reply;

std::string lower(std::string text) {
  // The cast to unsigned char is needed: std::tolower is undefined for a negative char, which a
  // byte above 127 can be.
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// The "_" form, such as BTC_USDT, is also the key of both symbol maps, so lookups and requests
// must build it here.
std::string pair_text(const CurrencyPair& pair) { return pair.symbol(U'_'); }

// The pair text of a query, refused when it could change the query.
Res<std::string> query_pair(const CurrencyPair& pair) {
  // Needed wherever the pair goes into a URL; pairs sent in a JSON body use pair_text directly.
  std::string text = pair_text(pair);
  auto ok = common::check_query_text("currency_pair", text);
  if (!ok) return Err{std::move(ok).error()};
  return text;
}

// "/api/v4/spot/orders/<id>", a client id as its "t-" text; refused when the
// id could name another resource.
Res<std::string> order_path(const lx_core::domain::exchanges::entities::OrderId& id) {
  // order_ref turns a client id into its text first, so the path check below sees exactly what
  // will be appended, and it also covers exchange ids, which order_ref hands on unchecked.
  auto text = order_ref(id);
  if (!text) return Err{std::move(text).error()};
  auto ok = common::check_path_text("order_id", text.value());
  if (!ok) return Err{std::move(ok).error()};
  // Client id "abc" gives /api/v4/spot/orders/t-abc, exchange id "123" gives
  // /api/v4/spot/orders/123.
  std::string path(kOrdersPath);
  path += '/';
  path += text.value();
  return path;
}

}  // namespace

// ---------------------------------------------------------------- construction

namespace {

// The spot pair list (both markets read it).
struct PairSource {
  using Record = models::SymbolInfoResult;
  using Reply = frame::ListReply<Record>;
  // Supplies the log target and the exchange the unified records are made for.
  Market market;

  std::string_view log_target() const { return market.log_target; }

  // `rest_c` and `base` are references held across the await, so the caller must keep both alive
  // until the task has finished.
  Task<Res<Reply>> fetch(const Transport& rest_c, const std::string& base) const {
    auto uri = common::build_uri(base, "/api/v4/spot/currency_pairs/");
    if (!uri) co_return Err{std::move(uri).error()};
    auto sent = co_await rest_c.get<NoParams>(boost::urls::url(uri.value()), std::nullopt, std::nullopt,
                                              "Get Exchange Info", "get_symbol_info");
    if (!sent) co_return Err{sent.error().to_error()};
    // The reply is logged before it is parsed, so a text that fails to parse can still be seen at
    // debug level; the check avoids building the message when that level is off.
    if (lx_core::log::enabled(lx_core::log::Level::Debug, market.log_target)) {
      lx_core::log::write(lx_core::log::Level::Debug, market.log_target,
                          "Raw response from [get_symbol_info]: " + sent.value().debug());
    }
    auto read = Reply::parse(sent.value().content);
    if (!read) co_return Err{common::parsing_error("Unable to parse symbol_info: ", read.error())};
    co_return std::move(read).value();
  }

  std::vector<Record>& records(Reply& reply) const { return reply.records; }
  std::string key_of(const Record& record) const { return record.id; }
  // The exchange comes from the market, so the same pair list yields different unified records for
  // spot and for margin.
  Res<SymbolInfoMap> to_unified(const Reply& reply) const { return models::into_unified(reply.records, market.exchange); }
};

}  // namespace

// The parameters are taken by value because the coroutine suspends: they live in its frame until
// the last co_await is done.
Task<Res<ClientParts>> load_client_parts(Market market, lx_core::domain::exchanges::config::RestConfigCachedWithAPI<> config,
                                         std::optional<std::string> client_id,
                                         std::shared_ptr<lx_core::client::rest::HttpSender> sender,
                                         HeadersBuilderGateIo::Clock clock) {
  // No Gate.io host serves Demo: refused before the cache or the network.
  auto host = gateio::base_url(API::Spot, config.environment);
  if (!host) co_return Err{std::move(host).error()};
  // The market's suffix is part of the key because the cached unified map is made for one exchange
  // value; two markets sharing a key would read each other's records.
  auto key = get_cache_key(API::Spot, config.environment, market.cache_suffix);
  if (!key) co_return Err{std::move(key).error()};
  // Without a client id the client takes the name of the Spot API, for the margin market too.
  std::string id = client_id ? std::move(*client_id) : to_string(API::Spot);
  // The API key is moved out of `config` here, so the lines below may read only its other members,
  // such as the base URL and the cache.
  Transport rest_c =
      frame::make_transport<ErrorHandlerGateIo>(API::Spot, market.exchange, id, config, std::move(sender), clock);

  auto base = common::client_base_url(kRestUrlExchange, std::string(host.value()), config.base_url);
  if (!base) co_return Err{std::move(base).error()};
  // The cache is passed as a raw pointer; it stays valid during the load because `config` remains
  // in this coroutine's frame until the awaited load returns.
  common::SymbolCaching caching{common::SymbolCacheUse::UnifiedMap, config.cache.get(), std::move(key).value()};
  co_return co_await common::load_client_parts(std::move(rest_c), std::move(base).value(), std::move(id),
                                               PairSource{market}, std::move(caching));
}

Task<Res<Client>> Client::create(lx_core::domain::exchanges::config::RestConfigCachedWithAPI<> config,
                                 std::optional<std::string> client_id,
                                 std::shared_ptr<lx_core::client::rest::HttpSender> sender,
                                 HeadersBuilderGateIo::Clock clock) {
  // Fixes the market to kSpot; the loading itself is shared through load_client_parts.
  auto parts = co_await load_client_parts(kSpot, std::move(config), std::move(client_id), std::move(sender), clock);
  if (!parts) co_return Err{std::move(parts).error()};
  co_return Client(std::move(parts).value());
}

// Keeps two views of the pairs: the raw records, whose precision and minimums order_body checks
// against, and the unified map, which get_symbol_info returns and the reply conversions look up.
SpotClient::SpotClient(Market market, ClientParts parts)
    : market_(market),
      rest_client_(std::move(parts.rest_client)),
      base_url_(std::move(parts.base_url)),
      client_id_(std::move(parts.client_id)),
      symbol_info_(std::move(parts.symbol_info)),
      unified_symbol_info_(std::move(parts.unified_symbol_info)) {}

// Awaits nothing: the URL was settled at construction, and the caller gets a copy.
Task<std::string> SpotClient::base_url() const { co_return base_url_; }

void SpotClient::debug(lx_core::fmt::DebugWriter& w) const {
  w.struct_("Client")
      .field_with("rest_client", [this](lx_core::fmt::DebugWriter& dw) { dw.write(rest_client_.debug()); })
      .field("base_url", base_url_)
      .field("client_id", client_id_)
      .field_with("symbol_info", [this](lx_core::fmt::DebugWriter& dw) {
        auto m = dw.map();
        for (const auto& [k, v] : symbol_info_) m.entry(k, lx_core::serde::to_json(v));
        m.finish();
      })
      .field("unified_symbol_info", unified_symbol_info_)
      .finish();
}

// ---------------------------------------------------------------- request frame

template <class Body>
Task<Res<RestResponse>> SpotClient::send(HTTPMethod method, std::string_view path, const Params* query,
                                         std::optional<Body> body, std::string label,
                                         std::string_view operation) const {
  co_return co_await frame::send<Body>(rest_client_, market_.log_target, base_url_, method, path, query,
                                       std::move(body), std::move(label), operation);
}

// ---------------------------------------------------------------- symbol information

Task<Res<SymbolInfoMap>> SpotClient::get_symbol_info(std::optional<CurrencyPair> currency_pair,
                                                     ExtraParams /*extra_params*/) const {
  // Answers from the map loaded at construction without a request, so pairs listed since then do
  // not appear.
  if (!currency_pair) co_return unified_symbol_info_;
  std::string key = pair_text(*currency_pair);
  const auto it = unified_symbol_info_.find(key);
  if (it == unified_symbol_info_.end()) co_return lx_core::fail("Unable to find symbol info for " + key);
  SymbolInfoMap one;
  // The result is still a map, with the one pair under its own key. Moving `key` is fine here, as
  // `it` points into the client's map and does not depend on it.
  one.emplace(std::move(key), it->second);
  co_return one;
}

// ---------------------------------------------------------------- placement

Res<OrderBody> SpotClient::order_body(const OrderRequest& order, bool with_account) const {
  using Kind = OrderType::Kind;
  // Looked up in the raw records, since they carry the precision and the minimum amounts as
  // Gate.io gives them.
  const std::string pair = pair_text(order.currency_pair);
  const auto it = symbol_info_.find(pair);
  // Decimal places beyond 18 cannot be cut exactly: such a pair is unusable.
  constexpr std::uint32_t kMaxPlaces = 18;
  if (it == symbol_info_.end() || it->second.amount_precision > kMaxPlaces) {
    return lx_core::fail("This currency pair is invalid: " + order.currency_pair.debug_string());
  }
  const models::SymbolInfoResult& info = it->second;
  // A missing minimum counts as 1.0. When either value is 1.0, the smallest quantity becomes one
  // step of the pair's precision instead: 4 places give 1 / 10^4 = 0.0001.
  double min_base = info.min_base_amount.value_or(1.0);
  const double min_quote = info.min_quote_amount.value_or(1.0);
  if (min_base == 1.0 || min_quote == 1.0) min_base = 1.0 / std::pow(10.0, static_cast<double>(info.amount_precision));

  // Written as a negated >= so that NaN, for which each comparison is false, is refused too;
  // infinity passes the comparison and needs the second test.
  if (!(order.quantity >= min_base) || !std::isfinite(order.quantity)) {
    return lx_core::fail("The quantity is invalid: " + lx_core::fmt::f64_debug(order.quantity) +
                         ", quantity must be greater: " + lx_core::fmt::f64_debug(min_base));
  }
  // The cut comes after the minimum check and before the quote amount, so the notional below is
  // that of the quantity really sent.
  auto cut = common::cut_to_places_of(order.quantity, min_base);
  if (!cut) return Err{std::move(cut).error()};
  // The price is needed for market orders as well, because the minimum quote amount is checked for
  // each kind: a price of 0 gives a quote of 0 and is refused under a minimum of 1. An infinite or
  // NaN price also ends here, as it makes the product non-finite.
  const double quote = order.price * cut.value();
  if (!(quote >= min_quote) || !std::isfinite(quote)) {
    return lx_core::fail("The quote amount is invalid: " + lx_core::fmt::f64_debug(quote) +
                         ", quote amount must be greater: " + lx_core::fmt::f64_debug(min_quote));
  }

  const Kind kind = order.order_type.kind();
  // Decides which amount is sent. For a quantity of 0.5 at a price of 2000, a market buy sends
  // 1000 in the quote currency, while a market sell or a limit order sends 0.5 in the base
  // currency.
  const bool market_buy = kind == Kind::Market && order.side == OrderSide::Buy;
  OrderBody body;
  body["currency_pair"] = boost::json::string(pair);
  // Gate.io sizes market buys in the quote currency.
  body["amount"] = boost::json::string(lx_core::fmt::f64_display(market_buy ? quote : cut.value()));
  // Left out for batch orders, which pass false; a single order names its account here.
  if (with_account) body["account"] = boost::json::string(market_.account);
  // For a market order the price serves only the amounts worked out above and is not sent.
  if (kind == Kind::Limit) body["price"] = boost::json::string(lx_core::fmt::f64_display(order.price));
  body["side"] = boost::json::string(lx_core::domain::exchanges::entities::to_exchange_format(order.side, market_.exchange));
  body["type"] = boost::json::string(lower(order.order_type.to_string()));
  // The order of the cases matters: a market order becomes "ioc" even if it is marked post-only, a
  // post-only order becomes "poc" whatever its time in force, and the rest send their own value in
  // lower case.
  std::string tif = kind == Kind::Market ? std::string("ioc")
                    : order.post_only    ? std::string("poc")
                                         : lower(lx_core::domain::exchanges::entities::to_string(order.time_in_force));
  body["time_in_force"] = boost::json::string(tif);
  if (order.client_order_id) {
    // An id that breaks Gate.io's rule fails the whole order here, before anything is sent.
    // Without a client id the "text" field is absent.
    auto text = order_text(*order.client_order_id);
    if (!text) return Err{std::move(text).error()};
    body["text"] = boost::json::string(text.value());
  }
  if (market_.margin) body["auto_borrow"] = true;
  if (order.extra_params) {
    // Only the names tested here reach the body; other extra parameters are dropped without an
    // error.
    for (const auto& [param, value] : *order.extra_params) {
      if (param == "iceberg") body["iceberg"] = boost::json::string(value);
      if (param == "auto_repay") body["auto_repay"] = true;
      if (param == "auto_borrow") body["auto_borrow"] = true;
    }
  }
  return body;
}

Task<Res<Order<models::CreateOrderResult>>> SpotClient::place_order(OrderRequest order) const {
  std::string label = lx_core::domain::exchanges::common::request_description(
      [&] { return "Place order for " + lx_core::fmt::debug_string(order); });
  // The checks run before the request, so an order refused here never reaches Gate.io.
  auto body = order_body(order, true);
  if (!body) co_return Err{std::move(body).error()};
  auto sent = co_await send<OrderBody>(HTTPMethod::POST, kOrdersPath, nullptr, std::move(body).value(),
                                       std::move(label), "place_order");
  if (!sent) co_return Err{std::move(sent).error()};
  auto record = read_reply<models::CreateOrderResult>(sent.value(), "Unable to parse order: ");
  if (!record) co_return Err{std::move(record).error()};
  // The requested price goes to the conversion together with the reply's record.
  co_return models::into_unified(record.value(), unified_symbol_info_, market_.exchange, order.price);
}

Task<Res<Order<models::CreateOrderResult>>> SpotClient::replace_order(ReplaceOrderRequest request) const {
  std::string label = lx_core::domain::exchanges::common::request_description(
      [&] { return "Replace order for " + lx_core::fmt::debug_string(request); });
  // The id and the pair are both checked before use, since one goes into the path and the other
  // into the query.
  auto path = order_path(request.order_id);
  if (!path) co_return Err{std::move(path).error()};
  auto pair = query_pair(request.currency_pair);
  if (!pair) co_return Err{std::move(pair).error()};
  // Tested here because the price is written into the query as text, where NaN or infinity would
  // be no number.
  if (!std::isfinite(request.price)) {
    co_return lx_core::fail("The price is invalid: " + lx_core::fmt::f64_debug(request.price));
  }
  // Only the price is changed: the request carries no quantity, and its parameters travel in the
  // query with no body.
  const Params query{{"price", lx_core::fmt::f64_display(request.price)},
                     {"currency_pair", std::move(pair).value()},
                     {"account", std::string(market_.account)}};
  auto sent = co_await send(HTTPMethod::PATCH, path.value(), &query, std::optional<NoParams>(), std::move(label),
                            "replace_order");
  if (!sent) co_return Err{std::move(sent).error()};
  auto record = read_reply<models::CreateOrderResult>(sent.value(), "Unable to parse order: ");
  if (!record) co_return Err{std::move(record).error()};
  co_return models::into_unified(record.value(), unified_symbol_info_, market_.exchange, request.price);
}

Task<Res<std::vector<Order<models::CreateBatchOrderResult>>>> SpotClient::place_batch_order(
    std::vector<OrderRequest> orders) const {
  // Declined for margin before any work; the batch bodies below are built without an account,
  // which a margin order would have to name.
  if (market_.margin) co_return decline(NativeOp::place_batch_order);
  std::string label = lx_core::domain::exchanges::common::request_description(
      [&] { return "Place batch order for " + lx_core::fmt::debug_string(orders); });
  std::vector<OrderBody> body;
  body.reserve(orders.size());
  for (const OrderRequest& order : orders) {
    auto one = order_body(order, false);
    // One bad order refuses the whole batch: if the second of three is below its minimum, none of
    // the three is sent.
    if (!one) co_return Err{std::move(one).error()};
    body.push_back(std::move(one).value());
  }
  auto sent = co_await send<std::vector<OrderBody>>(HTTPMethod::POST, "/api/v4/spot/batch_orders", nullptr,
                                                    std::move(body), std::move(label), "place_batch_order");
  if (!sent) co_return Err{std::move(sent).error()};
  auto entries = read_reply<lx_core::serde::SkippingList<models::CreateBatchOrderResult>>(
      sent.value(), "Unable to parse create batch order: ");
  if (!entries) co_return Err{std::move(entries).error()};
  std::vector<Order<models::CreateBatchOrderResult>> out;
  out.reserve(entries->size());
  // The position links a reply entry to its order. Had the first of three entries been skipped as
  // unreadable, entry 0 would answer orders[1], so after a skip no price is taken from the request
  // at all.
  for (std::size_t i = 0; i < entries->size(); ++i) {
    auto& entry = entries->at(i);
    if (const auto* placed = std::get_if<models::CreateOrderResult>(&entry)) {
      // Entries answer the orders in the order sent, unless one was skipped.
      const std::optional<double> sent_price =
          entries->skipped == 0 && i < orders.size() ? std::optional<double>(orders[i].price) : std::nullopt;
      auto order = models::into_unified(*placed, unified_symbol_info_, market_.exchange, sent_price);
      if (!order) co_return Err{std::move(order).error()};
      // The conversion yields an order around a CreateOrderResult, while the batch returns one
      // around the variant, so the common fields are carried over one by one. A field added to the
      // unified order has to be added here too.
      Order<models::CreateBatchOrderResult> o;
      o.exchange_order_id = std::move(order->exchange_order_id);
      o.client_order_id = std::move(order->client_order_id);
      o.symbol = std::move(order->symbol);
      o.price = order->price;
      o.quantity = order->quantity;
      o.order_type = order->order_type;
      o.side = order->side;
      o.time_in_force = order->time_in_force;
      o.exchange = market_.exchange;
      // `placed` points into `entry`, so the entry is moved only after the conversion has read it.
      o.orig = std::move(entry);
      out.push_back(std::move(o));
      continue;
    }
    const auto& refused = std::get<models::BatchOrderRejection>(entry);
    LX_WARN(market_.log_target, "Gate.io refused batch order " + lx_core::fmt::debug_string(refused.text) + ": " +
                                    refused.label + ", " + refused.message);
    // A refused order stays in the result instead of failing the call. It has no exchange order
    // id, price or quantity set here; `orig` holds the rejection with its label and message.
    Order<models::CreateBatchOrderResult> o;
    // The "t-" is taken off again, so the caller can match the refusal to the id it gave.
    o.client_order_id = client_order_id_of(refused.text);
    if (!refused.currency_pair.empty()) o.symbol = refused.currency_pair;
    o.exchange = market_.exchange;
    // Must stay the last use of the entry: `refused` refers into it and is read above.
    o.orig = std::move(entry);
    out.push_back(std::move(o));
  }
  co_return out;
}

// ---------------------------------------------------------------- cancellation

Task<Res<Order<models::CancelOrderResult>>> SpotClient::cancel_order(CancelOrderRequest request) const {
  // The pair is optional in the request type but required here, because it is sent with the order
  // id.
  if (!request.currency_pair) co_return lx_core::fail("Symbol is required!");
  auto pair = query_pair(*request.currency_pair);
  if (!pair) co_return Err{std::move(pair).error()};
  auto path = order_path(request.order_id);
  if (!path) co_return Err{std::move(path).error()};
  const Params query{{"account", std::string(market_.account)}, {"currency_pair", std::move(pair).value()}};
  auto sent = co_await send(HTTPMethod::DELETE, path.value(), &query, std::optional<NoParams>(), "Cancel order",
                            "cancel_order");
  if (!sent) co_return Err{std::move(sent).error()};
  auto record = read_reply<models::CancelOrderResult>(sent.value(), "Unable to parse order: ");
  if (!record) co_return Err{std::move(record).error()};
  co_return models::into_unified(record.value(), unified_symbol_info_, market_.exchange);
}

Task<Res<void>> SpotClient::cancel_all_orders(CancelAllOrdersRequest request) const {
  auto pair = query_pair(request.currency_pair);
  if (!pair) co_return Err{std::move(pair).error()};
  Params query{{"currency_pair", std::move(pair).value()}, {"account", std::string(market_.account)}};
  if (request.extra_params) {
    // "side" is the one extra parameter taken over, and it narrows the cancellation; without it
    // the query names just the pair and the account.
    const auto side = request.extra_params->find("side");
    if (side != request.extra_params->end()) {
      auto ok = common::check_query_text("side", side->second);
      if (!ok) co_return Err{std::move(ok).error()};
      query["side"] = side->second;
    }
  }
  auto sent = co_await send(HTTPMethod::DELETE, kOrdersPath, &query, std::optional<NoParams>(), "Cancel all order",
                            "cancel_all_orders");
  if (!sent) co_return Err{std::move(sent).error()};
  // The reply is not read, but a refused request is no success.
  co_return frame::check_cancel_all_status(sent.value());
}

Task<Res<std::vector<Order<models::CancelBatchOrderResult>>>> SpotClient::cancel_batch_order(
    std::vector<CancelOrderRequest> requests) const {
  // As with batch placement, the entries name no account, so the margin market declines.
  if (market_.margin) co_return decline(NativeOp::cancel_batch_order);
  std::vector<Params> body;
  body.reserve(requests.size());
  for (const CancelOrderRequest& request : requests) {
    if (!request.currency_pair) co_return lx_core::fail("Symbol is required!");
    // The pair goes into a JSON body, so it needs no query check. As with placement, one request
    // without a pair stops the batch before sending.
    body.push_back(Params{{"currency_pair", pair_text(*request.currency_pair)}, {"id", request.order_id.str()}});
  }
  auto sent = co_await send<std::vector<Params>>(HTTPMethod::POST, "/api/v4/spot/cancel_batch_orders", nullptr,
                                                 std::move(body), "Cancel a batch of order", "cancel_batch_order");
  if (!sent) co_return Err{std::move(sent).error()};
  auto entries = read_reply<lx_core::serde::SkippingList<models::CancelBatchOrderResult>>(
      sent.value(), "Unable to parse cancel batch order: ");
  if (!entries) co_return Err{std::move(entries).error()};
  std::vector<Order<models::CancelBatchOrderResult>> out;
  out.reserve(entries->size());
  for (auto& entry : entries.value()) {
    const auto it = unified_symbol_info_.find(entry.currency_pair);
    // One entry with a pair outside the map fails the whole call, including the results already
    // converted.
    if (it == unified_symbol_info_.end()) {
      co_return lx_core::fail("Cannot find symbol info for " + entry.currency_pair + " in exchange " +
                              std::string(lx_core::domain::exchanges::entities::to_string(market_.exchange)));
    }
    // An order that was not cancelled is logged and still returned like the others; the caller
    // tells them apart by `orig.succeeded`.
    if (!entry.succeeded) {
      LX_WARN(market_.log_target, "Gate.io did not cancel order " + lx_core::fmt::debug_string(entry.id) + ": " +
                                      entry.label + ", " + entry.message);
    }
    Order<models::CancelBatchOrderResult> o;
    o.exchange_order_id = ExchangeOrderId(entry.id);
    o.client_order_id = ClientOrderId(entry.id);
    o.symbol = pair_text(it->second.symbol);
    o.exchange = market_.exchange;
    // Moved last, since the id and the messages above are read from the entry.
    o.orig = std::move(entry);
    out.push_back(std::move(o));
  }
  co_return out;
}

// ---------------------------------------------------------------- queries

Task<Res<std::vector<Order<models::GetOrderResult>>>> SpotClient::get_open_orders(
    std::optional<CurrencyPair> currency_pair, ExtraParams extra_params) const {
  if (!currency_pair) co_return lx_core::fail("Symbol is required!");
  auto pair = query_pair(*currency_pair);
  if (!pair) co_return Err{std::move(pair).error()};
  Params query{{"currency_pair", std::move(pair).value()},
               {"status", "open"},
               {"account", std::string(market_.account)}};
  if (extra_params) {
    // Goes over the permitted names rather than the caller's map, so unknown parameters are
    // ignored. None of the names equals "currency_pair", "status" or "account", so a caller cannot
    // replace the fixed parameters set above.
    for (const std::string_view filter : kOpenOrderFilters) {
      const auto it = extra_params->find(std::string(filter));
      if (it == extra_params->end()) continue;
      auto ok = common::check_query_text(filter, it->second);
      if (!ok) co_return Err{std::move(ok).error()};
      query[it->first] = it->second;
    }
  }
  auto sent = co_await send(HTTPMethod::GET, kOrdersPath, &query, std::optional<NoParams>(), "Get all open order",
                            "get_open_orders");
  if (!sent) co_return Err{std::move(sent).error()};
  auto records =
      read_reply<lx_core::serde::SkippingList<models::GetOrderResult>>(sent.value(), "Unable to parse order: ");
  if (!records) co_return Err{std::move(records).error()};
  std::vector<Order<models::GetOrderResult>> out;
  out.reserve(records->size());
  for (const auto& record : records.value()) {
    // Unreadable entries have been skipped by the list reader, but a record that was read and does
    // not convert fails the whole query.
    auto order = models::into_unified(record, unified_symbol_info_, market_.exchange);
    if (!order) co_return Err{std::move(order).error()};
    out.push_back(std::move(order).value());
  }
  co_return out;
}

Task<Res<std::vector<UnifiedPosition>>> SpotClient::get_open_positions(std::optional<CurrencyPair> /*currency_pair*/,
                                                                       ExtraParams /*extra_params*/) const {
  // Fails instead of returning an empty list, so a caller cannot mistake it for having no
  // positions.
  co_return lx_core::fail("Rest API does not support get open positions!");
}

Task<Res<std::vector<UnifiedBalance>>> SpotClient::get_account_balance(
    std::optional<std::vector<std::string>> /*coins*/, ExtraParams /*extra_params*/) const {
  constexpr std::string_view kPrefix = "Unable to parse balance: ";
  // The two markets answer in different shapes: margin gives one account object that is split into
  // balances, spot a list with one record per currency. The coin list is not used in either case,
  // so the result is not narrowed to it.
  if (market_.margin) {
    auto sent = co_await send(HTTPMethod::GET, kAccountsPath, nullptr, std::optional<NoParams>(),
                              "Get wallet balance", "get_account_balance");
    if (!sent) co_return Err{std::move(sent).error()};
    auto account = read_reply<cross_margin::BalanceResultResponse>(sent.value(), kPrefix);
    if (!account) co_return Err{std::move(account).error()};
    co_return cross_margin::unified_balances(account.value(), market_.exchange);
  }
  auto sent = co_await send(HTTPMethod::GET, kSpotAccountsPath, nullptr, std::optional<NoParams>(),
                            "Get wallet balance", "get_account_balance");
  if (!sent) co_return Err{std::move(sent).error()};
  auto accounts = read_reply<lx_core::serde::SkippingList<models::SpotAccount>>(sent.value(), kPrefix);
  if (!accounts) co_return Err{std::move(accounts).error()};
  std::vector<UnifiedBalance> out;
  out.reserve(accounts->size());
  for (const models::SpotAccount& account : accounts.value()) {
    out.push_back(models::into_unified(account, market_.exchange));
  }
  co_return out;
}

Task<Res<UnifiedOrderBook>> SpotClient::get_order_book_snapshot(CurrencyPair currency_pair,
                                                                ExtraParams /*extra_params*/) const {
  auto pair = query_pair(currency_pair);
  if (!pair) co_return Err{std::move(pair).error()};
  // The depths come from the table for this exchange, and the largest is requested: depths of 10,
  // 50 and 100 would give a limit of 100.
  auto depths = lx_core::domain::exchanges::entities::order_book_depth(market_.exchange);
  if (!depths) co_return Err{std::move(depths).error()};
  // For an empty list max_element returns end(), which must not be dereferenced; the query then
  // falls back to "100".
  const auto deepest = std::max_element(depths->begin(), depths->end());
  const Params query{{"currency_pair", std::move(pair).value()},
                     {"limit", deepest == depths->end() ? std::string("100") : std::to_string(*deepest)},
                     {"with_id", "true"}};
  std::string label = "Order book for '" + currency_pair.base + "/" + currency_pair.quote + "'";
  auto sent = co_await send(HTTPMethod::GET, "/api/v4/spot/order_book", &query, std::optional<NoParams>(),
                            std::move(label), "get_order_book_snapshot");
  if (!sent) co_return Err{std::move(sent).error()};
  auto book = read_reply<models::OrderBookSnapshot>(sent.value(), "Unable to parse order book: ");
  if (!book) co_return Err{std::move(book).error()};
  // The pair is moved here at the end, after the query and the label have been built from it.
  co_return models::book_into_unified(book.value(), std::move(currency_pair), market_.exchange);
}

Task<Res<cross_margin::CrossMarginAccountInfo>> SpotClient::get_margin_account_detail() const {
  auto sent = co_await send(HTTPMethod::GET, kAccountsPath, nullptr, std::optional<NoParams>(),
                            "Get margin account info", "get_margin_account_detail");
  if (!sent) co_return Err{std::move(sent).error()};
  // The reader's result is returned directly, so a parse error reaches the caller with the prefix
  // given here.
  co_return read_reply<cross_margin::CrossMarginAccountInfo>(sent.value(), "Unable to parse collaterral info: ");
}

Task<Res<std::vector<UnifiedSpotMarginInfo>>> SpotClient::get_spot_margin_info(std::vector<std::string> coins) const {
  // Only the margin market has borrowing figures, so spot is declined before any request.
  if (!market_.margin) co_return decline(NativeOp::get_spot_margin_info);
  auto sent = co_await send(HTTPMethod::GET, "/api/v4/margin/cross/currencies", nullptr, std::optional<NoParams>(),
                            "Get cross margin currency details", "get_borrowable");
  if (!sent) co_return Err{std::move(sent).error()};
  auto currencies = read_reply<lx_core::serde::SkippingList<cross_margin::CrossMarginCurrencyDetails>>(
      sent.value(), "Unable to parse margin currencies: ");
  if (!currencies) co_return Err{std::move(currencies).error()};
  // A second request is needed: the first gives limits, rates and status per currency, this one
  // what the account has borrowed and still has available. If either fails, nothing is returned.
  auto account = co_await get_margin_account_detail();
  if (!account) co_return Err{std::move(account).error()};
  std::vector<UnifiedSpotMarginInfo> out;
  // Results follow the order of Gate.io's currency list, not that of `coins`. Names must match
  // exactly, including case; a coin not in the list gives no entry, and one named twice gives two.
  for (const auto& currency : currencies.value()) {
    for (const std::string& coin : coins) {
      if (coin != currency.name) continue;
      const auto held = account->balances.find(currency.name);
      UnifiedSpotMarginInfo m;
      m.coin = currency.name;
      m.max_borrow_amount = currency.user_max_borrow_amount;
      m.min_borrow_amount = currency.min_borrow_amount;
      // A currency the account has no balance entry for counts as 0 borrowed and 0 available, so a
      // coin never held is still reported with its limits and rate.
      m.borrowed_amount = held == account->balances.end() ? 0.0 : held->second.borrowed;
      m.available_amount = held == account->balances.end() ? 0.0 : held->second.available;
      m.hourly_interest_rate = currency.rate;
      // Other status values are still listed, with `borrowable` false.
      m.borrowable = currency.status == 1;
      m.exchange = market_.exchange;
      out.push_back(std::move(m));
    }
  }
  co_return out;
}

}  // namespace lx_exchanges::gateio::spot::rest
