#pragma once
// The exchange-neutral client interface the engine holds (UnifiedRestClient),
// its result types, and the one adapter that makes it from any market
// client's native operations (traits.hpp):
//
//   std::unique_ptr<UnifiedRestClient> c = make_unified_client<BybitSpotClient>(config);
//   auto placed = co_await c->unified_create_order(order);   // Result<OrderResponse, UnifiedRestClientError>
//
// Every unified operation calls the native operation of the same meaning;
// a native failure arrives unchanged as UnifiedRestClientError's Exchange
// member, a reply record that cannot be written as JSON as its SerDe member.
// Nothing is retried here and no state is kept between calls.

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "lx_core/domain/exchanges/entities/order_id.hpp"
#include "lx_core/domain/exchanges/traits.hpp"
#include "lx_core/fmt/debug.hpp"
#include "lx_core/serde/json_error.hpp"
#include "lx_core/serde/read.hpp"
#include "lx_core/serde/write.hpp"
#include "lx_core/utils/error.hpp"
#include "lx_core/utils/result.hpp"

namespace lx_core::domain::exchanges {

using entities::ClientOrderId;
using entities::ExchangeOrderId;
using entities::UnifiedGetOrder;

// The result of a unified create, amend or cancel.
struct OrderResponse {
  Exchange exchange = Exchange::BinanceSpot;
  ExchangeOrderId exchange_order_id;
  ClientOrderId client_order_id;
  // The exchange's own reply record for this order, as JSON.
  boost::json::value orig;

  friend bool operator==(const OrderResponse&, const OrderResponse&) = default;
};

// OrderResponse { exchange: BybitLinear, exchange_order_id: ExchangeOrderId("1"),
// client_order_id: ClientOrderId("c"), orig: Object {"a": Number(1)} }
void debug_fmt(fmt::DebugWriter& w, const OrderResponse& r);
// The debug form of a JSON value: Null, Bool(true), Number(1.5),
// String("x"), Array [..], Object {"k": ..}.
void debug_json_value(fmt::DebugWriter& w, const boost::json::value& v);

// The failure of a unified operation.
class UnifiedRestClientError {
 public:
  enum class Kind : std::uint8_t { Exchange, SerDe };

  UnifiedRestClientError() = default;
  // Exchange: any failure of the native operation, unchanged.
  UnifiedRestClientError(Error error) : v_(std::in_place_index<0>, std::move(error)) {}  // NOLINT: implicit
  // SerDe: a record that could not be written as JSON.
  UnifiedRestClientError(serde::JsonError error)  // NOLINT: implicit
      : v_(std::in_place_index<1>, std::move(error)) {}

  Kind kind() const noexcept { return v_.index() == 0 ? Kind::Exchange : Kind::SerDe; }
  // The inner error (the source) of either member; null for the other member.
  const Error* exchange_error() const noexcept { return std::get_if<0>(&v_); }
  const serde::JsonError* serde_error() const noexcept { return std::get_if<1>(&v_); }

  // "An error occurred while calling the exchange's rest API: <error>" or
  // "An error occurred while parsing the response from the exchange's rest API: <error>".
  std::string to_string() const;
  // Exchange(<error's diagnostic text>) or SerDe(Error("..", line: L, column: C)).
  std::string debug() const;

  friend bool operator==(const UnifiedRestClientError&, const UnifiedRestClientError&) = default;
  friend std::ostream& operator<<(std::ostream& os, const UnifiedRestClientError& e);

 private:
  std::variant<Error, serde::JsonError> v_;
};

void debug_fmt(fmt::DebugWriter& w, const UnifiedRestClientError& e);

template <class T>
using UnifiedResult = Result<T, UnifiedRestClientError>;

// The interface the engine holds for every market. All operations take the
// client by shared reference, so one client serves several tasks at once.
class UnifiedRestClient : public BaseClient {
 public:
  // The client's debug text.
  virtual void fmt(::lx_core::fmt::DebugWriter& w) const = 0;

  virtual Task<UnifiedResult<OrderResponse>> unified_create_order(OrderRequest order) const = 0;
  virtual Task<UnifiedResult<OrderResponse>> unified_replace_order(ReplaceOrderRequest request) const = 0;
  virtual Task<UnifiedResult<OrderResponse>> unified_cancel_order(CancelOrderRequest request) const = 0;
  virtual Task<UnifiedResult<void>> unified_cancel_all_orders(CancelAllOrdersRequest request) const = 0;
  virtual Task<UnifiedResult<std::vector<UnifiedGetOrder>>> unified_get_open_orders(
      std::optional<CurrencyPair> currency_pair, ExtraParams extra_params) const = 0;
  virtual Task<UnifiedResult<std::vector<UnifiedPosition>>> unified_get_open_positions(
      std::optional<CurrencyPair> currency_pair, ExtraParams extra_params) const = 0;
  virtual Task<UnifiedResult<std::vector<UnifiedBalance>>> unified_get_wallet_balance(
      std::optional<std::vector<std::string>> coins, ExtraParams extra_params) const = 0;
  virtual Task<UnifiedResult<SymbolInfoMap>> unified_symbol_info(std::optional<CurrencyPair> currency_pair,
                                                                 ExtraParams extra_params) const = 0;
  virtual Task<UnifiedResult<UnifiedOrderBook>> unified_order_book_snapshot(CurrencyPair currency_pair,
                                                                            ExtraParams extra_params) const = 0;
  virtual Task<UnifiedResult<UnifiedFundingRate>> unified_funding_rate(CurrencyPair currency_pair) const = 0;
  virtual Task<UnifiedResult<std::vector<OrderResponse>>> unified_batch_create_order(
      std::vector<OrderRequest> orders) const = 0;
  virtual Task<UnifiedResult<std::vector<OrderResponse>>> unified_batch_replace_order(
      std::vector<ReplaceOrderRequest> requests) const = 0;
  virtual Task<UnifiedResult<std::vector<OrderResponse>>> unified_batch_cancel_order(
      std::vector<CancelOrderRequest> requests) const = 0;
  virtual Task<UnifiedResult<std::vector<UnifiedSpotMarginInfo>>> unified_get_spot_margin_info(
      std::vector<std::string> coins) const = 0;
  virtual Task<UnifiedResult<bool>> unified_get_current_hedge_mode(ExtraParams extra_params) const = 0;
  virtual Task<UnifiedResult<UnifiedOrderUpdate>> unified_get_order(CurrencyPair currency_pair,
                                                                    std::string client_order_id) const = 0;
};

inline void debug_fmt(fmt::DebugWriter& w, const UnifiedRestClient& c) { c.fmt(w); }

// ---------------------------------------------------------------- reductions

// A record as a JSON value, through its JSON writer; fails when the writer's
// text does not read back as JSON.
template <class R>
Result<boost::json::value, serde::JsonError> record_to_json_value(const R& record) {
  return serde::from_str<boost::json::value>(serde::to_json(record));
}

// The market, the two identifiers and the record as JSON; the order's other
// fields are dropped.
template <class R>
Result<OrderResponse, serde::JsonError> to_order_response(UnifiedOrder<R> order) {
  auto orig = record_to_json_value(order.orig);
  if (!orig) return Err<serde::JsonError>{std::move(orig).error()};
  return OrderResponse{order.exchange, std::move(order.exchange_order_id), std::move(order.client_order_id),
                       std::move(orig).value()};
}

// Every order in list order; the first that fails ends the reduction.
template <class R>
Result<std::vector<OrderResponse>, serde::JsonError> to_order_responses(std::vector<UnifiedOrder<R>> orders) {
  std::vector<OrderResponse> out;
  out.reserve(orders.size());
  for (auto& order : orders) {
    auto response = to_order_response(std::move(order));
    if (!response) return Err<serde::JsonError>{std::move(response).error()};
    out.push_back(std::move(response).value());
  }
  return out;
}

// ---------------------------------------------------------------- the adapter

namespace rest_caller_detail {

template <class T>
UnifiedResult<T> pass(Res<T> r) {
  if (!r) return Err<UnifiedRestClientError>{std::move(r).error()};
  if constexpr (std::is_void_v<T>)
    return {};
  else
    return std::move(r).value();
}

template <class T>
UnifiedResult<T> from_serde(Result<T, serde::JsonError> r) {
  if (!r) return Err<UnifiedRestClientError>{std::move(r).error()};
  return std::move(r).value();
}

}  // namespace rest_caller_detail

// The unified operations of the market client `Native` (a RestClient<Native>
// with the identity operations of BaseClient). The adapter owns the client.
template <class Native>
class UnifiedRestAdapter final : public UnifiedRestClient {
 public:
  template <class... Args>
  explicit UnifiedRestAdapter(Args&&... args) : native_(std::forward<Args>(args)...) {}

  const Native& native() const noexcept { return native_; }

  Task<std::string> base_url() const override { co_return co_await native_.base_url(); }
  std::string client_id() const override { return native_.client_id(); }
  Exchange exchange() const override { return native_.exchange(); }

  // The market client's own debug form where it has one, otherwise its
  // market and client id.
  void fmt(::lx_core::fmt::DebugWriter& w) const override {
    if constexpr (::lx_core::fmt::Debuggable<Native>) {
      w.value(native_);
    } else {
      w.struct_("RestClient").field("exchange", native_.exchange()).field("client_id", native_.client_id()).finish();
    }
  }

  Task<UnifiedResult<OrderResponse>> unified_create_order(OrderRequest order) const override {
    auto placed = co_await native_.place_order(std::move(order));
    co_return order_response(std::move(placed));
  }
  Task<UnifiedResult<OrderResponse>> unified_replace_order(ReplaceOrderRequest request) const override {
    auto replaced = co_await native_.replace_order(std::move(request));
    co_return order_response(std::move(replaced));
  }
  Task<UnifiedResult<OrderResponse>> unified_cancel_order(CancelOrderRequest request) const override {
    auto cancelled = co_await native_.cancel_order(std::move(request));
    co_return order_response(std::move(cancelled));
  }
  Task<UnifiedResult<void>> unified_cancel_all_orders(CancelAllOrdersRequest request) const override {
    auto done = co_await native_.cancel_all_orders(std::move(request));
    co_return rest_caller_detail::pass(std::move(done));
  }
  Task<UnifiedResult<std::vector<UnifiedGetOrder>>> unified_get_open_orders(
      std::optional<CurrencyPair> currency_pair, ExtraParams extra_params) const override {
    auto orders = co_await native_.get_open_orders(std::move(currency_pair), std::move(extra_params));
    if (!orders) co_return Err<UnifiedRestClientError>{std::move(orders).error()};
    co_return entities::collect_open_orders(std::move(orders).value());
  }
  Task<UnifiedResult<std::vector<UnifiedPosition>>> unified_get_open_positions(
      std::optional<CurrencyPair> currency_pair, ExtraParams extra_params) const override {
    auto positions = co_await native_.get_open_positions(std::move(currency_pair), std::move(extra_params));
    co_return rest_caller_detail::pass(std::move(positions));
  }
  Task<UnifiedResult<std::vector<UnifiedBalance>>> unified_get_wallet_balance(
      std::optional<std::vector<std::string>> coins, ExtraParams extra_params) const override {
    auto balances = co_await native_.get_account_balance(std::move(coins), std::move(extra_params));
    co_return rest_caller_detail::pass(std::move(balances));
  }
  Task<UnifiedResult<SymbolInfoMap>> unified_symbol_info(std::optional<CurrencyPair> currency_pair,
                                                         ExtraParams extra_params) const override {
    auto infos = co_await native_.get_symbol_info(std::move(currency_pair), std::move(extra_params));
    co_return rest_caller_detail::pass(std::move(infos));
  }
  Task<UnifiedResult<UnifiedOrderBook>> unified_order_book_snapshot(CurrencyPair currency_pair,
                                                                    ExtraParams extra_params) const override {
    auto book = co_await native_.get_order_book_snapshot(std::move(currency_pair), std::move(extra_params));
    co_return rest_caller_detail::pass(std::move(book));
  }
  Task<UnifiedResult<UnifiedFundingRate>> unified_funding_rate(CurrencyPair currency_pair) const override {
    auto rate = co_await native_.get_funding_rate(std::move(currency_pair));
    co_return rest_caller_detail::pass(std::move(rate));
  }
  Task<UnifiedResult<std::vector<OrderResponse>>> unified_batch_create_order(
      std::vector<OrderRequest> orders) const override {
    auto placed = co_await native_.place_batch_order(std::move(orders));
    co_return order_responses(std::move(placed));
  }
  Task<UnifiedResult<std::vector<OrderResponse>>> unified_batch_replace_order(
      std::vector<ReplaceOrderRequest> requests) const override {
    auto replaced = co_await native_.replace_batch_order(std::move(requests));
    co_return order_responses(std::move(replaced));
  }
  Task<UnifiedResult<std::vector<OrderResponse>>> unified_batch_cancel_order(
      std::vector<CancelOrderRequest> requests) const override {
    auto cancelled = co_await native_.cancel_batch_order(std::move(requests));
    co_return order_responses(std::move(cancelled));
  }
  Task<UnifiedResult<std::vector<UnifiedSpotMarginInfo>>> unified_get_spot_margin_info(
      std::vector<std::string> coins) const override {
    auto infos = co_await native_.get_spot_margin_info(std::move(coins));
    co_return rest_caller_detail::pass(std::move(infos));
  }
  Task<UnifiedResult<bool>> unified_get_current_hedge_mode(ExtraParams extra_params) const override {
    auto hedge = co_await native_.get_current_hedge_mode(std::move(extra_params));
    co_return rest_caller_detail::pass(std::move(hedge));
  }
  Task<UnifiedResult<UnifiedOrderUpdate>> unified_get_order(CurrencyPair currency_pair,
                                                            std::string client_order_id) const override {
    auto update = co_await native_.get_order_details(std::move(currency_pair), std::move(client_order_id));
    co_return rest_caller_detail::pass(std::move(update));
  }

 private:
  template <class R>
  static UnifiedResult<OrderResponse> order_response(Res<UnifiedOrder<R>> native) {
    if (!native) return Err<UnifiedRestClientError>{std::move(native).error()};
    return rest_caller_detail::from_serde(to_order_response(std::move(native).value()));
  }
  template <class R>
  static UnifiedResult<std::vector<OrderResponse>> order_responses(Res<std::vector<UnifiedOrder<R>>> native) {
    if (!native) return Err<UnifiedRestClientError>{std::move(native).error()};
    return rest_caller_detail::from_serde(to_order_responses(std::move(native).value()));
  }

  Native native_;
};

// A ready market client behind the interface the engine holds.
template <class Native, class... Args>
std::unique_ptr<UnifiedRestClient> make_unified_client(Args&&... args) {
  return std::make_unique<UnifiedRestAdapter<Native>>(std::forward<Args>(args)...);
}

}  // namespace lx_core::domain::exchanges
