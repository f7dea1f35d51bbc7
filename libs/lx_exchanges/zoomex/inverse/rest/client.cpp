/*
 * Turns unified exchange operations into Zoomex v1 requests and the replies back into unified
 * records. A private operation fills a Query and hands it to send_signed, which checks the
 * credentials, has build_uri add the authentication parameters and signature, and sends the
 * address. The symbol list goes straight to build_uri and the sender, unsigned. Replies pass
 * through read_result, which drops the envelope, and the operation then copies the fields it
 * needs. Each step hands back a Res, and an error ends the operation at once with that error.
 */
#include "lx_exchanges/zoomex/inverse/rest/client.hpp"

#include "lx_core/client/rest/exchange_error_handler.hpp"
#include "lx_core/fmt/number.hpp"
#include "lx_exchanges/common/query_request.hpp"
#include "lx_exchanges/common/rest_url.hpp"

namespace lx_exchanges::zoomex::inverse::rest::client {

namespace {

using lx_core::client::rest::HTTPMethod;
using lx_core::client::rest::RestResponse;
using lx_core::domain::exchanges::common::ExchangeError;
using lx_core::domain::exchanges::common::ExchangeErrorKind;
using lx_core::domain::exchanges::common::ExchangeErrorType;

constexpr std::string_view kOrderPrefix = "Unable to parse order: ";

// Parses the reply as a Response envelope around T and moves out only its `result`; a parse
// failure comes back as the error. T appears only in the return type, so each caller must name it.
// The envelope's ret_code is not looked at here: judging it is the work of the error handler that
// make gives the transport.
template <class T>
Res<T> read_result(const RestResponse& response) {
  auto reply = common::read_reply<models::Response<T>>(response, kOrderPrefix);
  if (!reply) return lx_core::Err<Error>{std::move(reply).error()};
  return std::move(reply->result);
}

}  // namespace

// Private, so clients come from make. recv_window_ is absent from the list and takes its default,
// kRecvWindow, the same value that make passes to the header signer.
Client::Client(Transport rest_client, std::string base_url, std::string client_id, std::string api_key,
               common::HmacSha256Key rkey, bool has_secret, common::MillisClock clock)
    : rest_client_(std::move(rest_client)),
      base_url_(std::move(base_url)),
      client_id_(std::move(client_id)),
      api_key_(std::move(api_key)),
      rkey_(std::move(rkey)),
      has_secret_(has_secret),
      clock_(clock) {}

Res<Client> Client::make(lx_core::domain::exchanges::entities::Environment environment,
                         std::optional<std::string> api_key, std::optional<std::string> api_secret,
                         std::optional<std::string> client_id,
                         std::shared_ptr<lx_core::client::rest::HttpSender> sender, common::MillisClock clock) {
  // Resolved first, so that a refused environment or address returns before a signer or transport
  // exists.
  auto base = common::client_base_url(kRestUrlExchange, zoomex::base_url(environment), std::nullopt);
  if (!base) return lx_core::Err<Error>{std::move(base).error()};
  std::string id = client_id ? std::move(*client_id) : to_string(API::InverseContract);
  // An absent key or secret becomes an empty string and is no error here: the client can still
  // fetch public data, and send_signed rejects private calls later.
  std::string key = api_key.value_or("");
  const std::string secret = api_secret.value_or("");
  HeadersBuilderZoomex signer(API::InverseContract, key, secret, kRecvWindow);
  // The signer above and this handler read key and id, which the return statement moves away, so
  // both must be built before it.
  lx_core::domain::exchanges::common::ExchangeErrorHandler<error::ErrorHandlerZoomex> handler(
      id, false, Exchange::ZoomexInverse);
  Transport transport = sender ? Transport(std::move(handler), std::move(signer), std::move(sender))
                               : Transport(std::move(handler), std::move(signer));
  // The secret itself is not kept as a member. Whether it was empty is recorded as has_secret_,
  // which send_signed tests in place of the derived key.
  return Client(std::move(transport), std::move(base).value(), std::move(id), std::move(key),
                common::HmacSha256Key(secret), !secret.empty(), clock);
}

// Awaits nothing itself: the work is the plain call to make, with the clock left at its null
// default. A failure of make is returned unchanged.
Task<Res<Client>> Client::create(lx_core::domain::exchanges::config::RestConfigCachedWithAPI<> config,
                                 std::optional<std::string> client_id,
                                 std::shared_ptr<lx_core::client::rest::HttpSender> sender) {
  auto made = make(config.environment, std::move(config.api_key), std::move(config.api_secret),
                   std::move(client_id), std::move(sender));
  // The move above need not leave the field empty, so it is emptied explicitly before the config
  // goes out of scope.
  config.api_secret.clear();
  co_return made;
}

// The API key is shortened by redact_key before it is written. Any credential added to the class
// needs the same treatment here, since this text may end up in logs.
void Client::debug(lx_core::fmt::DebugWriter& w) const {
  w.struct_("Client")
      .field_with("rest_client", [this](lx_core::fmt::DebugWriter& dw) { dw.write(rest_client_.debug()); })
      .field("base_url", base_url_)
      .field("client_id", client_id_)
      .field("api_key", common::redact_key(api_key_))
      .field("recv_window", recv_window_)
      .field("rkey", rkey_)
      .finish();
}

Res<std::string> Client::build_uri(std::string_view path, Query params, bool sign) const {
  if (!sign) return common::build_uri(base_url_, path, std::move(params), rkey_, common::kUnsigned, clock_);
  // These go in before the shared builder runs because the signature covers the whole query; a
  // parameter added afterwards would not be signed. The builder adds the timestamp itself, from
  // clock_.
  params.insert_or_assign("api_key", api_key_);
  params.insert_or_assign("recv_window", std::to_string(recv_window_));
  return common::build_uri(base_url_, path, std::move(params), rkey_, kV1Signed, clock_);
}

// Common path of the private operations. `path` and `operation` are views that must outlive the
// suspended coroutine, which holds here because the callers pass string literals. `params` and
// `description` are owned by value and moved on.
Task<Res<RestResponse>> Client::send_signed(HTTPMethod method, std::string_view path, Query params,
                                            std::string description, std::string_view operation) const {
  // Both halves are needed, so a key without a secret fails as well. The message names the
  // operation, as in "Zoomex API key and secret are required for place_order".
  if (api_key_.empty() || !has_secret_) {
    co_return lx_core::Err<Error>{ExchangeError{ExchangeErrorType(ExchangeErrorKind::Authentication),
                                                "Zoomex API key and secret are required for " + std::string(operation),
                                                std::nullopt}
                                       .to_error()};
  }
  auto uri = build_uri(path, std::move(params), true);
  if (!uri) co_return lx_core::Err<Error>{std::move(uri).error()};
  co_return co_await common::send_url(rest_client_, method, std::move(uri).value(), std::move(description), operation,
                                      common::RawLog{kLogTarget});
}

Query Client::order_params(const OrderRequest& order) {
  Query q;
  // The symbol is the two currencies joined without a separator, so base BTC and quote USD give
  // "BTCUSD".
  q["symbol"] = order.currency_pair.base + order.currency_pair.quote;
  q["qty"] = lx_core::fmt::f64_display(order.quantity);
  q["price"] = lx_core::fmt::f64_display(order.price);
  q["side"] = lx_core::domain::exchanges::entities::to_string(order.side);
  q["order_type"] = order.order_type.to_string();
  q["time_in_force"] = lx_core::domain::exchanges::entities::to_string(order.time_in_force);
  // The only extras that reach the exchange; other names in extra_params are ignored. They are
  // copied before the reduce_only fallback below, so an extra "reduce_only" of "false" wins over a
  // true order.reduce_only.
  static constexpr const char* kExtras[] = {"reduce_only", "take_profit", "stop_loss",
                                            "tp_trigger_by", "sl_trigger_by", "position_idx"};
  for (const char* key : kExtras)
    if (const std::string* value = common::find_param(order.extra_params, key)) q[key] = *value;
  // A reduce-only order says so unless the extras already name it.
  if (order.reduce_only && q.find("reduce_only") == q.end()) q["reduce_only"] = "true";
  // Set after the extras and not among their names, so a caller cannot change it.
  q["close_on_trigger"] = "false";
  return q;
}

// The returned order is filled from the exchange's reply and not from the request, so price,
// quantity and the rest are what the exchange reports.
Task<Res<Order<models::CreateOrderResult>>> Client::place_order(OrderRequest order) const {
  std::string description = lx_core::domain::exchanges::common::request_description(
      [&] { return "Place order for " + lx_core::fmt::debug_string(order); });
  auto sent = co_await send_signed(HTTPMethod::POST, "/private/v1/order/create/inverse", order_params(order),
                                   std::move(description), "place_order");
  if (!sent) co_return lx_core::Err<Error>{std::move(sent).error()};
  auto record = read_result<models::CreateOrderResult>(sent.value());
  if (!record) co_return lx_core::Err<Error>{std::move(record).error()};
  models::CreateOrderResult& r = record.value();
  Order<models::CreateOrderResult> out;
  out.price = r.price;
  out.quantity = r.qty;
  out.exchange_order_id = lx_core::domain::exchanges::entities::ExchangeOrderId(r.order_id);
  out.client_order_id = lx_core::domain::exchanges::entities::ClientOrderId(r.order_link_id);
  out.symbol = r.symbol;
  out.order_type = r.order_type;
  out.side = r.side;
  out.time_in_force = r.time_in_force;
  out.exchange = Exchange::ZoomexInverse;
  // Must stay last: r refers into `record`, and the move empties the strings that the lines above
  // copy.
  out.orig = std::move(r);
  co_return out;
}

Task<Res<Order<models::CancelOrderResult>>> Client::cancel_order(CancelOrderRequest request) const {
  // A cancellation without its pair is not offered on this market.
  if (!request.currency_pair) co_return lx_core::fail(std::string(kNotYetImplemented));
  // The pair is known to be present from here on, which the dereferences below rely on.
  Query q;
  q["symbol"] = request.currency_pair->base + request.currency_pair->quote;
  // The kind of identifier picks the parameter: an exchange id "abc" is sent as order_id=abc, any
  // other id as order_link_id=abc.
  q[request.order_id.is_exchange() ? "order_id" : "order_link_id"] = request.order_id.str();
  auto sent = co_await send_signed(HTTPMethod::POST, "/private/v1/order/cancel/inverse", std::move(q),
                                   "Cancel order", "cancel_order");
  if (!sent) co_return lx_core::Err<Error>{std::move(sent).error()};
  auto record = read_result<models::CancelOrderResult>(sent.value());
  if (!record) co_return lx_core::Err<Error>{std::move(record).error()};
  Order<models::CancelOrderResult> out;
  // The reply holds nothing but the order id, so price, quantity, symbol and the other fields of
  // the result keep their defaults.
  out.exchange_order_id = lx_core::domain::exchanges::entities::ExchangeOrderId(record->order_id);
  out.exchange = Exchange::ZoomexInverse;
  out.orig = std::move(record).value();
  co_return out;
}

// Sends one request and returns that one page; a caller who wants another passes "page" and
// "limit" in the extras. Without a pair no symbol parameter is sent.
Task<Res<std::vector<Order<models::GetOrderResultData>>>> Client::get_open_orders(
    std::optional<CurrencyPair> currency_pair, ExtraParams extra_params) const {
  Query q;
  if (currency_pair) q["symbol"] = currency_pair->base + currency_pair->quote;
  static constexpr const char* kPassed[] = {"page", "order", "limit", "orderId", "orderLinkId", "order_status"};
  for (const char* key : kPassed)
    if (const std::string* value = common::find_param(extra_params, key)) q[key] = *value;
  auto sent = co_await send_signed(HTTPMethod::GET, "/private/v1/order/list/inverse", std::move(q), "Get order",
                                   "get_open_orders");
  if (!sent) co_return lx_core::Err<Error>{std::move(sent).error()};
  auto result = read_result<models::GetOrderResult>(sent.value());
  if (!result) co_return lx_core::Err<Error>{std::move(result).error()};
  std::vector<Order<models::GetOrderResultData>> out;
  out.reserve(result->data.size());
  for (auto& entry : result->data) {
    Order<models::GetOrderResultData> o;
    o.exchange_order_id = lx_core::domain::exchanges::entities::ExchangeOrderId(entry.order_id);
    o.client_order_id = lx_core::domain::exchanges::entities::ClientOrderId(entry.order_link_id);
    o.price = entry.price;
    o.quantity = entry.qty;
    o.symbol = entry.symbol;
    o.order_type = entry.order_type;
    o.side = entry.side;
    o.time_in_force = entry.time_in_force;
    o.exchange = Exchange::ZoomexInverse;
    // The entry is moved only after its fields were copied, which is also why the loop takes it by
    // non-const reference.
    o.orig = std::move(entry);
    out.push_back(std::move(o));
  }
  co_return out;
}

// Both arguments are unnamed and ignored: the request carries only the authentication parameters,
// and every coin in the reply is returned, so a caller who wants certain coins must filter.
Task<Res<std::vector<UnifiedBalance>>> Client::get_account_balance(std::optional<std::vector<std::string>>,
                                                                   ExtraParams) const {
  auto sent = co_await send_signed(HTTPMethod::GET, "/private/v1/asset/wallet/balance", Query{},
                                   "Get wallet balance", "get_account_balance");
  if (!sent) co_return lx_core::Err<Error>{std::move(sent).error()};
  auto wallet = read_result<models::BalanceMap>(sent.value());
  if (!wallet) co_return lx_core::Err<Error>{std::move(wallet).error()};
  std::vector<UnifiedBalance> out;
  out.reserve(wallet->size());
  // BalanceMap is an ordered map, so the balances come out sorted by coin name. Only two of the
  // figures are carried over.
  for (const auto& [coin, figures] : wallet.value()) {
    UnifiedBalance b;
    b.coin = coin;
    b.wallet_balance = figures.wallet_balance;
    b.available_balance = figures.available_balance;
    b.exchange = Exchange::ZoomexInverse;
    out.push_back(std::move(b));
  }
  co_return out;
}

// Needs no credentials, since the request is unsigned and bypasses send_signed. The pair is
// ignored and the whole symbol map is returned.
Task<Res<SymbolInfoMap>> Client::get_symbol_info(std::optional<CurrencyPair>, ExtraParams) const {
  auto uri = build_uri("/public/v1/symbols", Query{}, false);
  if (!uri) co_return lx_core::Err<Error>{std::move(uri).error()};
  auto sent = co_await common::send_url(rest_client_, HTTPMethod::GET, std::move(uri).value(), "Get order",
                                        "get_symbol_info", common::RawLog{kLogTarget});
  if (!sent) co_return lx_core::Err<Error>{std::move(sent).error()};
  auto symbols = read_result<lx_core::serde::SkippingList<models::SymbolInfoResult>>(sent.value());
  if (!symbols) co_return lx_core::Err<Error>{std::move(symbols).error()};
  // into_unified returns a Res itself, so a contract it cannot convert becomes the error of this
  // call.
  co_return models::into_unified(symbols.value(), Exchange::ZoomexInverse);
}

}  // namespace lx_exchanges::zoomex::inverse::rest::client
