#include "lx_core/domain/exchanges/traits.hpp"

#include "lx_core/serde/write.hpp"

namespace lx_core::domain::exchanges {

namespace {

constexpr std::array<std::string_view, kNativeOpCount> kNativeOpNames{
    "place_order",          "cancel_order",           "cancel_all_orders",  "get_open_orders",
    "get_open_positions",   "get_account_balance",    "get_symbol_info",    "replace_order",
    "get_order_book_snapshot", "get_current_hedge_mode", "get_funding_rate", "place_batch_order",
    "cancel_batch_order",   "replace_batch_order",    "get_spot_margin_info", "get_order_details",
};

Error decline(Exchange exchange, std::string_view phrase, NativeOp op) {
  std::string text(entities::debug_name(exchange));
  text += phrase;
  text += native_op_name(op);
  return Error(std::move(text));
}

}  // namespace

std::string_view native_op_name(NativeOp op) noexcept {
  const auto i = static_cast<std::size_t>(op);
  return i < kNativeOpNames.size() ? kNativeOpNames[i] : std::string_view("unknown_operation");
}

Error not_implemented(Exchange exchange, NativeOp op) { return decline(exchange, " has yet to implement ", op); }
Error not_supported(Exchange exchange, NativeOp op) { return decline(exchange, " does not support ", op); }

}  // namespace lx_core::domain::exchanges

void lx_core::serde::Codec<lx_core::domain::exchanges::NoRecord>::write(Writer& w,
                                                                       const lx_core::domain::exchanges::NoRecord&) {
  w.begin_object();
  w.end_object();
}
