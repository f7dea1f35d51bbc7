/*
 * Answers questions about an order's state whichever of the six variants it holds, and writes
 * orders and states as debug text. The request and creation time are read by visiting the variant,
 * while the open test and the variant's name go by its index and so depend on the order in which
 * OrderState lists its alternatives.
 */
#include "orvane/trader/orders/order_state.hpp"

namespace orvane::strategy {

// The lambda returns a reference, so the request is not copied; it points into `s` and ends when
// `s` is destroyed or takes on another variant.
const lx_core::domain::exchanges::entities::OrderRequest& associated_order_param(const OrderState& s) noexcept {
  return std::visit([](const auto& v) -> const auto& { return v.associated_order_param; }, s);
}

lx_core::utils::time::UtcDateTime created_at(const OrderState& s) noexcept {
  return std::visit([](const auto& v) { return v.created_at; }, s);
}

bool is_filled(const OrderState& s) noexcept {
  return std::holds_alternative<order_state::OpenFilled>(s) || std::holds_alternative<order_state::CloseFilled>(s);
}

// Indexes 0 to 2 are the Open variants; CloseCreated, at 3, is the first that fails.
bool is_open(const OrderState& s) noexcept { return s.index() <= 2; }

std::string_view variant_name(const OrderState& s) noexcept {
  // Must follow OrderState's order: index 3 gives "CloseCreated". A reordering there still
  // compiles but returns wrong names.
  static constexpr std::string_view names[] = {"OpenCreated",  "OpenPartiallyFilled",  "OpenFilled",
                                               "CloseCreated", "ClosePartiallyFilled", "CloseFilled"};
  return names[s.index()];
}

void debug_fmt(lx_core::fmt::DebugWriter& w, const Order& o) {
  w.struct_("Order").field("params", o.params).field("created_at", o.created_at).finish();
}

namespace order_state {
namespace {
template <class S>
void without_trades(lx_core::fmt::DebugWriter& w, std::string_view name, const S& s) {
  w.struct_(name).field("associated_order_param", s.associated_order_param).field("created_at", s.created_at).finish();
}
// Only for states with a `trades` member; the two Created states have none and would not compile
// here.
template <class S>
void with_trades(lx_core::fmt::DebugWriter& w, std::string_view name, const S& s) {
  w.struct_(name)
      .field("associated_order_param", s.associated_order_param)
      .field("created_at", s.created_at)
      .field("trades", s.trades)
      .finish();
}
}  // namespace

void debug_fmt(lx_core::fmt::DebugWriter& w, const OpenCreated& s) { without_trades(w, "OpenCreated", s); }
void debug_fmt(lx_core::fmt::DebugWriter& w, const OpenPartiallyFilled& s) {
  with_trades(w, "OpenPartiallyFilled", s);
}
void debug_fmt(lx_core::fmt::DebugWriter& w, const OpenFilled& s) { with_trades(w, "OpenFilled", s); }
void debug_fmt(lx_core::fmt::DebugWriter& w, const CloseCreated& s) { without_trades(w, "CloseCreated", s); }
void debug_fmt(lx_core::fmt::DebugWriter& w, const ClosePartiallyFilled& s) {
  with_trades(w, "ClosePartiallyFilled", s);
}
void debug_fmt(lx_core::fmt::DebugWriter& w, const CloseFilled& s) { with_trades(w, "CloseFilled", s); }
}  // namespace order_state

}  // namespace orvane::strategy
