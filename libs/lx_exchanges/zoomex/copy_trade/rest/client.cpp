/*
 * Implements the copy-trading calls as coroutines over the transport, base address and symbol maps
 * that create() fills once. A typical call builds a query or body, sends it, reads the reply and
 * converts it to unified records, returning the first error it meets. Hedge mode and the order
 * book are handed to the shared Zoomex reads instead. The methods are const and read the client's
 * fields while suspended, so the client must outlive its running tasks.
 */
#include "lx_exchanges/zoomex/copy_trade/rest/client.hpp"

#include <utility>

#include "lx_exchanges/common/held_positions.hpp"
#include "lx_exchanges/common/v5_frame.hpp"

namespace lx_exchanges::zoomex::copy_trade::rest {

namespace frame = common::v5;
using frame::Body;
using common::json_text;
using frame::read_reply;

namespace {

constexpr common::RawLog kInfo{kLogTarget, lx_core::log::Level::Debug};
constexpr common::RawLog kDebug{kLogTarget, lx_core::log::Level::Debug};
constexpr std::string_view kPositionsPath = "/cloud/contract/v3/private/copytrading/position/list";
constexpr std::string_view kOrdersPath = "/cloud/contract/v3/private/copytrading/order/list";

// The copy-trading symbol list: one reply, no paging.
struct SymbolSource {
  using Reply = models::GetFuturesCopySymbolResult;
  using Record = models::GetFuturesCopySymbolData;

  std::string_view log_target() const { return kLogTarget; }
  // Supplies the list when load_parts has to fetch it. A failed send and an unreadable reply both
  // come back as errors, so no partial list is returned.
  Task<Res<Reply>> fetch(const Transport& transport, const std::string& base) const {
    auto sent = co_await common::send_get(transport, base, "/cloud/contract/v3/public/copytrading/symbol/list", Query{},
                                          "Get symbol info", "get_symbol_info", kInfo);
    if (!sent) co_return lx_core::Err<Error>{std::move(sent).error()};
    auto reply = read_reply<Reply>(sent.value(), "Unable to parse symbol info: ");
    if (!reply) co_return lx_core::Err<Error>{std::move(reply).error()};
    // Only the inner result leaves this function; the envelope that read_reply parsed around it is
    // dropped.
    co_return std::move(reply).value().result;
  }
  std::vector<Record>& records(Reply& reply) const { return reply.list; }
  // Records are keyed by the exchange's own symbol text, so a lookup in the raw symbol map needs
  // that exact spelling.
  std::string key_of(const Record& record) const { return record.symbol; }
  Res<SymbolInfoMap> to_unified(const Reply& reply) const { return models::into_unified(reply); }
};

}  // namespace

// The constructor takes finished parts and cannot report failure, so everything that can fail
// happens here first. An error from load_parts means no client is made.
Task<Res<Client>> Client::create(lx_core::domain::exchanges::config::RestConfigCachedWithAPI<> config,
                                 std::optional<std::string> client_id,
                                 std::shared_ptr<lx_core::client::rest::HttpSender> sender) {
  auto parts =
      co_await load_parts(Exchange::ZoomexCopyTrade, std::move(config), std::move(client_id),
                          std::move(sender), kCacheName, SymbolSource{});
  if (!parts) co_return lx_core::Err<Error>{std::move(parts).error()};
  co_return Client(std::move(parts).value());
}

// ---------------------------------------------------------------- orders

Task<Res<Order<models::CancelOrderResult>>> Client::cancel_order(CancelOrderRequest request) const {
  Body body{{"category", json_text("linear")}};
  // Must come before the dereference of currency_pair below. Without a pair the call fails here
  // and nothing is sent.
  if (!request.currency_pair) co_return lx_core::fail("Symbol is required!");
  body["symbol"] = json_text(request.currency_pair->symbol());
  frame::put_order_id(body, request.order_id);
  auto sent = co_await common::send_post(rest_client_, base_url_, "/cloud/contract/v3/private/copytrading/order/cancel",
                                         std::move(body), std::nullopt, "Cancel order", "cancel_order", kDebug);
  if (!sent) co_return lx_core::Err<Error>{std::move(sent).error()};
  auto reply = read_reply<models::CancelOrderResult>(sent.value(), "Unable to parse order: ");
  if (!reply) co_return lx_core::Err<Error>{std::move(reply).error()};
  // The conversion is shared with Bybit, so the exchange named in the record has to be passed in.
  co_return bybit::models::cancel_into_unified(reply.value(), models::kRecordExchange);
}

// Goes to the general trade endpoint with category linear, not to a copy-trading path. The reply
// is not parsed: success means send_post reported no error, and the caller does not learn which
// orders were cancelled.
Task<Res<void>> Client::cancel_all_orders(CancelAllOrdersRequest request) const {
  auto sent = co_await common::send_post(rest_client_, base_url_, "/cloud/trade/v3/order/cancel-all",
                                         frame::cancel_all_body("linear", request), std::nullopt, "Cancel all order",
                                         "cancel_all_orders", kDebug);
  if (!sent) co_return lx_core::Err<Error>{std::move(sent).error()};
  co_return Res<void>{};
}

// Makes a single request, so the result holds what that one reply lists. Without a pair the query
// stays empty and no symbol filter is sent. The extra parameters are ignored.
Task<Res<std::vector<Order<models::GetCopyOrderData>>>> Client::get_open_orders(
    std::optional<CurrencyPair> currency_pair, ExtraParams) const {
  Query query;
  if (currency_pair) query["symbol"] = currency_pair->symbol();
  auto sent = co_await common::send_get(rest_client_, base_url_, kOrdersPath, query, "Get open orders",
                                        "get_open_orders", kInfo);
  if (!sent) co_return lx_core::Err<Error>{std::move(sent).error()};
  auto reply = read_reply<models::GetCopyOrderResult>(sent.value(), "Unable to parse order: ");
  if (!reply) co_return lx_core::Err<Error>{std::move(reply).error()};
  co_return models::into_unified(std::move(reply->result));
}

// Reads the same order list as get_open_orders, narrowed by the pair and the client's own order
// id, then reports the first entry.
Task<Res<UnifiedOrderUpdate>> Client::get_order_details(CurrencyPair currency_pair, std::string client_order_id) const {
  Query query{{"symbol", currency_pair.symbol()}};
  auto put = frame::put_query_text(query, "orderLinkId", client_order_id);
  // An id that cannot be put into the query ends the call before a request is made.
  if (!put) co_return lx_core::Err<Error>{std::move(put).error()};
  auto sent = co_await common::send_get(rest_client_, base_url_, kOrdersPath, query, "Get order", "get_order_details",
                                        kInfo);
  if (!sent) co_return lx_core::Err<Error>{std::move(sent).error()};
  auto reply = read_reply<models::GetCopyOrderResult>(sent.value(), "Unable to parse order: ");
  if (!reply) co_return lx_core::Err<Error>{std::move(reply).error()};
  // An unknown order shows up as an empty list rather than a failed reply. The check also guards
  // front(), which is undefined on an empty vector.
  if (reply->result.list.empty()) co_return lx_core::fail("Order does not exist");
  co_return models::order_update_of(reply->result.list.front());
}

// ---------------------------------------------------------------- positions, balance, book

Task<Res<std::vector<UnifiedPosition>>> Client::get_open_positions(std::optional<CurrencyPair> currency_pair,
                                                                   ExtraParams extra_params) const {
  Query query;
  if (currency_pair) query["symbol"] = currency_pair->symbol();
  // Extras are added after the symbol and can be rejected, in which case nothing is sent.
  auto extras = frame::put_position_list_extras(query, extra_params);
  if (!extras) co_return lx_core::Err<Error>{std::move(extras).error()};
  auto sent = co_await common::send_get(rest_client_, base_url_, kPositionsPath, query, "Get open positions",
                                        "get_open_positions", kInfo);
  if (!sent) co_return lx_core::Err<Error>{std::move(sent).error()};
  auto reply = read_reply<models::GetCopyPositionResult>(sent.value(), "Unable to parse positions: ");
  if (!reply) co_return lx_core::Err<Error>{std::move(reply).error()};
  std::vector<UnifiedPosition> out;
  out.reserve(reply->result.list.size());
  for (const auto& entry : reply->result.list) {
    // Two outcomes differ here: an entry that fails this check is skipped, while one that passes
    // but cannot be converted fails the whole call. With three entries where the second fails the
    // check, the caller gets two positions; if the second fails conversion instead, it gets an
    // error and no positions.
    if (!common::holds_position_symbol(unified_symbol_info_, entry.symbol, entry.symbol, kLogTarget)) continue;
    auto position = models::position_into_unified(entry, unified_symbol_info_);
    if (!position) co_return lx_core::Err<Error>{std::move(position).error()};
    out.push_back(std::move(position).value());
  }
  co_return out;
}

Task<Res<bool>> Client::get_current_hedge_mode(ExtraParams extra_params) const {
  // Uses the position list path with no symbol or category of its own. Awaiting here, instead of
  // returning the inner task, keeps extra_params alive while read_hedge_mode refers to it.
  co_return co_await read_hedge_mode(rest_client_, base_url_, kPositionsPath, Query{}, extra_params, kInfo);
}

// The account type is fixed to contract, and `coins` narrows the request when given. The reply
// becomes one unified balance, so a successful result has exactly one element.
Task<Res<std::vector<UnifiedBalance>>> Client::get_account_balance(std::optional<std::vector<std::string>> coins,
                                                                   ExtraParams) const {
  Query query{{"accountType", "contract"}};
  auto put = frame::put_coins(query, coins);
  if (!put) co_return lx_core::Err<Error>{std::move(put).error()};
  auto sent = co_await common::send_get(rest_client_, base_url_, "/cloud/contract/v3/private/copytrading/wallet/balance",
                                        query, "Get wallet balance", "get_account_balance", kDebug);
  if (!sent) co_return lx_core::Err<Error>{std::move(sent).error()};
  auto reply = read_reply<models::GetCopyBalanceResult>(sent.value(), "Unable to parse balance: ");
  if (!reply) co_return lx_core::Err<Error>{std::move(reply).error()};
  co_return std::vector<UnifiedBalance>{models::balance_into_unified(reply->result)};
}

Task<Res<UnifiedOrderBook>> Client::get_order_book_snapshot(CurrencyPair currency_pair, ExtraParams) const {
  // currency_pair is held by reference inside read_order_book, so it must be awaited here, where
  // this coroutine's frame owns the pair.
  co_return co_await read_order_book(rest_client_, base_url_, currency_pair, unified_symbol_info_, kDebug);
}

}  // namespace lx_exchanges::zoomex::copy_trade::rest
