#pragma once
// The Gate.io spot records: the currency-pair list, the order record (placed,
// listed, amended and cancelled orders share one shape), batch entries, the
// order book, and their unified conversions. The spot-margin market reads the
// same records.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>
#include <vector>

#include "lx_core/domain/exchanges/entities/balance.hpp"
#include "lx_core/domain/exchanges/entities/market.hpp"
#include "lx_core/domain/exchanges/entities/order.hpp"
#include "lx_core/domain/exchanges/entities/order_request.hpp"
#include "lx_core/domain/exchanges/entities/order_serde.hpp"
#include "lx_core/domain/exchanges/entities/unified.hpp"
#include "lx_core/describe/describe.hpp"
#include "lx_core/serde/deserializer.hpp"
#include "lx_core/utils/error.hpp"
#include "lx_exchanges/common/serialize_as_string.hpp"

namespace lx_exchanges::gateio::spot::rest::models {

using lx_core::domain::exchanges::entities::CurrencyPair;
using lx_core::domain::exchanges::entities::Exchange;
using lx_core::domain::exchanges::entities::OrderSide;
using lx_core::domain::exchanges::entities::OrderType;
using lx_core::domain::exchanges::entities::SymbolInfoMap;
using lx_core::domain::exchanges::entities::TimeInForce;
using lx_core::domain::exchanges::entities::UnifiedOrder;

// One pair of GET /api/v4/spot/currency_pairs.
struct SymbolInfoResult {
  std::string id;
  std::string base;
  std::string quote;
  std::string fee;
  std::optional<double> min_base_amount;
  std::optional<double> min_quote_amount;
  std::uint32_t amount_precision = 0;
  std::uint32_t precision = 0;
  std::string trade_status;
  std::uint64_t sell_start = 0;
  std::uint64_t buy_start = 0;

  friend bool operator==(const SymbolInfoResult&, const SymbolInfoResult&) = default;
};

// The unified information of one pair for `exchange`: decimal places kept in
// 8 bits (larger values saturate at 255), tick 10^-precision, no maximum,
// minimum quantity min_base_amount (else 0), minimum amount min_quote_amount
// (else 1).
lx_core::domain::exchanges::entities::UnifiedSymbolInfo into_unified(const SymbolInfoResult& pair, Exchange exchange);
// Every pair under "<base>_<quote>"; the later of two equal keys wins.
SymbolInfoMap into_unified(const std::vector<SymbolInfoResult>& pairs, Exchange exchange);

// One price level: two decimal texts, price then amount.
struct Level {
  double price = 0.0;
  double amount = 0.0;
};

// One Gate.io spot order, as placement, amendment, cancellation and the
// order list report it. "type" is read as `order_type`. The three replies
// share the shape under their own names.
template <int Reply>
struct OrderRecord {
  std::string id;
  std::string text;
  std::string create_time;
  std::string update_time;
  std::uint64_t create_time_ms = 0;
  std::uint64_t update_time_ms = 0;
  std::string currency_pair;
  std::string status;
  OrderType order_type;
  std::string account;
  OrderSide side = OrderSide::Buy;
  std::string iceberg;
  double amount = 0.0;
  double price = 0.0;
  TimeInForce time_in_force = TimeInForce::GTC;
  std::string left;
  std::string filled_total;
  std::optional<std::string> avg_deal_price;
  std::string fee;
  std::string fee_currency;
  std::string point_fee;
  std::string gt_fee;
  bool gt_discount = false;
  std::string rebated_fee;
  std::string rebated_fee_currency;

  friend bool operator==(const OrderRecord&, const OrderRecord&) = default;
};

using CreateOrderResult = OrderRecord<0>;
using GetOrderResult = OrderRecord<1>;
using CancelOrderResult = OrderRecord<2>;

// The unified order of a record: the pair must be in `symbols` ("Cannot find
// symbol info for <pair> in exchange <exchange text>"); the unified type
// follows the time in force (GTC and post-only are limit orders, the others
// market orders); the client id is the text without its "t-". A market
// buy's amount is in the quote currency and Gate.io gives it the price 0, so
// its base quantity is filled_total / avg_deal_price once something filled,
// else amount / the price (the record's, else `last_price`, the price the
// order was sent with); 0 when no price is known.
template <class R>
lx_core::Res<UnifiedOrder<R>> into_unified(const R& record, const SymbolInfoMap& symbols, Exchange exchange,
                                           std::optional<double> last_price = std::nullopt);

// One currency of GET /api/v4/spot/accounts; amounts are decimal texts.
struct SpotAccount {
  std::string currency;
  double available = 0.0;
  double locked = 0.0;

  friend bool operator==(const SpotAccount&, const SpotAccount&) = default;
};

// The balance of one currency: wallet available + locked.
lx_core::domain::exchanges::entities::UnifiedBalance into_unified(const SpotAccount& account, Exchange exchange);

// An entry of a batch placement that Gate.io refused.
struct BatchOrderRejection {
  bool succeeded = false;
  std::string label;
  std::string message;
  std::string text;
  std::string currency_pair;

  friend bool operator==(const BatchOrderRejection&, const BatchOrderRejection&) = default;
};
// An entry of a batch placement: the placed order, or its refusal.
using CreateBatchOrderResult = std::variant<CreateOrderResult, BatchOrderRejection>;

// One entry of a batch cancellation.
struct CancelBatchOrderResult {
  std::string id;
  bool succeeded = false;
  std::string currency_pair;
  std::string label;
  std::string message;
  std::string account;

  friend bool operator==(const CancelBatchOrderResult&, const CancelBatchOrderResult&) = default;
};

// GET /api/v4/spot/order_book with "with_id".
struct OrderBookSnapshot {
  std::uint64_t id = 0;
  std::uint64_t current = 0;
  std::uint64_t update = 0;
  std::vector<Level> asks;
  std::vector<Level> bids;
};

// The unified book of `pair`, stamped with the time of reading.
lx_core::domain::exchanges::entities::UnifiedOrderBook book_into_unified(const OrderBookSnapshot& book,
                                                                         CurrencyPair pair, Exchange exchange);

namespace detail {
// Reads `succeeded` of a refusal: only false.
struct only_false {
  static bool deserialize(lx_core::serde::Reader& r, bool& out);
};

template <class T>
constexpr auto order_fields() {
  using lx_core::serde::field;
  using F = lx_core::utils::deserializer::string_or_float;
  using W = lx_exchanges::common::serialize_as_string;
  return std::make_tuple(
      field<&T::id>("id"), field<&T::text>("text"), field<&T::create_time>("create_time"),
      field<&T::update_time>("update_time"), field<&T::create_time_ms>("create_time_ms"),
      field<&T::update_time_ms>("update_time_ms"), field<&T::currency_pair>("currency_pair"),
      field<&T::status>("status"), field<&T::order_type>("order_type").alias("type"), field<&T::account>("account"),
      field<&T::side>("side"), field<&T::iceberg>("iceberg"), field<&T::amount>("amount").template read_with<F>().template write_with<W>(),
      field<&T::price>("price").template read_with<F>().template write_with<W>(), field<&T::time_in_force>("time_in_force"),
      field<&T::left>("left"), field<&T::filled_total>("filled_total"), field<&T::avg_deal_price>("avg_deal_price"),
      field<&T::fee>("fee"), field<&T::fee_currency>("fee_currency"), field<&T::point_fee>("point_fee"),
      field<&T::gt_fee>("gt_fee"), field<&T::gt_discount>("gt_discount"), field<&T::rebated_fee>("rebated_fee"),
      field<&T::rebated_fee_currency>("rebated_fee_currency"));
}
}  // namespace detail

}  // namespace lx_exchanges::gateio::spot::rest::models

template <>
struct lx_core::serde::Describe<lx_exchanges::gateio::spot::rest::models::SymbolInfoResult> {
  using T = lx_exchanges::gateio::spot::rest::models::SymbolInfoResult;
  using FOpt = lx_core::utils::deserializer::string_or_float_opt;
  static constexpr std::string_view name = "SymbolInfoResult";
  static constexpr auto fields = std::make_tuple(
      field<&T::id>("id"), field<&T::base>("base"), field<&T::quote>("quote"), field<&T::fee>("fee"),
      field<&T::min_base_amount>("min_base_amount").read_with<FOpt>().default_(),
      field<&T::min_quote_amount>("min_quote_amount").read_with<FOpt>().default_(),
      field<&T::amount_precision>("amount_precision"), field<&T::precision>("precision"),
      field<&T::trade_status>("trade_status"), field<&T::sell_start>("sell_start"), field<&T::buy_start>("buy_start"));
};

template <>
struct lx_core::serde::Describe<lx_exchanges::gateio::spot::rest::models::SpotAccount> {
  using T = lx_exchanges::gateio::spot::rest::models::SpotAccount;
  static constexpr auto S = &lx_core::utils::deserializer::de_str<double>;
  static constexpr std::string_view name = "SpotAccount";
  static constexpr auto fields =
      std::make_tuple(field<&T::currency>("currency"), field<&T::available>("available").read_with<S>(),
                      field<&T::locked>("locked").read_with<S>());
};

template <>
struct lx_core::serde::Describe<lx_exchanges::gateio::spot::rest::models::Level> {
  using T = lx_exchanges::gateio::spot::rest::models::Level;
  static constexpr std::string_view name = "Level";
  static constexpr auto fields =
      std::make_tuple(field<&T::price>("price").read_with<&lx_core::utils::deserializer::de_str<double>>(),
                      field<&T::amount>("amount").read_with<&lx_core::utils::deserializer::de_str<double>>());
};

template <>
struct lx_core::serde::Describe<lx_exchanges::gateio::spot::rest::models::CreateOrderResult> {
  static constexpr std::string_view name = "CreateOrderResult";
  static constexpr auto fields =
      lx_exchanges::gateio::spot::rest::models::detail::order_fields<lx_exchanges::gateio::spot::rest::models::CreateOrderResult>();
};
template <>
struct lx_core::serde::Describe<lx_exchanges::gateio::spot::rest::models::GetOrderResult> {
  static constexpr std::string_view name = "GetOrderResult";
  static constexpr auto fields =
      lx_exchanges::gateio::spot::rest::models::detail::order_fields<lx_exchanges::gateio::spot::rest::models::GetOrderResult>();
};
template <>
struct lx_core::serde::Describe<lx_exchanges::gateio::spot::rest::models::CancelOrderResult> {
  static constexpr std::string_view name = "CancelOrderResult";
  static constexpr auto fields =
      lx_exchanges::gateio::spot::rest::models::detail::order_fields<lx_exchanges::gateio::spot::rest::models::CancelOrderResult>();
};

template <>
struct lx_core::serde::Describe<lx_exchanges::gateio::spot::rest::models::BatchOrderRejection> {
  using T = lx_exchanges::gateio::spot::rest::models::BatchOrderRejection;
  static constexpr std::string_view name = "BatchOrderRejection";
  static constexpr auto fields =
      std::make_tuple(field<&T::succeeded>("succeeded").read_with<lx_exchanges::gateio::spot::rest::models::detail::only_false>(),
                      field<&T::label>("label"), field<&T::message>("message"), field<&T::text>("text").default_(),
                      field<&T::currency_pair>("currency_pair").default_());
};

template <>
struct lx_core::serde::Describe<lx_exchanges::gateio::spot::rest::models::CreateBatchOrderResult> {
  static constexpr std::string_view name = "CreateBatchOrderResult";
  static constexpr auto choice = untagged();
};

template <>
struct lx_core::serde::Describe<lx_exchanges::gateio::spot::rest::models::CancelBatchOrderResult> {
  using T = lx_exchanges::gateio::spot::rest::models::CancelBatchOrderResult;
  static constexpr std::string_view name = "CancelBatchOrderResult";
  static constexpr auto fields = std::make_tuple(
      field<&T::id>("id"), field<&T::succeeded>("succeeded"), field<&T::currency_pair>("currency_pair"),
      field<&T::label>("label").default_(), field<&T::message>("message").default_(),
      field<&T::account>("account").default_());
};

template <>
struct lx_core::serde::Describe<lx_exchanges::gateio::spot::rest::models::OrderBookSnapshot> {
  using T = lx_exchanges::gateio::spot::rest::models::OrderBookSnapshot;
  static constexpr std::string_view name = "OrderBookSnapshot";
  static constexpr auto fields =
      std::make_tuple(field<&T::id>("id"), field<&T::current>("current"), field<&T::update>("update"),
                      field<&T::asks>("asks"), field<&T::bids>("bids"));
};
