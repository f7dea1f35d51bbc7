#pragma once
// The refusal of an order whose kind a market does not take through the
// endpoint its client places orders on: given before anything is sent.

#include <optional>
#include <string_view>

#include "lx_core/domain/exchanges/entities/exchange.hpp"
#include "lx_core/domain/exchanges/entities/order.hpp"
#include "lx_core/utils/error.hpp"

namespace lx_exchanges::common {

// "stop" for the stop kinds (StopMarket, StopLimit and Binance's two stop
// kinds), "take-profit" for TakeProfit and TakeProfitMarket, nothing for the
// kinds without a trigger.
std::optional<std::string_view> trigger_kind_text(lx_core::domain::exchanges::entities::OrderType::Kind kind) noexcept;

// "<Market> takes no <kind text> orders: <why>", e.g. "OkxLinear takes no
// stop orders: OKX takes trigger orders only through ...".
lx_core::Error no_trigger_orders(lx_core::domain::exchanges::entities::Exchange exchange, std::string_view kind_text,
                                 std::string_view why);

// Refuses an order of a trigger kind (trigger_kind_text) with
// no_trigger_orders; passes every other kind.
lx_core::Res<void> refuse_trigger_kinds(const lx_core::domain::exchanges::entities::OrderType& type,
                                        lx_core::domain::exchanges::entities::Exchange exchange, std::string_view why);

}  // namespace lx_exchanges::common
