/*
 * Decides from the order's kind alone whether it has a trigger, and builds the refusal that names
 * the market, the kind and the reason. refuse_trigger_kinds ties the two steps together.
 */
#include "lx_exchanges/common/trigger_refusal.hpp"

#include <string>

namespace lx_exchanges::common {

using Kind = lx_core::domain::exchanges::entities::OrderType::Kind;

std::optional<std::string_view> trigger_kind_text(Kind kind) noexcept {
  switch (kind) {
    case Kind::StopMarket:
    case Kind::StopLimit:
    case Kind::BinanceStopMarket:
    case Kind::BinanceStopLimit:
      return "stop";
    case Kind::TakeProfit:
    case Kind::TakeProfitMarket:
      return "take-profit";
    // Kinds that are not listed count as having no trigger, and refuse_trigger_kinds then lets
    // them pass, so a new trigger kind needs a case above.
    default:
      return std::nullopt;
  }
}

lx_core::Error no_trigger_orders(lx_core::domain::exchanges::entities::Exchange exchange, std::string_view kind_text,
                                 std::string_view why) {
  std::string text(lx_core::domain::exchanges::entities::debug_name(exchange));
  text += " takes no ";
  text += kind_text;
  text += " orders: ";
  text += why;
  return lx_core::Error(std::move(text));
}

lx_core::Res<void> refuse_trigger_kinds(const lx_core::domain::exchanges::entities::OrderType& type,
                                        lx_core::domain::exchanges::entities::Exchange exchange, std::string_view why) {
  const auto kind = trigger_kind_text(type.kind());
  if (!kind) return {};
  return lx_core::Err<lx_core::Error>{no_trigger_orders(exchange, *kind, why)};
}

}  // namespace lx_exchanges::common
