#pragma once
// One signed request of a market client through its transport: the address
// built on the client's base address (query pairs in key order, checked by
// common::build_uri), the body handed to the transport for POST, PUT and
// PATCH (GET and DELETE carry their parameters in the address), the extra
// header values handed to the signer as they are, the transport's failure
// passed on unchanged, and the raw reply logged under the client's target
// (see common/query_request.hpp for the raw-reply record and the reply reader).

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/json/string.hpp>
#include <boost/json/value.hpp>
#include <boost/url/url.hpp>

#include "lx_core/client/rest/common.hpp"
#include "lx_core/client/rest/exchange_client.hpp"
#include "lx_core/client/rest/headers.hpp"
#include "lx_core/domain/exchanges/traits.hpp"
#include "lx_core/log/log.hpp"
#include "lx_core/serde/read.hpp"
#include "lx_core/utils/error.hpp"
#include "lx_exchanges/common/params.hpp"
#include "lx_exchanges/common/query_request.hpp"
#include "lx_exchanges/common/uri.hpp"

namespace lx_exchanges::common {

// JSON body parameters, written in key order.
using JsonBody = std::map<std::string, boost::json::value>;

// A text as a JSON string value.
inline boost::json::value json_text(std::string_view text) { return boost::json::value(boost::json::string(text)); }

// One request of `method` on `base` + `path` (+ "?" + `query` when given).
// `body` is sent by POST, PUT and PATCH only; `extra` goes to the signer.
template <class Body = lx_core::client::rest::NoParams, class Transport>
lx_core::domain::exchanges::Task<lx_core::Res<lx_core::client::rest::RestResponse>> send_request(
    const Transport& transport, lx_core::client::rest::HTTPMethod method, std::string_view base,
    std::string_view path, const Query* query, std::optional<Body> body, std::string description,
    std::string_view operation, RawLog log, std::optional<lx_core::client::rest::ExtraHeaders> extra = std::nullopt) {
  using lx_core::client::rest::HTTPMethod;
  using lx_core::client::rest::NoParams;
  auto uri = build_uri(base, path, query);
  if (!uri) co_return lx_core::Err<lx_core::Error>{std::move(uri).error()};
  boost::urls::url address(uri.value());
  lx_core::client::rest::RestResult sent = co_await [&]() -> lx_core::domain::exchanges::Task<lx_core::client::rest::RestResult> {
    switch (method) {
      case HTTPMethod::POST:
        co_return co_await transport.template post<Body>(std::move(address), std::move(body), std::move(extra),
                                                         std::move(description), operation);
      case HTTPMethod::PUT:
        co_return co_await transport.template put<Body>(std::move(address), std::move(body), std::move(extra),
                                                        std::move(description), operation);
      case HTTPMethod::PATCH:
        co_return co_await transport.template patch<Body>(std::move(address), std::move(body), std::move(extra),
                                                          std::move(description), operation);
      case HTTPMethod::DELETE:
        co_return co_await transport.template delete_<NoParams>(std::move(address), std::nullopt, std::move(extra),
                                                                std::move(description), operation);
      default:
        co_return co_await transport.template get<NoParams>(std::move(address), std::nullopt, std::move(extra),
                                                            std::move(description), operation);
    }
  }();
  if (!sent) co_return lx_core::Err<lx_core::Error>{sent.error().to_error()};
  log_raw(log, operation, sent.value());
  co_return std::move(sent).value();
}

// One GET on `base` + `path` with the query (level Off: the reply is not logged).
template <class Transport>
lx_core::domain::exchanges::Task<lx_core::Res<lx_core::client::rest::RestResponse>> send_get(
    const Transport& transport, std::string_view base, std::string_view path, const Query& query,
    std::string description, std::string_view operation, RawLog log) {
  return send_request<lx_core::client::rest::NoParams>(transport, lx_core::client::rest::HTTPMethod::GET, base, path,
                                                      &query, std::nullopt, std::move(description), operation, log);
}

// One POST of the JSON `body`; `extra` goes to the signer as it is.
template <class Transport>
lx_core::domain::exchanges::Task<lx_core::Res<lx_core::client::rest::RestResponse>> send_post(
    const Transport& transport, std::string_view base, std::string_view path, JsonBody body,
    std::optional<lx_core::client::rest::ExtraHeaders> extra, std::string description, std::string_view operation,
    RawLog log) {
  return send_request<JsonBody>(transport, lx_core::client::rest::HTTPMethod::POST, base, path, nullptr,
                                std::optional<JsonBody>(std::move(body)), std::move(description), operation, log,
                                std::move(extra));
}

}  // namespace lx_exchanges::common
