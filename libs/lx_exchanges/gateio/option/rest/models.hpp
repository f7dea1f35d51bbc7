#pragma once
// The Gate.io options records: the contract of GET /api/v4/options/contracts,
// the option order (placed, listed and cancelled orders share one shape), the
// position of GET /api/v4/options/positions with its close order, and their
// unified conversions, and the options account.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "lx_core/domain/exchanges/entities/balance.hpp"
#include "lx_core/domain/exchanges/entities/order.hpp"
#include "lx_core/domain/exchanges/entities/order_request.hpp"
#include "lx_core/domain/exchanges/entities/order_serde.hpp"
#include "lx_core/domain/exchanges/entities/position.hpp"
#include "lx_core/domain/exchanges/entities/unified.hpp"
#include "lx_core/describe/describe.hpp"
#include "lx_core/serde/deserializer.hpp"
#include "lx_core/utils/error.hpp"
#include "lx_exchanges/common/serialize_as_string.hpp"

namespace lx_exchanges::gateio::option::rest::models {

using lx_core::domain::exchanges::entities::Exchange;
using lx_core::domain::exchanges::entities::SymbolInfoMap;
using lx_core::domain::exchanges::entities::TimeInForce;
using lx_core::domain::exchanges::entities::UnifiedOrder;
using lx_core::domain::exchanges::entities::UnifiedPosition;
using lx_core::domain::exchanges::entities::UnifiedSymbolInfo;

// One option contract. Every field is required; prices Gate.io may send as
// texts are read leniently, the other amounts only as JSON numbers.
struct SymbolInfoResult {
  bool is_active = false;
  std::string mark_price_round;
  std::string settle_fee_rate;
  double bid1_size = 0.0;
  std::string taker_fee_rate;
  std::string price_limit_fee_rate;
  double order_price_round = 0.0;
  std::string tag;
  std::string ref_rebate_rate;
  std::string name;  // BTC_USDT-20240628-50000-C
  double strike_price = 0.0;
  double ask1_price = 0.0;
  std::string ref_discount_rate;
  double order_price_deviate = 0.0;
  double ask1_size = 0.0;
  std::string mark_price_down;
  std::uint64_t orderbook_id = 0;
  bool is_call = false;
  double last_price = 0.0;
  double mark_price = 0.0;
  std::string underlying;  // BTC_USDT
  std::uint64_t create_time = 0;
  std::string settle_limit_fee_rate;
  std::uint64_t orders_limit = 0;
  std::string mark_price_up;
  std::uint64_t position_size = 0;
  std::uint64_t order_size_max = 0;
  std::uint64_t position_limit = 0;
  double multiplier = 0.0;
  std::uint64_t order_size_min = 0;
  std::uint64_t trade_size = 0;
  double underlying_price = 0.0;
  std::string maker_fee_rate;
  std::uint64_t expiration_time = 0;  // seconds since the epoch
  std::uint64_t trade_id = 0;
  std::string bid1_price;

  friend bool operator==(const SymbolInfoResult&, const SymbolInfoResult&) = default;
};

// The unified record of a contract: the underlying pair as symbol, sizes in
// contracts times the multiplier, the strike, kind and delivery time as
// option information (settled in USDT). Refused for an underlying without "_".
lx_core::Res<UnifiedSymbolInfo> into_unified(const SymbolInfoResult& contract);
// Every contract under its name, the later of two equal names winning; any
// contract that does not convert fails the whole map with
// "Failed to convert into UnifiedSymbolInfo".
lx_core::Res<SymbolInfoMap> into_unified(const std::vector<SymbolInfoResult>& contracts);

// "Cannot find symbol info for <contract> in exchange gate_io_option".
lx_core::Error unknown_contract(const std::string& contract);

// One option order. "status" is read as `order_status`; `size` is the signed
// number of contracts (negative for sells).
template <int Reply>
struct OrderRecord {
  std::uint64_t id = 0;
  std::uint64_t create_time = 0;
  std::optional<std::uint64_t> finish_time;
  std::optional<std::string> finish_as;
  std::string order_status;
  std::string contract;
  double size = 0.0;
  std::uint64_t iceberg = 0;
  double price = 0.0;
  bool is_close = false;
  bool is_liq = false;
  TimeInForce tif = TimeInForce::GTC;
  std::int64_t left = 0;
  double fill_price = 0.0;
  std::string text;

  friend bool operator==(const OrderRecord&, const OrderRecord&) = default;
};

using CreateOrderResult = OrderRecord<0>;
using GetOrderResult = OrderRecord<1>;
using CancelOrderResult = OrderRecord<2>;

// The unified order of a record: its contract must be in `symbols` ("Cannot
// find symbol info for <contract> in exchange gate_io_option"); quantity
// |size| x the contract's multiplier; GTC and post-only orders are limit
// orders, the others market orders; the client id is the text without its
// "t-". A record of size 0 (a close order) has no side and is refused, naming
// the order.
template <class R>
lx_core::Res<UnifiedOrder<R>> into_unified(R record, const SymbolInfoMap& symbols);

// The close order Gate.io attaches to a position.
struct PositionCloseOrder {
  std::uint64_t id = 0;
  double price = 0.0;
  bool is_liq = false;

  friend bool operator==(const PositionCloseOrder&, const PositionCloseOrder&) = default;
};

// One open option position.
struct Position {
  std::string contract;
  std::string underlying;
  double entry_price = 0.0;
  double mark_iv = 0.0;
  double mark_price = 0.0;
  double underlying_price = 0.0;
  std::uint64_t pending_orders = 0;
  double realised_pnl = 0.0;
  double unrealised_pnl = 0.0;
  double gamma = 0.0;
  double delta = 0.0;
  double vega = 0.0;
  double theta = 0.0;
  double size = 0.0;
  std::uint64_t user = 0;
  std::optional<PositionCloseOrder> close_order;

  friend bool operator==(const Position&, const Position&) = default;
};

// The unified position: |size| x the contract's multiplier (the contract must
// be in the raw map), valued at the entry price, the close order's price as
// liquidation price, leverage 1.
lx_core::Res<UnifiedPosition> into_unified(const Position& position, double multiplier);

// The options account of GET /api/v4/options/accounts; amounts are decimal
// texts. Only the currency, total and available amount are required.
struct OptionsAccount {
  std::string currency;
  double total = 0.0;
  double available = 0.0;
  std::optional<double> equity;
  double unrealised_pnl = 0.0;
  double init_margin = 0.0;
  double maint_margin = 0.0;
  double order_margin = 0.0;

  friend bool operator==(const OptionsAccount&, const OptionsAccount&) = default;
};

// The one balance of the options account: wallet the total, equity, the
// unrealised result, initial margin (positions' and orders') and maintenance
// margin as Gate.io gives them.
lx_core::domain::exchanges::entities::UnifiedBalance into_unified(const OptionsAccount& account);

namespace detail {

// finish_time on write: its decimal text, or null.
struct u64_text_or_null {
  static void serialize(lx_core::serde::Writer& w, const std::optional<std::uint64_t>& v);
};

template <class T>
constexpr auto order_fields() {
  using lx_core::serde::field;
  using F = lx_core::utils::deserializer::string_or_float;
  using U = lx_core::utils::deserializer::string_or_u64_opt;
  using W = lx_exchanges::common::serialize_as_string;
  return std::make_tuple(
      field<&T::id>("id"), field<&T::create_time>("create_time"),
      field<&T::finish_time>("finish_time").template read_with<U>().template write_with<u64_text_or_null>().default_(),
      field<&T::finish_as>("finish_as"), field<&T::order_status>("order_status").alias("status"),
      field<&T::contract>("contract"), field<&T::size>("size"), field<&T::iceberg>("iceberg"),
      field<&T::price>("price").template read_with<F>().template write_with<W>(), field<&T::is_close>("is_close"),
      field<&T::is_liq>("is_liq"), field<&T::tif>("tif"), field<&T::left>("left"),
      field<&T::fill_price>("fill_price").template read_with<F>().template write_with<W>(), field<&T::text>("text"));
}

}  // namespace detail

}  // namespace lx_exchanges::gateio::option::rest::models

template <>
struct lx_core::serde::Describe<lx_exchanges::gateio::option::rest::models::SymbolInfoResult> {
  using T = lx_exchanges::gateio::option::rest::models::SymbolInfoResult;
  using F = lx_core::utils::deserializer::string_or_float;
  static constexpr std::string_view name = "SymbolInfoResult";
  static constexpr auto fields = std::make_tuple(
      field<&T::is_active>("is_active"), field<&T::mark_price_round>("mark_price_round"),
      field<&T::settle_fee_rate>("settle_fee_rate"), field<&T::bid1_size>("bid1_size"),
      field<&T::taker_fee_rate>("taker_fee_rate"), field<&T::price_limit_fee_rate>("price_limit_fee_rate"),
      field<&T::order_price_round>("order_price_round").read_with<F>(), field<&T::tag>("tag"),
      field<&T::ref_rebate_rate>("ref_rebate_rate"), field<&T::name>("name"),
      field<&T::strike_price>("strike_price").read_with<F>(), field<&T::ask1_price>("ask1_price").read_with<F>(),
      field<&T::ref_discount_rate>("ref_discount_rate"),
      field<&T::order_price_deviate>("order_price_deviate").read_with<F>(), field<&T::ask1_size>("ask1_size"),
      field<&T::mark_price_down>("mark_price_down"), field<&T::orderbook_id>("orderbook_id"),
      field<&T::is_call>("is_call"), field<&T::last_price>("last_price").read_with<F>(),
      field<&T::mark_price>("mark_price").read_with<F>(), field<&T::underlying>("underlying"),
      field<&T::create_time>("create_time"), field<&T::settle_limit_fee_rate>("settle_limit_fee_rate"),
      field<&T::orders_limit>("orders_limit"), field<&T::mark_price_up>("mark_price_up"),
      field<&T::position_size>("position_size"), field<&T::order_size_max>("order_size_max"),
      field<&T::position_limit>("position_limit"), field<&T::multiplier>("multiplier").read_with<F>(),
      field<&T::order_size_min>("order_size_min"), field<&T::trade_size>("trade_size"),
      field<&T::underlying_price>("underlying_price").read_with<F>(), field<&T::maker_fee_rate>("maker_fee_rate"),
      field<&T::expiration_time>("expiration_time"), field<&T::trade_id>("trade_id"),
      field<&T::bid1_price>("bid1_price"));
};

template <>
struct lx_core::serde::Describe<lx_exchanges::gateio::option::rest::models::CreateOrderResult> {
  static constexpr std::string_view name = "CreateOrderResult";
  static constexpr auto fields = lx_exchanges::gateio::option::rest::models::detail::order_fields<
      lx_exchanges::gateio::option::rest::models::CreateOrderResult>();
};
template <>
struct lx_core::serde::Describe<lx_exchanges::gateio::option::rest::models::GetOrderResult> {
  static constexpr std::string_view name = "GetOrderResult";
  static constexpr auto fields = lx_exchanges::gateio::option::rest::models::detail::order_fields<
      lx_exchanges::gateio::option::rest::models::GetOrderResult>();
};
template <>
struct lx_core::serde::Describe<lx_exchanges::gateio::option::rest::models::CancelOrderResult> {
  static constexpr std::string_view name = "CancelOrderResult";
  static constexpr auto fields = lx_exchanges::gateio::option::rest::models::detail::order_fields<
      lx_exchanges::gateio::option::rest::models::CancelOrderResult>();
};

template <>
struct lx_core::serde::Describe<lx_exchanges::gateio::option::rest::models::OptionsAccount> {
  using T = lx_exchanges::gateio::option::rest::models::OptionsAccount;
  using F = lx_core::utils::deserializer::string_or_float;
  static constexpr std::string_view name = "OptionsAccount";
  static constexpr auto fields = std::make_tuple(
      field<&T::currency>("currency"), field<&T::total>("total").read_with<F>(),
      field<&T::available>("available").read_with<F>(),
      field<&T::equity>("equity").read_with<lx_core::utils::deserializer::string_or_float_opt>().default_(),
      field<&T::unrealised_pnl>("unrealised_pnl").read_with<F>().default_(),
      field<&T::init_margin>("init_margin").read_with<F>().default_(),
      field<&T::maint_margin>("maint_margin").read_with<F>().default_(),
      field<&T::order_margin>("order_margin").read_with<F>().default_());
};

template <>
struct lx_core::serde::Describe<lx_exchanges::gateio::option::rest::models::PositionCloseOrder> {
  using T = lx_exchanges::gateio::option::rest::models::PositionCloseOrder;
  static constexpr std::string_view name = "PositionCloseOrder";
  static constexpr auto fields =
      std::make_tuple(field<&T::id>("id"),
                      field<&T::price>("price").read_with<lx_core::utils::deserializer::string_or_float>(),
                      field<&T::is_liq>("is_liq"));
};

template <>
struct lx_core::serde::Describe<lx_exchanges::gateio::option::rest::models::Position> {
  using T = lx_exchanges::gateio::option::rest::models::Position;
  using F = lx_core::utils::deserializer::string_or_float;
  static constexpr std::string_view name = "Position";
  static constexpr auto fields = std::make_tuple(
      field<&T::contract>("contract"), field<&T::underlying>("underlying"),
      field<&T::entry_price>("entry_price").read_with<F>(), field<&T::mark_iv>("mark_iv").read_with<F>(),
      field<&T::mark_price>("mark_price").read_with<F>(),
      field<&T::underlying_price>("underlying_price").read_with<F>(), field<&T::pending_orders>("pending_orders"),
      field<&T::realised_pnl>("realised_pnl").read_with<F>(),
      field<&T::unrealised_pnl>("unrealised_pnl").read_with<F>(), field<&T::gamma>("gamma").read_with<F>(),
      field<&T::delta>("delta").read_with<F>(), field<&T::vega>("vega").read_with<F>(),
      field<&T::theta>("theta").read_with<F>(), field<&T::size>("size"), field<&T::user>("user"),
      field<&T::close_order>("close_order"));
};
