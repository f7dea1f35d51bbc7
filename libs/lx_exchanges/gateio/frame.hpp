#pragma once
// The request frame every Gate.io market client sends through: the address
// from the client's base and the path (query pairs unencoded, refused when
// they could smuggle a parameter), one signed request through the client's
// transport, and the raw reply logged at debug level under the client's
// module path as "Raw response from [<operation>]: <reply>".
//
// POST, PUT and PATCH send their body; GET and DELETE send none (their
// parameters are in the signed query).

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/url/url.hpp>

#include "lx_core/client/rest/common.hpp"
#include "lx_core/domain/exchanges/common/error.hpp"
#include "lx_core/domain/exchanges/traits.hpp"
#include "lx_core/log/log.hpp"
#include "lx_core/serde/read.hpp"
#include "lx_core/utils/error.hpp"
#include "lx_exchanges/common/params.hpp"
#include "lx_exchanges/common/uri.hpp"

namespace lx_exchanges::gateio::frame {

using lx_core::client::rest::HTTPMethod;
using lx_core::client::rest::NoParams;
using lx_core::client::rest::RestResponse;
using lx_core::domain::exchanges::Task;

template <class Body = NoParams, class Transport>
Task<lx_core::Res<RestResponse>> send(const Transport& rest_client, std::string_view log_target,
                                      std::string_view base, HTTPMethod method, std::string_view path,
                                      const common::Query* query, std::optional<Body> body, std::string label,
                                      std::string_view operation) {
  using Err = lx_core::Err<lx_core::Error>;
  auto uri = common::build_uri(base, path, query);
  if (!uri) co_return Err{std::move(uri).error()};
  boost::urls::url address(uri.value());
  lx_core::client::rest::RestResult sent =
      lx_core::Err<lx_core::domain::exchanges::common::ExchangeError>{
          lx_core::domain::exchanges::common::ExchangeError{}};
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

// A cancel-all reply the transport let through is still no success when its
// status is not 2xx.
inline lx_core::Res<void> check_cancel_all_status(const RestResponse& response) {
  if (response.status >= 200 && response.status < 300) return {};
  using lx_core::domain::exchanges::common::ExchangeError;
  using lx_core::domain::exchanges::common::ExchangeErrorKind;
  return lx_core::Err<lx_core::Error>{
      ExchangeError{ExchangeErrorKind::Unknown,
                    "Cancel all orders failed with status " + std::to_string(response.status) + ": " +
                        response.content,
                    std::nullopt}
          .to_error()};
}

}  // namespace lx_exchanges::gateio::frame
