/*
 * Finds the client order id rule that applies to a market and holds an id to it. Control runs from
 * check_client_order_id through client_id_rule into the checker of the same name in common, which
 * does the comparing and words the refusal. The rules are constants of the exchanges' headers,
 * apart from one fallback defined here, and no state changes between calls.
 */
#include "lx_exchanges/client_id_rules.hpp"

#include "lx_exchanges/binance/client_id_rule.hpp"
#include "lx_exchanges/bitget/client_id_rule.hpp"
#include "lx_exchanges/bitmart/client_id_rule.hpp"
#include "lx_exchanges/bybit/client_id_rule.hpp"
#include "lx_exchanges/gateio/client_id_rule.hpp"
#include "lx_exchanges/gmex/client_id_rule.hpp"
#include "lx_exchanges/kucoin/client_id_rule.hpp"
#include "lx_exchanges/mexc/client_id_rule.hpp"
#include "lx_exchanges/okx/client_id_rule.hpp"
#include "lx_exchanges/paradigm/client_id_rule.hpp"
#include "lx_exchanges/zoomex/client_id_rule.hpp"

namespace lx_exchanges {

namespace {
// Apex Pro has no client: its ids are held to the narrowest rule of all.
constexpr common::ClientIdRule kNarrowest{28, ""};
}  // namespace

// The markets of one exchange share a single return, so BybitSpot and BybitOption yield the same
// object. The result refers to a constant at namespace scope, so a caller may keep the reference.
const common::ClientIdRule& client_id_rule(lx_core::domain::exchanges::entities::Exchange exchange) noexcept {
  using lx_core::domain::exchanges::entities::Exchange;
  // There is no default label, which lets a compiler that warns about unhandled enumerators point
  // at a market added to Exchange but not placed here.
  switch (exchange) {
    case Exchange::BinanceSpot:
    case Exchange::BinanceLinear:
    case Exchange::BinanceInverse:
    case Exchange::BinanceOption:
    case Exchange::BinanceSpotMargin:
      return binance::kClientIdRule;
    case Exchange::BybitSpot:
    case Exchange::BybitLinear:
    case Exchange::BybitOption:
    case Exchange::BybitCopyTrade:
    case Exchange::BybitInverse:
    case Exchange::BybitSpotMargin:
      return bybit::kClientIdRule;
    case Exchange::ZoomexLinear:
    case Exchange::ZoomexCopyTrade:
    case Exchange::ZoomexInverse:
    case Exchange::ZoomexSpot:
      return zoomex::kClientIdRule;
    case Exchange::OkxSpot:
    case Exchange::OkxLinear:
    case Exchange::OkxInverse:
    case Exchange::OkxOption:
    case Exchange::OkxSpotMargin:
      return okx::kClientIdRule;
    case Exchange::KucoinSpot:
    case Exchange::KucoinLinear:
    case Exchange::KucoinInverse:
    case Exchange::KucoinSpotMargin:
      return kucoin::kClientIdRule;
    case Exchange::GateIoSpot:
    case Exchange::GateIoLinear:
    case Exchange::GateIoInverse:
    case Exchange::GateIoOption:
    case Exchange::GateIoSpotMargin:
      return gateio::kClientIdRule;
    case Exchange::ParadigmFutureSpreadDashboard:
      return paradigm::kClientIdRule;
    case Exchange::BitmartSpot:
    case Exchange::BitmartSpotMargin:
    case Exchange::BitmartLinear:
    case Exchange::BitmartInverse:
      return bitmart::kClientIdRule;
    case Exchange::MexcSpot:
    case Exchange::MexcLinear:
    case Exchange::MexcInverse:
      return mexc::kClientIdRule;
    case Exchange::GmexSpot:
      return gmex::kClientIdRule;
    case Exchange::BitgetSpot:
    case Exchange::BitgetLinear:
    case Exchange::BitgetInverse:
      return bitget::kClientIdRule;
    // Leaves the switch for the fallback: 1 to 28 ASCII letters and digits, no other character, no
    // prefix set aside. An id of 28 letters passes; one of 29, or one holding a hyphen, is
    // refused.
    case Exchange::ApexProLinear:
      break;
  }
  // Also catches an enum value that matches no case, which would otherwise run off the end of a
  // function that returns a reference.
  return kNarrowest;
}

// The market goes in twice: its text only words the refusal, while the enum value picks the rule.
lx_core::Res<void> check_client_order_id(lx_core::domain::exchanges::entities::Exchange market, std::string_view id) {
  return common::check_client_order_id(lx_core::domain::exchanges::entities::to_string(market), client_id_rule(market),
                                       id);
}

}  // namespace lx_exchanges
