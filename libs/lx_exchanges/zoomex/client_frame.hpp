#pragma once
// What every Zoomex market client of the linear-contract family is built
// on: its signed transport, its base address and its identifier.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "lx_core/client/rest/exchange_client.hpp"
#include "lx_core/domain/exchanges/config.hpp"
#include "lx_core/domain/exchanges/entities/exchange.hpp"
#include "lx_core/fmt/debug.hpp"
#include "lx_core/utils/error.hpp"
#include "lx_exchanges/common/client_parts.hpp"
#include "lx_exchanges/common/v5_frame.hpp"
#include "lx_exchanges/zoomex/error.hpp"
#include "lx_exchanges/zoomex/headers_builder.hpp"
#include "lx_exchanges/zoomex/models.hpp"

namespace lx_exchanges::zoomex {

using Transport = lx_core::client::rest::ExchangeClient<ErrorHandlerZoomex, HeadersBuilderZoomex>;

struct ClientFrame {
  Transport rest_client;
  std::string base_url;
  std::string client_id;
};

// The signer (receive window 15000 ms unless configured), the reply check
// labelled with `exchange`, and the base address (ORVANE_ZOOMEX_REST_URL
// over the host, a configured address over both). The identifier defaults to
// "zoomex-linear_contract". Demo is refused before anything is built.
lx_core::Res<ClientFrame> make_client_frame(lx_core::domain::exchanges::entities::Exchange exchange,
                                            lx_core::domain::exchanges::config::RestConfigCachedWithAPI<>& config,
                                            std::optional<std::string> client_id,
                                            std::shared_ptr<lx_core::client::rest::HttpSender> sender);

// The parts of a client: its frame, then the symbol list of `source` read
// through the shared cache under the environment's `cache_name` key (a miss
// fetches it and stores it there).
template <class Source>
lx_core::domain::exchanges::Task<lx_core::Res<common::ClientParts<Transport, typename Source::Record>>> load_parts(
    lx_core::domain::exchanges::entities::Exchange exchange,
    lx_core::domain::exchanges::config::RestConfigCachedWithAPI<> config, std::optional<std::string> client_id,
    std::shared_ptr<lx_core::client::rest::HttpSender> sender, std::string_view cache_name, Source source) {
  auto made = make_client_frame(exchange, config, std::move(client_id), std::move(sender));
  if (!made) co_return lx_core::Err<lx_core::Error>{std::move(made).error()};
  auto key = get_cache_key(config.environment, cache_name);
  if (!key) co_return lx_core::Err<lx_core::Error>{std::move(key).error()};
  common::SymbolCaching caching{common::SymbolCacheUse::RawReply, config.cache.get(), std::move(key).value()};
  co_return co_await common::load_client_parts(std::move(made->rest_client), std::move(made->base_url),
                                               std::move(made->client_id), std::move(source), std::move(caching));
}

// The fields of a Zoomex market client, fixed at construction, and the
// operations that read nothing else.
template <class Record>
class ClientFields {
 public:
  using SymbolMap = std::unordered_map<std::string, Record>;
  using SymbolInfoMap = lx_core::domain::exchanges::SymbolInfoMap;

  explicit ClientFields(common::ClientParts<Transport, Record> parts)
      : rest_client_(std::move(parts.rest_client)),
        base_url_(std::move(parts.base_url)),
        client_id_(std::move(parts.client_id)),
        symbol_info_(std::move(parts.symbol_info)),
        unified_symbol_info_(std::move(parts.unified_symbol_info)) {}

  std::string client_id() const { return client_id_; }
  lx_core::domain::exchanges::Task<std::string> base_url() const { co_return base_url_; }
  const Transport& rest_client() const noexcept { return rest_client_; }
  const SymbolMap& symbol_info() const noexcept { return symbol_info_; }
  const SymbolInfoMap& unified_symbol_info() const noexcept { return unified_symbol_info_; }

  // Every entry without a pair; the pair's entry or
  // "Unable to find symbol info for <symbol>" with one.
  lx_core::domain::exchanges::Task<lx_core::Res<SymbolInfoMap>> get_symbol_info(
      std::optional<lx_core::domain::exchanges::CurrencyPair> currency_pair,
      lx_core::domain::exchanges::ExtraParams) const {
    if (!currency_pair) co_return common::pick_symbol_info(unified_symbol_info_, nullptr);
    const std::string key = currency_pair->symbol();
    co_return common::pick_symbol_info(unified_symbol_info_, &key);
  }

  // Client { rest_client: .., base_url: "..", client_id: "..", symbol_info: {..}, unified_symbol_info: {..} }
  void debug(lx_core::fmt::DebugWriter& w) const {
    w.struct_("Client")
        .field_with("rest_client", [this](lx_core::fmt::DebugWriter& dw) { dw.write(rest_client_.debug()); })
        .field("base_url", base_url_)
        .field("client_id", client_id_)
        .field("symbol_info", symbol_info_)
        .field("unified_symbol_info", unified_symbol_info_)
        .finish();
  }

 protected:
  Transport rest_client_;
  std::string base_url_;
  std::string client_id_;
  SymbolMap symbol_info_;
  SymbolInfoMap unified_symbol_info_;
};

// The reads both markets make the same way.

// Hedge mode from the position list at `path` (see common::v5::read_position_list).
lx_core::domain::exchanges::Task<lx_core::Res<bool>> read_hedge_mode(
    const Transport& transport, const std::string& base, std::string_view path, common::Query query,
    const lx_core::domain::exchanges::ExtraParams& extra_params, common::RawLog log);

// The linear order book of the pair.
lx_core::domain::exchanges::Task<lx_core::Res<lx_core::domain::exchanges::UnifiedOrderBook>> read_order_book(
    const Transport& transport, const std::string& base, const lx_core::domain::exchanges::CurrencyPair& pair,
    const lx_core::domain::exchanges::SymbolInfoMap& symbols, common::RawLog log);

}  // namespace lx_exchanges::zoomex
