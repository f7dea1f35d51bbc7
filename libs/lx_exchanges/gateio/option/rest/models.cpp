/*
 * Converts Gate.io option records into the unified types: contracts into symbol information, and
 * orders, positions and the account into their unified forms. Contracts come first, because the
 * order conversion looks up the resulting map by contract name and takes the multiplier from it,
 * while the position conversion is handed its multiplier by the caller. Gate.io counts sizes in
 * contracts and marks the side by sign; here they become quantities and an explicit side. Failures
 * are returned as errors, not replaced by defaults.
 */
#include "lx_exchanges/gateio/option/rest/models.hpp"

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <utility>

#include "lx_core/fmt/number.hpp"
#include "lx_core/serde/write.hpp"
#include "lx_core/utils/time.hpp"
#include "lx_exchanges/common/decimal_places.hpp"
#include "lx_exchanges/common/quantity.hpp"
#include "lx_exchanges/gateio/order_text.hpp"

namespace lx_exchanges::gateio::option::rest::models {

using lx_core::domain::exchanges::entities::CurrencyPair;
using lx_core::domain::exchanges::entities::OptionType;
using lx_core::domain::exchanges::entities::OrderSide;
using lx_core::domain::exchanges::entities::OrderType;
using lx_core::domain::exchanges::entities::PositionSide;
using lx_core::domain::exchanges::entities::UnifiedOptionInfo;

// One wording for a contract missing from the loaded list, used by the order conversion here and
// by the client's position query.
lx_core::Error unknown_contract(const std::string& contract) {
  return lx_core::Error("Cannot find symbol info for " + contract + " in exchange " +
                        std::string(lx_core::domain::exchanges::entities::to_string(Exchange::GateIoOption)));
}

lx_core::Res<UnifiedSymbolInfo> into_unified(const SymbolInfoResult& contract) {
  LX_TRY(CurrencyPair pair, CurrencyPair::construct(contract.underlying, {U'_'}));
  // Quantities are multiples of the multiplier, so its decimal places set the quantity precision;
  // the price step does the same for prices.
  LX_TRY(std::uint8_t qty_places, common::decimal_places(contract.multiplier, "multiplier", contract.name));
  LX_TRY(std::uint8_t price_places,
         common::decimal_places(contract.order_price_round, "order price round", contract.name));
  // The largest count of seconds that still fits a signed 64-bit count of milliseconds:
  // 9223372036854775 times 1000 is 9223372036854775000, below the limit of 9223372036854775807.
  // The check has to come before the cast and the multiplication, as signed overflow is undefined.
  constexpr std::uint64_t kMaxSeconds = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) / 1000;
  if (contract.expiration_time > kMaxSeconds) {
    return lx_core::fail("The expiration time " + std::to_string(contract.expiration_time) + " of " + contract.name +
                         " is out of range");
  }
  LX_TRY(auto delivery,
         lx_core::utils::time::get_datetime_from_millis(static_cast<std::int64_t>(contract.expiration_time) * 1000));
  // The bounds are kept twice: max_qty and min_qty as quantities, max_amount and min_amount as
  // contract counts. A minimum of 1 contract at a multiplier of 0.01 is a min_qty of 0.01 and a
  // min_amount of 1.
  LX_TRY(double max_qty, common::contracts_quantity(static_cast<double>(contract.order_size_max), contract.multiplier));
  LX_TRY(double min_qty, common::contracts_quantity(static_cast<double>(contract.order_size_min), contract.multiplier));

  UnifiedOptionInfo option;
  option.price = contract.strike_price;
  option.settle_coin = "USDT";
  option.option_type = contract.is_call ? OptionType::Call : OptionType::Put;
  option.delivery_time = delivery;

  UnifiedSymbolInfo info;
  info.symbol = std::move(pair);
  info.quantity_precision = qty_places;
  info.price_precision = price_places;
  info.option_info = std::move(option);
  info.exchange = Exchange::GateIoOption;
  info.tick_size = contract.order_price_round;
  info.max_qty = max_qty;
  info.min_qty = min_qty;
  info.max_amount = static_cast<double>(contract.order_size_max);
  info.min_amount = static_cast<double>(contract.order_size_min);
  // Read back by the order conversion below; without it an order's size would be taken as its
  // quantity.
  info.quanto_multiplier = contract.multiplier;
  return info;
}

lx_core::Res<SymbolInfoMap> into_unified(const std::vector<SymbolInfoResult>& contracts) {
  SymbolInfoMap out;
  out.reserve(contracts.size());
  for (const SymbolInfoResult& contract : contracts) {
    auto info = into_unified(contract);
    // The first contract that fails ends the conversion, and its own error gives way to this
    // general text.
    if (!info) return lx_core::fail("Failed to convert into UnifiedSymbolInfo");
    // When a name occurs twice, the later record replaces the earlier one.
    out.insert_or_assign(contract.name, std::move(info).value());
  }
  return out;
}

// Shared by the order records of placing, listing and cancelling; R has to offer contract, size,
// id, text, price and tif.
template <class R>
lx_core::Res<UnifiedOrder<R>> into_unified(R record, const SymbolInfoMap& symbols) {
  const auto it = symbols.find(record.contract);
  if (it == symbols.end()) return lx_core::Err<lx_core::Error>{unknown_contract(record.contract)};
  // Zero and NaN both fail the two comparisons and are refused, since the side is read from the
  // sign alone.
  if (!(record.size > 0.0) && !(record.size < 0.0)) {
    return lx_core::fail("Order " + std::to_string(record.id) + " on " + record.contract + " has size " +
                         lx_core::fmt::f64_debug(record.size) + " and therefore no side");
  }
  // A symbol without a multiplier counts as 1.0, which makes one contract one unit of quantity.
  LX_TRY(double quantity, common::contracts_quantity(record.size, it->second.quanto_multiplier.value_or(1.0)));
  using Kind = OrderType::Kind;
  const bool limit = record.tif == TimeInForce::GTC || record.tif == TimeInForce::PostOnly;

  UnifiedOrder<R> order;
  order.exchange_order_id = lx_core::domain::exchanges::entities::ExchangeOrderId(std::to_string(record.id));
  order.client_order_id = client_order_id_of(record.text);
  // The symbol is the full contract name, not the currency pair, so strike, date and type are
  // kept.
  order.symbol = record.contract;
  order.price = record.price;
  order.quantity = quantity;
  order.order_type = OrderType(limit ? Kind::Limit : Kind::Market);
  order.side = record.size > 0.0 ? OrderSide::Buy : OrderSide::Sell;
  order.reduce_only = false;
  order.time_in_force = record.tif;
  order.exchange = Exchange::GateIoOption;
  // The record is moved last because the fields above still read from it.
  order.orig = std::move(record);
  return order;
}

// The template body is visible only in this source, so each record type needs its instantiation
// here; a new one without it fails at link time.
template lx_core::Res<UnifiedOrder<CreateOrderResult>> into_unified(CreateOrderResult, const SymbolInfoMap&);
template lx_core::Res<UnifiedOrder<GetOrderResult>> into_unified(GetOrderResult, const SymbolInfoMap&);
template lx_core::Res<UnifiedOrder<CancelOrderResult>> into_unified(CancelOrderResult, const SymbolInfoMap&);

lx_core::Res<UnifiedPosition> into_unified(const Position& position, double multiplier) {
  LX_TRY(CurrencyPair pair, CurrencyPair::construct(position.contract, {U'_'}));
  LX_TRY(double quantity, common::contracts_quantity(position.size, multiplier));
  UnifiedPosition out;
  out.symbol = std::move(pair);
  out.quantity = quantity;
  // The value is taken at the entry price: a quantity of 0.05 entered at 1200 gives 60.
  out.value = quantity * position.entry_price;
  out.entry_price = position.entry_price;
  out.cumulative_realized_pnl = position.realised_pnl;
  out.unrealized_pnl = position.unrealised_pnl;
  // The price comes from the position's close order, and 0.0 stands for a position without one.
  out.liquidation_price = position.close_order ? position.close_order->price : 0.0;
  out.initial_margin = 0.0;
  out.leverage = 1.0;
  // A size of exactly zero is reported as long.
  out.position_side = position.size >= 0.0 ? PositionSide::OneWayLong : PositionSide::OneWayShort;
  out.exchange = Exchange::GateIoOption;
  return out;
}

lx_core::domain::exchanges::entities::UnifiedBalance into_unified(const OptionsAccount& account) {
  lx_core::domain::exchanges::entities::UnifiedBalance b;
  b.coin = account.currency;
  b.wallet_balance = account.total;
  b.available_balance = account.available;
  b.equity = account.equity;
  b.margin_balance = account.equity;
  b.unrealised_pnl = account.unrealised_pnl;
  // Margin held by positions and by open orders is added up: 120 and 30 give 150.
  b.initial_margin = account.init_margin + account.order_margin;
  b.maintenance_margin = account.maint_margin;
  b.exchange = Exchange::GateIoOption;
  return b;
}

namespace detail {

void u64_text_or_null::serialize(lx_core::serde::Writer& w, const std::optional<std::uint64_t>& v) {
  // An absent number is written as null, so it stays distinct from a zero, which is written as
  // text.
  if (!v) {
    w.null();
    return;
  }
  common::serialize_as_string::serialize(w, *v);
}

}  // namespace detail

}  // namespace lx_exchanges::gateio::option::rest::models
