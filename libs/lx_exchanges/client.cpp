// GCC 12 reports the coroutine frames of the arms as freed by a mismatched
// operator delete; Asio's awaitable frames allocate and free through their
// own class operators, so the report is spurious.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include "lx_exchanges/client.hpp"

#include <string>
#include <utility>

#include "lx_core/domain/exchanges/config.hpp"
#include "lx_exchanges/binance/inverse/rest/client.hpp"
#include "lx_exchanges/binance/linear/rest/client.hpp"
#include "lx_exchanges/binance/option/rest/client.hpp"
#include "lx_exchanges/binance/spot/rest/client.hpp"
#include "lx_exchanges/binance/spotmargin/rest/client.hpp"
#include "lx_exchanges/bitget/linear/rest/client.hpp"
#include "lx_exchanges/bitmart/futures/client.hpp"
#include "lx_exchanges/bitmart/spot/rest/client.hpp"
#include "lx_exchanges/bybit/copy_trade/rest/client.hpp"
#include "lx_exchanges/bybit/inverse/rest/client.hpp"
#include "lx_exchanges/bybit/linear/rest/client.hpp"
#include "lx_exchanges/bybit/option/rest/client.hpp"
#include "lx_exchanges/bybit/spot/rest/client.hpp"
#include "lx_exchanges/bybit/spotmargin/rest/client.hpp"
#include "lx_exchanges/gateio/option/rest/client.hpp"
#include "lx_exchanges/gateio/inverse/rest/client.hpp"
#include "lx_exchanges/gateio/linear/rest/client.hpp"
#include "lx_exchanges/gateio/spot/rest/client.hpp"
#include "lx_exchanges/gateio/spotmargin/rest/client.hpp"
#include "lx_exchanges/kucoin/inverse/rest/client.hpp"
#include "lx_exchanges/kucoin/linear/rest/client.hpp"
#include "lx_exchanges/kucoin/spot/rest/client.hpp"
#include "lx_exchanges/kucoin/spotmargin/rest/client.hpp"
#include "lx_exchanges/gmex/spot/rest/client.hpp"
#include "lx_exchanges/mexc/futures/client.hpp"
#include "lx_exchanges/mexc/spot/rest/client.hpp"
#include "lx_exchanges/okx/inverse/rest/client.hpp"
#include "lx_exchanges/okx/linear/rest/client.hpp"
#include "lx_exchanges/okx/option/rest/client.hpp"
#include "lx_exchanges/okx/spot/rest/client.hpp"
#include "lx_exchanges/okx/spotmargin/rest/client.hpp"
#include "lx_exchanges/paradigm/future_spread_dashboard/rest/client.hpp"
#include "lx_exchanges/zoomex/copy_trade/rest/client.hpp"
#include "lx_exchanges/zoomex/inverse/rest/client.hpp"
#include "lx_exchanges/zoomex/linear/rest/client.hpp"

namespace lx_exchanges::client {

namespace {

using K = CredentialsKind;

constexpr std::size_t index_of(K kind) { return static_cast<std::size_t>(kind); }

using lx_core::domain::exchanges::make_unified_client;
using Config = lx_core::domain::exchanges::config::RestConfigCachedWithAPI<>;

// Markets built by their client's own construction with its default client
// identifier and receive window; it loads the symbol list through the cache
// and keeps no reference to it. Passphrase markets (OKX) read the passphrase
// credential's configuration, which may refuse the credential.
template <class Native, class Cfg = Config>
Task<Res<ClientBox>> build_cached(ExchangeCredentials credentials, SharedCache cache) {
  Res<Cfg> config = Cfg::from_credentials(credentials, std::move(cache));
  credentials = ExchangeCredentials();
  if (!config) co_return lx_core::err(std::move(config).error());
  auto client = co_await Native::create(std::move(config).value());
  if (!client) co_return lx_core::err(std::move(client).error());
  ClientBox box = make_unified_client<Native>(std::move(client).value());
  co_return box;
}

using PassphraseConfig = lx_core::domain::exchanges::config::RestConfigCachedWithAPIPassphrase<>;

constexpr std::array<Arm, kCredentialsKindCount> make_table() {
  std::array<Arm, kCredentialsKindCount> t{};
  for (std::size_t i = 0; i < t.size(); ++i) t[i] = Arm{static_cast<K>(i), ArmState::NotYetAvailable};

  const auto refuse = [&t](K kind, std::string_view text) { t[index_of(kind)] = Arm{kind, ArmState::NoSupport, nullptr, text}; };
  refuse(K::BitmartSpotMargin, kNoSupportIsHas);
  refuse(K::ApexProLinear, kNoSupportIsHas);
  refuse(K::BitgetSpot, kNoSupport);
  refuse(K::BitgetInverse, kNoSupport);
  refuse(K::ZoomexSpot, kNoSupport);

  const auto build = [&t](K kind, Construction construct) { t[index_of(kind)] = Arm{kind, ArmState::Built, construct}; };
  build(K::BybitLinear, &build_cached<bybit::linear::rest::Client>);
  build(K::BybitInverse, &build_cached<bybit::inverse::rest::Client>);
  build(K::BinanceSpot, &build_cached<binance::spot::rest::client::Client>);
  build(K::BinanceSpotMargin, &build_cached<binance::spotmargin::rest::client::Client>);
  build(K::OkxSpot, &build_cached<okx::spot::rest::Client, PassphraseConfig>);
  build(K::OkxSpotMargin, &build_cached<okx::spotmargin::rest::Client, PassphraseConfig>);
  build(K::BybitSpot, &build_cached<bybit::spot::rest::Client>);
  build(K::BybitSpotMargin, &build_cached<bybit::spotmargin::rest::Client>);
  build(K::OkxLinear, &build_cached<okx::linear::rest::Client, PassphraseConfig>);
  build(K::BybitCopyTrade, &build_cached<bybit::copy_trade::rest::Client>);
  build(K::BybitOption, &build_cached<bybit::option::rest::Client>);
  build(K::OkxInverse, &build_cached<okx::inverse::rest::Client, PassphraseConfig>);
  build(K::BinanceLinear, &build_cached<binance::linear::rest::client::Client>);
  build(K::BinanceInverse, &build_cached<binance::inverse::rest::client::Client>);
  build(K::BinanceOption, &build_cached<binance::option::rest::client::Client>);
  build(K::MexcSpot, &build_cached<mexc::spot::rest::client::Client>);
  build(K::MexcLinear, &build_cached<mexc::linear::rest::client::Client>);
  build(K::MexcInverse, &build_cached<mexc::inverse::rest::client::Client>);
  build(K::OkxOption, &build_cached<okx::option::rest::Client, PassphraseConfig>);
  build(K::ZoomexLinear, &build_cached<zoomex::linear::rest::Client>);
  build(K::ZoomexCopyTrade, &build_cached<zoomex::copy_trade::rest::Client>);
  build(K::ZoomexInverse, &build_cached<zoomex::inverse::rest::Client>);
  build(K::GateIoSpot, &build_cached<gateio::spot::rest::Client>);
  build(K::GateIoSpotMargin, &build_cached<gateio::spotmargin::rest::Client>);
  build(K::GateIoOption, &build_cached<gateio::option::rest::Client>);
  build(K::GateIoLinear, &build_cached<gateio::linear::rest::Client>);
  build(K::GateIoInverse, &build_cached<gateio::inverse::rest::Client>);
  build(K::BitmartSpot, &build_cached<bitmart::spot::rest::client::Client>);
  build(K::BitmartLinear, &build_cached<bitmart::linear::rest::client::Client>);
  build(K::BitmartInverse, &build_cached<bitmart::inverse::rest::client::Client>);
  build(K::KucoinSpot, &build_cached<kucoin::spot::rest::Client, PassphraseConfig>);
  build(K::KucoinSpotMargin, &build_cached<kucoin::spotmargin::rest::Client, PassphraseConfig>);
  build(K::KucoinLinear, &build_cached<kucoin::linear::rest::Client, PassphraseConfig>);
  build(K::KucoinInverse, &build_cached<kucoin::inverse::rest::Client, PassphraseConfig>);
  build(K::BitgetLinear, &build_cached<bitget::linear::rest::client::Client, PassphraseConfig>);
  build(K::ParadigmFutureSpreadDashboard, &build_cached<paradigm::future_spread_dashboard::rest::client::Client>);
  build(K::GmexSpot, &build_cached<gmex::spot::rest::client::Client>);
  return t;
}

constexpr std::array<Arm, kCredentialsKindCount> kArms = make_table();

}  // namespace

const std::array<Arm, kCredentialsKindCount>& arms() noexcept { return kArms; }

const Arm& arm_of(CredentialsKind kind) noexcept {
  const std::size_t i = index_of(kind);
  // Every kind has a row; an out-of-range value (a corrupted enum) is refused
  // like a market that is not available.
  static constexpr Arm kOutOfRange{K::BinanceSpot, ArmState::NoSupport, nullptr, kNoSupport};
  return i < kArms.size() ? kArms[i] : kOutOfRange;
}

Error not_yet_available(CredentialsKind kind) {
  std::string text(lx_core::domain::exchanges::entities::kind_name(kind));
  text += " is not yet available";
  return Error(std::move(text));
}

Task<Res<ClientBox>> Client::unified_rest_client(ExchangeCredentials credentials, SharedCache cache) {
  const CredentialsKind kind = credentials.kind();
  const Arm& arm = arm_of(kind);
  if (arm.state == ArmState::NoSupport) {
    cache.reset();
    co_return lx_core::err(Error(std::string(arm.refusal)));
  }
  if (arm.state == ArmState::NotYetAvailable || arm.construct == nullptr) {
    cache.reset();
    co_return lx_core::err(not_yet_available(kind));
  }
  if (!cache) co_return lx_core::err(Error("No symbol cache was given to the client factory"));
  // The construction gets its own reference and releases it when it ends.
  Res<ClientBox> built = co_await arm.construct(std::move(credentials), SharedCache(cache));
  cache.reset();
  co_return built;
}

}  // namespace lx_exchanges::client
