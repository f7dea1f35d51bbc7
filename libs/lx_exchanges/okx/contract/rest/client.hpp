#pragma once
// The OKX contract-market REST client: swaps placed in contracts, in steps of
// the instrument's lot (which may be a fraction of a contract). Each
// native operation checks its input against the instruments loaded at
// construction, sends one signed request through the client's transport,
// logs the raw reply, reads the OKX envelope and converts it into the unified
// records. Markets differ only in the constants of `Market`.
//
// A client is filled once and only read afterwards, so any number of
// operations may run at once on one client.

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "lx_core/client/rest/common.hpp"
#include "lx_core/client/rest/exchange_client.hpp"
#include "lx_core/domain/exchanges/config.hpp"
#include "lx_core/domain/exchanges/traits.hpp"
#include "lx_core/fmt/debug.hpp"
#include "lx_core/log/log.hpp"
#include "lx_core/utils/error.hpp"
#include "lx_exchanges/common/client_parts.hpp"
#include "lx_exchanges/okx/contract_models.hpp"
#include "lx_exchanges/okx/error.hpp"
#include "lx_exchanges/okx/headers_builder.hpp"
#include "lx_exchanges/okx/mod.hpp"
#include "lx_exchanges/okx/models.hpp"
#include "lx_exchanges/okx/rest_frame.hpp"

namespace lx_exchanges::okx::contract::rest {

using lx_core::Error;
using lx_core::Res;
using lx_core::domain::exchanges::CancelAllOrdersRequest;
using lx_core::domain::exchanges::CancelOrderRequest;
using lx_core::domain::exchanges::CurrencyPair;
using lx_core::domain::exchanges::Exchange;
using lx_core::domain::exchanges::ExtraParams;
using lx_core::domain::exchanges::OrderRequest;
using lx_core::domain::exchanges::ReplaceOrderRequest;
using lx_core::domain::exchanges::SymbolInfoMap;
using lx_core::domain::exchanges::Task;
using lx_core::domain::exchanges::UnifiedBalance;
using lx_core::domain::exchanges::UnifiedFundingRate;
using lx_core::domain::exchanges::UnifiedOrderBook;
using lx_core::domain::exchanges::UnifiedOrderUpdate;
using lx_core::domain::exchanges::UnifiedPosition;

using Transport = lx_core::client::rest::ExchangeClient<ErrorHandlerOkx, HeadersBuilderOkx>;
using ContractSymbolMap = std::unordered_map<std::string, models::SymbolInfoResult>;
template <class R>
using Order = lx_core::domain::exchanges::UnifiedOrder<R>;
using Params = std::map<std::string, std::string>;

// How a market counts contracts and what it offers. Every market cuts its
// count toward zero to a whole number of lots (lotSz).
enum class ContractRule : std::uint8_t {
  Linear,   // q ÷ (ctVal × ctMult) in the base, the single TP/SL attached as algo orders
  Inverse,  // q ÷ ctVal in the contract-value currency, TP/SL on the order
  Option,   // q ÷ (ctVal × ctMult) in the underlying, TP/SL on the order
};

// What tells the contract markets apart.
struct Market {
  Exchange exchange;
  std::string_view log_target;      // the client's module path
  lx_core::log::Level raw_level;    // level of the raw-reply log
  API api;                          // signer family, cache key, default client id
  std::string_view inst_type;       // "instType" of list queries
  // The instrument id of a pair (and the request's extra parameters).
  Res<std::string> (*inst_id)(const CurrencyPair& pair, const ExtraParams& extra_params);
  ContractRule rule;
  // The unified symbol information of the market's instrument list (the
  // swap markets; the option market reads a list of its own).
  lx_core::Res<SymbolInfoMap> (*into_unified)(const models::SymbolInfoResponse&);
  bool offers_positions;      // GET /api/v5/account/positions
  bool offers_order_details;  // GET /api/v5/trade/order
  bool offers_market_data;    // the book, funding rate and mark price
  // The "ctType" of the market's records in the SWAP list, which holds linear
  // and inverse swaps together; empty: every record of the list is kept.
  std::string_view contract_type = {};
};

// "BASE-QUOTE-SWAP", whatever the extra parameters.
Res<std::string> swap_inst_id(const CurrencyPair& pair, const ExtraParams& extra_params);

inline constexpr Market kLinear{Exchange::OkxLinear,
                                "lx_exchanges::okx::linear::rest::client",
                                lx_core::log::Level::Debug,
                                API::LinearContract,
                                "SWAP",
                                &swap_inst_id,
                                ContractRule::Linear,
                                &models::linear_into_unified,
                                true,
                                true,
                                true,
                                models::kLinearSwaps};
inline constexpr Market kInverse{Exchange::OkxInverse,
                                 "lx_exchanges::okx::inverse::rest::client",
                                 lx_core::log::Level::Debug,
                                 API::InverseContract,
                                 "SWAP",
                                 &swap_inst_id,
                                 ContractRule::Inverse,
                                 &models::inverse_into_unified,
                                 false,
                                 false,
                                 true,
                                 models::kInverseSwaps};

using ClientParts = common::ClientParts<Transport, models::SymbolInfoResult>;

// What a construction has before its instrument list: the signed transport,
// the base address, the client id and where the list is cached.
struct PreparedParts {
  Transport rest_client;
  std::string base_url;
  std::string client_id;
  common::SymbolCaching caching;
};

// Testnet is refused first; then the signer and transport, the host of the
// environment (or ORVANE_OKX_REST_URL, or the configured address) and the
// market's own cache key.
Res<PreparedParts> prepare_parts(const Market& market,
                                 lx_core::domain::exchanges::config::RestConfigCachedWithAPIPassphrase<>& config,
                                 std::optional<std::string> client_id,
                                 std::shared_ptr<lx_core::client::rest::HttpSender> sender,
                                 HeadersBuilderOkx::Clock clock);

// Builds the parts of a client of `market`: Testnet is refused first, then the
// signer and transport, the host of the environment (or ORVANE_OKX_REST_URL,
// or the configured address), and the market's instrument list: read from the
// shared cache under the market's own key, or fetched once and stored there.
Task<Res<ClientParts>> load_client_parts(
    const Market& market, lx_core::domain::exchanges::config::RestConfigCachedWithAPIPassphrase<> config,
    std::optional<std::string> client_id = std::nullopt,
    std::shared_ptr<lx_core::client::rest::HttpSender> sender = nullptr, HeadersBuilderOkx::Clock clock = nullptr);

class ContractClient : public lx_core::domain::exchanges::RestClient<ContractClient> {
 public:
  ContractClient(const Market& market, Environment env, ClientParts parts);

  // ---- identity
  Exchange exchange() const noexcept { return market_->exchange; }
  std::string client_id() const { return client_id_; }
  Task<std::string> base_url() const;
  Environment environment() const noexcept { return env_; }
  const Transport& rest_client() const noexcept { return rest_client_; }
  const ContractSymbolMap& symbol_info() const noexcept { return symbol_info_; }
  const SymbolInfoMap& unified_symbol_info() const noexcept { return unified_symbol_info_; }

  // ---- native operations
  Task<Res<Order<models::CreateOrderResult>>> place_order(OrderRequest order) const;
  Task<Res<Order<models::ReplaceOrderResult>>> replace_order(ReplaceOrderRequest request) const;
  Task<Res<Order<models::CancelOrderResult>>> cancel_order(CancelOrderRequest request) const;
  Task<Res<void>> cancel_all_orders(CancelAllOrdersRequest request) const;
  Task<Res<std::vector<Order<models::ContractOrderResult>>>> get_open_orders(
      std::optional<CurrencyPair> currency_pair, ExtraParams extra_params) const;
  Task<Res<UnifiedOrderUpdate>> get_order_details(CurrencyPair currency_pair, std::string client_order_id) const;
  Task<Res<std::vector<UnifiedPosition>>> get_open_positions(std::optional<CurrencyPair> currency_pair,
                                                             ExtraParams extra_params) const;
  Task<Res<std::vector<UnifiedBalance>>> get_account_balance(std::optional<std::vector<std::string>> coins,
                                                             ExtraParams extra_params) const;
  Task<Res<SymbolInfoMap>> get_symbol_info(std::optional<CurrencyPair> currency_pair, ExtraParams extra_params) const;
  Task<Res<UnifiedOrderBook>> get_order_book_snapshot(CurrencyPair currency_pair, ExtraParams extra_params) const;
  Task<Res<UnifiedFundingRate>> get_funding_rate(CurrencyPair currency_pair) const;
  // The first mark-price entry of the instrument.
  Task<Res<models::MarkPriceData>> get_markprice(CurrencyPair currency_pair) const;
  Task<Res<std::vector<Order<models::CreateBatchOrderResult>>>> place_batch_order(
      std::vector<OrderRequest> orders) const;
  Task<Res<std::vector<Order<models::ReplaceBatchOrderResult>>>> replace_batch_order(
      std::vector<ReplaceOrderRequest> requests) const;
  Task<Res<std::vector<Order<models::CancelBatchOrderResult>>>> cancel_batch_order(
      std::vector<CancelOrderRequest> requests) const;

  // The instrument id of a pair on this market ("BTC-USDT-SWAP").
  Res<std::string> inst_id(const CurrencyPair& pair, const ExtraParams& extra_params = std::nullopt) const {
    return market_->inst_id(pair, extra_params);
  }
  // A converted position; fails for an unknown instrument, an unknown
  // position side or margin mode, numbers without decimal form.
  Res<UnifiedPosition> position_into_unified(const models::Position& position) const;

  // What one contract of instrument `id` counts in the unit its orders are
  // placed in (the inverse of the placement's count): ctVal × ctMult on the
  // linear and option markets, ctVal on the inverse one; none for an
  // instrument the client does not hold.
  std::optional<double> contract_unit(const std::string& id) const;

  void debug(lx_core::fmt::DebugWriter& w) const;

 protected:
  // The pending orders of the market (or of one instrument), each record
  // read as `R`; records that do not read and orders of instruments the
  // client does not hold are skipped.
  template <class R>
  Task<Res<std::vector<Order<R>>>> open_orders_as(std::optional<CurrencyPair> currency_pair,
                                                  ExtraParams extra_params) const {
    std::optional<std::string> id;
    if (currency_pair) {
      auto formed = inst_id(*currency_pair, extra_params);
      if (!formed) co_return lx_core::Err<Error>{std::move(formed).error()};
      id = std::move(formed).value();
    }
    auto query = okx::open_orders_query(market_->inst_type, std::move(id), extra_params);
    if (!query) co_return lx_core::Err<Error>{std::move(query).error()};
    auto sent = co_await frame::send_get(frame(), "/api/v5/trade/orders-pending", query.value(), "Get all order",
                                         "get_open_orders");
    if (!sent) co_return lx_core::Err<Error>{std::move(sent).error()};
    auto reply = frame::read_list<R>(sent.value(), "Unable to parse order: ");
    if (!reply) co_return lx_core::Err<Error>{std::move(reply).error()};
    // Listed in contracts; reported in the unit the orders were placed in.
    co_return frame::open_orders(reply->result, market_->exchange, market_->log_target,
                                 [this](const std::string& instrument) { return contract_unit(instrument); });
  }

  frame::RequestFrame frame() const {
    return frame::RequestFrame{&rest_client_, &base_url_, env_, market_->log_target, market_->raw_level};
  }

 private:
  Res<boost::json::object> order_body(const OrderRequest& order, bool batch_entry) const;
  Res<boost::json::object> amend_body(const ReplaceOrderRequest& request) const;
  Res<boost::json::object> cancel_body(const CancelOrderRequest& request) const;
  Res<double> contracts(const std::string& id, const CurrencyPair& pair, double quantity,
                        const lx_core::domain::exchanges::entities::OrderType* type) const;

  Task<Res<lx_core::client::rest::RestResponse>> send_get(std::string_view path, const Params& query,
                                                          std::string label, std::string_view operation) const;
  Task<Res<lx_core::client::rest::RestResponse>> send_post(std::string_view path, boost::json::value body,
                                                           std::string label, std::string_view operation) const;

  const Market* market_;
  Transport rest_client_;
  std::string base_url_;
  std::string client_id_;
  Environment env_;
  ContractSymbolMap symbol_info_;
  SymbolInfoMap unified_symbol_info_;
};

inline void debug_fmt(lx_core::fmt::DebugWriter& w, const ContractClient& c) { c.debug(w); }

}  // namespace lx_exchanges::okx::contract::rest
