/*
 * Turns MEXC's decoded exchange information into unified symbol records and supplies the custom
 * JSON readers that the order records' field tables name. A reader takes its text from the shared
 * Reader and, on a value it refuses, leaves the error there and returns false. The order type
 * reader stores the time in force a type implies on the MexcOrderType; OrderRecordCodec moves it
 * to the record after the field table has been read, so the order of the JSON keys does not
 * matter.
 */
#include "lx_exchanges/mexc/spot/models.hpp"

#include <cmath>
#include <limits>

#include "lx_core/domain/exchanges/entities/exchange.hpp"
#include "lx_core/describe/enum_table.hpp"
#include "lx_exchanges/common/decimal_places.hpp"

namespace lx_exchanges::mexc::spot::rest::models {

using lx_core::domain::exchanges::entities::CurrencyPair;
using lx_core::domain::exchanges::entities::Exchange;
using lx_core::domain::exchanges::entities::UnifiedSymbolInfo;

lx_core::Res<SymbolInfoMap> into_unified(const SymbolInfoResult& info) {
  SymbolInfoMap out;
  for (const SymbolData& s : info.symbols) {
    // A step whose decimal places cannot be told fails the whole conversion, not just this symbol.
    auto places = common::decimal_places(s.base_size_precision, "base_size_precision", s.symbol);
    if (!places) return lx_core::Err<lx_core::Error>{std::move(places).error()};
    UnifiedSymbolInfo u;
    u.symbol = CurrencyPair(s.base_asset, s.quote_asset);
    u.quantity_precision = places.value();
    u.price_precision = static_cast<std::uint8_t>(s.quote_asset_precision);
    // The tick is one unit in the last quote decimal: a precision of 2 gives 1 / 10^2 = 0.01.
    u.tick_size = 1.0 / std::pow(10.0, static_cast<double>(s.quote_asset_precision));
    u.min_qty = s.base_size_precision;
    // No field gives an upper quantity, so the largest double stands for no limit.
    u.max_qty = std::numeric_limits<double>::max();
    u.min_amount = s.quote_amount_precision_market;
    u.max_amount = s.max_quote_amount_market;
    u.exchange = Exchange::MexcSpot;
    out.insert_or_assign(s.symbol, std::move(u));
  }
  return out;
}

bool order_id_text::deserialize(lx_core::serde::Reader& r, std::string& out) {
  const int c = r.peek_ws();
  if (c == '"') {
    std::string_view text;
    if (!lx_core::utils::deserializer::read_str(r, text)) return false;
    out.assign(text);
    return true;
  }
  if (c == '-') return r.fail_peek("invalid value: a negative order id, expected an order id");
  if (c < '0' || c > '9') return r.peek_invalid_type("an order id");
  // The digits are copied from the input text and not passed through a number type, so an id
  // longer than 64 bits keeps its digits.
  const std::string_view text = r.text();
  const std::size_t start = r.index();
  while (r.peek() >= '0' && r.peek() <= '9') r.eat();
  const std::string_view digits = text.substr(start, r.index() - start);
  // JSON allows no leading zeros: 0 passes, 007 is refused.
  if (digits.size() > 1 && digits.front() == '0') return r.fail_here("invalid number");
  if (r.peek() == '.' || r.peek() == 'e' || r.peek() == 'E')
    return r.fail_here("invalid type: a fractional number, expected an order id");
  out.assign(digits);
  return true;
}

bool mexc_time_in_force::deserialize(lx_core::serde::Reader& r, TimeInForce& out) {
  const int c = r.peek_ws();
  if (c == 'n') {
    r.eat();
    if (!r.parse_ident("ull")) return false;
    out = TimeInForce::GTC;
    return true;
  }
  if (c != '"') return lx_core::serde::read_value(r, out);
  std::string_view text;
  if (!lx_core::utils::deserializer::read_str(r, text)) return false;
  // This text is tested ahead of the table of accepted names.
  if (text == "FILL_OR_KILL") {
    out = TimeInForce::FOK;
    return true;
  }
  for (const auto& [name, value] : lx_core::serde::EnumInfo<TimeInForce>::accepted) {
    if (name == text) {
      out = value;
      return true;
    }
  }
  r.fail_custom(lx_core::serde::unknown_variant_message<TimeInForce>(text));
  r.fix_position();
  return false;
}

bool text_or_null::deserialize(lx_core::serde::Reader& r, std::string& out) {
  if (r.peek_ws() == 'n') {
    r.eat();
    if (!r.parse_ident("ull")) return false;
    out.clear();
    return true;
  }
  std::string_view text;
  if (!lx_core::utils::deserializer::read_str(r, text)) return false;
  out.assign(text);
  return true;
}

}  // namespace lx_exchanges::mexc::spot::rest::models

namespace lx_core::serde {

bool Codec<lx_exchanges::mexc::spot::rest::models::MexcOrderType>::read(
    Reader& r, lx_exchanges::mexc::spot::rest::models::MexcOrderType& out) {
  using lx_core::domain::exchanges::entities::OrderType;
  using lx_core::domain::exchanges::entities::TimeInForce;
  // The two texts are matched before anything is read, so every other value
  // meets the common reader (and its errors) at its own position.
  struct Named {
    std::string_view quoted;
    TimeInForce time_in_force;
  };
  // The quotes belong to the compared text, so a longer name that merely starts the same does not
  // match.
  static constexpr Named kNamed[] = {{"\"IMMEDIATE_OR_CANCEL\"", TimeInForce::IOC},
                                     {"\"FILL_OR_KILL\"", TimeInForce::FOK}};
  r.peek_ws();
  const std::string_view rest = r.text().substr(r.index());
  for (const Named& n : kNamed) {
    if (rest.substr(0, n.quoted.size()) != n.quoted) continue;
    std::string_view text;
    if (!lx_core::utils::deserializer::read_str(r, text)) return false;
    // A fresh value also clears a time in force left in out by an earlier read.
    out = lx_exchanges::mexc::spot::rest::models::MexcOrderType(OrderType::Kind::Limit);
    out.named_time_in_force = n.time_in_force;
    return true;
  }
  OrderType plain;
  if (!Codec<OrderType>::read(r, plain)) return false;
  out = lx_exchanges::mexc::spot::rest::models::MexcOrderType(plain);
  return true;
}

}  // namespace lx_core::serde
