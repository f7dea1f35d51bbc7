#pragma once
// The MEXC spot REST client. MEXC's spot interface follows the Binance spot
// one (paths, query signature, order, open-order and balance replies), so
// the client is the query-signed spot family client over MEXC's transport,
// symbol records and order check; the unified interface comes from
// make_unified_client<Client>.

#include <memory>
#include <optional>
#include <string>

#include "lx_exchanges/binance/spot/client.hpp"
#include "lx_exchanges/mexc/error.hpp"
#include "lx_exchanges/mexc/headers_builder.hpp"
#include "lx_exchanges/mexc/spot/models.hpp"

namespace lx_exchanges::mexc::spot::rest::client {

namespace family = binance::spot_family;
using lx_core::domain::exchanges::UnifiedOrderUpdate;

struct MexcFamily {
  using ErrorHandler = error::ErrorHandlerMexc;
  using Signer = HeadersBuilderMexc;
  using Transport = lx_core::client::rest::ExchangeClient<ErrorHandler, Signer>;
  using ExchangeInfo = models::SymbolInfoResult;
  using SymbolData = models::SymbolData;
  static family::Res<family::SymbolInfoMap> to_unified(const ExchangeInfo& info, family::Exchange) {
    return models::into_unified(info);
  }
  // The quantity must reach the base-size step and the order value
  // (price x quantity) lie within the market order value bounds; the
  // quantity is then cut to the step's decimal places.
  static family::Res<double> order_quantity(const SymbolData& symbol, const family::OrderRequest& order);
  // The requested pair's book, stamped with the time of conversion.
  static family::Res<family::UnifiedOrderBook> order_book(const binance::models::OrderBookSnapshot& snapshot,
                                                          family::CurrencyPair pair, const family::SymbolInfoMap& symbols,
                                                          family::Exchange exchange);
};

struct Records {
  using Family = MexcFamily;
  using Create = models::CreateOrderResult;
  using Cancel = models::CancelOrderResult;
  using GetOrder = models::GetOrderResult;
};

inline constexpr family::Market kMexcSpot{family::Exchange::MexcSpot,
                                          "lx_exchanges::mexc::spot::rest::client",
                                          "/api/v3/order",
                                          "/api/v3/openOrders",
                                          family::kSpotOrderExtras,
                                          {},
                                          family::kSpotOpenOrderExtras};

using ClientParts = family::BasicParts<MexcFamily>;

class Client final : public family::BasicClient<Records> {
 public:
  explicit Client(ClientParts parts, common::MillisClock clock = nullptr)
      : BasicClient(kMexcSpot, std::move(parts), clock) {}

  // A client from the credentials' configuration, its exchange information
  // taken from the shared cache or fetched once and cached. Testnet and Demo
  // are refused before the cache or the network is touched.
  static family::Task<family::Res<Client>> create(lx_core::domain::exchanges::config::RestConfigCachedWithAPI<> config,
                                                  std::optional<std::string> client_id = std::nullopt,
                                                  std::shared_ptr<lx_core::client::rest::HttpSender> sender = nullptr);

  family::Task<family::Res<UnifiedOrderUpdate>> get_order_details(family::CurrencyPair, std::string) const {
    co_return lx_core::fail("not yet implemented");
  }
};

}  // namespace lx_exchanges::mexc::spot::rest::client
