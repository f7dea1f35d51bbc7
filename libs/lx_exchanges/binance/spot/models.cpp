/*
 * Reads the type of a spot order by giving the shared reader a table of five Binance texts, each
 * paired with its unified kind.
 */
#include "lx_exchanges/binance/spot/models.hpp"

#include <string_view>
#include <utility>

#include "lx_exchanges/common/order_type_reader.hpp"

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

// Keeps no state and returns the shared reader's flag unchanged; another spot text is supported by
// adding a row to kSpotTypes.
bool spot_order_type::deserialize(lx_core::serde::Reader& r, OrderType& out) {
  return lx_exchanges::common::read_order_type_with(r, out, kSpotTypes);
}

}  // namespace lx_exchanges::binance::spot::models
