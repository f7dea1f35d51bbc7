/*
 * Turns unified order calls into GMEX requests and the replies into unified orders. Creation
 * resolves the address and cache key, then loads the market list through a small source object
 * that the shared loading sequence calls. The maps kept from that load serve order validation and
 * symbol queries without another request. Order calls pass through send() and then
 * read_accepted(), which tells a refusal by the exchange from a result. Failures found on the way
 * come back as error values, and local checks run before anything is sent.
 */
#include "lx_exchanges/gmex/spot/rest/client.hpp"

#include <type_traits>
#include <utility>

#include "lx_core/client/rest/exchange_error_handler.hpp"
#include "lx_core/fmt/number.hpp"
#include "lx_core/precision/precision.hpp"
#include "lx_core/utils/random.hpp"
#include "lx_exchanges/common/params.hpp"
#include "lx_exchanges/common/path_request.hpp"

namespace lx_exchanges::gmex::spot::rest::client {

namespace {

using lx_core::client::rest::HTTPMethod;
using lx_core::client::rest::RestResponse;
using lx_core::domain::exchanges::common::ExchangeError;
using lx_core::domain::exchanges::common::ExchangeErrorType;
using lx_core::domain::exchanges::entities::ClientOrderId;
using lx_core::domain::exchanges::entities::OrderSide;
using lx_core::domain::exchanges::entities::OrderType;
using Err = lx_core::Err<Error>;

constexpr common::RawLog kRaw{kLogTarget, lx_core::log::Level::Debug};
constexpr std::string_view kParseOrder = "Unable to parse order: ";

// One request on `path` (with `query` when given) through the client's transport.
template <class P = lx_core::client::rest::NoParams>
Task<Res<RestResponse>> send(const Transport& transport, const std::string& base, HTTPMethod method,
                             std::string_view path, const common::Query* query,
                             std::type_identity_t<std::optional<P>> body, std::string description,
                             std::string_view operation) {
  // The body's type is kept out of template deduction, so a call without a body can pass
  // std::nullopt and get NoParams, while a call with one must name P. This is a plain function
  // that passes on the inner task, so transport, base and query have to outlive the await; the
  // callers here await at once with members or locals.
  return common::send_to_path<P>(transport, method, base, path, query, std::move(body), std::move(description),
                                 operation, kRaw);
}

// A reply whose "code" is not the success code is the exchange's refusal
// {Unknown, message, code}, whatever its "data"; any other reply is read as `T`.
template <class T>
Res<T> read_accepted(const RestResponse& response, std::string_view prefix) {
  // The code is read by itself first because the data of a refusal need not have the shape of T.
  // If even the code cannot be read, the reply goes on to read_reply, so the caller's prefix still
  // applies.
  auto code = lx_core::serde::from_str<models::ReplyCode>(response.content);
  if (code && code->code != kSuccessCode) {
    return Err{ExchangeError{ExchangeErrorType(), code->message, static_cast<std::int64_t>(code->code)}.to_error()};
  }
  return common::read_reply<T>(response, prefix);
}

// The market list for the shared construction sequence.
struct MarketSource {
  using Reply = models::MarketList;
  using Record = models::SymbolInfoResult;
  std::string_view log_target() const { return kLogTarget; }
  Task<Res<Reply>> fetch(const Transport& transport, const std::string& base) const {
    return client::get_symbol_info(transport, base);
  }
  // Hands out the reply's own vector, not a copy, so a change made through it changes the reply
  // itself.
  std::vector<Record>& records(Reply& reply) const { return reply.markets; }
  // place_order looks markets up by the pair's text with '/' as separator, so a market is found
  // only if its pair_name has exactly that form.
  std::string key_of(const Record& record) const { return record.pair_name; }
  Res<SymbolInfoMap> to_unified(const Reply& reply) const { return models::into_unified(reply); }
};

}  // namespace

Task<Res<models::MarketList>> get_symbol_info(const Transport& transport, const std::string& base_url) {
  auto sent = co_await send(transport, base_url, HTTPMethod::GET, "/api/open/exchange/getMarketList", nullptr,
                            std::nullopt, "Get symbol info", "get_symbol_info");
  if (!sent) co_return Err{std::move(sent).error()};
  constexpr std::string_view kPrefix = "Unable to parse symbol info: ";
  auto reply = common::read_reply<models::SymbolInfoResponse>(sent.value(), kPrefix);
  if (!reply) co_return Err{std::move(reply).error()};
  // Calling front() on an empty vector is undefined, so a reply without a group has to end here,
  // as a parsing error.
  if (reply->data.empty()) {
    co_return Err{ExchangeError{ExchangeErrorType(lx_core::domain::exchanges::common::ExchangeErrorKind::ParsingError),
                                std::string(kPrefix) + "data holds no market group", std::nullopt}
                      .to_error()};
  }
  // Only the first group is kept: a reply with groups of 5 and 3 markets yields 5.
  co_return models::MarketList{std::move(reply->data.front().market_info_list)};
}

Task<Res<Client>> Client::create(lx_core::domain::exchanges::config::RestConfigCachedWithAPI<> config,
                                 std::optional<std::string> client_id,
                                 std::shared_ptr<lx_core::client::rest::HttpSender> sender) {
  // Demo has no GMEX host: refused before the cache or the network.
  auto base = rest_base_url(config.environment);
  if (!base) co_return Err{std::move(base).error()};
  auto key = get_cache_key(API::Spot, config.environment, "symbol_info");
  if (!key) co_return Err{std::move(key).error()};
  config.api_secret.clear();

  // The default id is "gmex-spot". The handler is built from the id before the id is moved into
  // the loader, and that order has to stay.
  std::string id = client_id ? std::move(*client_id) : gmex::to_string(API::Spot);
  lx_core::domain::exchanges::common::ExchangeErrorHandler<ErrorHandlerGmex> handler(id, false, Exchange::GmexSpot);
  HeadersBuilderGmex headers(std::move(config.api_key));
  // The three-argument constructor is used only for a sender that is set, so a null pointer is
  // never passed to the transport.
  Transport transport = sender ? Transport(std::move(handler), std::move(headers), std::move(sender))
                               : Transport(std::move(handler), std::move(headers));
  // The caching record holds a bare pointer to the cache, so config.cache must stay alive until
  // the load has been awaited. The reset further down must not move above that await.
  common::SymbolCaching caching{common::SymbolCacheUse::RawReply, config.cache.get(), std::move(key).value()};
  auto parts = co_await common::load_client_parts(std::move(transport), std::move(base).value(), std::move(id),
                                                  MarketSource{}, std::move(caching));
  config.cache.reset();
  if (!parts) co_return Err{std::move(parts).error()};
  co_return Client(std::move(parts).value());
}

// ---------------------------------------------------------------- orders

Task<Res<Order<models::CreateOrderResult>>> Client::place_order(OrderRequest order) const {
  std::string description = lx_core::domain::exchanges::common::request_description(
      [&] { return "Place order for " + lx_core::fmt::debug_string(order); });
  const std::string symbol = order.currency_pair.symbol(U'/');
  const auto market = symbol_info_.find(symbol);
  // A pair missing from the loaded market list is refused here, before any request.
  if (market == symbol_info_.end()) {
    co_return lx_core::fail("This currency pair is invalid: " + lx_core::fmt::debug_string(order.currency_pair));
  }
  const double min_qty = market->second.min_qty;
  std::uint32_t places = 0;
  // The decimal places of the sent amount follow the market's minimum quantity: a minimum of 0.001
  // gives 3. A minimum of 0 has no places to derive, so the count stays 0.
  if (min_qty != 0) {
    auto got = lx_core::precision::get_decimal_place(min_qty);
    if (!got) co_return Err{std::move(got).error()};
    places = got.value();
  }
  const bool market_buy = order.order_type.kind() == OrderType::Kind::Market && order.side == OrderSide::Buy;
  double amount = 0;
  // A market buy is sent as the amount to spend: quantity 0.5 at price 20 gives 10. The order
  // therefore needs a price although it is a market order; with price 0 the amount would be 0.
  if (market_buy) {
    auto cut = lx_core::precision::round_with_precision(order.quantity * order.price, places);
    if (!cut) co_return Err{std::move(cut).error()};
    amount = cut.value();
  } else {
    // The negated comparison also refuses a NaN quantity, which a plain "less than" would let
    // through. A quantity equal to the minimum passes. The check sees the quantity before
    // rounding, and market buys take the other branch.
    if (!(order.quantity >= min_qty)) {
      co_return lx_core::fail("The quantity is invalid: " + lx_core::fmt::f64_debug(order.quantity) +
                              ", limit quantity must be larger than: " + lx_core::fmt::f64_debug(min_qty));
    }
    auto cut = lx_core::precision::round_with_precision(order.quantity, places);
    if (!cut) co_return Err{std::move(cut).error()};
    amount = cut.value();
  }
  std::uint8_t type = 0;
  // Post-only matters for limit orders alone: they become 4 with it and 1 without, while a market
  // order is 2 either way. Other kinds are refused before a request is made.
  switch (order.order_type.kind()) {
    case OrderType::Kind::Market: type = 2; break;
    case OrderType::Kind::Limit: type = order.post_only ? 4 : 1; break;
    default: co_return lx_core::fail("not implemented: unimplemented order type in gmex spot");
  }
  models::CreateOrderReq body;
  // One price fills both price fields, and the rounded amount fills both amount and total. For the
  // market buy of 0.5 at 20, amount and total both carry 10, not 0.5.
  body.trigger_price = lx_core::fmt::f64_display(order.price);
  body.entrust_price = body.trigger_price;
  body.amount = lx_core::fmt::f64_display(amount);
  body.direction = order.side == OrderSide::Sell ? "sell" : "buy";
  body.total = body.amount;
  body.symbol = symbol;
  body.type = type;
  // The request carries a client id either way; without one from the caller, it is built from a
  // fresh random UUID.
  body.client_order_id = order.client_order_id
                             ? order.client_order_id->str()
                             : ClientOrderId::construct(lx_core::utils::random::random_uuid(), Exchange::GmexSpot).str();
  auto sent = co_await send<models::CreateOrderReq>(rest_client_, base_url_, HTTPMethod::POST,
                                                    "/api/open/exchange/storeEntrust", nullptr, std::move(body),
                                                    std::move(description), "place_order");
  if (!sent) co_return Err{std::move(sent).error()};
  auto reply = read_accepted<models::CreateOrderResult>(sent.value(), kParseOrder);
  if (!reply) co_return Err{std::move(reply).error()};
  // The unified order repeats the request: price and quantity are those asked for, not the rounded
  // amount that was sent. What GMEX answered is found in orig.
  Order<models::CreateOrderResult> out;
  out.symbol = symbol;
  out.order_type = order.order_type;
  out.side = order.side;
  out.reduce_only = order.reduce_only;
  out.time_in_force = order.time_in_force;
  out.exchange = Exchange::GmexSpot;
  out.price = order.price;
  out.quantity = order.quantity;
  out.orig = std::move(reply).value();
  co_return out;
}

Task<Res<Order<models::CancelOrderResult>>> Client::cancel_order(CancelOrderRequest request) const {
  std::string description = "Cancel order for " + lx_core::fmt::debug_string(request);
  constexpr std::string_view kPath = "/api/open/exchange/cancelEntrust";
  // This error is only a starting value: each branch below assigns sent or returns before it is
  // read.
  Res<RestResponse> sent = lx_core::fail("");
  // Both kinds of id go to the same path with different bodies. An exchange id must come with the
  // pair and may come with a side; a client id is sent alone.
  if (request.order_id.is_exchange()) {
    if (!request.currency_pair) co_return lx_core::fail("A currency pair is required to cancel an order by its id");
    models::CancelOrderReq body;
    body.entrust_id = request.order_id.str();
    if (request.extra_params) {
      const auto side = request.extra_params->find("side");
      if (side != request.extra_params->end()) {
        std::string lowered = side->second;
        for (char& c : lowered)
          if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        // Lowering just A to Z keeps the comparison independent of the locale, so "BUY" and "Buy"
        // both give 1; another value gives 2. Without a "side" parameter, entrust_type keeps the
        // default of its model.
        body.entrust_type = lowered == "buy" ? 1 : 2;
      }
    }
    body.symbol = request.currency_pair->symbol(U'/');
    sent = co_await send<models::CancelOrderReq>(rest_client_, base_url_, HTTPMethod::POST, kPath, nullptr,
                                                 std::move(body), std::move(description), "cancel_order");
  } else {
    // A named body: GCC 12 destroys a braced temporary of an awaited call twice.
    models::CancelOrderReqClientOrderId body;
    body.client_order_id = request.order_id.str();
    sent = co_await send<models::CancelOrderReqClientOrderId>(rest_client_, base_url_, HTTPMethod::POST, kPath,
                                                              nullptr, std::move(body), std::move(description),
                                                              "cancel_order");
  }
  if (!sent) co_return Err{std::move(sent).error()};
  auto reply = read_accepted<models::CancelOrderResult>(sent.value(), kParseOrder);
  if (!reply) co_return Err{std::move(reply).error()};
  // Side, type, price and quantity are not filled in, because the request does not supply them
  // all; callers should not read them as the cancelled order's values.
  Order<models::CancelOrderResult> out;
  out.exchange_order_id = lx_core::domain::exchanges::entities::ExchangeOrderId(request.order_id.str());
  out.exchange = Exchange::GmexSpot;
  out.orig = std::move(reply).value();
  co_return out;
}

Task<Res<std::vector<Order<models::OpenOrderDataResult>>>> Client::get_open_orders(
    std::optional<CurrencyPair> currency_pair, ExtraParams) const {
  common::Query query;
  if (currency_pair) {
    std::string symbol = currency_pair->symbol(U'/');
    // The symbol text is checked before it enters the query, and a refused text ends the call
    // unsent. Without a pair, the query stays empty.
    auto checked = common::check_query_text("symbol", symbol);
    if (!checked) co_return Err{std::move(checked).error()};
    query["symbol"] = std::move(symbol);
  }
  // The query is a local of this coroutine, so its address stays valid while the request is
  // awaited.
  auto sent = co_await send(rest_client_, base_url_, HTTPMethod::GET, "/api/open/exchange/getCurrentEntrust", &query,
                            std::nullopt, "Get open orders", "get_open_orders");
  if (!sent) co_return Err{std::move(sent).error()};
  auto reply = read_accepted<models::OpenOrderResult>(sent.value(), kParseOrder);
  if (!reply) co_return Err{std::move(reply).error()};
  std::vector<Order<models::OpenOrderDataResult>> out;
  out.reserve(reply->data.data.size());
  for (const auto& entry : reply->data.data) {
    auto unified = models::into_unified(entry);
    // One entry that cannot be converted fails the whole call, so a returned list stands for the
    // complete reply and never for a part of it.
    if (!unified) co_return Err{std::move(unified).error()};
    out.push_back(std::move(unified).value());
  }
  co_return out;
}

// ---------------------------------------------------------------- symbols

Task<Res<SymbolInfoMap>> Client::get_symbol_info(std::optional<CurrencyPair> currency_pair, ExtraParams) const {
  // Both forms are answered with copies from the client's own map, so the result is only as fresh
  // as the list the client was built with.
  if (!currency_pair) co_return unified_symbol_info_;
  std::string key = currency_pair->symbol(U'/');
  const auto it = unified_symbol_info_.find(key);
  if (it == unified_symbol_info_.end()) co_return lx_core::fail("Unable to find symbol info for " + key);
  // The key is moved only now, after the failure text had its use. The iterator points into the
  // member map and is not affected by the move.
  co_return SymbolInfoMap{{std::move(key), it->second}};
}

void Client::debug(lx_core::fmt::DebugWriter& w) const {
  w.struct_("Client")
      .field_with("rest_client", [this](lx_core::fmt::DebugWriter& dw) { dw.write(rest_client_.debug()); })
      .field("base_url", base_url_)
      .field("client_id", client_id_)
      .field("symbol_info", symbol_info_)
      .field("unified_symbol_info", unified_symbol_info_)
      .finish();
}

}  // namespace lx_exchanges::gmex::spot::rest::client
