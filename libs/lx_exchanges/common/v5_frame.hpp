#pragma once
// The request frame of the v5-style interfaces (Bybit v5 and the exchanges
// that speak it on other paths): replies read into the v5 envelope, the
// order-identifier and extra-parameter rules, the checks of caller texts
// bound for a signed query, the shared queries and bodies (open orders,
// wallet balance, cancel-all, position lists) and the paged lists
// (instruments, open orders). Requests go through common/request.hpp.

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lx_core/client/rest/common.hpp"
#include "lx_core/domain/exchanges/entities/order_request.hpp"
#include "lx_core/domain/exchanges/traits.hpp"
#include "lx_core/log/log.hpp"
#include "lx_core/utils/error.hpp"
#include "lx_exchanges/common/bool_param.hpp"
#include "lx_exchanges/common/params.hpp"
#include "lx_exchanges/common/request.hpp"
#include "lx_exchanges/common/uri.hpp"
#include "lx_exchanges/common/v5_response.hpp"

namespace lx_exchanges::common::v5 {

using lx_core::Error;
using lx_core::Res;
using lx_core::client::rest::RestResponse;
using lx_core::domain::exchanges::ExtraParams;
using lx_core::domain::exchanges::Task;
using Body = JsonBody;

// The reply's envelope over `T`, or the ParsingError "<prefix><reader error>".
template <class T>
Res<Response<T>> read_reply(const RestResponse& response, std::string_view prefix) {
  return common::read_reply<Response<T>>(response, prefix);
}

// ---------------------------------------------------------------- parameters

// "orderId" for an exchange id, "orderLinkId" for a client id.
void put_order_id(Body& body, const lx_core::domain::exchanges::entities::OrderId& id);

// 1 or 2, read as an unsigned 8-bit number.
Res<std::uint8_t> read_trigger_direction(std::string_view text);

// The typed extra parameters of an order, each replacing what the steps
// before put under its key: "mmp" and "closeOnTrigger" (true or false),
// "stopLoss" and "takeProfit" (numbers), "triggerDirection" (1 or 2). With
// `text_values` the numbers and "closeOnTrigger" are sent as texts, else as
// JSON numbers (null when not finite) and booleans. "Referer" goes to
// `*referer` (the signer's header) when it is given; otherwise it and every
// other key are copied into the body as texts.
Res<void> put_order_extras(Body& body, const ExtraParams& extra_params, bool text_values,
                           std::optional<std::string>* referer);

// A caller's text bound for a GET query value: refused with
// "Invalid character in the <key> value: <text>" when it holds a character
// that would change the signed query ("&", "=", "+", "#", "%", "?") or a
// control character.
Res<void> check_query_text(std::string_view key, std::string_view text);
// The text, checked, in the query under `key`.
Res<void> put_query_text(Query& query, const std::string& key, const std::string& text);

// ---------------------------------------------------------------- queries and bodies

// The open-order query: "category", the pair's "symbol", and the extra
// parameters "baseCoin", "settleCoin", "orderId", "orderLinkId",
// "orderFilter", "cursor" (unchecked), "openOnly" (0 to 2) and "limit" (1 to
// 50); other keys are not sent.
Res<Query> open_orders_query(std::string_view category,
                             const std::optional<lx_core::domain::exchanges::entities::CurrencyPair>& currency_pair,
                             const ExtraParams& extra_params);

// "coin": the coins joined by "," (nothing for an absent or empty list),
// checked as a query value.
Res<void> put_coins(Query& query, const std::optional<std::vector<std::string>>& coins);

// The position-list extras: "cursor" unchanged, "baseCoin", "settleCoin" and
// "limit" checked as query values; other keys are not sent.
Res<void> put_position_list_extras(Query& query, const ExtraParams& extra_params);

// The wallet-balance query: "coin", the coins joined by "," (none for an
// absent or empty list), and "accountType", the extra parameter
// "account_type", required and "UNIFIED" or "CONTRACT".
Res<Query> balance_query(const std::optional<std::vector<std::string>>& coins, const ExtraParams& extra_params);

// The cancel-all body: "category", "symbol" and the extra parameters
// "baseCoin", "settleCoin" and "orderFilter" when given.
Body cancel_all_body(std::string_view category, const lx_core::domain::exchanges::entities::CancelAllOrdersRequest& request);

// "Unable to tell the position mode: <exchange> returned no position entry"
// for an empty list; else true when the last entry's position index is not 0.
template <class Entry>
Res<bool> hedge_mode_of(const std::vector<Entry>& positions, std::string_view exchange_name) {
  if (positions.empty()) {
    return lx_core::fail("Unable to tell the position mode: " + std::string(exchange_name) +
                         " returned no position entry");
  }
  return positions.back().positionIndex != 0;
}

// ---------------------------------------------------------------- requests

// The position list at `path` read to tell the position mode: `query` plus
// the extra parameter "symbol" (required when extra parameters are given,
// checked as a query value). `Result` is the list's result record.
template <class Result, class Transport>
Task<Res<Result>> read_position_list(const Transport& transport, std::string_view base, std::string_view path,
                                     Query query, const ExtraParams& extra_params, RawLog log,
                                     std::string_view exchange_name) {
  if (extra_params) {
    const std::string* symbol = find_param(extra_params, "symbol");
    if (symbol == nullptr) {
      co_return lx_core::fail("Symbol is required to be passed in extra_param for get_position_info");
    }
    auto put = put_query_text(query, "symbol", *symbol);
    if (!put) co_return lx_core::Err<Error>{std::move(put).error()};
  }
  auto sent = co_await send_get(transport, base, path, query, "Retrieving position info", "get_position_info", log);
  if (!sent) co_return lx_core::Err<Error>{std::move(sent).error()};
  auto reply = read_reply<Result>(sent.value(),
                                  "Unable to parse position info from " + std::string(exchange_name) + ": ");
  if (!reply) co_return lx_core::Err<Error>{std::move(reply).error()};
  co_return std::move(reply).value().result;
}

// Instruments of one category, following "nextPageCursor" until it is empty
// or repeats; more than `kMaxInstrumentPages` pages is an error. The first
// request carries `first` exactly; later ones add "cursor". `Reply` is the
// result record, with `list` and an optional `next_page_cursor`.
inline constexpr std::size_t kMaxInstrumentPages = 100;

template <class Reply, class Transport>
Task<Res<Reply>> fetch_instrument_pages(const Transport& transport, const std::string& base, Query first, RawLog log,
                                        std::string_view path = "/v5/market/instruments-info") {
  Reply result;
  std::set<std::string> cursors_seen;
  std::optional<std::string> cursor;
  for (std::size_t page = 0;; ++page) {
    if (page == kMaxInstrumentPages) {
      co_return lx_core::fail("The " + first["category"] + " instrument list did not end within " +
                              std::to_string(kMaxInstrumentPages) + " pages");
    }
    Query query = first;
    if (cursor) query["cursor"] = *cursor;
    auto sent = co_await send_get(transport, base, path, query, "Get symbol info", "get_symbol_info", log);
    if (!sent) co_return lx_core::Err<Error>{std::move(sent).error()};
    auto reply = read_reply<Reply>(sent.value(), "Unable to parse symbol info: ");
    if (!reply) co_return lx_core::Err<Error>{std::move(reply).error()};
    Reply& got = reply.value().result;
    std::optional<std::string> next = std::move(got.next_page_cursor);
    if (page == 0) {
      result = std::move(got);
    } else {
      for (auto& entry : got.list) result.list.push_back(std::move(entry));
    }
    if (!next || next->empty()) break;
    if (!cursors_seen.insert(*next).second) {
      LX_WARN(log.target, "The instrument list named the page cursor " + common::quoted(*next) +
                              " again; taking the pages read so far as the whole list");
      break;
    }
    cursor = std::move(next);
  }
  result.next_page_cursor.reset();
  co_return result;
}

// How an open-order list is read: one page only, or page after page (at
// most `max_pages` pages when given, more being an error).
struct OrderPaging {
  bool follow = true;
  std::optional<std::size_t> max_pages;
};

// The open orders at `path`, the query made by `make_query` (a
// Res<Query>()). Followed, the extra parameter "limit" (20 when absent) is
// read first, and "nextPageCursor" is followed (added as "cursor") until a
// page is shorter than the limit or names no cursor or one named before. The
// result is the last page's record holding the orders of every page.
// `Result` has `list` and the text `nextPageCursor`.
template <class Result, class Transport, class MakeQuery>
Task<Res<Result>> fetch_open_orders(const Transport& transport, std::string_view base, std::string_view path,
                                    const ExtraParams& extra_params, MakeQuery make_query, RawLog log,
                                    OrderPaging paging) {
  std::uint64_t limit = 20;
  if (paging.follow) {
    if (const std::string* text = find_param(extra_params, "limit")) {
      auto v = read_unsigned(*text, UINT64_MAX);
      if (!v) co_return lx_core::Err<Error>{int_error("limit", *text, v.error())};
      limit = v.value();
    }
  }
  Res<Query> first = make_query();
  if (!first) co_return lx_core::Err<Error>{std::move(first).error()};
  std::vector<typename decltype(Result::list)::value_type> orders;
  std::set<std::string> cursors_seen;
  std::optional<std::string> cursor;
  Result last;
  for (std::size_t page = 0;; ++page) {
    if (paging.max_pages && page == *paging.max_pages) {
      co_return lx_core::fail("The open-order list did not end within " + std::to_string(*paging.max_pages) +
                              " pages");
    }
    Query query = first.value();
    if (cursor) query["cursor"] = *cursor;
    auto sent = co_await send_get(transport, base, path, query, "Get open orders", "get_open_orders", log);
    if (!sent) co_return lx_core::Err<Error>{std::move(sent).error()};
    auto reply = read_reply<Result>(sent.value(), "Unable to parse order: ");
    if (!reply) co_return lx_core::Err<Error>{std::move(reply).error()};
    last = std::move(reply).value().result;
    if (!paging.follow) co_return last;
    const std::size_t page_size = last.list.size();
    for (auto& o : last.list) orders.push_back(std::move(o));
    // A short page is the last one; so is one naming no new cursor.
    if (page_size < limit || last.nextPageCursor.empty() || !cursors_seen.insert(last.nextPageCursor).second) break;
    cursor = last.nextPageCursor;
  }
  last.list = std::move(orders);
  co_return last;
}

}  // namespace lx_exchanges::common::v5
