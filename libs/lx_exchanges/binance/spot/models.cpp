#include "lx_exchanges/binance/spot/models.hpp"

#include <string_view>
#include <utility>

namespace lx_exchanges::binance::spot::models {

namespace {

using Kind = OrderType::Kind;

// Binance's spot texts, quoted as they stand in the reply.
constexpr std::pair<std::string_view, Kind> kSpotTypes[] = {
    {R"("STOP_LOSS")", Kind::BinanceStopMarket},   {R"("STOP_LOSS_LIMIT")", Kind::BinanceStopLimit},
    {R"("TAKE_PROFIT")", Kind::TakeProfitMarket},  {R"("TAKE_PROFIT_LIMIT")", Kind::TakeProfit},
    {R"("LIMIT_MAKER")", Kind::LimitMaker},
};

}  // namespace

bool spot_order_type::deserialize(lx_core::serde::Reader& r, OrderType& out) {
  if (r.peek_ws() != '"') return lx_core::serde::Codec<OrderType>::read(r, out);
  std::string_view raw;
  if (!r.capture_any(raw)) return false;
  for (const auto& [text, kind] : kSpotTypes) {
    if (raw == text) {
      out = OrderType(kind);
      return true;
    }
  }
  lx_core::serde::Reader sub(raw, r.mode());
  if (lx_core::serde::Codec<OrderType>::read(sub, out)) return true;
  r.fail_with(sub.take_error());
  r.fix_position();
  return false;
}

}  // namespace lx_exchanges::binance::spot::models
