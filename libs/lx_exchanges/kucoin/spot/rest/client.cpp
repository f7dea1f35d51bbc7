/*
 * Turns spot orders and cancellations into KuCoin requests and reads the replies into unified
 * orders. A single order is routed by its extras to the spot or margin placement, and both end in
 * the frame's `place`, which runs `order_params` before posting; a batch runs `order_params` once
 * per order and posts one body. A cancellation picks its path and its reply shape from the same
 * identifier kind, so the two must stay in step. The order checks need the symbol map, which
 * `create` loads before a client exists.
 */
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
#include "lx_exchanges/kucoin/spot/rest/frame_impl.hpp"

namespace lx_exchanges::kucoin::spot::rest {

using lx_core::domain::exchanges::entities::ClientOrderId;
using lx_core::domain::exchanges::entities::ExchangeOrderId;
using lx_core::domain::exchanges::entities::OrderType;

namespace {

// One extra parameter of a placement: its exchange key and its checked value,
// or no key when the placement does not send it.
Res<std::optional<std::pair<std::string, std::string>>> extra_param(const std::string& key, const std::string& value,
                                                                    Placement placement) {
  using Out = std::optional<std::pair<std::string, std::string>>;
  // Batch counts as non-margin here, so the tradeType of a batch order is checked and sent like
  // that of a spot order.
  const bool margin = placement == Placement::SpotMargin || placement == Placement::Margin;
  if (key == "stp") {
    if (value != "CN" && value != "CO" && value != "CB" && value != "DC") {
      return lx_core::fail("Unable to parse stp value: " + lx_core::fmt::debug_string(value) +
                           ", it must be one of CN, CO, CB or DC");
    }
    return Out{{key, value}};
  }
  if (key == "hidden" || key == "iceberg") {
    // The parsed flag serves only as a check: a value that does not read as a boolean fails the
    // order, and otherwise the caller's own text is sent.
    auto flag = common::read_bool_param(key, value);
    if (!flag) return Err{std::move(flag).error()};
    return Out{{key, value}};
  }
  if (key == "remark" || key == "cancelAfter" || key == "visibleSize") return Out{{key, value}};
  if (key == "tradeType") {
    // A margin placement drops the caller's tradeType before looking at its value, so even an
    // unknown text is no error there.
    if (margin) return Out{};
    if (value != "TRADE" && value != "MARGIN_TRADE") return lx_core::fail("Either TRADE OR MARGIN_TRADE, Default is TRADE.");
    return Out{{key, value}};
  }
  // Only this placement renames the two keys. For the others they fall through to the empty result
  // below and are not sent.
  if (placement == Placement::SpotMargin) {
    if (key == "auto_borrow") return Out{{"autoBorrow", value}};
    if (key == "auto_repay") return Out{{"autoRepay", value}};
  }
  // An unknown key is not an error: the empty optional tells `order_params` to leave it out, while
  // a failed result refuses the whole order.
  return Out{};
}

}  // namespace

// Works from the order and the symbol map alone and sends nothing, so `place` and
// `place_batch_order` can both call it before their request. The first failed check ends it, and
// the parameters gathered so far are discarded.
Res<Params> order_params(const OrderRequest& order, const SpotSymbolMap& symbols, Placement placement,
                         Exchange exchange) {
  using Kind = OrderType::Kind;
  const Kind kind = order.order_type.kind();
  // A stop order would go out as an immediate order: KuCoin's stop orders
  // have endpoints of their own.
  if (auto taken = common::check_kind(exchange, kSpotOrderKinds, order.order_type); !taken)
    return lx_core::Err<lx_core::Error>{std::move(taken).error()};
  Params params;
  // Batch matches neither branch, because `place_batch_order` puts one symbol on the body for all
  // its orders.
  if (placement == Placement::Spot) params["symbol"] = order.currency_pair.symbol(U'-');
  if (placement == Placement::SpotMargin || placement == Placement::Margin) {
    params["symbol"] = dash_symbol(order.currency_pair);
  }
  // Without a caller's identifier a random UUID is drawn on each call, so building the same
  // request twice gives two different clientOid values.
  params["clientOid"] = order.client_order_id
                            ? order.client_order_id->str()
                            : boost::uuids::to_string(lx_core::utils::random::random_uuid());

  // The map is keyed by the exchange's own symbol text, so base "BTC" and quote "USDT" must be
  // found as "BTC-USDT". The match is exact, letter case included.
  const auto it = symbols.find(dash_symbol(order.currency_pair));
  if (it == symbols.end()) return lx_core::fail("This currency pair is invalid: " + order.currency_pair.debug_string());
  const models::SymbolInfoResult& info = it->second;
  // Both limits are inclusive. The test is written as a negated "in range" so that NaN, for which
  // each comparison is false, is refused too; testing for below or above would let it through.
  if (!(order.quantity >= info.base_min_size && order.quantity <= info.base_max_size)) {
    return lx_core::fail("The quantity is invalid: " + lx_core::fmt::f64_debug(order.quantity) +
                         ", quantity must be greater: " + lx_core::fmt::f64_debug(info.base_min_size));
  }
  // The range check above sees the caller's quantity, while the cut one is what goes out as
  // "size". The cut can fail as well, which refuses the order.
  auto size = common::cut_to_places_of(order.quantity, info.base_min_size);
  if (!size) return Err{std::move(size).error()};
  params["size"] = lx_core::fmt::f64_display(size.value());
  // Only a limit order carries a price; for other kinds `order.price` is neither checked nor sent.
  // NaN and infinity are refused because they have no JSON number form.
  if (kind == Kind::Limit) {
    if (!std::isfinite(order.price)) return lx_core::fail("The price is invalid: " + lx_core::fmt::f64_debug(order.price));
    params["price"] = lx_core::fmt::f64_display(order.price);
  }
  // The two keys exclude each other: a post-only order goes out without its `time_in_force`,
  // whatever the caller set there.
  if (order.post_only) {
    params["postOnly"] = "true";
  } else {
    params["timeInForce"] = std::string(lx_core::domain::exchanges::entities::to_string(order.time_in_force));
  }
  params["side"] = lx_core::domain::exchanges::entities::to_exchange_format(order.side, exchange);
  params["type"] = order.order_type.to_exchange_format(exchange);
  // The extras below cannot change this value, because for this placement `extra_param` gives
  // "auto_borrow" no key.
  if (placement == Placement::Margin) params["autoBorrow"] = "true";
  if (order.extra_params) {
    // Extras come last, yet they cannot replace the size, price, side or type set above:
    // `extra_param` returns a key only from its own fixed names, and none of those is among them.
    // With "stp" = "CN" and "foo" = "1", only stp is added.
    for (const auto& [key, value] : *order.extra_params) {
      auto extra = extra_param(key, value, placement);
      if (!extra) return Err{std::move(extra).error()};
      if (extra.value()) params[extra.value()->first] = extra.value()->second;
    }
  }
  return params;
}

Res<std::string> cancel_path(const lx_core::domain::exchanges::entities::OrderId& id) {
  // The identifier becomes the last path segment, so it is checked before it is joined on; a
  // separator inside it would change which resource the DELETE names.
  auto ok = common::check_path_text("order_id", id.str());
  if (!ok) return Err{std::move(ok).error()};
  // The client form has the singular "order" in its path, the exchange form the plural "orders".
  // For an exchange identifier "abc" the result is "/api/v1/orders/abc".
  std::string path = id.is_client() ? "/api/v1/order/client-order/" : "/api/v1/orders/";
  path += id.str();
  return path;
}

// `by_client` must match the identifier kind that `cancel_path` used, since the two endpoints
// answer with different shapes and the wrong one would not be read.
Res<Cancellation> read_cancellation(const RestResponse& reply, bool by_client) {
  constexpr std::string_view kPrefix = "Unable to parse cancel order: ";
  Cancellation out;
  if (by_client) {
    auto read = read_reply<Response<models::ClientOrderIdCancelOrderResult>>(reply, kPrefix);
    if (!read) return Err{std::move(read).error()};
    // The single identifier is wrapped in a list of one, so a caller handles both kinds of reply
    // alike.
    out.order_ids.push_back(std::move(read->result.order_id));
    out.client_order_id = std::move(read->result.client_order_id);
    return out;
  }
  auto read = read_reply<Response<models::OrderIdCancelOrderResult>>(reply, kPrefix);
  if (!read) return Err{std::move(read).error()};
  // `cancel_order` takes the front of this list without testing it, so an empty list has to become
  // a parsing error here; otherwise that access would be undefined.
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
  // Both markets ask the same endpoint; the market decides only the log target and the exchange
  // written into the unified records.
  Market market;

  std::string_view log_target() const { return market.log_target; }

  // The request has neither query nor body (the null pointer and the empty optional), so the reply
  // is the full symbol list and not one pair.
  Task<Res<Reply>> fetch(const Transport& rest_c, const std::string& base) const {
    auto sent = co_await common::send_request(rest_c, HTTPMethod::GET, base, "/api/v2/symbols", nullptr,
                                              std::optional<NoParams>(), "Get Symbol Info", "get_symbol_info",
                                              common::RawLog{market.log_target});
    if (!sent) co_return Err{std::move(sent).error()};
    co_return read_reply<Reply>(sent.value(), "Unable to parse symbol info result: ");
  }

  std::vector<Record>& records(Reply& reply) const { return reply.result; }
  // This text has to equal what `dash_symbol` builds for the same pair, or `order_params` would
  // refuse the pair as invalid.
  std::string key_of(const Record& record) const { return record.symbol; }
  Res<SymbolInfoMap> to_unified(const Reply& reply) const {
    return models::into_unified(reply.result, market.exchange);
  }
};

}  // namespace

// Not a coroutine: it returns the task of `load_parts` as it is. `API::Spot` is the same for both
// markets, while the exchange and cache name come from `market`.
Task<Res<ClientParts>> load_client_parts(Market market, Config config, std::optional<std::string> client_id,
                                         std::shared_ptr<lx_core::client::rest::HttpSender> sender,
                                         HeadersBuilderKucoin::Clock clock) {
  return load_parts(API::Spot, market.exchange, market.cache_name, std::move(config), std::move(client_id),
                    std::move(sender), clock, SymbolSource{market});
}

// All work that can fail happens before the constructor runs, so a caller gets either a filled
// client or an error.
Task<Res<Client>> Client::create(Config config, std::optional<std::string> client_id,
                                 std::shared_ptr<lx_core::client::rest::HttpSender> sender,
                                 HeadersBuilderKucoin::Clock clock) {
  auto parts = co_await load_client_parts(kSpot, std::move(config), std::move(client_id), std::move(sender), clock);
  if (!parts) co_return Err{std::move(parts).error()};
  co_return Client(std::move(parts).value());
}

// The frame's member functions are defined in frame_impl.hpp, which client.hpp does not include.
// This instantiation emits them for `Client`, so that code including only client.hpp can link.
template class SpotFrame<Client>;

// ---------------------------------------------------------------- the spot client

Task<Res<Order<models::CreateOrderResult>>> Client::place_order(OrderRequest order) const {
  // Presence of the key decides, not its value: "auto_borrow" = "false" also goes to the margin
  // placement. The spot placement would drop both keys.
  if (order.extra_params &&
      (order.extra_params->count("auto_borrow") != 0 || order.extra_params->count("auto_repay") != 0)) {
    co_return co_await place_margin_order(std::move(order));
  }
  // Built in a statement of its own because the call below moves the order away.
  std::string description = lx_core::domain::exchanges::common::request_description(
      [&] { return "Place order for " + lx_core::fmt::debug_string(order); });
  co_return co_await place(std::move(order), Placement::Spot, kOrdersPath, std::move(description), "place_order",
                           kParseOrder);
}

Task<Res<Order<models::CreateOrderResult>>> Client::place_margin_order(OrderRequest order) const {
  std::string description = lx_core::domain::exchanges::common::request_description(
      [&] { return "Place margin order for " + lx_core::fmt::debug_string(order); });
  // `Placement::SpotMargin` makes `extra_param` turn "auto_borrow" into "autoBorrow" and
  // "auto_repay" into "autoRepay"; the path is the one spot orders use.
  co_return co_await place(std::move(order), Placement::SpotMargin, kOrdersPath, std::move(description),
                           "place_margin_order", kParseOrder);
}

// Before sending, the batch is all or nothing: one order that fails a check refuses the rest with
// it, and no part of the batch goes out.
Task<Res<std::vector<Order<models::CreateBatchOrderResult>>>> Client::place_batch_order(
    std::vector<OrderRequest> orders) const {
  if (orders.empty()) co_return lx_core::fail("A batch of orders needs at least one order");
  // A reference into `orders`, used until the body is built, so the vector must not be moved or
  // changed before then.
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
  // `Params` holds only texts, so the list is written as JSON first and stored as one string under
  // this key.
  body["orderList"] = lx_core::serde::to_json(list);
  auto sent = co_await send<Params>(HTTPMethod::POST, "/api/v1/orders/multi", std::nullopt, std::move(body),
                                    std::move(description), "place_batch_order");
  if (!sent) co_return Err{std::move(sent).error()};
  auto reply = read_reply<Response<models::BatchResultList>>(sent.value(), kParseOrder);
  if (!reply) co_return Err{std::move(reply).error()};
  std::vector<Order<models::CreateBatchOrderResult>> out;
  out.reserve(reply->result.size());
  // The results follow the reply's entries in number and order; they are not matched against the
  // requests. A caller pairs them up by client order identifier.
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
    // Moved last, because the fields above are copied out of `entry`; an earlier move would leave
    // their texts unspecified.
    o.orig = std::move(entry);
    out.push_back(std::move(o));
  }
  co_return out;
}

// The identifier's kind is used twice, for the path and for reading the reply, and both uses take
// it from the same request.
Task<Res<Order<models::CancelOrderResult>>> Client::cancel_order(CancelOrderRequest request) const {
  auto path = cancel_path(request.order_id);
  if (!path) co_return Err{std::move(path).error()};
  auto sent = co_await send(HTTPMethod::DELETE, std::move(path).value(), std::nullopt, std::optional<NoParams>(),
                            "Cancel order", "cancel_order");
  if (!sent) co_return Err{std::move(sent).error()};
  auto cancelled = read_cancellation(sent.value(), request.order_id.is_client());
  if (!cancelled) co_return Err{std::move(cancelled).error()};
  Order<models::CancelOrderResult> o;
  // `read_cancellation` ensures at least one identifier. Only the first becomes the order's own,
  // and it is copied before the whole list moves into `orig`: for ["a", "b"] the order is "a" and
  // `orig` keeps both.
  o.exchange_order_id = ExchangeOrderId(cancelled->order_ids.front());
  o.client_order_id = ClientOrderId(std::move(cancelled->client_order_id));
  o.exchange = market_.exchange;
  o.orig = models::CancelOrderResult{std::move(cancelled->order_ids)};
  co_return o;
}

}  // namespace lx_exchanges::kucoin::spot::rest
