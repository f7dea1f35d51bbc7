#pragma once
// Exchange-neutral name of a traded instrument (base and quote currency) and
// its symbol text in each market's convention.

#include <compare>
#include <cstddef>
#include <functional>
#include <initializer_list>
#include <iosfwd>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "lx_core/domain/exchanges/entities/exchange.hpp"
#include "lx_core/utils/error.hpp"

namespace lx_core::domain::exchanges::entities {

// A base and a quote currency, kept exactly as given: no case change, no
// trimming, either text may be empty.
struct CurrencyPair {
  std::string base;
  std::string quote;

  CurrencyPair() = default;
  CurrencyPair(std::string base_, std::string quote_)
      : base(std::move(base_)), quote(std::move(quote_)) {}

  // Split a symbol text into a pair. The separators (Unicode characters) are
  // tried in order; the first one that occurs anywhere in the symbol splits it:
  // the base is the text before its first occurrence, the quote the text up to
  // its second occurrence (or the end). Fails with "Invalid symbol: <symbol>"
  // when none occurs, the empty symbol and an empty separator list included.
  static Res<CurrencyPair> construct(std::string_view symbol, std::span<const char32_t> separators);
  static Res<CurrencyPair> construct(std::string_view symbol,
                                     std::initializer_list<char32_t> separators) {
    return construct(symbol, std::span<const char32_t>(separators.begin(), separators.size()));
  }

  // Base and quote joined, with the separator between them when one is given;
  // the base alone when the quote is empty. A separator that is not a Unicode
  // scalar value is written as U+FFFD.
  std::string symbol(std::optional<char32_t> separator = std::nullopt) const;

  // The pair's symbol in the convention of the given market
  // (BTCUSDT, BTC-USDT, BTC-USDT-SWAP, BTC_USDT, BTC/USDT, BTCUSD_PERP, XBTUSDTM).
  std::string symbol_by_exchange(Exchange exchange) const;

  // Display text: base, "/", quote ("BTC/USDT"; "BTC/" with an empty quote).
  // Also the JSON form.
  std::string to_string() const;

  // Debug text: CurrencyPair { base: "BTC", quote: "USDT" }.
  std::string debug_string() const;

  // Reads the text form: split at "/", "-" or "_" (tried in that order).
  static Res<CurrencyPair> from_text(std::string_view text) {
    return construct(text, {U'/', U'-', U'_'});
  }

  friend bool operator==(const CurrencyPair&, const CurrencyPair&) = default;
  friend auto operator<=>(const CurrencyPair&, const CurrencyPair&) = default;
};

std::ostream& operator<<(std::ostream& os, const CurrencyPair& pair);

}  // namespace lx_core::domain::exchanges::entities

namespace lx_core::serde {
template <class T>
struct Codec;
class Reader;
class Writer;

// JSON form: a string holding the display text. Reading accepts any text
// that CurrencyPair::from_text splits.
template <>
struct Codec<lx_core::domain::exchanges::entities::CurrencyPair> {
  static bool read(Reader& r, lx_core::domain::exchanges::entities::CurrencyPair& out);
  static void write(Writer& w, const lx_core::domain::exchanges::entities::CurrencyPair& pair);
};
}  // namespace lx_core::serde

template <>
struct std::hash<lx_core::domain::exchanges::entities::CurrencyPair> {
  std::size_t operator()(const lx_core::domain::exchanges::entities::CurrencyPair& p) const noexcept {
    const std::size_t h1 = std::hash<std::string_view>{}(p.base);
    const std::size_t h2 = std::hash<std::string_view>{}(p.quote);
    // Hash both texts as a sequence, so ("AB", "C") and ("A", "BC") differ.
    return h1 ^ (h2 + 0x9e3779b97f4a7c15ULL + (h1 << 6) + (h1 >> 2));
  }
};
