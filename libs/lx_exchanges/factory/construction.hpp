#pragma once
// What a market's client construction takes and gives back: the factory's
// dispatch table (client.hpp) and each exchange's construction unit
// (build.hpp) both stand on it.

#include <memory>

#include "lx_core/cache/cache.hpp"
#include "lx_core/domain/exchanges/entities/credentials.hpp"
#include "lx_core/domain/exchanges/rest_caller.hpp"
#include "lx_core/utils/error.hpp"

namespace lx_exchanges::client {

// The markets' credentials, one variant per market.
using lx_core::domain::exchanges::entities::CredentialsKind;
using lx_core::domain::exchanges::entities::ExchangeCredentials;
using lx_core::domain::exchanges::entities::kCredentialsKindCount;

using lx_core::Error;
using lx_core::Res;
using lx_core::cache::SharedCache;
using lx_core::domain::exchanges::Task;
using lx_core::domain::exchanges::UnifiedRestClient;
using ClientBox = std::unique_ptr<UnifiedRestClient>;

// A market's construction. It takes over the credentials and its own
// reference to the symbol cache, and releases that reference when it
// finishes; the client it gives back keeps none.
using Construction = Task<Res<ClientBox>> (*)(ExchangeCredentials credentials, SharedCache cache);

}  // namespace lx_exchanges::client
