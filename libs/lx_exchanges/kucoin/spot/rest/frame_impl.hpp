/*
 * Carries the shared operations from checked input to unified records. An operation that talks to
 * the exchange checks caller texts, builds a query or body, sends it through `send` (open orders
 * go through `read_pages`), reads the reply and converts its rows; a failed step returns its error
 * and no partial result. Symbol lookups are answered from the map stored at construction. The
 * coroutines read the client's members after they resume, so the client must outlive each task it
 * has started.
 */
#pragma once
// The operations of the shared spot frame (SpotFrame, spot/rest/client.hpp),
// defined where each market's client instantiates the frame: the spot client
// and the spot-margin client.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lx_core/fmt/debug.hpp"
#include "lx_core/serde/write.hpp"
#include "lx_exchanges/common/query_frame.hpp"
#include "lx_exchanges/common/request.hpp"
#include "lx_exchanges/kucoin/paged_list.hpp"
#include "lx_exchanges/kucoin/spot/rest/client.hpp"

namespace lx_exchanges::kucoin::spot::rest {

using common::read_reply;
using lx_core::client::rest::HTTPMethod;
using lx_core::client::rest::NoParams;
using lx_core::client::rest::RestResponse;
using models::Resp;
using models::Response;
using Err = lx_core::Err<Error>;

// One path serves three operations, told apart by method: POST places an order, DELETE cancels all
// orders of a pair, and GET lists open orders.
inline constexpr std::string_view kOrdersPath = "/api/v1/orders";
// Put directly before the reading error, hence the colon and space at its end.
inline constexpr std::string_view kParseOrder = "Unable to parse order: ";

// The extra parameters an open-orders query passes on.
inline constexpr std::string_view kOpenOrderFilters[] = {"side", "type", "startAt", "endAt", "tradeType"};

// Joins the two names without a check, which suits a map lookup. Text bound for a query goes
// through `query_symbol`, which adds one.
inline std::string dash_symbol(const CurrencyPair& pair) { return pair.base + "-" + pair.quote; }

// "<base>-<quote>" for a query, refused when it could change the query.
inline Res<std::string> query_symbol(const CurrencyPair& pair) {
  std::string text = dash_symbol(pair);
  auto ok = common::check_query_text("symbol", text);
  if (!ok) return Err{std::move(ok).error()};
  return text;
}

// The parts are taken by value and moved into the members. `Market` holds only views of its texts,
// so they must outlive the client; those of `kSpot` and `kSpotMargin` are literals.
template <class Self>
SpotFrame<Self>::SpotFrame(Market market, ClientParts parts)
    : market_(market),
      rest_client_(std::move(parts.rest_client)),
      base_url_(std::move(parts.base_url)),
      client_id_(std::move(parts.client_id)),
      symbol_info_(std::move(parts.symbol_info)),
      unified_symbol_info_(std::move(parts.unified_symbol_info)) {}

template <class Self>
Task<std::string> SpotFrame<Self>::base_url() const {
  co_return base_url_;
}

template <class Self>
void SpotFrame<Self>::debug(lx_core::fmt::DebugWriter& w) const {
  // The name is fixed, so the output reads "Client" whichever `Self` the frame is built for.
  w.struct_("Client")
      .field_with("rest_client", [this](lx_core::fmt::DebugWriter& dw) { dw.write(rest_client_.debug()); })
      .field("base_url", base_url_)
      .field("client_id", client_id_)
      .field_with("symbol_info",
                  [this](lx_core::fmt::DebugWriter& dw) {
                    // Each record is printed as its JSON text. The map is unordered, so the order
                    // of the entries can differ between two clients with the same symbols.
                    auto m = dw.map();
                    for (const auto& [k, v] : symbol_info_) m.entry(k, lx_core::serde::to_json(v));
                    m.finish();
                  })
      .field("unified_symbol_info", unified_symbol_info_)
      .finish();
}

template <class Self>
template <class Body>
Task<Res<RestResponse>> SpotFrame<Self>::send(HTTPMethod method, std::string path, std::optional<Params> query,
                                              std::optional<Body> body, std::string description,
                                              std::string_view operation) const {
  // The pointer refers to this coroutine's own `query` parameter. Awaiting here, instead of
  // returning the inner task, keeps that parameter alive until the request is done; a null pointer
  // means no query.
  co_return co_await common::send_request<Body>(rest_client_, method, base_url_, path, query ? &*query : nullptr,
                                                std::move(body), std::move(description), operation,
                                                common::RawLog{market_.log_target});
}

// `path`, `operation` and `parse_prefix` are views, and the last two are still used after the
// request starts, so their texts must live until the task ends. The spot client passes constants
// and literals.
template <class Self>
Task<Res<Order<models::CreateOrderResult>>> SpotFrame<Self>::place(OrderRequest order, Placement placement,
                                                                   std::string_view path, std::string description,
                                                                   std::string_view operation,
                                                                   std::string_view parse_prefix) const {
  // The order is only read here and not moved, because the conversion at the end needs it again
  // alongside the reply.
  auto params = order_params(order, symbol_info_, placement, market_.exchange);
  if (!params) co_return Err{std::move(params).error()};
  // The parameters travel as the body; the `nullopt` before them is the absent query.
  auto sent = co_await send<Params>(HTTPMethod::POST, std::string(path), std::nullopt, std::move(params).value(),
                                    std::move(description), operation);
  if (!sent) co_return Err{std::move(sent).error()};
  auto reply = read_reply<Response<models::CreateOrderResult>>(sent.value(), parse_prefix);
  if (!reply) co_return Err{std::move(reply).error()};
  // Orders placed by the spot client are spot orders in the unified model,
  // margin or not.
  co_return models::into_unified(reply.value(), order, market_.exchange);
}

// Sends no request. The answer is the state at construction, so symbols listed or changed since
// then do not show until a new client is created.
template <class Self>
Task<Res<SymbolInfoMap>> SpotFrame<Self>::get_symbol_info(std::optional<CurrencyPair> currency_pair,
                                                          ExtraParams /*extra_params*/) const {
  // Without a pair the caller receives a copy of the whole map and may change it freely.
  if (!currency_pair) co_return unified_symbol_info_;
  std::string key = currency_pair->symbol(U'-');
  const auto it = unified_symbol_info_.find(key);
  if (it == unified_symbol_info_.end()) co_return lx_core::fail("Unable to find symbol info for " + currency_pair->symbol());
  SymbolInfoMap one;
  // The key is moved only after the lookup has used it. `it` points into the client's own map, so
  // the move does not affect it.
  one.emplace(std::move(key), it->second);
  co_return one;
}

template <class Self>
Task<Res<std::vector<UnifiedPosition>>> SpotFrame<Self>::get_open_positions(std::optional<CurrencyPair>,
                                                                            ExtraParams) const {
  // The caller gets an error and not an empty list, so this cannot be taken for "no open
  // positions".
  co_return lx_core::fail("Rest API does not support get open positions!");
}

template <class Self>
Task<Res<UnifiedOrderUpdate>> SpotFrame<Self>::get_order_details(CurrencyPair, std::string) const {
  co_return lx_core::fail("not yet implemented");
}

template <class Self>
Task<Res<void>> SpotFrame<Self>::cancel_all_orders(CancelAllOrdersRequest request) const {
  auto symbol = query_symbol(request.currency_pair);
  if (!symbol) co_return Err{std::move(symbol).error()};
  Params query;
  // The symbol limits the cancellation to one pair. It travels in the query, as this DELETE has no
  // body.
  query["symbol"] = std::move(symbol).value();
  auto sent = co_await send(HTTPMethod::DELETE, std::string(kOrdersPath), std::move(query), std::optional<NoParams>(),
                            "Cancel all order", "cancel_all_orders");
  if (!sent) co_return Err{std::move(sent).error()};
  // The body is not read, but a refused request is no success.
  co_return common::cancellation_status(sent.value());
}

template <class Self>
Task<Res<std::vector<Order<models::GetOrderResult>>>> SpotFrame<Self>::get_open_orders(
    std::optional<CurrencyPair> currency_pair, ExtraParams extra_params) const {
  Params query;
  if (currency_pair) {
    auto symbol = query_symbol(*currency_pair);
    if (!symbol) co_return Err{std::move(symbol).error()};
    query["symbol"] = std::move(symbol).value();
  }
  // No entry of `kOpenOrderFilters` is named "status" or "symbol", so the caller's extras cannot
  // replace either value.
  query["status"] = "active";
  if (extra_params) {
    // The loop runs over the permitted names and not over the caller's map, so any other extra is
    // left out without an error. With "side" and "foo" given, only side reaches the query.
    for (const std::string_view filter : kOpenOrderFilters) {
      const auto it = extra_params->find(std::string(filter));
      if (it == extra_params->end()) continue;
      auto ok = common::check_query_text(filter, it->second);
      if (!ok) co_return Err{std::move(ok).error()};
      query[it->first] = it->second;
    }
  }
  // Awaits all pages before converting anything. A "totalPage" of 3 means three GETs, one of 0
  // ends after the first, and a failure on page 2 also discards the items of page 1.
  auto items = co_await read_pages<models::GetOrderResultData>(
      rest_client_,
      PagedRequest{base_url_, kOrdersPath, "Get all open order", "get_open_orders", kParseOrder,
                   common::RawLog{market_.log_target}},
      std::move(query));
  if (!items) co_return Err{std::move(items).error()};
  std::vector<Order<models::GetOrderResult>> out;
  out.reserve(items->size());
  for (auto& item : *items) out.push_back(models::into_unified(std::move(item), market_.exchange));
  co_return out;
}

template <class Self>
Task<Res<std::vector<UnifiedBalance>>> SpotFrame<Self>::get_account_balance(
    std::optional<std::vector<std::string>> coins, ExtraParams /*extra_params*/) const {
  // One request for every currency asked (each after the previous one was
  // read), or one for all.
  std::vector<std::optional<std::string>> requests;
  // No list and an empty list differ. Without a list, one entry with no currency is added, so a
  // single request covers all; an empty list adds no entry, so nothing is sent and the result is
  // empty.
  if (!coins) {
    requests.emplace_back();
  } else {
    for (auto& coin : *coins) {
      // Every currency is checked in this loop before the first request, so a bad third one means
      // that none is asked.
      auto ok = common::check_query_text("currency", coin);
      if (!ok) co_return Err{std::move(ok).error()};
      requests.emplace_back(std::move(coin));
    }
  }
  std::vector<UnifiedBalance> out;
  // The requests run one after another. If a later one fails, the error replaces the balances
  // already gathered.
  for (auto& currency : requests) {
    // The spot-margin market's balances are those of its margin account.
    Params query;
    query["type"] = market_.exchange == Exchange::KucoinSpotMargin ? "margin" : "trade";
    // Each entry is used once, so its text can be moved out.
    if (currency) query["currency"] = std::move(*currency);
    auto sent = co_await send(HTTPMethod::GET, "/api/v1/accounts", std::move(query), std::optional<NoParams>(),
                              "Get Balance", "get_account_balance");
    if (!sent) co_return Err{std::move(sent).error()};
    auto accounts = read_reply<Resp<models::BalanceList>>(sent.value(), "Unable to parse balance: ");
    if (!accounts) co_return Err{std::move(accounts).error()};
    // Each account in the reply gives its own balance, with no merging by coin; a currency the
    // caller names twice is asked twice and appears twice.
    for (auto& account : accounts->result) {
      UnifiedBalance b;
      b.coin = std::move(account.currency);
      b.wallet_balance = account.balance;
      b.available_balance = account.available;
      b.exchange = market_.exchange;
      out.push_back(std::move(b));
    }
  }
  co_return out;
}

template <class Self>
Task<Res<UnifiedOrderBook>> SpotFrame<Self>::get_order_book_snapshot(CurrencyPair currency_pair,
                                                                     ExtraParams /*extra_params*/) const {
  // The description is made now because the pair is moved into the unified book at the end.
  std::string description = "Order book for '" + currency_pair.base + "/" + currency_pair.quote + "'";
  std::string symbol = currency_pair.symbol(U'-');
  auto ok = common::check_query_text("symbol", symbol);
  if (!ok) co_return Err{std::move(ok).error()};
  Params query;
  query["symbol"] = std::move(symbol);
  auto sent = co_await send(HTTPMethod::GET, "/api/v3/market/orderbook/level2", std::move(query),
                            std::optional<NoParams>(), std::move(description), "get_order_book_snapshot");
  if (!sent) co_return Err{std::move(sent).error()};
  auto book = read_reply<Resp<models::OrderBookSnapshot>>(sent.value(), "Unable to parse order book: ");
  if (!book) co_return Err{std::move(book).error()};
  // The conversion can fail although the reply was read, so its result is tested before the value
  // is moved out.
  auto unified = models::into_unified(book->result, std::move(currency_pair), market_.exchange);
  if (!unified) co_return Err{std::move(unified).error()};
  co_return std::move(unified).value();
}

}  // namespace lx_exchanges::kucoin::spot::rest
