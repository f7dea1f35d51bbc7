#include "lx_exchanges/common/order_kinds.hpp"

#include "lx_exchanges/common/trigger_refusal.hpp"

namespace lx_exchanges::common {

lx_core::Res<void> check_kind(lx_core::domain::exchanges::entities::Exchange market, const OrderKinds& kinds,
                              const lx_core::domain::exchanges::entities::OrderType& type) {
  if (kinds.no_triggers.empty()) return {};
  return refuse_trigger_kinds(type, market, kinds.no_triggers);
}

lx_core::Res<void> check_attached(lx_core::domain::exchanges::entities::Exchange market, const OrderKinds& kinds,
                                  bool take_profit, bool stop_loss) {
  if (kinds.no_attached.empty() || !(take_profit || stop_loss)) return {};
  return lx_core::Err<lx_core::Error>{
      no_trigger_orders(market, stop_loss ? "stop" : "take-profit", kinds.no_attached)};
}

}  // namespace lx_exchanges::common
