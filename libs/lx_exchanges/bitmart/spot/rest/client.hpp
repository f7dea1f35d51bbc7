#pragma once
// The Bitmart spot REST client. Bitmart's spot trading interface follows the
// Binance spot one (paths, query signature, order, open-order, balance and
// depth replies), so the client is the query-signed spot family client over
// Bitmart's transport, symbol list and quantity rule; its symbols are keyed
// as the exchange names them ("BTC_USDT"). The unified interface comes from
// make_unified_client<Client>.

#include <memory>
#include <optional>
#include <string>

#include "lx_exchanges/binance/spot/client.hpp"
#include "lx_exchanges/bitmart/error.hpp"
#include "lx_exchanges/bitmart/headers_builder.hpp"
#include "lx_exchanges/bitmart/spot/models.hpp"

namespace lx_exchanges::bitmart::spot::rest::client {

namespace family = binance::spot_family;
using lx_core::domain::exchanges::UnifiedOrderUpdate;

struct BitmartFamily {
  using Transport = lx_core::client::rest::ExchangeClient<error::ErrorHandlerBitmart, HeadersBuilderBitmart>;
  using SymbolData = models::SymbolInfoResult;
  // The open-order and balance lists come bare or in Bitmart's envelope
  // ({"code":1000,"message":"OK","data":[...]}).
  template <class T>
  using List = bitmart::models::DataList<T>;
  // The quantity must reach the smallest size; it is then cut to the
  // smallest size's decimal places.
  static family::Res<double> order_quantity(const SymbolData& symbol, const family::OrderRequest& order);
  // The requested pair's book, stamped with the time of conversion.
  static family::Res<family::UnifiedOrderBook> order_book(const binance::models::OrderBookSnapshot& snapshot,
                                                          family::CurrencyPair pair, const family::SymbolInfoMap& symbols,
                                                          family::Exchange exchange);
};

struct Records {
  using Family = BitmartFamily;
  using Create = models::CreateOrderResult;
  using Cancel = models::CancelOrderResult;
  using GetOrder = models::GetOrderResult;
};

inline constexpr family::Market kBitmartSpot{family::Exchange::BitmartSpot,
                                             "lx_exchanges::bitmart::spot::rest::client",
                                             "/api/v3/order",
                                             "/api/v3/openOrders",
                                             family::kSpotOrderExtras,
                                             {},
                                             family::kSpotOpenOrderExtras};

using ClientParts = family::BasicParts<BitmartFamily>;

class Client final : public family::BasicClient<Records> {
 public:
  explicit Client(ClientParts parts, common::MillisClock clock = nullptr)
      : BasicClient(kBitmartSpot, std::move(parts), clock) {}

  // A client from the credentials' configuration, its symbol list taken from
  // the shared cache or fetched once ("/spot/v1/symbols/details") and
  // cached. Testnet and Demo are refused before the cache or the network is
  // touched. `sender` replaces the HTTPS client (tests).
  static family::Task<family::Res<Client>> create(lx_core::domain::exchanges::config::RestConfigCachedWithAPI<> config,
                                                  std::optional<std::string> client_id = std::nullopt,
                                                  std::shared_ptr<lx_core::client::rest::HttpSender> sender = nullptr);

  family::Task<family::Res<UnifiedOrderUpdate>> get_order_details(family::CurrencyPair, std::string) const {
    co_return lx_core::fail("BitmartSpot has yet to implement get_order_details");
  }
};

}  // namespace lx_exchanges::bitmart::spot::rest::client
