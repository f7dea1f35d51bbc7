/*
 * Holds the stateless helpers the OKX market clients share: market names, hosts, cache keys, the
 * identifier check, and the order type, price rule and open-orders query of a request. Refusals
 * come back as error results for the caller to pass on. get_cache_key is built from to_string and
 * base_url, so changing either text also changes the keys under which lists are cached.
 */
#include "lx_exchanges/okx/mod.hpp"

#include "lx_core/fmt/debug.hpp"
#include "lx_exchanges/common/params.hpp"
#include "lx_exchanges/common/rest_url.hpp"

namespace lx_exchanges::okx {

std::string_view family_text(API api) noexcept {
  switch (api) {
    case API::InverseContract:
      return "inverse_contract";
    case API::LinearContract:
      return "linear_contract";
    case API::Spot:
      return "spot";
    case API::Option:
      return "option";
  }
  // Reached only by a value outside the enumerators, such as a cast integer.
  return "spot";
}

std::string to_string(API api) {
  std::string out = "okx-";
  out += family_text(api);
  return out;
}

lx_core::Res<std::string> base_url(Environment env) {
  switch (env) {
    case Environment::Mainnet:
      return std::string(kAwsHost);
    case Environment::Demo:
      return std::string(kHost);
    case Environment::Testnet:
      break;
  }
  return lx_core::fail(std::string(kTestnetRefusal));
}

lx_core::Res<std::string> get_cache_key(API api, Environment env, std::string_view name) {
  auto host = common::client_base_url(kRestUrlExchange, base_url(env), std::nullopt);
  // A host error is returned as it is, so no key is built without a host.
  if (!host) return host;
  std::string key = to_string(api);
  key += "-rest_";
  key += host.value();
  key += '_';
  key += name;
  return key;
}

lx_core::Res<void> validate_client_order_id(std::string_view id) {
  // Size counts bytes: 32 pass, 33 do not. The loop can only clear the flag, so one bad character
  // anywhere refuses the identifier, as the hyphen does in "a-1".
  bool ok = !id.empty() && id.size() <= 32;
  for (const char c : id) {
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) ok = false;
  }
  if (ok) return {};
  return lx_core::fail(
      "ClientOrderId can only exists a combination of case-sensitive alphanumerics, all numbers, or all letters of up "
      "to 32 characters.");
}

std::string order_type_text(const lx_core::domain::exchanges::entities::OrderRequest& order,
                            lx_core::domain::exchanges::entities::Exchange exchange) {
  using Kind = lx_core::domain::exchanges::entities::OrderType::Kind;
  using lx_core::domain::exchanges::entities::TimeInForce;
  // A strategy's post-only limit arrives as the PostOnly time in force.
  if (order.post_only || order.order_type.kind() == Kind::LimitMaker ||
      (order.time_in_force == TimeInForce::PostOnly && order.order_type.kind() == Kind::Limit))
    return "post_only";
  // OKX names a limit order's time in force by its type.
  if (order.order_type.kind() == Kind::Limit) {
    // Post-only has already won by here: an IOC limit order with post_only set returned
    // "post_only" above. IOC or FOK on another kind, such as a market order, is not looked at and
    // the type's own text is used.
    if (order.time_in_force == TimeInForce::IOC) return "ioc";
    if (order.time_in_force == TimeInForce::FOK) return "fok";
  }
  return order.order_type.to_exchange_format(exchange);
}

bool sends_price(const lx_core::domain::exchanges::entities::OrderType& type) noexcept {
  using Kind = lx_core::domain::exchanges::entities::OrderType::Kind;
  // Judged by kind alone, so a limit order sent as "ioc" or "fok" still answers true.
  return type.kind() == Kind::Limit || type.kind() == Kind::LimitMaker;
}

lx_core::Res<std::map<std::string, std::string>> open_orders_query(
    std::string_view inst_type, std::optional<std::string> inst_id,
    const lx_core::domain::exchanges::entities::ExtraParams& extra_params) {
  constexpr std::uint64_t kMinLimit = 1;
  constexpr std::uint64_t kMaxLimit = 100;
  constexpr std::string_view kOpenOrderFilters[] = {"uly", "instFamily", "ordType", "state", "after", "before"};
  std::map<std::string, std::string> query{{"instType", std::string(inst_type)}};
  if (inst_id) {
    auto ok = check_query_text("instId", *inst_id);
    if (!ok) return lx_core::Err<lx_core::Error>{std::move(ok).error()};
    query["instId"] = std::move(*inst_id);
  }
  // Without extras the query is complete with "instType" and, when given, "instId".
  if (!extra_params) return query;
  for (const auto& [param, value] : *extra_params) {
    if (param == "limit") {
      auto limit = common::unsigned_param("limit", value, 255);
      if (!limit) return lx_core::Err<lx_core::Error>{std::move(limit).error()};
      if (limit.value() < kMinLimit || limit.value() > kMaxLimit) {
        return lx_core::fail("Invalid limit request params input, must within 1 to 50!");
      }
      query["limit"] = std::to_string(limit.value());
      continue;
    }
    // A name outside the list matches nothing and is dropped without an error, while a bad value
    // under a listed name fails the whole query. "instType" and "instId" are not listed, so extras
    // cannot replace the values set above.
    for (const std::string_view filter : kOpenOrderFilters) {
      if (filter != param) continue;
      auto ok = check_query_text(param, value);
      if (!ok) return lx_core::Err<lx_core::Error>{std::move(ok).error()};
      query[param] = value;
    }
  }
  return query;
}

}  // namespace lx_exchanges::okx
