/*
 * Names each supported exchange market and account environment as a one-byte enum, and supplies
 * the string tables that turn them into text and back. Each enum has an EnumInfo specialization
 * holding one array for debug names, one for display text and one for the spellings accepted on
 * input. The inline functions at the end pass an enum value to the serde helpers, which work from
 * that specialization. Enum, count constant and arrays repeat the same members by hand, so a new
 * market has to be entered in each of them together.
 */
#pragma once
// Exchange markets and account environments.

#include <array>
#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <string_view>
#include <utility>
#include <vector>

#include "lx_core/describe/enum_table.hpp"
#include "lx_core/utils/error.hpp"

namespace lx_core::domain::exchanges::entities {

// One market of one exchange. Declaration order is significant: it is the
// order of the reader's list of accepted texts.
enum class Exchange : std::uint8_t {
  // Ordinal 0, and therefore what a value-initialized Exchange holds. The market structs also name
  // it as their default, so finding BinanceSpot in a record does not prove that somebody set the
  // field.
  BinanceSpot,
  BinanceLinear,
  BinanceInverse,
  BinanceOption,
  BybitSpot,
  BybitLinear,
  BybitOption,
  // Accepted on input both as "bybit_copy_trade" and as "bybit_copytrade", with the same pair in
  // capitals, while output uses just the first form. ZoomexCopyTrade has no such joined spelling.
  BybitCopyTrade,
  BybitInverse,
  ZoomexLinear,
  ZoomexCopyTrade,
  ZoomexInverse,
  // Comes after the other Zoomex markets here, although the other exchanges that have a spot
  // market start with it. Do not rely on a fixed position within an exchange's group; compare
  // members by name.
  ZoomexSpot,
  OkxSpot,
  OkxLinear,
  OkxInverse,
  OkxOption,
  KucoinSpot,
  KucoinLinear,
  KucoinInverse,
  // The five Gate.io markets, counting the margin one further down, are read with and without the
  // inner underscore: "gate_io_spot" and "gateio_spot" give the same member. Text written out has
  // the underscore.
  GateIoSpot,
  GateIoLinear,
  GateIoInverse,
  GateIoOption,
  // Stands for a dashboard of future spreads rather than a spot, linear, inverse or option market,
  // so code that sorts markets into those groups needs a separate case for it. Its order-book
  // depth list is empty rather than an error, and the order formatting gives it time-in-force
  // texts of its own.
  ParadigmFutureSpreadDashboard,
  // Margin trading on a spot market is a member of its own, not a flag on the spot one, so a test
  // for BinanceSpot does not match BinanceSpotMargin. Five of these members stand together here,
  // with ordinals 25 to 29; the Bitmart one follows its spot market instead, so a range check on
  // ordinals would miss it.
  BinanceSpotMargin,
  BybitSpotMargin,
  OkxSpotMargin,
  GateIoSpotMargin,
  KucoinSpotMargin,
  BitmartSpot,
  BitmartSpotMargin,
  BitmartLinear,
  BitmartInverse,
  MexcSpot,
  MexcLinear,
  MexcInverse,
  GmexSpot,
  ApexProLinear,
  BitgetSpot,
  BitgetLinear,
  // Last member, ordinal 41, which makes the count 42. Adding a market after this one leaves the
  // existing ordinals as they are; inserting it earlier shifts the ordinal of each member behind
  // it.
  BitgetInverse,
};

// Must equal the number of Exchange members, that is, the last ordinal plus one: 41 + 1 = 42.
// Nothing here derives it or checks it against the enum, and the tables below spell out 42
// themselves instead of using this constant. A new market therefore means changing this value and
// the array sizes as well as adding the entries.
inline constexpr std::size_t kExchangeCount = 42;

// The network of an exchange account.
enum class Environment : std::uint8_t { Mainnet, Testnet, Demo };

// Display text ("okx_linear", "testnet"); also the JSON form.
constexpr std::string_view to_string(Exchange e) noexcept;
// The view refers to a string literal in the tables, so it stays valid for the whole run and the
// caller need not copy it.
constexpr std::string_view to_string(Environment e) noexcept;

// Debug text: the member's name ("OkxLinear", "Testnet").
constexpr std::string_view debug_name(Exchange e) noexcept;
constexpr std::string_view debug_name(Environment e) noexcept;

// Needs no more than the forward declaration from <iosfwd>, which keeps this widely included
// header light. A source file that actually prints a value has to include <ostream> itself.
std::ostream& operator<<(std::ostream& os, Exchange e);
std::ostream& operator<<(std::ostream& os, Environment e);

// Depths the market's order-book request accepts, ascending. Empty for the
// Paradigm dashboard; an error for the markets that have no order book at all.
Res<std::vector<std::uint64_t>> order_book_depth(Exchange e);

}  // namespace lx_core::domain::exchanges::entities

// Has to be seen before anything uses EnumInfo for Exchange; otherwise the primary template would
// be instantiated first, and specializing it afterwards is ill-formed. That is why the entities
// namespace is closed here and reopened below for the function bodies.
template <>
struct lx_core::serde::EnumInfo<lx_core::domain::exchanges::entities::Exchange> {
  using Exchange = lx_core::domain::exchanges::entities::Exchange;
  static constexpr std::string_view type_name = "Exchange";
  // Member names as written in the enum, the source of debug_name. The size is a literal, so the
  // compiler catches just one kind of slip: too many entries fail to compile, while too few leave
  // default pairs at the end, each pairing BinanceSpot with an empty view. Keep one entry per
  // member, in declaration order.
  static constexpr std::array<std::pair<Exchange, std::string_view>, 42> names{{
      {Exchange::BinanceSpot, "BinanceSpot"},
      {Exchange::BinanceLinear, "BinanceLinear"},
      {Exchange::BinanceInverse, "BinanceInverse"},
      {Exchange::BinanceOption, "BinanceOption"},
      {Exchange::BybitSpot, "BybitSpot"},
      {Exchange::BybitLinear, "BybitLinear"},
      {Exchange::BybitOption, "BybitOption"},
      {Exchange::BybitCopyTrade, "BybitCopyTrade"},
      {Exchange::BybitInverse, "BybitInverse"},
      {Exchange::ZoomexLinear, "ZoomexLinear"},
      {Exchange::ZoomexCopyTrade, "ZoomexCopyTrade"},
      {Exchange::ZoomexInverse, "ZoomexInverse"},
      {Exchange::ZoomexSpot, "ZoomexSpot"},
      {Exchange::OkxSpot, "OkxSpot"},
      {Exchange::OkxLinear, "OkxLinear"},
      {Exchange::OkxInverse, "OkxInverse"},
      {Exchange::OkxOption, "OkxOption"},
      {Exchange::KucoinSpot, "KucoinSpot"},
      {Exchange::KucoinLinear, "KucoinLinear"},
      {Exchange::KucoinInverse, "KucoinInverse"},
      {Exchange::GateIoSpot, "GateIoSpot"},
      {Exchange::GateIoLinear, "GateIoLinear"},
      {Exchange::GateIoInverse, "GateIoInverse"},
      {Exchange::GateIoOption, "GateIoOption"},
      {Exchange::ParadigmFutureSpreadDashboard, "ParadigmFutureSpreadDashboard"},
      {Exchange::BinanceSpotMargin, "BinanceSpotMargin"},
      {Exchange::BybitSpotMargin, "BybitSpotMargin"},
      {Exchange::OkxSpotMargin, "OkxSpotMargin"},
      {Exchange::GateIoSpotMargin, "GateIoSpotMargin"},
      {Exchange::KucoinSpotMargin, "KucoinSpotMargin"},
      {Exchange::BitmartSpot, "BitmartSpot"},
      {Exchange::BitmartSpotMargin, "BitmartSpotMargin"},
      {Exchange::BitmartLinear, "BitmartLinear"},
      {Exchange::BitmartInverse, "BitmartInverse"},
      {Exchange::MexcSpot, "MexcSpot"},
      {Exchange::MexcLinear, "MexcLinear"},
      {Exchange::MexcInverse, "MexcInverse"},
      {Exchange::GmexSpot, "GmexSpot"},
      {Exchange::ApexProLinear, "ApexProLinear"},
      {Exchange::BitgetSpot, "BitgetSpot"},
      {Exchange::BitgetLinear, "BitgetLinear"},
      {Exchange::BitgetInverse, "BitgetInverse"},
  }};
  // Canonical output text, in lower case with underscores between words: GateIoSpotMargin becomes
  // "gate_io_spot_margin". Each of these strings also appears in the accepted table, and so does
  // each debug name, so both forms can be read back. Changing a text here without adding it there
  // would produce output that the reader's table does not know.
  static constexpr std::array<std::pair<Exchange, std::string_view>, 42> texts{{
      {Exchange::BinanceSpot, "binance_spot"},
      {Exchange::BinanceLinear, "binance_linear"},
      {Exchange::BinanceInverse, "binance_inverse"},
      {Exchange::BinanceOption, "binance_option"},
      {Exchange::BybitSpot, "bybit_spot"},
      {Exchange::BybitLinear, "bybit_linear"},
      {Exchange::BybitOption, "bybit_option"},
      {Exchange::BybitCopyTrade, "bybit_copy_trade"},
      {Exchange::BybitInverse, "bybit_inverse"},
      {Exchange::ZoomexLinear, "zoomex_linear"},
      {Exchange::ZoomexCopyTrade, "zoomex_copy_trade"},
      {Exchange::ZoomexInverse, "zoomex_inverse"},
      {Exchange::ZoomexSpot, "zoomex_spot"},
      {Exchange::OkxSpot, "okx_spot"},
      {Exchange::OkxLinear, "okx_linear"},
      {Exchange::OkxInverse, "okx_inverse"},
      {Exchange::OkxOption, "okx_option"},
      {Exchange::KucoinSpot, "kucoin_spot"},
      {Exchange::KucoinLinear, "kucoin_linear"},
      {Exchange::KucoinInverse, "kucoin_inverse"},
      {Exchange::GateIoSpot, "gate_io_spot"},
      {Exchange::GateIoLinear, "gate_io_linear"},
      {Exchange::GateIoInverse, "gate_io_inverse"},
      {Exchange::GateIoOption, "gate_io_option"},
      {Exchange::ParadigmFutureSpreadDashboard, "paradigm_future_spread_dashboard"},
      {Exchange::BinanceSpotMargin, "binance_spot_margin"},
      {Exchange::BybitSpotMargin, "bybit_spot_margin"},
      {Exchange::OkxSpotMargin, "okx_spot_margin"},
      {Exchange::GateIoSpotMargin, "gate_io_spot_margin"},
      {Exchange::KucoinSpotMargin, "kucoin_spot_margin"},
      {Exchange::BitmartSpot, "bitmart_spot"},
      {Exchange::BitmartSpotMargin, "bitmart_spot_margin"},
      {Exchange::BitmartLinear, "bitmart_linear"},
      {Exchange::BitmartInverse, "bitmart_inverse"},
      {Exchange::MexcSpot, "mexc_spot"},
      {Exchange::MexcLinear, "mexc_linear"},
      {Exchange::MexcInverse, "mexc_inverse"},
      {Exchange::GmexSpot, "gmex_spot"},
      {Exchange::ApexProLinear, "apex_pro_linear"},
      {Exchange::BitgetSpot, "bitget_spot"},
      {Exchange::BitgetLinear, "bitget_linear"},
      {Exchange::BitgetInverse, "bitget_inverse"},
  }};
  // Spellings that may be read, several to one member. The base is three per market (capitals,
  // member name, lower case), 42 * 3 = 126. BybitCopyTrade adds 2, the five GateIo members add 2
  // each and the Paradigm dashboard adds 1 for "paradigmFutureSpreadDashboard", giving 139.
  // Members follow the enum's order, and within one member the texts are in byte order, where
  // capitals come before '_' and '_' before small letters: "GATEIO_SPOT", "GATE_IO_SPOT",
  // "GateIoSpot", "gate_io_spot", "gateio_spot". Put a new spelling in its place and raise the
  // size with it.
  static constexpr std::array<std::pair<std::string_view, Exchange>, 139> accepted{{
      {"BINANCE_SPOT", Exchange::BinanceSpot},
      {"BinanceSpot", Exchange::BinanceSpot},
      {"binance_spot", Exchange::BinanceSpot},
      {"BINANCE_LINEAR", Exchange::BinanceLinear},
      {"BinanceLinear", Exchange::BinanceLinear},
      {"binance_linear", Exchange::BinanceLinear},
      {"BINANCE_INVERSE", Exchange::BinanceInverse},
      {"BinanceInverse", Exchange::BinanceInverse},
      {"binance_inverse", Exchange::BinanceInverse},
      {"BINANCE_OPTION", Exchange::BinanceOption},
      {"BinanceOption", Exchange::BinanceOption},
      {"binance_option", Exchange::BinanceOption},
      {"BYBIT_SPOT", Exchange::BybitSpot},
      {"BybitSpot", Exchange::BybitSpot},
      {"bybit_spot", Exchange::BybitSpot},
      {"BYBIT_LINEAR", Exchange::BybitLinear},
      {"BybitLinear", Exchange::BybitLinear},
      {"bybit_linear", Exchange::BybitLinear},
      {"BYBIT_OPTION", Exchange::BybitOption},
      {"BybitOption", Exchange::BybitOption},
      {"bybit_option", Exchange::BybitOption},
      {"BYBIT_COPYTRADE", Exchange::BybitCopyTrade},
      {"BYBIT_COPY_TRADE", Exchange::BybitCopyTrade},
      {"BybitCopyTrade", Exchange::BybitCopyTrade},
      {"bybit_copy_trade", Exchange::BybitCopyTrade},
      {"bybit_copytrade", Exchange::BybitCopyTrade},
      {"BYBIT_INVERSE", Exchange::BybitInverse},
      {"BybitInverse", Exchange::BybitInverse},
      {"bybit_inverse", Exchange::BybitInverse},
      {"ZOOMEX_LINEAR", Exchange::ZoomexLinear},
      {"ZoomexLinear", Exchange::ZoomexLinear},
      {"zoomex_linear", Exchange::ZoomexLinear},
      {"ZOOMEX_COPY_TRADE", Exchange::ZoomexCopyTrade},
      {"ZoomexCopyTrade", Exchange::ZoomexCopyTrade},
      {"zoomex_copy_trade", Exchange::ZoomexCopyTrade},
      {"ZOOMEX_INVERSE", Exchange::ZoomexInverse},
      {"ZoomexInverse", Exchange::ZoomexInverse},
      {"zoomex_inverse", Exchange::ZoomexInverse},
      {"ZOOMEX_SPOT", Exchange::ZoomexSpot},
      {"ZoomexSpot", Exchange::ZoomexSpot},
      {"zoomex_spot", Exchange::ZoomexSpot},
      {"OKX_SPOT", Exchange::OkxSpot},
      {"OkxSpot", Exchange::OkxSpot},
      {"okx_spot", Exchange::OkxSpot},
      {"OKX_LINEAR", Exchange::OkxLinear},
      {"OkxLinear", Exchange::OkxLinear},
      {"okx_linear", Exchange::OkxLinear},
      {"OKX_INVERSE", Exchange::OkxInverse},
      {"OkxInverse", Exchange::OkxInverse},
      {"okx_inverse", Exchange::OkxInverse},
      {"OKX_OPTION", Exchange::OkxOption},
      {"OkxOption", Exchange::OkxOption},
      {"okx_option", Exchange::OkxOption},
      {"KUCOIN_SPOT", Exchange::KucoinSpot},
      {"KucoinSpot", Exchange::KucoinSpot},
      {"kucoin_spot", Exchange::KucoinSpot},
      {"KUCOIN_LINEAR", Exchange::KucoinLinear},
      {"KucoinLinear", Exchange::KucoinLinear},
      {"kucoin_linear", Exchange::KucoinLinear},
      {"KUCOIN_INVERSE", Exchange::KucoinInverse},
      {"KucoinInverse", Exchange::KucoinInverse},
      {"kucoin_inverse", Exchange::KucoinInverse},
      {"GATEIO_SPOT", Exchange::GateIoSpot},
      {"GATE_IO_SPOT", Exchange::GateIoSpot},
      {"GateIoSpot", Exchange::GateIoSpot},
      {"gate_io_spot", Exchange::GateIoSpot},
      {"gateio_spot", Exchange::GateIoSpot},
      {"GATEIO_LINEAR", Exchange::GateIoLinear},
      {"GATE_IO_LINEAR", Exchange::GateIoLinear},
      {"GateIoLinear", Exchange::GateIoLinear},
      {"gate_io_linear", Exchange::GateIoLinear},
      {"gateio_linear", Exchange::GateIoLinear},
      {"GATEIO_INVERSE", Exchange::GateIoInverse},
      {"GATE_IO_INVERSE", Exchange::GateIoInverse},
      {"GateIoInverse", Exchange::GateIoInverse},
      {"gate_io_inverse", Exchange::GateIoInverse},
      {"gateio_inverse", Exchange::GateIoInverse},
      {"GATEIO_OPTION", Exchange::GateIoOption},
      {"GATE_IO_OPTION", Exchange::GateIoOption},
      {"GateIoOption", Exchange::GateIoOption},
      {"gate_io_option", Exchange::GateIoOption},
      {"gateio_option", Exchange::GateIoOption},
      {"PARADIGM_FUTURE_SPREAD_DASHBOARD", Exchange::ParadigmFutureSpreadDashboard},
      {"ParadigmFutureSpreadDashboard", Exchange::ParadigmFutureSpreadDashboard},
      {"paradigmFutureSpreadDashboard", Exchange::ParadigmFutureSpreadDashboard},
      {"paradigm_future_spread_dashboard", Exchange::ParadigmFutureSpreadDashboard},
      {"BINANCE_SPOT_MARGIN", Exchange::BinanceSpotMargin},
      {"BinanceSpotMargin", Exchange::BinanceSpotMargin},
      {"binance_spot_margin", Exchange::BinanceSpotMargin},
      {"BYBIT_SPOT_MARGIN", Exchange::BybitSpotMargin},
      {"BybitSpotMargin", Exchange::BybitSpotMargin},
      {"bybit_spot_margin", Exchange::BybitSpotMargin},
      {"OKX_SPOT_MARGIN", Exchange::OkxSpotMargin},
      {"OkxSpotMargin", Exchange::OkxSpotMargin},
      {"okx_spot_margin", Exchange::OkxSpotMargin},
      {"GATEIO_SPOT_MARGIN", Exchange::GateIoSpotMargin},
      {"GATE_IO_SPOT_MARGIN", Exchange::GateIoSpotMargin},
      {"GateIoSpotMargin", Exchange::GateIoSpotMargin},
      {"gate_io_spot_margin", Exchange::GateIoSpotMargin},
      {"gateio_spot_margin", Exchange::GateIoSpotMargin},
      {"KUCOIN_SPOT_MARGIN", Exchange::KucoinSpotMargin},
      {"KucoinSpotMargin", Exchange::KucoinSpotMargin},
      {"kucoin_spot_margin", Exchange::KucoinSpotMargin},
      {"BITMART_SPOT", Exchange::BitmartSpot},
      {"BitmartSpot", Exchange::BitmartSpot},
      {"bitmart_spot", Exchange::BitmartSpot},
      {"BITMART_SPOT_MARGIN", Exchange::BitmartSpotMargin},
      {"BitmartSpotMargin", Exchange::BitmartSpotMargin},
      {"bitmart_spot_margin", Exchange::BitmartSpotMargin},
      {"BITMART_LINEAR", Exchange::BitmartLinear},
      {"BitmartLinear", Exchange::BitmartLinear},
      {"bitmart_linear", Exchange::BitmartLinear},
      {"BITMART_INVERSE", Exchange::BitmartInverse},
      {"BitmartInverse", Exchange::BitmartInverse},
      {"bitmart_inverse", Exchange::BitmartInverse},
      {"MEXC_SPOT", Exchange::MexcSpot},
      {"MexcSpot", Exchange::MexcSpot},
      {"mexc_spot", Exchange::MexcSpot},
      {"MEXC_LINEAR", Exchange::MexcLinear},
      {"MexcLinear", Exchange::MexcLinear},
      {"mexc_linear", Exchange::MexcLinear},
      {"MEXC_INVERSE", Exchange::MexcInverse},
      {"MexcInverse", Exchange::MexcInverse},
      {"mexc_inverse", Exchange::MexcInverse},
      {"GMEX_SPOT", Exchange::GmexSpot},
      {"GmexSpot", Exchange::GmexSpot},
      {"gmex_spot", Exchange::GmexSpot},
      {"APEX_PRO_LINEAR", Exchange::ApexProLinear},
      {"ApexProLinear", Exchange::ApexProLinear},
      {"apex_pro_linear", Exchange::ApexProLinear},
      {"BITGET_SPOT", Exchange::BitgetSpot},
      {"BitgetSpot", Exchange::BitgetSpot},
      {"bitget_spot", Exchange::BitgetSpot},
      {"BITGET_LINEAR", Exchange::BitgetLinear},
      {"BitgetLinear", Exchange::BitgetLinear},
      {"bitget_linear", Exchange::BitgetLinear},
      {"BITGET_INVERSE", Exchange::BitgetInverse},
      {"BitgetInverse", Exchange::BitgetInverse},
      {"bitget_inverse", Exchange::BitgetInverse},
  }};
};

// The same three-table layout as for Exchange, with 3 members. There is no count constant for this
// enum, so a fourth environment means changing the sizes written in the arrays: 4 for the names
// and the texts, and 12 for the spellings if it gets the usual three.
template <>
struct lx_core::serde::EnumInfo<lx_core::domain::exchanges::entities::Environment> {
  using Environment = lx_core::domain::exchanges::entities::Environment;
  static constexpr std::string_view type_name = "Environment";
  static constexpr std::array<std::pair<Environment, std::string_view>, 3> names{{
      {Environment::Mainnet, "Mainnet"},
      {Environment::Testnet, "Testnet"},
      {Environment::Demo, "Demo"},
  }};
  // Differs from the names just in the case of the first letter, but the two tables stay separate
  // because to_string reads this one and debug_name the other.
  static constexpr std::array<std::pair<Environment, std::string_view>, 3> texts{{
      {Environment::Mainnet, "mainnet"},
      {Environment::Testnet, "testnet"},
      {Environment::Demo, "demo"},
  }};
  // Three spellings for each environment, 3 * 3 = 9, with no abbreviations or aliases. Mixed forms
  // such as "TestNet" are not listed.
  static constexpr std::array<std::pair<std::string_view, Environment>, 9> accepted{{
      {"MAINNET", Environment::Mainnet},
      {"Mainnet", Environment::Mainnet},
      {"mainnet", Environment::Mainnet},
      {"TESTNET", Environment::Testnet},
      {"Testnet", Environment::Testnet},
      {"testnet", Environment::Testnet},
      {"DEMO", Environment::Demo},
      {"Demo", Environment::Demo},
      {"demo", Environment::Demo},
  }};
};

namespace lx_core::domain::exchanges::entities {

// Defined down here because enum_text needs the complete specializations above. A constexpr
// function is implicitly inline, so the body must be visible wherever it is called, and a constant
// expression can use it only after this point.
constexpr std::string_view to_string(Exchange e) noexcept { return ::lx_core::serde::enum_text(e); }
constexpr std::string_view to_string(Environment e) noexcept { return ::lx_core::serde::enum_text(e); }
// Reads the names table instead of the texts, so OkxLinear gives "OkxLinear" where to_string gives
// "okx_linear".
constexpr std::string_view debug_name(Exchange e) noexcept { return ::lx_core::serde::enum_name(e); }
constexpr std::string_view debug_name(Environment e) noexcept { return ::lx_core::serde::enum_name(e); }

}  // namespace lx_core::domain::exchanges::entities
