#include "lx_exchanges/client.hpp"

#include <string>
#include <utility>

namespace lx_exchanges::client {

namespace {

using K = CredentialsKind;

constexpr std::size_t index_of(K kind) { return static_cast<std::size_t>(kind); }

constexpr std::array<Arm, kCredentialsKindCount> make_table() {
  std::array<Arm, kCredentialsKindCount> t{};
  for (std::size_t i = 0; i < t.size(); ++i) t[i] = Arm{static_cast<K>(i), ArmState::NotYetAvailable};

  const auto refuse = [&t](K kind, std::string_view text) { t[index_of(kind)] = Arm{kind, ArmState::NoSupport, nullptr, text}; };
  refuse(K::BitmartSpotMargin, kNoSupportIsHas);
  refuse(K::ApexProLinear, kNoSupportIsHas);
  refuse(K::BitgetSpot, kNoSupport);
  refuse(K::BitgetInverse, kNoSupport);
  refuse(K::ZoomexSpot, kNoSupport);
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
