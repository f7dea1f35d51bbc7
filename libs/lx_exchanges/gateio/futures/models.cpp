/*
 * Turns Gate.io futures JSON into typed records and those records into the exchange-neutral
 * symbol, order, position and balance types. The contract conversion comes first in the flow: it
 * fixes the multiplier in the symbol info, and the order conversion later looks that entry up by
 * contract name to turn contract counts into base units. Positions take their multiplier from the
 * caller instead. Sizes are scaled through one decimal helper, so the same count gives the same
 * quantity wherever it appears. The codec pieces at the end handle fields whose JSON form does not
 * map directly onto the C++ type.
 */
#include "lx_exchanges/gateio/futures/models.hpp"

#include <cmath>
#include <utility>

#include "lx_core/fmt/number.hpp"
#include "lx_core/serde/read.hpp"
#include "lx_core/serde/write.hpp"
#include "lx_core/precision/precision.hpp"
#include "lx_exchanges/gateio/order_text.hpp"

namespace lx_exchanges::gateio::futures::models {

using lx_core::domain::exchanges::entities::ExchangeOrderId;
using lx_core::domain::exchanges::entities::OrderSide;
using lx_core::domain::exchanges::entities::OrderType;
using lx_core::domain::exchanges::entities::PositionSide;
using lx_core::domain::exchanges::entities::UnifiedBalance;
using lx_core::domain::exchanges::entities::UnifiedPosition;
using lx_core::precision::Decimal;

namespace {

// Falls back to 0 places when the count cannot be determined, and caps it at 255 so the narrowing
// cast cannot wrap.
std::uint8_t decimals_of(double v) {
  auto places = lx_core::precision::get_decimal_place(v);
  if (!places) return 0;
  return places.value() > 255 ? std::uint8_t{255} : static_cast<std::uint8_t>(places.value());
}

// a × b on the decimals both stand for (3 × 0.1 is 0.3), the binary product
// where they cannot be represented.
double decimal_product(double a, double b) {
  auto x = Decimal::from_double(a);
  auto y = Decimal::from_double(b);
  if (x && y) {
    auto p = x->mul(y.value());
    if (p) return p->to_double();
  }
  return a * b;
}

}  // namespace

lx_core::Result<SymbolInfoResult, lx_core::serde::JsonError> read_contract(std::string_view text) {
  return lx_core::serde::from_str<SymbolInfoResult>(text);
}

lx_core::Result<lx_core::serde::SkippingList<SymbolInfoResult>, lx_core::serde::JsonError> read_contracts(
    std::string_view text) {
  return lx_core::serde::from_str<lx_core::serde::SkippingList<SymbolInfoResult>>(text);
}

// The name is split at its first underscore and the quote ends at the next one, so "BTC_USDT_X"
// gives BTC and USDT. A name without an underscore is an error.
lx_core::Res<UnifiedSymbolInfo> into_unified(const SymbolInfoResult& contract, Exchange exchange,
                                             bool zero_multiplier_is_one) {
  const std::string_view name = contract.name;
  const std::size_t first = name.find('_');
  if (first == std::string_view::npos) return lx_core::fail("unable to find quote in symbol");
  const std::string_view rest = name.substr(first + 1);
  const std::string_view base = name.substr(0, first);
  const std::string_view quote = rest.substr(0, rest.find('_'));
  // The negated comparison also catches a negative or NaN multiplier, not just 0. The replacement
  // has to happen before the precision and quantity limits below, which are derived from it.
  const double multiplier =
      zero_multiplier_is_one && !(contract.quanto_multiplier > 0.0) ? 1.0 : contract.quanto_multiplier;
  UnifiedSymbolInfo info;
  info.symbol = CurrencyPair(std::string(base), std::string(quote));
  info.quantity_precision = decimals_of(multiplier);
  info.price_precision = decimals_of(contract.order_price_round);
  info.tick_size = contract.order_price_round;
  // The qty limits are in base units and the amount limits in whole contracts: with a multiplier
  // of 0.1 and a smallest order of 1 contract, min_qty is 0.1 and min_amount is 1.
  info.max_qty = decimal_product(multiplier, contract.order_size_max);
  info.min_qty = decimal_product(multiplier, contract.order_size_min);
  info.max_amount = contract.order_size_max;
  info.min_amount = contract.order_size_min;
  info.quanto_multiplier = multiplier;
  info.exchange = exchange;
  return info;
}

// The record's contract must be a key of `symbols`, since both the pair and the multiplier come
// from that entry. `how` supplies the exchange and selects which reduce-only field is read.
template <class R>
lx_core::Res<UnifiedOrder<R>> into_unified(const R& record, const SymbolInfoMap& symbols, OrderConversion how) {
  const auto it = symbols.find(record.contract);
  if (it == symbols.end()) {
    return lx_core::fail("Cannot find symbol info for " + record.contract + " in exchange " +
                         std::string(lx_core::domain::exchanges::entities::to_string(how.exchange)));
  }
  // The sign of the size is the only source of the side, so 0 is refused; NaN fails both
  // comparisons and is refused too.
  if (!(record.size > 0.0) && !(record.size < 0.0)) {
    return lx_core::fail("not implemented: order side can't be determine if is a close order where size is 0");
  }
  UnifiedOrder<R> out;
  out.exchange_order_id = ExchangeOrderId(lx_core::fmt::int_string(record.id));
  out.client_order_id = client_order_id_of(record.text);
  out.symbol = it->second.symbol.symbol(U'_');
  out.price = record.price;
  // The sign goes into the side and the quantity stays positive: a size of -3 at 0.1 becomes a
  // sell of 0.3. An entry without a multiplier counts as 1.
  out.quantity = decimal_product(std::abs(record.size), it->second.quanto_multiplier.value_or(1.0));
  // The order type is derived from the time in force alone; the price is not consulted.
  const bool resting = record.tif == TimeInForce::GTC || record.tif == TimeInForce::PostOnly;
  out.order_type = OrderType(resting ? OrderType::Kind::Limit : OrderType::Kind::Market);
  out.side = record.size > 0.0 ? OrderSide::Buy : OrderSide::Sell;
  out.reduce_only = how.reduce_only_as_sent ? record.reduce_only : std::optional<bool>(record.is_reduce_only);
  out.time_in_force = record.tif;
  out.exchange = how.exchange;
  out.orig = record;
  return out;
}

// The template body is visible only in this source file, so each record type converted elsewhere
// needs an instantiation here or the program does not link.
template lx_core::Res<UnifiedOrder<GetOrderResult>> into_unified(const GetOrderResult&, const SymbolInfoMap&,
                                                                 OrderConversion);
template lx_core::Res<UnifiedOrder<CancelOrderResult>> into_unified(const CancelOrderResult&, const SymbolInfoMap&,
                                                                    OrderConversion);
template lx_core::Res<UnifiedOrder<CreateOrderResult>> into_unified(const CreateOrderResult&, const SymbolInfoMap&,
                                                                    OrderConversion);
template lx_core::Res<UnifiedOrder<ReplaceOrderResult>> into_unified(const ReplaceOrderResult&, const SymbolInfoMap&,
                                                                     OrderConversion);
template lx_core::Res<UnifiedOrder<InverseCreateOrderResult>> into_unified(const InverseCreateOrderResult&,
                                                                           const SymbolInfoMap&, OrderConversion);

// `multiplier` is used as given, so any replacement for a zero must already have been made by the
// caller.
lx_core::Res<UnifiedPosition> into_unified(const Position& position, double multiplier, Exchange exchange) {
  static constexpr char32_t kSeparator[] = {U'_'};
  auto symbol = CurrencyPair::construct(position.contract, std::span<const char32_t>(kSeparator, 1));
  if (!symbol) return lx_core::Err<lx_core::Error>{std::move(symbol).error()};
  UnifiedPosition out;
  if (position.mode == "single") {
    // In single mode the sign of the size decides the side, and an empty position (size 0) reads
    // as long. In the dual modes the mode itself names the side.
    out.position_side = position.size < 0.0 ? PositionSide::OneWayShort : PositionSide::OneWayLong;
  } else if (position.mode == "dual_long") {
    out.position_side = PositionSide::HedgeLong;
  } else if (position.mode == "dual_short") {
    out.position_side = PositionSide::HedgeShort;
  } else {
    return lx_core::fail("Unknown position mode: " + position.mode);
  }
  out.symbol = std::move(symbol).value();
  out.quantity = std::abs(decimal_product(position.size, multiplier));
  out.value = position.value;
  out.entry_price = position.entry_price;
  out.cumulative_realized_pnl = position.realised_pnl;
  out.unrealized_pnl = position.unrealised_pnl;
  out.liquidation_price = position.liq_price;
  out.initial_margin = position.margin;
  out.leverage = position.leverage;
  out.exchange = exchange;
  return out;
}

UnifiedBalance into_unified(const FuturesAccount& account, Exchange exchange) {
  UnifiedBalance b;
  b.coin = account.currency;
  b.wallet_balance = account.total;
  b.available_balance = account.available;
  b.unrealised_pnl = account.unrealised_pnl;
  // "total" leaves out the unrealised profit.
  b.equity = account.total + account.unrealised_pnl;
  b.margin_balance = b.equity;
  b.initial_margin = account.position_margin + account.order_margin;
  b.exchange = exchange;
  return b;
}

namespace detail {

// An empty text leaves `out` untouched. When this and type_unless_given fill the same string,
// initially empty, a non-empty text read here wins whichever key comes first in the JSON.
bool kind_given::deserialize(lx_core::serde::Reader& r, std::string& out) {
  std::string text;
  if (!lx_core::serde::read_value(r, text)) return false;
  if (!text.empty()) out = std::move(text);
  return true;
}

bool type_unless_given::deserialize(lx_core::serde::Reader& r, std::string& out) {
  std::string text;
  if (!lx_core::serde::read_value(r, text)) return false;
  if (out.empty()) out = std::move(text);
  return true;
}

// Accepts unsigned integers only: a minus sign or a quoted number fails on the first character.
bool u128_integer::deserialize(lx_core::serde::Reader& r, FuturesAccount::U128& out) {
  const int c = r.peek_ws();
  if (c < '0' || c > '9') return r.peek_invalid_type("u128");
  // Taken after the whitespace is skipped, so the slice cut below begins at the first digit.
  const std::size_t start = r.index();
  lx_core::serde::Number n;
  if (!r.parse_number(n)) return false;
  if (n.kind == lx_core::serde::Number::Kind::U64) {
    out = n.u;
    return true;
  }
  // Beyond 64 bits the reader keeps no integer: take the digits as written.
  if (r.buffered()) return r.invalid_type(lx_core::serde::describe_number(n), "u128");
  const std::string_view digits = r.text().substr(start, r.index() - start);
  FuturesAccount::U128 v = 0;
  constexpr FuturesAccount::U128 kMax = ~FuturesAccount::U128{0};
  for (const char d : digits) {
    // A fraction or an exponent, as in 1.5 or 1e30, stops here as a wrong type.
    if (d < '0' || d > '9') return r.invalid_type(lx_core::serde::describe_number(n), "u128");
    const auto digit = static_cast<unsigned>(d - '0');
    // Tests before multiplying, because unsigned overflow would wrap silently. With a maximum of
    // 255 for illustration, 25 followed by 5 passes (250 / 10 is 25), while 25 followed by 6 is
    // refused (249 / 10 is 24).
    if (v > (kMax - digit) / 10) return r.invalid_value(digits, "u128");
    v = v * 10 + digit;
  }
  out = v;
  return true;
}

void u128_integer::serialize(lx_core::serde::Writer& w, const FuturesAccount::U128& v) {
  // The largest 128-bit value has 39 digits, so 40 characters suffice.
  char buf[40];
  std::size_t n = 0;
  FuturesAccount::U128 x = v;
  // Digits come out lowest first and are reversed at the end: 120 is collected as "021". Testing
  // after the first pass lets 0 produce one digit.
  do {
    buf[n++] = static_cast<char>('0' + static_cast<int>(x % 10));
    x /= 10;
  } while (x != 0);
  std::string digits(buf, n);
  w.raw(std::string(digits.rbegin(), digits.rend()));
}

void optional_decimal_text::serialize(lx_core::serde::Writer& w, const std::optional<double>& v) {
  if (!v) {
    w.null();
    return;
  }
  lx_exchanges::common::serialize_as_string::serialize(w, *v);
}

}  // namespace detail

}  // namespace lx_exchanges::gateio::futures::models

bool lx_core::serde::Codec<lx_exchanges::gateio::futures::models::SymbolInfoResult>::read(
    Reader& r, lx_exchanges::gateio::futures::models::SymbolInfoResult& out) {
  if (!detail::RecordReader<lx_exchanges::gateio::futures::models::SymbolInfoResult>::read(r, out)) return false;
  // Checked only once the whole record is read, when it is known whether anything filled the
  // field. An empty text counts as missing.
  if (out.contract_type.empty()) return r.fail_custom("missing field `contract_type`");
  return true;
}
