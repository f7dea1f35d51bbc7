#pragma once
// Exchange markets and account environments.

#include <cstdint>

namespace lx_core::domain::exchanges::entities {

// One market of one exchange. Declaration order is significant: it is the
// order of the reader's list of accepted texts.
enum class Exchange : std::uint8_t {
  BinanceSpot,
  BinanceLinear,
  BinanceInverse,
  BinanceOption,
  BybitSpot,
  BybitLinear,
  BybitOption,
  BybitCopyTrade,
  BybitInverse,
  ZoomexLinear,
  ZoomexCopyTrade,
  ZoomexInverse,
  ZoomexSpot,
  OkxSpot,
  OkxLinear,
  OkxInverse,
  OkxOption,
  KucoinSpot,
  KucoinLinear,
  KucoinInverse,
  GateIoSpot,
  GateIoLinear,
  GateIoInverse,
  GateIoOption,
  ParadigmFutureSpreadDashboard,
  BinanceSpotMargin,
  BybitSpotMargin,
  OkxSpotMargin,
  GateIoSpotMargin,
  KucoinSpotMargin,
  BitmartSpot,
  BitmartSpotMargin,
  BitmartLinear,
  BitmartInverse,
  MexcSpot,
  MexcLinear,
  MexcInverse,
  GmexSpot,
  ApexProLinear,
  BitgetSpot,
  BitgetLinear,
  BitgetInverse,
};

inline constexpr std::size_t kExchangeCount = 42;

// The network of an exchange account.
enum class Environment : std::uint8_t { Mainnet, Testnet, Demo };

}  // namespace lx_core::domain::exchanges::entities
