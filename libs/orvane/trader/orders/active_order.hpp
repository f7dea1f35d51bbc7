#pragma once
// Orders the engines track as open.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "lx_core/domain/exchanges/entities/currency_pair.hpp"
#include "lx_core/domain/exchanges/entities/exchange.hpp"
#include "lx_core/domain/exchanges/entities/order.hpp"
#include "lx_core/describe/describe.hpp"
#include "lx_core/utils/error.hpp"

namespace orvane::trader {

struct ActiveOrderParams {
  double quantity = 0.0;
  std::optional<double> take_profit;
  std::optional<double> stop_loss;
  lx_core::domain::exchanges::entities::OrderSide side = lx_core::domain::exchanges::entities::OrderSide::Buy;
  bool reduce_only = false;
  double price = 0.0;

  friend bool operator==(const ActiveOrderParams&, const ActiveOrderParams&) = default;
};

// Whether a record's state is unknown, counted over every record of the
// process: while none is unknown, a look for unknown records is skipped.
// Reads and is set as a bool.
class UnknownState {
 public:
  UnknownState(bool unknown = false) noexcept : unknown_(unknown) {  // NOLINT: set as a bool
    if (unknown_) count_.fetch_add(1, std::memory_order_acq_rel);
  }
  UnknownState(const UnknownState& o) noexcept : UnknownState(o.unknown_) {}
  UnknownState& operator=(const UnknownState& o) noexcept { return *this = o.unknown_; }
  UnknownState& operator=(bool unknown) noexcept {
    if (unknown != unknown_) count_.fetch_add(unknown ? 1 : static_cast<std::size_t>(-1), std::memory_order_acq_rel);
    unknown_ = unknown;
    return *this;
  }
  ~UnknownState() {
    if (unknown_) count_.fetch_sub(1, std::memory_order_acq_rel);
  }
  operator bool() const noexcept { return unknown_; }  // NOLINT: reads as a bool
  friend bool operator==(const UnknownState& a, const UnknownState& b) noexcept { return a.unknown_ == b.unknown_; }

  // Whether some record of the process is unknown. None is while this
  // answers false: one made unknown after the answer was not yet.
  static bool any() noexcept { return count_.load(std::memory_order_acquire) > 0; }

 private:
  bool unknown_;
  static std::atomic<std::size_t> count_;
};

struct ActiveOrder {
  ActiveOrderParams params;
  lx_core::domain::exchanges::entities::CurrencyPair symbol;
  std::string client_order_id;
  std::string exchange_order_id;  // empty when the trader has none
  std::int64_t created_time = 0;  // milliseconds since the Unix epoch
  std::int64_t updated_time = 0;
  lx_core::domain::exchanges::entities::Exchange exchange = lx_core::domain::exchanges::entities::Exchange::BybitLinear;
  // Placed, but the answer was lost: whether the order exists is not known
  // yet. The exchange trader asks for it by its client order id, and leaves
  // it out of the lists it hands out until it is found. Not part of the
  // record's JSON form.
  UnknownState state_unknown = false;

  // Both times are the current time (two readings of the clock).
  static ActiveOrder new_(lx_core::domain::exchanges::entities::CurrencyPair symbol,
                          lx_core::domain::exchanges::entities::Exchange exchange,
                          lx_core::domain::exchanges::entities::OrderSide side, double quantity, double price,
                          std::optional<double> take_profit, std::optional<double> stop_loss, bool reduce_only,
                          std::string_view client_order_id, std::string_view exchange_order_id);

  // Sets `params.quantity` to the filled quantity, taken through exact
  // decimal arithmetic (q - (q - filled)). 0.0 sets 0.0. A quantity or fill
  // that is not finite, or too large for 28 decimal digits, is refused and
  // leaves the quantity unchanged.
  lx_core::Res<lx_core::Unit> update_filled_quantity(double filled_quantity);

  friend bool operator==(const ActiveOrder&, const ActiveOrder&) = default;
};

}  // namespace orvane::trader

template <>
struct lx_core::serde::Describe<orvane::trader::ActiveOrderParams> {
  using T = orvane::trader::ActiveOrderParams;
  static constexpr std::string_view name = "ActiveOrderParams";
  static constexpr auto fields =
      std::make_tuple(field<&T::quantity>("quantity"), field<&T::take_profit>("take_profit"),
                      field<&T::stop_loss>("stop_loss"), field<&T::side>("side"),
                      field<&T::reduce_only>("reduce_only"), field<&T::price>("price"));
};

template <>
struct lx_core::serde::Describe<orvane::trader::ActiveOrder> {
  using T = orvane::trader::ActiveOrder;
  static constexpr std::string_view name = "ActiveOrder";
  static constexpr auto fields = std::make_tuple(
      field<&T::params>("params"), field<&T::symbol>("symbol"), field<&T::client_order_id>("client_order_id"),
      field<&T::exchange_order_id>("exchange_order_id"), field<&T::created_time>("created_time"),
      field<&T::updated_time>("updated_time"), field<&T::exchange>("exchange"));
};
