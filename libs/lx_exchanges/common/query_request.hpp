#pragma once
// One request of a client that signs in its query (Binance, MEXC, Bitmart):
// the address built and signed once (so every send attempt carries the same
// bytes), sent without body through the client's transport (its failure
// unchanged), then the raw reply logged under the client's target.

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "lx_core/client/rest/common.hpp"
#include "lx_core/client/rest/exchange_client.hpp"
#include "lx_core/domain/exchanges/traits.hpp"
#include "lx_core/log/log.hpp"
#include "lx_core/serde/read.hpp"
#include "lx_core/utils/error.hpp"
#include "lx_exchanges/common/params.hpp"
#include "lx_exchanges/common/query_signer.hpp"

namespace lx_exchanges::common {

// Where a client writes its "Raw response from [<operation>]: " records;
// level Off writes none.
struct RawLog {
  std::string_view target;
  lx_core::log::Level level = lx_core::log::Level::Debug;
};

// "Raw response from [<operation>]: <reply>", formed only when the level is on.
inline void log_raw(RawLog log, std::string_view operation, const lx_core::client::rest::RestResponse& response) {
  if (log.level == lx_core::log::Level::Off || !lx_core::log::enabled(log.level, log.target)) return;
  std::string message = "Raw response from [";
  message += operation;
  message += "]: ";
  message += response.debug();
  lx_core::log::write(log.level, log.target, std::move(message));
}

// The reply's content read as `T`, or the ParsingError "<prefix><reader error>".
template <class T>
lx_core::Res<T> read_reply(const lx_core::client::rest::RestResponse& response, std::string_view prefix) {
  auto read = lx_core::serde::from_str<T>(response.content);
  if (!read) return lx_core::Err<lx_core::Error>{parsing_error(prefix, read.error())};
  return std::move(read).value();
}

// One request on an address already built (and signed where it must be),
// with `params` as its JSON body (methods other than GET).
template <class P, class Transport>
lx_core::domain::exchanges::Task<lx_core::Res<lx_core::client::rest::RestResponse>> send_with_body(
    const Transport& transport, lx_core::client::rest::HTTPMethod method, std::string uri, std::optional<P> params,
    std::string description, std::string_view operation, RawLog log) {
  using lx_core::client::rest::HTTPMethod;
  auto parsed = boost::urls::parse_uri_reference(uri);
  if (!parsed) co_return lx_core::fail("Unable to parse the request address: " + uri);
  boost::urls::url url(*parsed);
  lx_core::client::rest::RestResult sent = co_await [&]() -> lx_core::domain::exchanges::Task<lx_core::client::rest::RestResult> {
    switch (method) {
      case HTTPMethod::POST:
        co_return co_await transport.template post<P>(std::move(url), std::move(params), std::nullopt,
                                                      std::move(description), operation);
      case HTTPMethod::PUT:
        co_return co_await transport.template put<P>(std::move(url), std::move(params), std::nullopt,
                                                     std::move(description), operation);
      case HTTPMethod::DELETE:
        co_return co_await transport.template delete_<P>(std::move(url), std::move(params), std::nullopt,
                                                         std::move(description), operation);
      default:
        co_return co_await transport.template get<P>(std::move(url), std::move(params), std::nullopt,
                                                     std::move(description), operation);
    }
  }();
  if (!sent) co_return lx_core::Err<lx_core::Error>{sent.error().to_error()};
  log_raw(log, operation, sent.value());
  co_return std::move(sent).value();
}

// One request without body on an address already built (and signed where it must be).
template <class Transport>
lx_core::domain::exchanges::Task<lx_core::Res<lx_core::client::rest::RestResponse>> send_url(
    const Transport& transport, lx_core::client::rest::HTTPMethod method, std::string uri, std::string description,
    std::string_view operation, RawLog log) {
  co_return co_await send_with_body<lx_core::client::rest::NoParams>(transport, method, std::move(uri), std::nullopt,
                                                                     std::move(description), operation, log);
}

// One request on `path` of `base` with `query`, signed as `signing` asks.
template <class Transport>
lx_core::domain::exchanges::Task<lx_core::Res<lx_core::client::rest::RestResponse>> send_query(
    const Transport& transport, lx_core::client::rest::HTTPMethod method, std::string_view base,
    std::string_view path, Query query, const HmacSha256Key& key, QuerySigning signing, MillisClock clock,
    std::string description, std::string_view operation, RawLog log) {
  auto uri = build_uri(base, path, std::move(query), key, signing, clock);
  if (!uri) co_return lx_core::Err<lx_core::Error>{std::move(uri).error()};
  co_return co_await send_url(transport, method, std::move(uri).value(), std::move(description), operation, log);
}

}  // namespace lx_exchanges::common
