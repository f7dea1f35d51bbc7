#include "lx_exchanges/kucoin/futures/models.hpp"

#include <cmath>
#include <utility>

#include "lx_core/precision/precision.hpp"

namespace lx_exchanges::kucoin::futures::models {

namespace {

std::uint8_t decimal_places(double value) {
  auto places = lx_core::precision::get_decimal_place(value);
  // A value without a decimal form (not finite) has no places to keep.
  return places ? static_cast<std::uint8_t>(places.value()) : std::uint8_t{0};
}

}  // namespace

bool belongs_to(const SymbolInfoResult& contract, Exchange market) {
  return contract.is_inverse == (market == Exchange::KucoinInverse);
}

double contract_multiplier(const SymbolInfoResult& contract) { return std::fabs(contract.multiplier); }

CurrencyPair contract_pair(const SymbolInfoResult& contract) {
  std::string base = contract.base_currency;
  if (base == "XBT") base = "BTC";
  return CurrencyPair(std::move(base), contract.quote_currency);
}

UnifiedSymbolInfo into_unified(const SymbolInfoResult& contract, Exchange market) {
  const bool linear = market == Exchange::KucoinLinear;
  UnifiedSymbolInfo out;
  out.symbol = contract_pair(contract);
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
  for (const auto& contract : contracts) out.insert_or_assign(contract.symbol, into_unified(contract, market));
  return out;
}

std::unordered_map<CurrencyPair, std::string> contract_symbols(
    const std::unordered_map<std::string, SymbolInfoResult>& contracts) {
  // Which of two contracts of one pair names it: perpetual first, then the smaller symbol.
  const auto before = [&contracts](const std::string& a, const std::string& b) {
    const bool a_dated = contracts.at(a).expire_date.has_value();
    const bool b_dated = contracts.at(b).expire_date.has_value();
    return a_dated != b_dated ? !a_dated : a < b;
  };
  std::unordered_map<CurrencyPair, std::string> out;
  for (const auto& [symbol, contract] : contracts) {
    auto [it, added] = out.try_emplace(contract_pair(contract), symbol);
    if (!added && before(symbol, it->second)) it->second = symbol;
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
