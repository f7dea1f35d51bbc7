/*
 * Chooses the function that builds a REST client for a kind of credentials. A table made at
 * compile time holds one row per kind: built, refused with a text, or not yet available.
 * unified_rest_client reads the row through arm_of and either returns that row's error or awaits
 * its construction function.
 */
#include "lx_exchanges/client.hpp"

#include <string>
#include <utility>

#include "lx_exchanges/factory/build.hpp"

namespace lx_exchanges::client {

namespace {

using K = CredentialsKind;

// The enum value is the row number, so the kinds must run from 0 without gaps up to
// kCredentialsKindCount.
constexpr std::size_t index_of(K kind) { return static_cast<std::size_t>(kind); }

// Gives every row a default and then overwrites the known ones. A kind named in neither list below
// stays NotYetAvailable; one named twice keeps the later entry.
constexpr std::array<Arm, kCredentialsKindCount> make_table() {
  std::array<Arm, kCredentialsKindCount> t{};
  for (std::size_t i = 0; i < t.size(); ++i) t[i] = Arm{static_cast<K>(i), ArmState::NotYetAvailable};

  // The text is held as a view, so it must refer to storage that outlives the table.
  const auto refuse = [&t](K kind, std::string_view text) { t[index_of(kind)] = Arm{kind, ArmState::NoSupport, nullptr, text}; };
  refuse(K::BitmartSpotMargin, kNoSupportIsHas);
  refuse(K::ApexProLinear, kNoSupportIsHas);
  refuse(K::BitgetSpot, kNoSupport);
  refuse(K::BitgetInverse, kNoSupport);
  refuse(K::ZoomexSpot, kNoSupport);

  // Each call writes only the row of its own kind, so the order of the lines below has no effect.
  const auto build = [&t](K kind, Construction construct) { t[index_of(kind)] = Arm{kind, ArmState::Built, construct}; };
  build(K::BybitLinear, &factory::bybit_linear);
  build(K::BybitInverse, &factory::bybit_inverse);
  build(K::BinanceSpot, &factory::binance_spot);
  build(K::BinanceSpotMargin, &factory::binance_spot_margin);
  build(K::OkxSpot, &factory::okx_spot);
  build(K::OkxSpotMargin, &factory::okx_spot_margin);
  build(K::BybitSpot, &factory::bybit_spot);
  build(K::BybitSpotMargin, &factory::bybit_spot_margin);
  build(K::OkxLinear, &factory::okx_linear);
  build(K::BybitCopyTrade, &factory::bybit_copy_trade);
  build(K::BybitOption, &factory::bybit_option);
  build(K::OkxInverse, &factory::okx_inverse);
  build(K::BinanceLinear, &factory::binance_linear);
  build(K::BinanceInverse, &factory::binance_inverse);
  build(K::BinanceOption, &factory::binance_option);
  build(K::MexcSpot, &factory::mexc_spot);
  build(K::MexcLinear, &factory::mexc_linear);
  build(K::MexcInverse, &factory::mexc_inverse);
  build(K::OkxOption, &factory::okx_option);
  build(K::ZoomexLinear, &factory::zoomex_linear);
  build(K::ZoomexCopyTrade, &factory::zoomex_copy_trade);
  build(K::ZoomexInverse, &factory::zoomex_inverse);
  build(K::GateIoSpot, &factory::gate_io_spot);
  build(K::GateIoSpotMargin, &factory::gate_io_spot_margin);
  build(K::GateIoOption, &factory::gate_io_option);
  build(K::GateIoLinear, &factory::gate_io_linear);
  build(K::GateIoInverse, &factory::gate_io_inverse);
  build(K::BitmartSpot, &factory::bitmart_spot);
  build(K::BitmartLinear, &factory::bitmart_linear);
  build(K::BitmartInverse, &factory::bitmart_inverse);
  build(K::KucoinSpot, &factory::kucoin_spot);
  build(K::KucoinSpotMargin, &factory::kucoin_spot_margin);
  build(K::KucoinLinear, &factory::kucoin_linear);
  build(K::KucoinInverse, &factory::kucoin_inverse);
  build(K::BitgetLinear, &factory::bitget_linear);
  build(K::ParadigmFutureSpreadDashboard, &factory::paradigm_future_spread_dashboard);
  build(K::GmexSpot, &factory::gmex_spot);
  return t;
}

// Being constexpr, the table is ready before any code runs, and references to its rows stay valid
// for the whole program.
constexpr std::array<Arm, kCredentialsKindCount> kArms = make_table();

}  // namespace

const std::array<Arm, kCredentialsKindCount>& arms() noexcept { return kArms; }

const Arm& arm_of(CredentialsKind kind) noexcept {
  const std::size_t i = index_of(kind);
  // Every kind has a row; an out-of-range value (a corrupted enum) is refused
  // like a market that is not available.
  static constexpr Arm kOutOfRange{K::BinanceSpot, ArmState::NoSupport, nullptr, kNoSupport};
  // With N rows, the values 0 to N-1 find their row; N and above get the fallback.
  return i < kArms.size() ? kArms[i] : kOutOfRange;
}

Error not_yet_available(CredentialsKind kind) {
  std::string text(lx_core::domain::exchanges::entities::kind_name(kind));
  text += " is not yet available";
  return Error(std::move(text));
}

Task<Res<ClientBox>> Client::unified_rest_client(ExchangeCredentials credentials, SharedCache cache) {
  // Read before the credentials are moved into the construction below.
  const CredentialsKind kind = credentials.kind();
  const Arm& arm = arm_of(kind);
  if (arm.state == ArmState::NoSupport) {
    // A coroutine's parameters can live as long as its frame, so the reference to the cache is
    // dropped here and not left until the task is destroyed.
    cache.reset();
    co_return lx_core::err(Error(std::string(arm.refusal)));
  }
  // The null test also covers a row marked Built that has no function, which would otherwise be
  // called through a null pointer.
  if (arm.state == ArmState::NotYetAvailable || arm.construct == nullptr) {
    cache.reset();
    co_return lx_core::err(not_yet_available(kind));
  }
  // Tested after the row's state, so a refused or unavailable market reports its own error even
  // when no cache was given.
  if (!cache) co_return lx_core::err(Error("No symbol cache was given to the client factory"));
  // The construction gets its own reference and releases it when it ends.
  Res<ClientBox> built = co_await arm.construct(std::move(credentials), SharedCache(cache));
  cache.reset();
  co_return built;
}

}  // namespace lx_exchanges::client
