#pragma once
// The request frame every Bybit market client shares: the address built on
// the client's base address, one signed request through the client's
// transport, the raw-reply record, and the envelope read into its record;
// plus the readers of the extra parameters the clients share, and the paged
// instrument-list fetch of the constructions.

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/value.hpp>
#include <boost/url/url.hpp>

#include "lx_core/client/rest/common.hpp"
#include "lx_core/client/rest/headers.hpp"
#include "lx_core/domain/exchanges/entities/order_request.hpp"
#include "lx_core/domain/exchanges/traits.hpp"
#include "lx_core/log/log.hpp"
#include "lx_core/utils/error.hpp"
#include "lx_exchanges/bybit/models.hpp"
#include "lx_exchanges/common/bool_param.hpp"
#include "lx_exchanges/common/params.hpp"
#include "lx_exchanges/common/uri.hpp"

namespace lx_exchanges::bybit::frame {

using lx_core::Error;
using lx_core::Res;
using lx_core::client::rest::ExtraHeaders;
using lx_core::client::rest::RestResponse;
using lx_core::domain::exchanges::ExtraParams;
using lx_core::domain::exchanges::Task;
using lx_exchanges::common::Query;
// JSON body parameters, written in key order.
using Body = std::map<std::string, boost::json::value>;

// Where a client writes its "Raw response from [..]" records.
struct LogSpec {
  std::string_view target;
  lx_core::log::Level raw_level;
};

void log_raw(LogSpec log, std::string_view operation, const RestResponse& response);

// The reply's envelope over `T`, or the ParsingError "<prefix><reader error>".
template <class T>
Res<models::Response<T>> read_reply(const RestResponse& response, std::string_view prefix) {
  auto read = models::Response<T>::parse(response.content);
  if (!read) return lx_core::Err<Error>{common::parsing_error(prefix, read.error())};
  return std::move(read).value();
}

// One signed GET on `base` + `path` with the query; the transport's failure
// unchanged; the raw reply logged unless `log_reply` is false.
template <class Transport>
Task<Res<RestResponse>> send_get(const Transport& transport, std::string_view base, std::string_view path,
                                 const Query& query, std::string label, std::string_view operation, LogSpec log,
                                 bool log_reply = true) {
  auto uri = common::build_uri(base, path, &query);
  if (!uri) co_return lx_core::Err<Error>{std::move(uri).error()};
  auto sent = co_await transport.template get<lx_core::client::rest::NoParams>(
      boost::urls::url(uri.value()), std::nullopt, std::nullopt, std::move(label), operation);
  if (!sent) co_return lx_core::Err<Error>{sent.error().to_error()};
  if (log_reply) log_raw(log, operation, sent.value());
  co_return std::move(sent).value();
}

// One signed POST of `body`; `extra` goes to the signer as it is.
template <class Transport>
Task<Res<RestResponse>> send_post(const Transport& transport, std::string_view base, std::string_view path, Body body,
                                  std::optional<ExtraHeaders> extra, std::string label, std::string_view operation,
                                  LogSpec log) {
  auto uri = common::build_uri(base, path);
  if (!uri) co_return lx_core::Err<Error>{std::move(uri).error()};
  auto sent = co_await transport.template post<Body>(boost::urls::url(uri.value()), std::optional<Body>(std::move(body)),
                                                     std::move(extra), std::move(label), operation);
  if (!sent) co_return lx_core::Err<Error>{sent.error().to_error()};
  log_raw(log, operation, sent.value());
  co_return std::move(sent).value();
}

// ---------------------------------------------------------------- parameters

// The debug form of a text: quoted, with backslash escapes.
std::string quoted(std::string_view text);
boost::json::value json_text(std::string_view text);
const std::string* find_param(const ExtraParams& params, const std::string& key);
// "orderId" for an exchange id, "orderLinkId" for a client id.
void put_order_id(Body& body, const lx_core::domain::exchanges::entities::OrderId& id);

using common::read_bool_param;
// A decimal floating-point number (or inf / nan); otherwise
// "Unable to parse <key> value: \"<text>\", error: ParseFloatError { kind: Empty|Invalid }".
Res<double> read_float_param(std::string_view key, std::string_view text);
// 1 or 2, read as an unsigned 8-bit number.
Res<std::uint8_t> read_trigger_direction(std::string_view text);
// An unsigned 8-bit number within [min, max]; outside it `range_message`.
// The value goes on as its digits ("+20" is sent as "20").
Res<std::string> bounded_param(std::string_view key, std::string_view text, std::uint64_t min, std::uint64_t max,
                               std::string_view range_message);
// A caller's text bound for a GET query value: refused when it holds a
// character that would change the signed query ("&", "=", "+", "#", "%",
// "?") or a control character.
Res<void> check_query_text(std::string_view key, std::string_view text);
// The text, checked, in the query under `key`.
Res<void> put_query_text(Query& query, const std::string& key, const std::string& text);

// The query of "/v5/order/realtime": "category", the pair's "symbol", and the
// extra parameters "baseCoin", "settleCoin", "orderId", "orderLinkId",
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

// The query of "/v5/account/wallet-balance": "coin", the coins joined by ","
// (none for an absent or empty list), and "accountType", the extra parameter
// "account_type", required and "UNIFIED" or "CONTRACT".
Res<Query> balance_query(const std::optional<std::vector<std::string>>& coins, const ExtraParams& extra_params);

// The body of "/v5/order/cancel-all": "category", "symbol" and the extra
// parameters "baseCoin", "settleCoin" and "orderFilter" when given.
Body cancel_all_body(std::string_view category, const lx_core::domain::exchanges::entities::CancelAllOrdersRequest& request);

// The whole map without a pair; with one, the entry of its symbol or
// "Unable to find symbol info for <symbol>".
Res<lx_core::domain::exchanges::SymbolInfoMap> pick_symbol_info(
    const lx_core::domain::exchanges::SymbolInfoMap& symbols, const std::string* symbol);

// ---------------------------------------------------------------- instrument lists

// Instruments of one category, following "nextPageCursor" until it is empty
// or repeats; more than `kMaxInstrumentPages` pages is an error. The first
// request carries `first` exactly; later ones add "cursor". `Reply` is the
// result record, with `list` and an optional `next_page_cursor`.
inline constexpr std::size_t kMaxInstrumentPages = 100;

template <class Reply, class Transport>
Task<Res<Reply>> fetch_instrument_pages(const Transport& transport, const std::string& base, Query first, LogSpec log,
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
      LX_WARN(log.target, "The instrument list named the page cursor " + frame::quoted(*next) +
                              " again; taking the pages read so far as the whole list");
      break;
    }
    cursor = std::move(next);
  }
  result.next_page_cursor.reset();
  co_return result;
}

}  // namespace lx_exchanges::bybit::frame
