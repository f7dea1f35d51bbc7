#pragma once
// The orders a simulated account holds: the life of one order in the local
// trader's order pool, and an order with its creation time.

#include <string_view>
#include <variant>
#include <vector>

#include "lx_core/domain/exchanges/entities/entity_debug.hpp"
#include "lx_core/domain/exchanges/entities/order_request.hpp"
#include "lx_core/fmt/debug.hpp"
#include "lx_core/utils/time.hpp"
#include "orvane/trader/orders/trade.hpp"

namespace orvane::strategy {

struct Order {
  lx_core::domain::exchanges::entities::OrderRequest params;
  lx_core::utils::time::UtcDateTime created_at{};

  friend bool operator==(const Order&, const Order&) = default;
};

namespace order_state {
// An order that opens or adds to a position, registered, not yet filled.
struct OpenCreated {
  lx_core::domain::exchanges::entities::OrderRequest associated_order_param;
  lx_core::utils::time::UtcDateTime created_at{};
  friend bool operator==(const OpenCreated&, const OpenCreated&) = default;
};
struct OpenPartiallyFilled {
  lx_core::domain::exchanges::entities::OrderRequest associated_order_param;
  lx_core::utils::time::UtcDateTime created_at{};
  std::vector<orvane::trader::Trade> trades;
  friend bool operator==(const OpenPartiallyFilled&, const OpenPartiallyFilled&) = default;
};
struct OpenFilled {
  lx_core::domain::exchanges::entities::OrderRequest associated_order_param;
  lx_core::utils::time::UtcDateTime created_at{};
  std::vector<orvane::trader::Trade> trades;
  friend bool operator==(const OpenFilled&, const OpenFilled&) = default;
};
// An order that reduces or closes a position.
struct CloseCreated {
  lx_core::domain::exchanges::entities::OrderRequest associated_order_param;
  lx_core::utils::time::UtcDateTime created_at{};
  friend bool operator==(const CloseCreated&, const CloseCreated&) = default;
};
struct ClosePartiallyFilled {
  lx_core::domain::exchanges::entities::OrderRequest associated_order_param;
  lx_core::utils::time::UtcDateTime created_at{};
  std::vector<orvane::trader::Trade> trades;
  friend bool operator==(const ClosePartiallyFilled&, const ClosePartiallyFilled&) = default;
};
struct CloseFilled {
  lx_core::domain::exchanges::entities::OrderRequest associated_order_param;
  lx_core::utils::time::UtcDateTime created_at{};
  std::vector<orvane::trader::Trade> trades;
  friend bool operator==(const CloseFilled&, const CloseFilled&) = default;
};
}  // namespace order_state

// Variants in this order: OpenCreated, OpenPartiallyFilled, OpenFilled,
// CloseCreated, ClosePartiallyFilled, CloseFilled.
using OrderState = std::variant<order_state::OpenCreated, order_state::OpenPartiallyFilled, order_state::OpenFilled,
                                order_state::CloseCreated, order_state::ClosePartiallyFilled,
                                order_state::CloseFilled>;

// The request and creation time of any variant.
const lx_core::domain::exchanges::entities::OrderRequest& associated_order_param(const OrderState& s) noexcept;
lx_core::utils::time::UtcDateTime created_at(const OrderState& s) noexcept;
// OpenFilled or CloseFilled.
bool is_filled(const OrderState& s) noexcept;
// One of the three Open variants.
bool is_open(const OrderState& s) noexcept;
// "OpenCreated", ...
std::string_view variant_name(const OrderState& s) noexcept;

// Debug texts: "OpenCreated { associated_order_param: OrderRequest { .. },
// created_at: 2024-01-01T00:00:00Z }", lists in square brackets.
void debug_fmt(lx_core::fmt::DebugWriter& w, const Order& o);
namespace order_state {
void debug_fmt(lx_core::fmt::DebugWriter& w, const OpenCreated& s);
void debug_fmt(lx_core::fmt::DebugWriter& w, const OpenPartiallyFilled& s);
void debug_fmt(lx_core::fmt::DebugWriter& w, const OpenFilled& s);
void debug_fmt(lx_core::fmt::DebugWriter& w, const CloseCreated& s);
void debug_fmt(lx_core::fmt::DebugWriter& w, const ClosePartiallyFilled& s);
void debug_fmt(lx_core::fmt::DebugWriter& w, const CloseFilled& s);
}  // namespace order_state

}  // namespace orvane::strategy

template <>
struct lx_core::fmt::Debug<orvane::strategy::OrderState> {
  static void fmt(DebugWriter& w, const orvane::strategy::OrderState& s) {
    std::visit([&w](const auto& v) { w.value(v); }, s);
  }
};
