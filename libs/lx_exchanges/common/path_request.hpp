#pragma once
// One request of a client that signs in its headers: the address built from
// the base, the path and an optional query (unencoded, see uri.hpp), sent
// with an optional JSON body through the client's transport, the raw reply
// logged under the client's target.

#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "lx_exchanges/common/query_request.hpp"
#include "lx_exchanges/common/uri.hpp"

namespace lx_exchanges::common {

template <class P = lx_core::client::rest::NoParams, class Transport>
lx_core::domain::exchanges::Task<lx_core::Res<lx_core::client::rest::RestResponse>> send_to_path(
    const Transport& transport, lx_core::client::rest::HTTPMethod method, std::string_view base,
    std::string_view path, const Query* query, std::type_identity_t<std::optional<P>> body, std::string description,
    std::string_view operation, RawLog log) {
  auto uri = build_uri(base, path, query);
  if (!uri) co_return lx_core::Err<lx_core::Error>{std::move(uri).error()};
  co_return co_await send_with_body<P>(transport, method, std::move(uri).value(), std::move(body),
                                       std::move(description), operation, log);
}

}  // namespace lx_exchanges::common
