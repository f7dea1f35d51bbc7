#include "lx_core/domain/exchanges/entities/currency_pair.hpp"

#include "lx_core/fmt/debug.hpp"

#include <ostream>

#include "lx_core/fmt/escape.hpp"
#include "lx_core/serde/read.hpp"
#include "lx_core/serde/write.hpp"

namespace lx_core::domain::exchanges::entities {

namespace {

bool is_scalar_value(char32_t c) { return c <= 0x10FFFF && (c < 0xD800 || c > 0xDFFF); }

}  // namespace

Res<CurrencyPair> CurrencyPair::construct(std::string_view symbol,
                                          std::span<const char32_t> separators) {
  for (const char32_t c : separators) {
    if (!is_scalar_value(c)) continue;
    std::string sep;
    ::lx_core::fmt::append_utf8(sep, c);
    const std::size_t first = symbol.find(sep);
    if (first == std::string_view::npos) continue;
    const std::string_view rest = symbol.substr(first + sep.size());
    return CurrencyPair(std::string(symbol.substr(0, first)),
                        std::string(rest.substr(0, rest.find(sep))));
  }
  return fail("Invalid symbol: " + std::string(symbol));
}

std::string CurrencyPair::symbol(std::optional<char32_t> separator) const {
  if (quote.empty()) return base;
  std::string out = base;
  if (separator) ::lx_core::fmt::append_utf8(out, *separator);
  out += quote;
  return out;
}

std::string CurrencyPair::symbol_by_exchange(Exchange exchange) const {
  switch (exchange) {
    case Exchange::BinanceSpot:
    case Exchange::BinanceLinear:
    case Exchange::BinanceSpotMargin:
    case Exchange::BybitSpot:
    case Exchange::BybitLinear:
    case Exchange::BybitInverse:
    case Exchange::BybitCopyTrade:
    case Exchange::BybitSpotMargin:
    case Exchange::ZoomexLinear:
    case Exchange::ZoomexCopyTrade:
    case Exchange::ZoomexInverse:
    case Exchange::ZoomexSpot:
    case Exchange::ParadigmFutureSpreadDashboard:
    case Exchange::BitmartLinear:
    case Exchange::BitmartInverse:
    case Exchange::MexcSpot:
    case Exchange::ApexProLinear:
    case Exchange::BitgetSpot:
    case Exchange::BitgetLinear:
    case Exchange::BitgetInverse:
      return symbol();
    case Exchange::BinanceOption:
    case Exchange::BybitOption:
    case Exchange::OkxSpot:
    case Exchange::OkxOption:
    case Exchange::OkxSpotMargin:
    case Exchange::KucoinSpot:
    case Exchange::KucoinSpotMargin:
      return symbol(U'-');
    case Exchange::OkxLinear:
    case Exchange::OkxInverse:
      return symbol(U'-') + "-SWAP";
    case Exchange::GateIoSpot:
    case Exchange::GateIoLinear:
    case Exchange::GateIoInverse:
    case Exchange::GateIoOption:
    case Exchange::GateIoSpotMargin:
    case Exchange::BitmartSpot:
    case Exchange::BitmartSpotMargin:
    case Exchange::MexcLinear:
    case Exchange::MexcInverse:
      return symbol(U'_');
    case Exchange::GmexSpot:
      return symbol(U'/');
    case Exchange::BinanceInverse: {
      std::string out = symbol();
      if (quote == "USD") out += "_PERP";
      return out;
    }
    case Exchange::KucoinLinear:
    case Exchange::KucoinInverse: {
      // Kucoin futures name bitcoin XBT and end USDT-, USDC- and USD-margined perpetuals in "M".
      std::string out = CurrencyPair(base == "BTC" ? std::string("XBT") : base, quote).symbol();
      if (quote == "USDT" || quote == "USDC" || quote == "USD") out += 'M';
      return out;
    }
  }
  return symbol();
}

std::string CurrencyPair::to_string() const {
  std::string out;
  out.reserve(base.size() + 1 + quote.size());
  out += base;
  out += '/';
  out += quote;
  return out;
}

std::string CurrencyPair::debug_string() const { return ::lx_core::fmt::debug_string(*this); }

void debug_fmt(::lx_core::fmt::DebugWriter& w, const CurrencyPair& pair) {
  w.struct_("CurrencyPair").field("base", pair.base).field("quote", pair.quote).finish();
}

std::ostream& operator<<(std::ostream& os, const CurrencyPair& pair) { return os << pair.to_string(); }

}  // namespace lx_core::domain::exchanges::entities

namespace lx_core::serde {

using lx_core::domain::exchanges::entities::CurrencyPair;

bool Codec<CurrencyPair>::read(Reader& r, CurrencyPair& out) {
  std::string_view text;
  if (!detail::read_string_view(r, text, "string for CurrencyPair")) return false;
  auto pair = CurrencyPair::from_text(text);
  if (!pair) {
    std::string unexpected = "string ";
    ::lx_core::fmt::append_debug_str(unexpected, text);
    r.invalid_value(unexpected, "symbol such as BTC/USD or BTC-USD or BTC_USD");
    r.fix_position();
    return false;
  }
  out = std::move(pair).value();
  return true;
}

void Codec<CurrencyPair>::write(Writer& w, const CurrencyPair& pair) { w.string(pair.to_string()); }

}  // namespace lx_core::serde
