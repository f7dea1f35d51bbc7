#include "lx_exchanges/binance/spot/client.hpp"

// GCC 12 reports the coroutine frames of these operations as freed by a
// mismatched operator delete; Asio's awaitable frames allocate and free
// through their own class operators, so the report is spurious.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include "lx_exchanges/binance/spot/client_impl.hpp"
#include "lx_exchanges/binance/spot/rest/client.hpp"

namespace lx_exchanges::binance::spot_family {

Task<Res<ClientParts>> load_client_parts(Market market, lx_core::domain::exchanges::config::RestConfigCachedWithAPI<> config,
                                         std::optional<std::string> client_id,
                                         std::shared_ptr<lx_core::client::rest::HttpSender> sender) {
  using lx_core::client::rest::NoParams;
  // Demo has no Binance host: refused before the cache or the network.
  auto base = rest_base_url(API::Spot, config.environment);
  if (!base) co_return lx_core::Err<Error>{std::move(base).error()};
  auto key = get_cache_key(API::Spot, config.environment, "symbol_info");
  if (!key) co_return lx_core::Err<Error>{std::move(key).error()};

  std::string id = client_id ? std::move(*client_id) : binance::to_string(API::Spot);
  common::HmacSha256Key rkey(config.api_secret);
  HeadersBuilderBinance signer(API::Spot, std::move(config.api_key), config.api_secret,
                               config.recv_window.value_or(headers_builder::kDefaultRecvWindow));
  config.api_secret.clear();
  lx_core::domain::exchanges::common::ExchangeErrorHandler<ErrorHandlerBinance> handler(id, false, market.exchange);
  Transport rest_c = sender ? Transport(std::move(handler), std::move(signer), std::move(sender))
                            : Transport(std::move(handler), std::move(signer));

  std::optional<std::string> cached;
  if (config.cache) {
    auto got = config.cache->get(key.value());
    if (!got) co_return lx_core::Err<Error>{std::move(got).error()};
    cached = std::move(got).value();
  }
  spot::models::SymbolInfoResult info;
  bool have_info = false;
  if (cached) {
    // A cached entry that cannot be read back is a miss: fetch it again.
    auto read = spot::models::SymbolInfoResult::parse(*cached);
    if (read) {
      info = std::move(read).value();
      have_info = true;
    } else {
      LX_WARN(market.log_target, "Unable to read the cached symbol info under " + key.value() + ": " +
                                     read.error().debug() + "; fetching it again");
    }
  }
  if (!have_info) {
    auto uri = common::build_uri(base.value(), "/api/v3/exchangeInfo", Query{}, rkey, common::kUnsigned);
    if (!uri) co_return lx_core::Err<Error>{std::move(uri).error()};
    auto sent = co_await rest_c.get<NoParams>(boost::urls::url(uri.value()), std::nullopt, std::nullopt,
                                              "Get Exchange Info", "get_symbol_info");
    if (!sent) co_return lx_core::Err<Error>{sent.error().to_error()};
    LX_DEBUG(market.log_target, "Raw response from [get_symbol_info]: " + sent.value().debug());
    auto read = impl::read_reply<spot::models::SymbolInfoResult>(sent.value(), "Unable to parse symbol info: ");
    if (!read) co_return lx_core::Err<Error>{std::move(read).error()};
    info = std::move(read).value();
    if (config.cache) {
      auto stored = config.cache->insert(key.value(), info.to_cache_text());
      if (!stored) co_return lx_core::Err<Error>{std::move(stored).error()};
    }
  }
  auto unified = spot::models::into_unified(info, market.exchange);
  if (!unified) co_return lx_core::Err<Error>{std::move(unified).error()};
  SymbolMap symbol_info;
  for (auto& s : info.symbols) {
    std::string symbol = s.symbol;
    symbol_info.insert_or_assign(std::move(symbol), std::move(s));
  }
  co_return ClientParts{std::move(rest_c),   std::move(base).value(), std::move(id), std::move(rkey),
                        std::move(symbol_info), std::move(unified).value()};
}

template class BasicClient<spot::rest::client::Records>;

}  // namespace lx_exchanges::binance::spot_family

namespace lx_exchanges::binance::spot::rest::client {

spot_family::Task<spot_family::Res<Client>> Client::create(
    lx_core::domain::exchanges::config::RestConfigCachedWithAPI<> config, std::optional<std::string> client_id,
    std::shared_ptr<lx_core::client::rest::HttpSender> sender) {
  auto parts =
      co_await spot_family::load_client_parts(spot_family::kSpot, std::move(config), std::move(client_id), std::move(sender));
  if (!parts) co_return lx_core::Err<lx_core::Error>{std::move(parts).error()};
  co_return Client(std::move(parts).value());
}

}  // namespace lx_exchanges::binance::spot::rest::client
