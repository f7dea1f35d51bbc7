#pragma once
// The Binance USD-M ("/fapi") and COIN-M ("/dapi") futures clients share one
// implementation: every operation collects its parameters in key order, signs
// the query with the client's key (common::build_uri; the batch operations
// sign their own query text), sends it without body through the client's
// transport, logs the raw reply at the market's level and reads it into the
// market's record. The markets differ in the constants of `Market`, in their
// records (`Records`) and in the rules `Market::linear` selects: USD-M cuts
// market quantities, checks the order value and sends a position side;
// COIN-M sends no price but on limit orders, filters open orders by extra
// parameters and answers its funding rate as a list.
//
// A client is filled once and only read afterwards, so any number of
// operations may run at once on one client.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "lx_core/client/rest/common.hpp"
#include "lx_core/client/rest/exchange_client.hpp"
#include "lx_core/domain/exchanges/config.hpp"
#include "lx_core/domain/exchanges/traits.hpp"
#include "lx_core/fmt/debug.hpp"
#include "lx_core/log/log.hpp"
#include "lx_core/serde/read.hpp"
#include "lx_core/serde/skipping_list.hpp"
#include "lx_core/serde/write.hpp"
#include "lx_core/utils/error.hpp"
#include "lx_exchanges/binance/error.hpp"
#include "lx_exchanges/binance/headers_builder.hpp"
#include "lx_exchanges/binance/futures/inverse_models.hpp"
#include "lx_exchanges/binance/futures/linear_models.hpp"
#include "lx_exchanges/binance/mod.hpp"
#include "lx_exchanges/common/query_signer.hpp"

namespace lx_exchanges::binance::futures {

using lx_core::Error;
using lx_core::Res;
using lx_core::domain::exchanges::CancelAllOrdersRequest;
using lx_core::domain::exchanges::CancelOrderRequest;
using lx_core::domain::exchanges::CurrencyPair;
using lx_core::domain::exchanges::Exchange;
using lx_core::domain::exchanges::ExtraParams;
using lx_core::domain::exchanges::NativeOp;
using lx_core::domain::exchanges::NativeOps;
using lx_core::domain::exchanges::OrderRequest;
using lx_core::domain::exchanges::ReplaceOrderRequest;
using lx_core::domain::exchanges::SymbolInfoMap;
using lx_core::domain::exchanges::Task;
using lx_core::domain::exchanges::UnifiedBalance;
using lx_core::domain::exchanges::UnifiedFundingRate;
using lx_core::domain::exchanges::UnifiedOrderBook;
using lx_core::domain::exchanges::UnifiedOrderUpdate;
using lx_core::domain::exchanges::UnifiedPosition;

using Transport = lx_core::client::rest::ExchangeClient<ErrorHandlerBinanceFutures, HeadersBuilderBinance>;
template <class R>
using Order = lx_core::domain::exchanges::UnifiedOrder<R>;
using common::Query;

// What tells the two markets apart.
struct Market {
  Exchange exchange;
  API api;  // host, client identifier and cache key
  std::string_view log_target;
  lx_core::log::Level log_level;  // raw replies, parameters and signed addresses
  std::string_view prefix;        // "/fapi" or "/dapi"
  std::string_view account_path;
  std::string_view position_path;
  std::string_view info_parse_prefix;  // a reply that is no exchange information
  bool linear;
};

inline constexpr Market kLinear{Exchange::BinanceLinear,
                                API::LinearContract,
                                "lx_exchanges::binance::linear::rest::client",
                                lx_core::log::Level::Debug,
                                "/fapi",
                                "/fapi/v2/account",
                                "/fapi/v2/positionRisk",
                                "Unable to parse symbol info: ",
                                true};
inline constexpr Market kInverse{Exchange::BinanceInverse,
                                 API::InverseContract,
                                 "lx_exchanges::binance::inverse::rest::client",
                                 lx_core::log::Level::Debug,
                                 "/dapi",
                                 "/dapi/v1/account",
                                 "/dapi/v1/positionRisk",
                                 "Unable to parse order: ",
                                 false};

// One entry of a batch reply: the market's record, or the error object
// {code, msg} Binance puts in place of an order it refused. Written as the
// one it holds.
template <class R>
struct BatchEntry {
  std::variant<R, error::Error> value;
  const R* record() const { return std::get_if<R>(&value); }
  const error::Error* failure() const { return std::get_if<error::Error>(&value); }
};

struct LinearRecords {
  static constexpr const Market& kMarket = kLinear;
  static constexpr NativeOps kDoesNotSupport{};
  using Info = linear::rest::models::SymbolInfoResult;
  using Symbol = linear::rest::models::SymbolData;
  using Create = linear::rest::models::CreateOrderResult;
  using Cancel = linear::rest::models::CancelOrderResult;
  using Replace = linear::rest::models::ReplaceOrderResult;
  using GetOrder = linear::rest::models::GetOrderResult;
  using Balance = linear::rest::models::GetBalanceResult;
  using Funding = linear::rest::models::FundingRateData;
};

struct InverseRecords {
  static constexpr const Market& kMarket = kInverse;
  static constexpr NativeOps kDoesNotSupport{NativeOp::get_order_book_snapshot};
  using Info = inverse::rest::models::SymbolInfoResult;
  using Symbol = inverse::rest::models::SymbolData;
  using Create = inverse::rest::models::CreateOrderResult;
  using Cancel = inverse::rest::models::CancelOrderResult;
  using Replace = inverse::rest::models::ReplaceOrderResult;
  using GetOrder = inverse::rest::models::GetOrderResult;
  using Balance = inverse::rest::models::GetBalanceResult;
  using Funding = lx_core::serde::SkippingList<inverse::rest::models::FundingRateData>;
};

// Everything a client is made of.
template <class Symbol>
struct ClientParts {
  Transport rest_client;
  std::string base_url;
  std::string client_id;
  common::HmacSha256Key rkey;
  std::unordered_map<std::string, Symbol> symbol_info;
  SymbolInfoMap unified_symbol_info;
};

// Builds the parts of a client of the market of `Records`: the signer
// (receive window 5000 unless configured), the transport, the host of the
// environment or the ORVANE_BINANCE_REST_URL address, and the exchange
// information, read from the cache under the family's "symbol_info" key or,
// on a miss (or a cached text that does not read), fetched unsigned from
// "<prefix>/v1/exchangeInfo" and stored. Demo is refused before the cache or
// the network is touched. `sender` replaces the HTTPS client (tests).
template <class Records>
Task<Res<ClientParts<typename Records::Symbol>>> load_client_parts(
    lx_core::domain::exchanges::config::RestConfigCachedWithAPI<> config, std::optional<std::string> client_id,
    std::shared_ptr<lx_core::client::rest::HttpSender> sender);

// Percent-encoding of everything but the RFC 3986 unreserved characters
// (A-Z a-z 0-9 - . _ ~), upper-case hexadecimal: "[" gives "%5B".
std::string rfc3986_encode(std::string_view text);

template <class Records>
class BasicClient : public lx_core::domain::exchanges::RestClient<BasicClient<Records>> {
 public:
  using Symbol = typename Records::Symbol;
  using Create = typename Records::Create;
  using Cancel = typename Records::Cancel;
  using Replace = typename Records::Replace;
  using GetOrder = typename Records::GetOrder;
  using Parts = ClientParts<Symbol>;
  using SymbolMap = std::unordered_map<std::string, Symbol>;

  static constexpr NativeOps kDoesNotSupport = Records::kDoesNotSupport;

  explicit BasicClient(Parts parts, common::MillisClock clock = nullptr)
      : parts_(std::move(parts)), clock_(clock) {}

  static constexpr const Market& market() noexcept { return Records::kMarket; }
  Exchange exchange() const noexcept { return market().exchange; }
  std::string client_id() const { return parts_.client_id; }
  Task<std::string> base_url() const { co_return parts_.base_url; }
  const Transport& rest_client() const noexcept { return parts_.rest_client; }
  const SymbolMap& symbol_info() const noexcept { return parts_.symbol_info; }
  const SymbolInfoMap& unified_symbol_info() const noexcept { return parts_.unified_symbol_info; }

  Task<Res<Order<Create>>> place_order(OrderRequest order) const;
  Task<Res<Order<Cancel>>> cancel_order(CancelOrderRequest request) const;
  Task<Res<void>> cancel_all_orders(CancelAllOrdersRequest request) const;
  Task<Res<Order<Replace>>> replace_order(ReplaceOrderRequest request) const;
  Task<Res<std::vector<Order<GetOrder>>>> get_open_orders(std::optional<CurrencyPair> currency_pair,
                                                          ExtraParams extra_params) const;
  Task<Res<UnifiedOrderUpdate>> get_order_details(CurrencyPair currency_pair, std::string client_order_id) const;
  Task<Res<std::vector<UnifiedBalance>>> get_account_balance(std::optional<std::vector<std::string>> coins,
                                                             ExtraParams extra_params) const;
  Task<Res<std::vector<UnifiedPosition>>> get_open_positions(std::optional<CurrencyPair> currency_pair,
                                                             ExtraParams extra_params) const;
  Task<Res<SymbolInfoMap>> get_symbol_info(std::optional<CurrencyPair> currency_pair, ExtraParams extra_params) const;
  Task<Res<UnifiedOrderBook>> get_order_book_snapshot(CurrencyPair currency_pair, ExtraParams extra_params) const;
  Task<Res<UnifiedFundingRate>> get_funding_rate(CurrencyPair currency_pair) const;
  Task<Res<std::vector<Order<BatchEntry<Create>>>>> place_batch_order(std::vector<OrderRequest> orders) const;
  Task<Res<std::vector<Order<BatchEntry<Replace>>>>> replace_batch_order(
      std::vector<ReplaceOrderRequest> requests) const;
  Task<Res<std::vector<Order<BatchEntry<Cancel>>>>> cancel_batch_order(
      std::vector<CancelOrderRequest> requests) const;

  // Client { rest_client: .., base_url: "..", client_id: "..", rkey: HmacSha256Key, symbol_info: {..}, unified_symbol_info: {..} }
  void debug(lx_core::fmt::DebugWriter& w) const;

 private:
  // One request of the frame: the address (signed or not), the transport
  // (its failure unchanged), then the raw-reply log.
  Task<Res<lx_core::client::rest::RestResponse>> send(lx_core::client::rest::HTTPMethod method, std::string_view path,
                                                      Query query, common::QuerySigning signing,
                                                      std::string description, std::string_view operation) const;
  // The batch request: `params` (its values already encoded) + "&timestamp=",
  // signed over that text, on "<prefix>/v1/batchOrders".
  Task<Res<lx_core::client::rest::RestResponse>> send_batch(lx_core::client::rest::HTTPMethod method,
                                                            std::string params, std::string description,
                                                            std::string_view operation) const;
  Task<Res<lx_core::client::rest::RestResponse>> send_url(lx_core::client::rest::HTTPMethod method,
                                                          std::string url, std::string description,
                                                          std::string_view operation) const;
  // The parameters of one order, checked against the symbol's filters.
  Res<Query> order_params(const OrderRequest& order, bool batch) const;
  Res<Query> replace_params(const ReplaceOrderRequest& request) const;
  Res<Order<Create>> created_order(Create record) const;
  template <class R, class Convert>
  Res<std::vector<Order<BatchEntry<R>>>> read_batch(const lx_core::client::rest::RestResponse& response,
                                                   std::string_view operation, Convert convert) const;
  void log(std::string message) const;
  bool logging() const;

  Parts parts_;
  common::MillisClock clock_;
};

template <class Records>
void debug_fmt(lx_core::fmt::DebugWriter& w, const BasicClient<Records>& c) {
  c.debug(w);
}

extern template class BasicClient<LinearRecords>;
extern template class BasicClient<InverseRecords>;

}  // namespace lx_exchanges::binance::futures

template <class R>
struct lx_core::serde::Codec<lx_exchanges::binance::futures::BatchEntry<R>> {
  static bool read(Reader& r, lx_exchanges::binance::futures::BatchEntry<R>& out) {
    std::string_view raw;
    if (r.peek_ws() == Reader::kEof) return r.fail_peek("EOF while parsing a value");
    if (!r.capture_any(raw)) return false;
    Reader sub(raw, ReadMode::Buffered);
    R record{};
    if (read_value(sub, record)) {
      out.value = std::move(record);
      return true;
    }
    Reader error_sub(raw, ReadMode::Buffered);
    lx_exchanges::binance::error::Error e;
    if (read_value(error_sub, e)) {
      out.value = std::move(e);
      return true;
    }
    r.fail_with(sub.take_error());
    r.fix_position();
    return false;
  }
  static void write(Writer& w, const lx_exchanges::binance::futures::BatchEntry<R>& v) {
    std::visit([&w](const auto& x) { write_value(w, x); }, v.value);
  }
};
