/*
 * Holds the helpers that Bybit clients use to shape requests: they read caller-supplied extra
 * parameters, check them, and build the query or body of a request. A builder stops at the first
 * bad value and returns its error, so a request is not sent half-built. Text for a query is
 * checked character by character, because it becomes part of the signed address, while text for a
 * JSON body is stored as a string value without that check.
 */
#include "lx_exchanges/bybit/frame.hpp"

#include "lx_core/fmt/debug.hpp"
#include "lx_core/utils/deserializer.hpp"

namespace lx_exchanges::bybit::frame {

void log_raw(LogSpec log, std::string_view operation, const RestResponse& response) {
  // The level is tested first so that the debug text of a reply, which can be long, is not built
  // when it would be dropped.
  if (!lx_core::log::enabled(log.raw_level, log.target)) return;
  std::string message = "Raw response from [";
  message += operation;
  message += "]: ";
  message += response.debug();
  lx_core::log::write(log.raw_level, log.target, std::move(message));
}

std::string quoted(std::string_view text) { return lx_core::fmt::debug_string(std::string(text)); }

boost::json::value json_text(std::string_view text) { return boost::json::value(boost::json::string(text)); }

const std::string* find_param(const ExtraParams& params, const std::string& key) {
  // An absent map and an absent key both give null. A non-null result points into `params` and is
  // valid only as long as that map is left alone.
  if (!params) return nullptr;
  const auto it = params->find(key);
  return it == params->end() ? nullptr : &it->second;
}

void put_order_id(Body& body, const lx_core::domain::exchanges::entities::OrderId& id) {
  body[id.is_exchange() ? "orderId" : "orderLinkId"] = json_text(id.str());
}

Res<double> read_float_param(std::string_view key, std::string_view text) {
  auto v = lx_core::utils::deserializer::parse_float_text(text);
  if (v) return v.value();
  std::string m = "Unable to parse ";
  m += key;
  m += " value: ";
  m += quoted(text);
  m += ", error: ParseFloatError { kind: ";
  // Only text of length zero is reported as Empty; a lone space counts as Invalid.
  m += text.empty() ? "Empty" : "Invalid";
  m += " }";
  return lx_core::fail(std::move(m));
}

Res<std::uint8_t> read_trigger_direction(std::string_view text) {
  // There are two stages with different messages: "300" fails here as it passes 255, while "3"
  // reads well and is refused by the check below.
  auto v = common::read_unsigned(text, 255);
  if (!v) return lx_core::Err<Error>{common::int_error("triggerDirection", text, v.error())};
  if (v.value() != 1 && v.value() != 2) {
    return lx_core::fail("Unable to parse triggerDirection value: " + std::to_string(v.value()) +
                         ", error: \"value must be 1 or 2\"");
  }
  return static_cast<std::uint8_t>(v.value());
}

Res<std::string> bounded_param(std::string_view key, std::string_view text, std::uint64_t min, std::uint64_t max,
                               std::string_view range_message) {
  auto v = common::unsigned_param(key, text, 255);
  if (!v) return lx_core::Err<Error>{std::move(v).error()};
  // Both ends are allowed, so a limit of 1 to 50 accepts 1 and 50 and refuses 0 and 51.
  if (v.value() < min || v.value() > max) return lx_core::fail(std::string(range_message));
  return std::to_string(v.value());
}

Res<void> check_query_text(std::string_view key, std::string_view text) {
  for (const char c : text) {
    // Where char is signed, bytes from 0x80 up are negative and would compare below 0x20. The cast
    // lets UTF-8 text through and still catches control characters.
    const auto u = static_cast<unsigned char>(c);
    // A value such as "BTC&limit=5" would otherwise be read as two parameters.
    if (u < 0x20 || u == 0x7f || c == '&' || c == '=' || c == '+' || c == '#' || c == '%' || c == '?') {
      return lx_core::fail("Invalid character in the " + std::string(key) + " value: " + quoted(text));
    }
  }
  return {};
}

Res<void> put_query_text(Query& query, const std::string& key, const std::string& text) {
  // The check comes before the write, so refused text leaves the query as it was.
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
      // A page cursor may hold characters such as "%" that check_query_text refuses, so it is
      // passed on unchanged.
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
    if (!joined.empty()) joined += ',';
    joined += coin;
  }
  // The check runs over the joined text, so one bad coin refuses the whole list. The comma is not
  // among the refused characters: "BTC" and "ETH" go out as "BTC,ETH".
  return put_query_text(query, "coin", joined);
}

Res<void> put_position_list_extras(Query& query, const ExtraParams& extra_params) {
  if (!extra_params) return {};
  for (const auto& [key, value] : *extra_params) {
    if (key == "cursor") {
      query[key] = value;
    } else if (key == "baseCoin" || key == "settleCoin" || key == "limit") {
      auto put = put_query_text(query, key, value);
      if (!put) return put;
    }
  }
  return {};
}

Res<Query> balance_query(const std::optional<std::vector<std::string>>& coins, const ExtraParams& extra_params) {
  Query query;
  auto put = put_coins(query, coins);
  if (!put) return lx_core::Err<Error>{std::move(put).error()};
  // The caller's key is "account_type" but the exchange's is "accountType". The comparison below
  // is case-sensitive, so "unified" is refused.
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
  Body body{{"category", json_text(category)},
            {"symbol", json_text(request.currency_pair.base + request.currency_pair.quote)}};
  for (const char* key : {"baseCoin", "settleCoin", "orderFilter"}) {
    // Optional keys are left out when not given, rather than sent empty.
    if (const std::string* v = find_param(request.extra_params, key)) body[key] = json_text(*v);
  }
  return body;
}

Res<lx_core::domain::exchanges::SymbolInfoMap> pick_symbol_info(const lx_core::domain::exchanges::SymbolInfoMap& symbols,
                                                                const std::string* symbol) {
  if (symbol == nullptr) return symbols;
  const auto it = symbols.find(*symbol);
  if (it == symbols.end()) return lx_core::fail("Unable to find symbol info for " + *symbol);
  // The result is a new map with one copied entry, so changing it does not touch the caller's
  // list.
  lx_core::domain::exchanges::SymbolInfoMap one;
  one.emplace(*symbol, it->second);
  return one;
}

}  // namespace lx_exchanges::bybit::frame
