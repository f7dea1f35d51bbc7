#include "lx_core/domain/exchanges/entities/currency_pair.hpp"

#include <ostream>

namespace lx_core::domain::exchanges::entities {

namespace {

bool is_scalar_value(char32_t c) { return c <= 0x10FFFF && (c < 0xD800 || c > 0xDFFF); }

// UTF-8 form of one Unicode scalar value (U+FFFD for anything else).
std::string utf8(char32_t c) {
  if (!is_scalar_value(c)) c = 0xFFFD;
  std::string out;
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
  return out;
}

void append_quoted(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  for (const char ch : text) {
    const auto b = static_cast<unsigned char>(ch);
    switch (ch) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (b < 0x20 || b == 0x7F) {
          out += "\\u{";
          if (b >= 0x10) out += kHex[b >> 4];
          out += kHex[b & 0xF];
          out += '}';
        } else {
          out += ch;
        }
    }
  }
  out += '"';
}

}  // namespace

Res<CurrencyPair> CurrencyPair::construct(std::string_view symbol,
                                          std::span<const char32_t> separators) {
  for (const char32_t c : separators) {
    if (!is_scalar_value(c)) continue;
    const std::string sep = utf8(c);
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
  if (separator) out += utf8(*separator);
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
      // Kucoin futures name bitcoin XBT and end USDT- and USD-margined symbols in "M".
      std::string out = CurrencyPair(base == "BTC" ? std::string("XBT") : base, quote).symbol();
      if (quote == "USDT" || quote == "USD") out += 'M';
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

std::string CurrencyPair::debug_string() const {
  std::string out = "CurrencyPair { base: ";
  append_quoted(out, base);
  out += ", quote: ";
  append_quoted(out, quote);
  out += " }";
  return out;
}

std::ostream& operator<<(std::ostream& os, const CurrencyPair& pair) { return os << pair.to_string(); }

}  // namespace lx_core::domain::exchanges::entities
