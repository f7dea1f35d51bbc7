#pragma once
// The request frame every Gate.io market client sends through: the address
// from the client's base and the path (query pairs unencoded, refused when
// they could smuggle a parameter), one signed request through the client's
// transport, and the raw reply logged at debug level under the client's
// module path as "Raw response from [<operation>]: <reply>".
//
// POST, PUT and PATCH send their body; GET and DELETE send none (their
// parameters are in the signed query).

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
#include "lx_core/serde/skipping_list.hpp"
#include "lx_core/serde/write.hpp"
#include "lx_core/utils/error.hpp"
#include "lx_exchanges/common/params.hpp"
#include "lx_exchanges/common/request.hpp"
#include "lx_exchanges/common/uri.hpp"
#include "lx_exchanges/gateio/headers_builder.hpp"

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
  return common::send_request<Body>(rest_client, method, base, path, query, std::move(body), std::move(label),
                                    operation, common::RawLog{log_target});
}

// The whole reply as `T`, or the ParsingError "<prefix><reader error>".
using common::read_reply;

// A Gate.io instrument list: a bare JSON array of `Record`, as the shared
// construction sequence reads and caches it. A record that does not read is
// skipped with a warning naming it.
template <class Record>
struct ListReply {
  lx_core::serde::SkippingList<Record> records;
  static lx_core::Result<ListReply, lx_core::serde::JsonError> parse(std::string_view text) {
    auto read = lx_core::serde::from_str<lx_core::serde::SkippingList<Record>>(text);
    if (!read) return lx_core::Err<lx_core::serde::JsonError>{std::move(read).error()};
    return ListReply{std::move(read).value()};
  }
  std::string to_cache_text() const { return lx_core::serde::to_json(records); }
};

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
