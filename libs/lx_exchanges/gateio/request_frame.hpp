#pragma once
// The request frame of every Gate.io market client (included by the clients'
// sources only): one signed request on a host, the raw reply logged at debug
// level under the client's module path, and the reading of a reply into its
// record. DELETE sends no body: its parameters travel in the signed query.

// GCC 12 reports some coroutine frames here as freed by a mismatched operator
// delete; Asio's frames allocate and free through their own class operators,
// so the report is spurious.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/url/url.hpp>

#include "lx_core/client/rest/common.hpp"
#include "lx_core/client/rest/exchange_client.hpp"
#include "lx_core/domain/exchanges/common/error.hpp"
#include "lx_core/domain/exchanges/config.hpp"
#include "lx_core/domain/exchanges/traits.hpp"
#include "lx_core/log/log.hpp"
#include "lx_core/serde/read.hpp"
#include "lx_core/serde/write.hpp"
#include "lx_core/utils/error.hpp"
#include "lx_exchanges/common/params.hpp"
#include "lx_exchanges/common/uri.hpp"
#include "lx_exchanges/gateio/headers_builder.hpp"

namespace lx_exchanges::gateio::frame {

using lx_core::client::rest::HTTPMethod;
using lx_core::client::rest::NoParams;
using lx_core::client::rest::RestResponse;
using lx_core::domain::exchanges::Task;
// Query parameters, all texts.
using Params = std::map<std::string, std::string>;

// The signed transport of a market of family `api`: the signer under the
// configured key (the secret moves into it) and receive window, the error
// handler `Handler` reporting `exchange` under `client_id`.
template <class Handler>
lx_core::client::rest::ExchangeClient<Handler, HeadersBuilderGateIo> make_transport(
    API api, lx_core::domain::exchanges::Exchange exchange, const std::string& client_id,
    lx_core::domain::exchanges::config::RestConfigCachedWithAPI<>& config,
    std::shared_ptr<lx_core::client::rest::HttpSender> sender, HeadersBuilderGateIo::Clock clock) {
  using T = lx_core::client::rest::ExchangeClient<Handler, HeadersBuilderGateIo>;
  HeadersBuilderGateIo signer(api, std::move(config.api_key), config.api_secret,
                              config.recv_window.value_or(HeadersBuilderGateIo::kDefaultRecvWindow), clock);
  lx_core::domain::exchanges::common::ExchangeErrorHandler<Handler> handler(client_id, false, exchange);
  return sender ? T(std::move(handler), std::move(signer), std::move(sender))
                : T(std::move(handler), std::move(signer));
}

// One signed request of `method` to `path` on `base_url` with `query`;
// POST, PUT and PATCH send `body`.
template <class Body = NoParams, class Transport>
Task<lx_core::Res<RestResponse>> send(const Transport& rest_client, std::string_view base_url,
                                      std::string_view log_target, HTTPMethod method, std::string_view path,
                                      const Params* query, std::optional<Body> body, std::string label,
                                      std::string_view operation) {
  using Err = lx_core::Err<lx_core::Error>;
  using lx_core::domain::exchanges::common::ExchangeError;
  auto uri = common::build_uri(base_url, path, query);
  if (!uri) co_return Err{std::move(uri).error()};
  boost::urls::url address(uri.value());
  lx_core::client::rest::RestResult sent = lx_core::Err<ExchangeError>{ExchangeError{}};
  switch (method) {
    case HTTPMethod::POST:
      sent = co_await rest_client.template post<Body>(std::move(address), std::move(body), std::nullopt,
                                                      std::move(label), operation);
      break;
    case HTTPMethod::PUT:
      sent = co_await rest_client.template put<Body>(std::move(address), std::move(body), std::nullopt,
                                                     std::move(label), operation);
      break;
    case HTTPMethod::PATCH:
      sent = co_await rest_client.template patch<Body>(std::move(address), std::move(body), std::nullopt,
                                                       std::move(label), operation);
      break;
    case HTTPMethod::DELETE:
      sent = co_await rest_client.template delete_<NoParams>(std::move(address), std::nullopt, std::nullopt,
                                                             std::move(label), operation);
      break;
    default:
      sent = co_await rest_client.template get<NoParams>(std::move(address), std::nullopt, std::nullopt,
                                                         std::move(label), operation);
      break;
  }
  if (!sent) co_return Err{sent.error().to_error()};
  if (lx_core::log::enabled(lx_core::log::Level::Debug, log_target)) {
    std::string message = "Raw response from [";
    message += operation;
    message += "]: ";
    message += sent.value().debug();
    lx_core::log::write(lx_core::log::Level::Debug, log_target, std::move(message));
  }
  co_return std::move(sent).value();
}

// The whole reply as `T`, or the ParsingError "<prefix><reader error>".
template <class T>
lx_core::Res<T> read_reply(const RestResponse& response, std::string_view prefix) {
  auto read = lx_core::serde::from_str<T>(response.content);
  if (!read) return lx_core::Err<lx_core::Error>{common::parsing_error(prefix, read.error())};
  return std::move(read).value();
}

// A Gate.io instrument list: a bare JSON array of `Record`, as the shared
// construction sequence reads and caches it.
template <class Record>
struct ListReply {
  std::vector<Record> records;
  static lx_core::Result<ListReply, lx_core::serde::JsonError> parse(std::string_view text) {
    auto read = lx_core::serde::from_str<std::vector<Record>>(text);
    if (!read) return lx_core::Err<lx_core::serde::JsonError>{std::move(read).error()};
    return ListReply{std::move(read).value()};
  }
  std::string to_cache_text() const { return lx_core::serde::to_json(records); }
};

// A reply the transport let through with a status outside 2xx is no success:
// "<what> failed with status <status>: <body>".
inline lx_core::Res<void> check_accepted(const RestResponse& response, std::string_view what) {
  using lx_core::domain::exchanges::common::ExchangeError;
  using lx_core::domain::exchanges::common::ExchangeErrorKind;
  if (response.status >= 200 && response.status < 300) return {};
  std::string message(what);
  message += " failed with status " + std::to_string(response.status) + ": " + response.content;
  return lx_core::Err<lx_core::Error>{ExchangeError{ExchangeErrorKind::Unknown, std::move(message), std::nullopt}.to_error()};
}

}  // namespace lx_exchanges::gateio::frame
