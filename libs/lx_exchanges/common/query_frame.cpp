/*
 * Judges cancel-all replies by their status and prepares the "limit" and depth parameters for
 * query-signed clients.
 */
#include "lx_exchanges/common/query_frame.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <utility>

#include "lx_core/domain/exchanges/common/error.hpp"
#include "lx_exchanges/common/params.hpp"

namespace lx_exchanges::common {

lx_core::Res<void> cancellation_status(const lx_core::client::rest::RestResponse& response) {
  using lx_core::domain::exchanges::common::ExchangeError;
  using lx_core::domain::exchanges::common::ExchangeErrorKind;
  if (response.status < 200 || response.status > 299) {
    // The error keeps the whole body as its message and the HTTP status as its code.
    return lx_core::Err<lx_core::Error>{
        ExchangeError{ExchangeErrorKind::Unknown, response.content, std::int64_t{response.status}}.to_error()};
  }
  return lx_core::Res<void>{};
}

lx_core::Res<std::string> open_orders_limit(std::string_view value) {
  // The cap is the full 64-bit range so that "1001" reaches the range message below; only a number
  // beyond 64 bits is reported as PosOverflow.
  auto limit = unsigned_param("limit", value, std::numeric_limits<std::uint64_t>::max());
  if (!limit) return lx_core::Err<lx_core::Error>{std::move(limit).error()};
  if (limit.value() < 1 || limit.value() > 1000)
    return lx_core::fail("Invalid limit request params input, only 1 to 1000 are valid!");
  return std::to_string(limit.value());
}

lx_core::Res<Query> depth_query(const std::string& symbol, lx_core::domain::exchanges::entities::Exchange exchange,
                                const lx_core::domain::exchanges::ExtraParams& extra_params) {
  Query q;
  q["symbol"] = symbol;
  // Looked up before the caller's "limit" is considered, so a failed lookup refuses the query even
  // when the caller gives one.
  const auto depths = lx_core::domain::exchanges::entities::order_book_depth(exchange);
  if (!depths) return lx_core::Err<lx_core::Error>{depths.error()};
  std::uint64_t deepest = 0;
  // Takes the maximum, so the listed depths need no particular order: 5, 100 and 20 give 100.
  for (const auto d : depths.value()) deepest = std::max<std::uint64_t>(deepest, d);
  q["limit"] = std::to_string(deepest);
  if (extra_params) {
    const auto it = extra_params->find("limit");
    if (it != extra_params->end()) q["limit"] = it->second;
  }
  return q;
}

}  // namespace lx_exchanges::common
