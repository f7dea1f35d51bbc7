#include "lx_exchanges/kucoin/futures/models.hpp"

#include <cmath>
#include <utility>

#include "lx_core/utils/precision.hpp"

namespace lx_exchanges::kucoin::futures::models {

namespace {

std::uint8_t decimal_places(double value) {
  auto places = lx_core::utils::precision::get_decimal_place(value);
  // A value without a decimal form (not finite) has no places to keep.
  return places ? static_cast<std::uint8_t>(places.value()) : std::uint8_t{0};
}

}  // namespace

bool belongs_to(const SymbolInfoResult& contract, Exchange market) {
  return contract.is_inverse == (market == Exchange::KucoinInverse);
}

double contract_multiplier(const SymbolInfoResult& contract) { return std::fabs(contract.multiplier); }

UnifiedSymbolInfo into_unified(const SymbolInfoResult& contract, Exchange market) {
  const bool linear = market == Exchange::KucoinLinear;
  UnifiedSymbolInfo out;
  std::string base = contract.base_currency;
  if (linear && base == "XBT") base = "BTC";
  out.symbol = lx_core::domain::exchanges::entities::CurrencyPair(std::move(base), contract.quote_currency);
  out.quantity_precision = decimal_places(contract_multiplier(contract));
  out.price_precision = decimal_places(contract.tick_size);
  out.exchange = market;
  out.tick_size = contract.tick_size;
  out.max_qty = contract.max_order_qty;
  const double multiplier = contract_multiplier(contract);
  out.min_qty = linear ? multiplier * contract.lot_size : contract.lot_size;
  out.max_amount = contract.max_order_qty;
  out.min_amount = contract.lot_size;
  out.quanto_multiplier = multiplier;
  return out;
}

SymbolInfoMap unified_symbol_info_map(const std::vector<SymbolInfoResult>& contracts, Exchange market) {
  SymbolInfoMap out;
  for (const auto& contract : contracts) {
    UnifiedSymbolInfo info = into_unified(contract, market);
    std::string key = info.symbol.symbol_by_exchange(market);
    out.insert_or_assign(std::move(key), std::move(info));
  }
  return out;
}

}  // namespace lx_exchanges::kucoin::futures::models

namespace lx_core::serde {

bool Codec<lx_exchanges::kucoin::futures::models::Level>::read(Reader& r,
                                                                lx_exchanges::kucoin::futures::models::Level& out) {
  static constexpr std::string_view kLength = "tuple struct Level with 2 elements";
  const int c = r.peek_ws();
  if (c == Reader::kEof) return r.fail_peek("EOF while parsing a value");
  if (c != '[') return r.peek_invalid_type("tuple struct Level");
  if (!r.enter()) return false;
  bool first = true;
  std::size_t taken = 0;
  auto one = [&](double& v) {
    const int k = r.next_element(first);
    if (k < 0) return false;
    if (k == 0) return r.invalid_length(taken, kLength);
    if (!read_value(r, v)) return false;
    ++taken;
    return true;
  };
  bool ok = one(out.price) && one(out.quantity);
  if (ok && r.buffered()) ok = detail::fail_excess_elements(r, taken);
  r.leave();
  if (!ok) {
    r.claim_after_seq();
    return false;
  }
  return r.end_seq();
}

}  // namespace lx_core::serde
