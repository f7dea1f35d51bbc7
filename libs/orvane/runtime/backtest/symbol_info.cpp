// The symbol information stage of a backtest's set-up: the market's
// information of every traded pair, gathered once the rows are in.

#include <memory>
#include <utility>

#include "lx_core/cache/cache.hpp"
#include "lx_core/domain/exchanges/entities/credentials.hpp"
#include "lx_core/serde/write.hpp"
#include "lx_exchanges/bybit/mod.hpp"
#include "lx_exchanges/client.hpp"
#include "lx_exchanges/common/rest_url.hpp"
#include "orvane/runtime/backtest/setup_stages.hpp"

namespace orvane::runtime {
namespace {

namespace entities = lx_core::domain::exchanges::entities;
using setup::Task;

lx_core::Error fail(std::string message) { return lx_core::Error(std::move(message)); }

Task<lx_core::Res<SymbolInfoMap>> serve_fixed(std::shared_ptr<const SymbolInfoMap> map) { co_return *map; }

Task<lx_core::Res<SymbolInfoLookup>> fixed_lookup(std::shared_ptr<const SymbolInfoMap> map) {
  co_return SymbolInfoLookup([map](const CurrencyPair&) { return serve_fixed(map); });
}

// Bybit's symbol information not fetched, naming the variable that sets
// where Bybit is asked.
lx_core::Error bybit_failure(const std::string& why) {
  return fail("Could not fetch Bybit's symbol information (Bybit's address is set by " +
              lx_exchanges::common::rest_url_variable(lx_exchanges::bybit::kRestUrlExchange) + "): " + why);
}

// The symbol information of Bybit's linear market: one request serves every
// pair.
Task<lx_core::Res<SymbolInfoLookup>> bybit_linear_lookup() {
  auto credentials = entities::ExchangeCredentials::from_exchange_public(std::nullopt, std::nullopt, std::nullopt);
  auto client = co_await lx_exchanges::client::Client::unified_rest_client(
      std::move(credentials), lx_core::cache::make_in_memory_cache(16));
  if (!client) co_return lx_core::err(bybit_failure(client.error().message()));
  auto infos = co_await (*client)->unified_symbol_info(std::nullopt, std::nullopt);
  if (!infos) co_return lx_core::err(bybit_failure(infos.error().to_string()));
  co_return co_await fixed_lookup(std::make_shared<const SymbolInfoMap>(std::move(*infos)));
}

}  // namespace

SymbolInfoSource bybit_linear_symbol_info() {
  return []() { return bybit_linear_lookup(); };
}

SymbolInfoSource fixed_symbol_info(SymbolInfoMap map) {
  auto shared = std::make_shared<const SymbolInfoMap>(std::move(map));
  return [shared]() { return fixed_lookup(shared); };
}

namespace setup {

Task<lx_core::Res<std::string>> gather_symbol_info(const std::vector<CurrencyPair>& pairs,
                                                   const BacktestSetupOptions& options) {
  if (pairs.empty()) co_return std::string("[]");
  auto lookup = co_await options.symbol_info();
  if (!lookup) co_return lx_core::err(std::move(lookup).error());
  std::string text = "[";
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    const CurrencyPair& pair = pairs[i];
    auto map = co_await (*lookup)(pair);
    if (!map) co_return lx_core::err(std::move(map).error());
    auto it = map->find(pair.symbol_by_exchange(entities::Exchange::BybitLinear));
    if (it == map->end()) co_return lx_core::err(fail("Failed to find symbol info for '" + pair.to_string() + "'"));
    if (i != 0) text += ',';
    text += "[" + lx_core::serde::to_json(pair) + "," + entities::to_json(it->second) + "]";
  }
  text += "]";
  co_return text;
}

}  // namespace setup
}  // namespace orvane::runtime
