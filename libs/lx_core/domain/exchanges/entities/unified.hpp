#pragma once
// Exchange-neutral symbol information, its JSON form (the form the
// symbol-information cache and the backtest's symbol data hold), and the
// conversion of an exchange record into a unified value.

#include <array>
#include <chrono>
#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "lx_core/domain/exchanges/entities/currency_pair.hpp"
#include "lx_core/domain/exchanges/entities/entity_debug.hpp"
#include "lx_core/domain/exchanges/entities/exchange.hpp"
#include "lx_core/fmt/debug.hpp"
#include "lx_core/describe/describe.hpp"
#include "lx_core/describe/enum_table.hpp"
#include "lx_core/serde/json_error.hpp"
#include "lx_core/utils/error.hpp"
#include "lx_core/utils/result.hpp"

namespace lx_core::serde {
class Reader;
class Writer;
}  // namespace lx_core::serde

namespace lx_core::domain::exchanges::entities {

// A UTC instant with nanosecond resolution (1677-09-21 to 2262-04-11).
using DateTimeUtc = std::chrono::sys_time<std::chrono::nanoseconds>;

// RFC 3339 text of an instant: YYYY-MM-DDTHH:MM:SS, a fraction of three, six
// or nine digits only when the fraction is not zero, then "Z".
std::string format_rfc3339(DateTimeUtc t);
// Reads RFC 3339 text ("T", "t" or a blank between date and time; "Z", "z" or
// a +HH:MM / -HH:MM offset, converted to UTC). Fraction digits beyond the
// ninth are cut. Fails with "premature end of input", "input contains invalid
// characters", "trailing input" or "input is out of range".
Res<DateTimeUtc> parse_rfc3339(std::string_view text);

enum class OptionType : std::uint8_t { Put, Call };

// The terms of one option contract.
struct UnifiedOptionInfo {
  double price = 0.0;  // the strike, in the quote currency
  std::string settle_coin;
  OptionType option_type = OptionType::Put;
  DateTimeUtc delivery_time{};

  friend bool operator==(const UnifiedOptionInfo&, const UnifiedOptionInfo&) = default;
};

// The description of one tradable market symbol.
struct UnifiedSymbolInfo {
  CurrencyPair symbol;
  std::uint8_t quantity_precision = 0;  // decimal places of an order quantity
  std::uint8_t price_precision = 0;     // decimal places of an order price
  std::optional<UnifiedOptionInfo> option_info;  // option markets only
  Exchange exchange = Exchange::BinanceSpot;
  double tick_size = 0.0;
  double max_qty = 0.0;  // connectors without a maximum put the largest finite double
  double min_qty = 0.0;
  double max_amount = 0.0;  // price times quantity, in the quote currency
  double min_amount = 0.0;
  // Base quantity of one contract on contract markets; absent elsewhere
  // (readers of contract quantities take it as 1).
  std::optional<double> quanto_multiplier;

  friend bool operator==(const UnifiedSymbolInfo&, const UnifiedSymbolInfo&) = default;
};

// One market's symbol information keyed by the exchange's own symbol text.
using SymbolInfoMap = std::unordered_map<std::string, UnifiedSymbolInfo>;

// JSON forms (compact, snake-case keys in declared order; see the field
// declarations below). Writing never fails.
std::string to_json(const UnifiedSymbolInfo& info);
Result<UnifiedSymbolInfo, serde::JsonError> symbol_info_from_json(std::string_view text);
std::string symbol_info_map_to_json(const SymbolInfoMap& map);
Result<SymbolInfoMap, serde::JsonError> symbol_info_map_from_json(std::string_view text);

// Debug texts. The delivery time prints as its RFC 3339 text, unquoted.
void debug_fmt(fmt::DebugWriter& w, const UnifiedOptionInfo& info);
void debug_fmt(fmt::DebugWriter& w, const UnifiedSymbolInfo& info);

// The conversion of an exchange's record into the unified value `T`. The
// record converts itself, given what it needs from its caller (the market,
// the market's symbol information, or the request it answers):
//   Res<T> into_unified(const Record&, Context...)
// found by argument-dependent lookup or as a member `into_unified(Context...)`.
template <class Record, class T, class... Context>
concept Unified = requires(const Record& r, Context&&... ctx) {
  { into_unified(r, std::forward<Context>(ctx)...) } -> std::same_as<Res<T>>;
} || requires(const Record& r, Context&&... ctx) {
  { r.into_unified(std::forward<Context>(ctx)...) } -> std::same_as<Res<T>>;
};

namespace symbol_info_detail {
bool read_date_time(serde::Reader& r, DateTimeUtc& out);
void write_date_time(serde::Writer& w, const DateTimeUtc& t);
}  // namespace symbol_info_detail

}  // namespace lx_core::domain::exchanges::entities

template <>
struct lx_core::serde::EnumInfo<lx_core::domain::exchanges::entities::OptionType> {
  using E = lx_core::domain::exchanges::entities::OptionType;
  static constexpr std::string_view type_name = "OptionType";
  static constexpr std::array<std::pair<E, std::string_view>, 2> names{{{E::Put, "Put"}, {E::Call, "Call"}}};
  static constexpr std::array<std::pair<E, std::string_view>, 2> texts = names;
  static constexpr std::array<std::pair<std::string_view, E>, 10> accepted{{
      {"P", E::Put},
      {"PUT", E::Put},
      {"Put", E::Put},
      {"p", E::Put},
      {"put", E::Put},
      {"C", E::Call},
      {"CALL", E::Call},
      {"Call", E::Call},
      {"c", E::Call},
      {"call", E::Call},
  }};
};

template <>
struct lx_core::serde::Describe<lx_core::domain::exchanges::entities::UnifiedOptionInfo> {
  using T = lx_core::domain::exchanges::entities::UnifiedOptionInfo;
  static constexpr std::string_view name = "UnifiedOptionInfo";
  static constexpr auto fields = std::make_tuple(
      field<&T::price>("price"), field<&T::settle_coin>("settle_coin"), field<&T::option_type>("option_type"),
      field<&T::delivery_time>("delivery_time")
          .read_with<&lx_core::domain::exchanges::entities::symbol_info_detail::read_date_time>()
          .write_with<&lx_core::domain::exchanges::entities::symbol_info_detail::write_date_time>());
};

template <>
struct lx_core::serde::Describe<lx_core::domain::exchanges::entities::UnifiedSymbolInfo> {
  using T = lx_core::domain::exchanges::entities::UnifiedSymbolInfo;
  static constexpr std::string_view name = "UnifiedSymbolInfo";
  static constexpr auto fields = std::make_tuple(
      field<&T::symbol>("symbol"),
      field<&T::quantity_precision>("quantity_precision"), field<&T::price_precision>("price_precision"),
      field<&T::option_info>("option_info"), field<&T::exchange>("exchange"), field<&T::tick_size>("tick_size"),
      field<&T::max_qty>("max_qty"), field<&T::min_qty>("min_qty"), field<&T::max_amount>("max_amount"),
      field<&T::min_amount>("min_amount"), field<&T::quanto_multiplier>("quanto_multiplier"));
};
