#include "lx_exchanges/order_kinds.hpp"

#include "lx_exchanges/binance/order_kinds.hpp"
#include "lx_exchanges/bitget/order_kinds.hpp"
#include "lx_exchanges/gateio/order_kinds.hpp"
#include "lx_exchanges/kucoin/order_kinds.hpp"
#include "lx_exchanges/okx/order_kinds.hpp"
#include "lx_exchanges/zoomex/order_kinds.hpp"

namespace lx_exchanges {

const common::OrderKinds& order_kinds(lx_core::domain::exchanges::entities::Exchange exchange) noexcept {
  using lx_core::domain::exchanges::entities::Exchange;
  switch (exchange) {
    case Exchange::BinanceLinear:
      return binance::kLinearOrderKinds;
    case Exchange::OkxSpot:
    case Exchange::OkxLinear:
    case Exchange::OkxInverse:
    case Exchange::OkxOption:
    case Exchange::OkxSpotMargin:
      return okx::kOrderKinds;
    case Exchange::BitgetLinear:
      return bitget::kLinearOrderKinds;
    case Exchange::KucoinSpot:
    case Exchange::KucoinSpotMargin:
      return kucoin::kSpotOrderKinds;
    case Exchange::GateIoSpot:
      return gateio::kSpotOrderKinds;
    case Exchange::GateIoInverse:
      return gateio::kInverseOrderKinds;
    case Exchange::ZoomexInverse:
      return zoomex::kInverseOrderKinds;
    default:
      return common::kEveryKind;
  }
}

}  // namespace lx_exchanges
