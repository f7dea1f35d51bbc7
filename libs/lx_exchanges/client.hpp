#pragma once
// The exchange client factory: one credentials value in, one ready market
// client out, behind the UnifiedRestClient interface.
//
//   auto cache = std::make_shared<InMemoryCache<std::string, std::string>>(1000);
//   auto client = co_await Client::unified_rest_client(std::move(credentials), cache);
//   if (client) auto infos = co_await (*client)->unified_symbol_info(std::nullopt, std::nullopt);
//
// The credentials' variant selects a row of the dispatch table (`arms()`):
// a market whose client exists runs its construction, which loads the
// market's symbol information from the shared cache or, on a miss, with one
// request to the exchange (and stores it there); a market without a client
// yet answers "<Market> is not yet available"; a market that is not supported
// at all answers its fixed refusal text. Neither of the last two sends
// anything, touches the cache or logs.
//
// The factory keeps no state and no reference to the cache after it returns;
// nothing throws for bad input.

#include <array>
#include <cstdint>
#include <string_view>

#include "lx_exchanges/factory/construction.hpp"

namespace lx_exchanges::client {

// How the factory answers a market.
enum class ArmState : std::uint8_t {
  Built,            // runs the market's construction
  NotYetAvailable,  // "<Market> is not yet available"
  NoSupport,        // the market's fixed refusal text
};

// One row of the dispatch table.
struct Arm {
  CredentialsKind kind;
  ArmState state;
  Construction construct = nullptr;  // Built only
  std::string_view refusal{};        // NoSupport only
};

inline constexpr std::string_view kNoSupportIsHas = "This exchange is has no support yet";
inline constexpr std::string_view kNoSupport = "This exchange has no support yet";

// The dispatch table: one row per credentials variant, in variant order.
const std::array<Arm, kCredentialsKindCount>& arms() noexcept;
// The row of one variant.
const Arm& arm_of(CredentialsKind kind) noexcept;

// "<Market> is not yet available", the market named as its variant
// ("BybitCopyTrade is not yet available").
Error not_yet_available(CredentialsKind kind);

class Client {
 public:
  // The ready client of the credentials' market, or the error of the step
  // that failed (carried unchanged), or the refusal of the market.
  static Task<Res<ClientBox>> unified_rest_client(ExchangeCredentials credentials, SharedCache cache);
};

}  // namespace lx_exchanges::client
