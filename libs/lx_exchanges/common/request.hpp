#pragma once
// One signed request of a market client through its transport: the address
// built on the client's base address (query pairs in key order, checked by
// common::build_uri), the body handed to the transport for POST, PUT and
// PATCH (GET and DELETE carry their parameters in the address), the
// transport's failure passed on unchanged, and the raw reply logged under the
// client's target.

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/url/url.hpp>

#include "lx_core/client/rest/common.hpp"
#include "lx_core/domain/exchanges/traits.hpp"
#include "lx_core/log/log.hpp"
#include "lx_core/serde/read.hpp"
#include "lx_core/utils/error.hpp"
#include "lx_exchanges/common/params.hpp"
#include "lx_exchanges/common/query_request.hpp"
#include "lx_exchanges/common/uri.hpp"

namespace lx_exchanges::common {

// "Raw response from [<operation>]: <reply>", formed only when the level is on.
inline void log_raw(RawLog log, std::string_view operation, const lx_core::client::rest::RestResponse& response) {
  if (log.level == lx_core::log::Level::Off || !lx_core::log::enabled(log.level, log.target)) return;
  std::string message = "Raw response from [";
  message += operation;
  message += "]: ";
  message += response.debug();
  lx_core::log::write(log.level, log.target, std::move(message));
}

// One request of `method` on `base` + `path` (+ "?" + `query` when given).
// `body` is sent by POST, PUT and PATCH only.
template <class Body = lx_core::client::rest::NoParams, class Transport>
lx_core::domain::exchanges::Task<lx_core::Res<lx_core::client::rest::RestResponse>> send_request(
    const Transport& transport, lx_core::client::rest::HTTPMethod method, std::string_view base,
    std::string_view path, const Query* query, std::optional<Body> body, std::string description,
    std::string_view operation, RawLog log) {
  using lx_core::client::rest::HTTPMethod;
  using lx_core::client::rest::NoParams;
  auto uri = build_uri(base, path, query);
  if (!uri) co_return lx_core::Err<lx_core::Error>{std::move(uri).error()};
  boost::urls::url address(uri.value());
  lx_core::client::rest::RestResult sent = co_await [&]() -> lx_core::domain::exchanges::Task<lx_core::client::rest::RestResult> {
    switch (method) {
      case HTTPMethod::POST:
        co_return co_await transport.template post<Body>(std::move(address), std::move(body), std::nullopt,
                                                         std::move(description), operation);
      case HTTPMethod::PUT:
        co_return co_await transport.template put<Body>(std::move(address), std::move(body), std::nullopt,
                                                        std::move(description), operation);
      case HTTPMethod::PATCH:
        co_return co_await transport.template patch<Body>(std::move(address), std::move(body), std::nullopt,
                                                          std::move(description), operation);
      case HTTPMethod::DELETE:
        co_return co_await transport.template delete_<NoParams>(std::move(address), std::nullopt, std::nullopt,
                                                                std::move(description), operation);
      default:
        co_return co_await transport.template get<NoParams>(std::move(address), std::nullopt, std::nullopt,
                                                            std::move(description), operation);
    }
  }();
  if (!sent) co_return lx_core::Err<lx_core::Error>{sent.error().to_error()};
  log_raw(log, operation, sent.value());
  co_return std::move(sent).value();
}

}  // namespace lx_exchanges::common
