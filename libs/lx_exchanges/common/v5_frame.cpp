/*
 * Turns caller options into the JSON bodies and query maps of v5 requests, answering bad values
 * with an error. Extra parameters are walked one by one, and the first failure ends the walk,
 * leaving the entries already written in place. The order body lets unknown keys through as texts,
 * while the query builders drop them. Free texts bound for a query, the cursor aside, go through
 * put_query_text, because the query is part of what gets signed.
 */
#include "lx_exchanges/common/v5_frame.hpp"

#include <cmath>

#include "lx_core/fmt/number.hpp"

namespace lx_exchanges::common::v5 {

// Pairs with the extern template declaration in v5_response.hpp: the members are instantiated here
// once, and leaving this out can end in link errors.
template struct Response<boost::json::value>;

void put_order_id(Body& body, const lx_core::domain::exchanges::entities::OrderId& id) {
  body[id.is_exchange() ? "orderId" : "orderLinkId"] = json_text(id.str());
}

// Two different failures: text that does not read as a number up to 255 gets the int_error
// message, while "3" reads well and is then refused by the range check.
Res<std::uint8_t> read_trigger_direction(std::string_view text) {
  auto v = read_unsigned(text, 255);
  if (!v) return lx_core::Err<Error>{int_error("triggerDirection", text, v.error())};
  if (v.value() != 1 && v.value() != 2) {
    return lx_core::fail("Unable to parse triggerDirection value: " + std::to_string(v.value()) +
                         ", error: \"value must be 1 or 2\"");
  }
  return static_cast<std::uint8_t>(v.value());
}

// Extra parameters must be applied after the ordinary fields, since assignment through body[key]
// replaces them: an extra "symbol" overrides the one already there. On an error the body may be
// half updated and should be dropped.
Res<void> put_order_extras(Body& body, const ExtraParams& extra_params, bool text_values,
                           std::optional<std::string>* referer) {
  if (!extra_params) return {};
  for (const auto& [key, value] : *extra_params) {
    if (key == "mmp") {
      auto v = read_bool_param(key, value);
      if (!v) return lx_core::Err<Error>{std::move(v).error()};
      body[key] = v.value();
    } else if (key == "stopLoss" || key == "takeProfit") {
      auto v = read_float_param(key, value);
      if (!v) return lx_core::Err<Error>{std::move(v).error()};
      if (text_values) {
        body[key] = json_text(lx_core::fmt::f64_display(v.value()));
      } else {
        // JSON has no form for infinity or NaN, so such a value becomes null instead of a
        // malformed number.
        body[key] = std::isfinite(v.value()) ? boost::json::value(v.value()) : boost::json::value(nullptr);
      }
    } else if (key == "closeOnTrigger") {
      auto v = read_bool_param(key, value);
      if (!v) return lx_core::Err<Error>{std::move(v).error()};
      body[key] = text_values ? json_text(v.value() ? "true" : "false") : boost::json::value(v.value());
    } else if (key == "triggerDirection") {
      auto v = read_trigger_direction(value);
      if (!v) return lx_core::Err<Error>{std::move(v).error()};
      // Stays a JSON number even when text_values is set, as "mmp" stays a boolean.
      body[key] = static_cast<int>(v.value());
    } else if (key == "Referer" && referer != nullptr) {
      *referer = value;
    } else {
      body[key] = json_text(value);
    }
  }
  return {};
}

Res<void> check_query_text(std::string_view key, std::string_view text) {
  // The qualifier is needed: a bare check_query_text would find this same function and recurse
  // without end.
  if (common::check_query_text(key, text)) return {};
  return lx_core::fail("Invalid character in the " + std::string(key) + " value: " + quoted(text));
}

Res<void> put_query_text(Query& query, const std::string& key, const std::string& text) {
  auto checked = check_query_text(key, text);
  if (!checked) return checked;
  query[key] = text;
  return {};
}

Res<Query> open_orders_query(std::string_view category,
                             const std::optional<lx_core::domain::exchanges::entities::CurrencyPair>& currency_pair,
                             const ExtraParams& extra_params) {
  Query query{{"category", std::string(category)}};
  if (currency_pair) query["symbol"] = currency_pair->symbol();
  if (!extra_params) return query;
  for (const auto& [key, value] : *extra_params) {
    if (key == "cursor") {
      // Only a starting point when fetch_open_orders follows pages: it overwrites this entry with
      // each nextPageCursor.
      query[key] = value;
    } else if (key == "baseCoin" || key == "settleCoin" || key == "orderId" || key == "orderLinkId" ||
               key == "orderFilter") {
      auto put = put_query_text(query, key, value);
      if (!put) return lx_core::Err<Error>{std::move(put).error()};
    } else if (key == "openOnly") {
      auto v = bounded_param(key, value, 0, 2, "Invalid openOnly request params input, only 0,1,2 are valid!");
      if (!v) return lx_core::Err<Error>{std::move(v).error()};
      query[key] = std::move(v).value();
    } else if (key == "limit") {
      // A limit of "60" is an error, not cut down to 50. When absent, none is sent, and
      // fetch_open_orders then takes 20 as the size of a full page.
      auto v = bounded_param(key, value, 1, 50, "Invalid limit request params input, must within 1 to 50!");
      if (!v) return lx_core::Err<Error>{std::move(v).error()};
      query[key] = std::move(v).value();
    }
  }
  return query;
}

Res<void> put_coins(Query& query, const std::optional<std::vector<std::string>>& coins) {
  if (!coins || coins->empty()) return {};
  std::string joined;
  for (const auto& coin : *coins) {
    // The comma goes in only once some text is there, so "BTC" and "ETH" give "BTC,ETH". The check
    // runs on the joined text, so one bad coin refuses the whole list.
    if (!joined.empty()) joined += ',';
    joined += coin;
  }
  return put_query_text(query, "coin", joined);
}

Res<void> put_position_list_extras(Query& query, const ExtraParams& extra_params) {
  if (!extra_params) return {};
  for (const auto& [key, value] : *extra_params) {
    if (key == "cursor") {
      query[key] = value;
    } else if (key == "baseCoin" || key == "settleCoin" || key == "limit") {
      // Here "limit" is checked for its characters only, without the range test of
      // open_orders_query.
      auto put = put_query_text(query, key, value);
      if (!put) return put;
    }
  }
  return {};
}

// Coins are checked first, so a bad coin is reported even when the account type is missing too.
// The account type is compared exactly, so "unified" is refused.
Res<Query> balance_query(const std::optional<std::vector<std::string>>& coins, const ExtraParams& extra_params) {
  Query query;
  auto put = put_coins(query, coins);
  if (!put) return lx_core::Err<Error>{std::move(put).error()};
  const std::string* account_type = find_param(extra_params, "account_type");
  if (account_type == nullptr) return lx_core::fail("Account type is required!");
  if (*account_type != "UNIFIED" && *account_type != "CONTRACT") {
    return lx_core::fail("Invalid account type, only UNIFIED or CONTRACT are valid!");
  }
  query["accountType"] = *account_type;
  return query;
}

Body cancel_all_body(std::string_view category,
                     const lx_core::domain::exchanges::entities::CancelAllOrdersRequest& request) {
  // Base and quote are joined without a separator: "BTC" and "USDT" give "BTCUSDT".
  Body body{{"category", json_text(category)},
            {"symbol", json_text(request.currency_pair.base + request.currency_pair.quote)}};
  for (const char* key : {"baseCoin", "settleCoin", "orderFilter"}) {
    if (const std::string* v = find_param(request.extra_params, key)) body[key] = json_text(*v);
  }
  return body;
}

}  // namespace lx_exchanges::common::v5
