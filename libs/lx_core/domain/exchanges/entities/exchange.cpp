#include "lx_core/domain/exchanges/entities/exchange.hpp"

#include <ostream>

namespace lx_core::domain::exchanges::entities {

namespace {

template <class E, std::size_t N>
constexpr bool tables_follow_declaration_order() {
  using Info = ::lx_core::serde::EnumInfo<E>;
  if (Info::names.size() != N || Info::texts.size() != N) return false;
  for (std::size_t i = 0; i < N; ++i) {
    if (Info::names[i].first != static_cast<E>(i)) return false;
    if (Info::texts[i].first != static_cast<E>(i)) return false;
  }
  // Every accepted text is unique and every member is readable from its own text.
  for (std::size_t i = 0; i < Info::accepted.size(); ++i)
    for (std::size_t j = i + 1; j < Info::accepted.size(); ++j)
      if (Info::accepted[i].first == Info::accepted[j].first) return false;
  for (std::size_t i = 0; i < N; ++i) {
    const auto back = ::lx_core::serde::enum_parse<E>(Info::texts[i].second);
    if (!back || *back != static_cast<E>(i)) return false;
  }
  return true;
}

static_assert(tables_follow_declaration_order<Exchange, kExchangeCount>());
static_assert(tables_follow_declaration_order<Environment, 3>());
static_assert(::lx_core::serde::EnumInfo<Exchange>::accepted.size() == 139);

using Depths = std::vector<std::uint64_t>;

}  // namespace

std::ostream& operator<<(std::ostream& os, Exchange e) { return os << to_string(e); }
std::ostream& operator<<(std::ostream& os, Environment e) { return os << to_string(e); }

Res<std::vector<std::uint64_t>> order_book_depth(Exchange e) {
  switch (e) {
    case Exchange::BinanceSpot:
    case Exchange::BinanceLinear:
    case Exchange::BinanceInverse:
    case Exchange::BinanceSpotMargin:
    case Exchange::MexcSpot:
    case Exchange::MexcLinear:
    case Exchange::MexcInverse:
      return Depths{5, 10, 20};
    case Exchange::BinanceOption:
      return Depths{10, 20, 50, 100};
    case Exchange::BybitSpot:
    case Exchange::BybitSpotMargin:
      return Depths{1, 50};
    case Exchange::BybitLinear:
    case Exchange::BybitInverse:
      return Depths{1, 50, 200, 500};
    case Exchange::BybitOption:
      return Depths{25, 100};
    case Exchange::ZoomexLinear:
    case Exchange::ZoomexInverse:
      return Depths{25, 200};
    case Exchange::OkxSpot:
    case Exchange::OkxLinear:
    case Exchange::OkxInverse:
    case Exchange::OkxOption:
    case Exchange::OkxSpotMargin:
      return Depths{1, 5, 50, 400};
    case Exchange::KucoinSpot:
    case Exchange::KucoinLinear:
    case Exchange::KucoinInverse:
    case Exchange::KucoinSpotMargin:
      return Depths{5, 50};
    case Exchange::GateIoSpot:
    case Exchange::GateIoLinear:
    case Exchange::GateIoInverse:
    case Exchange::GateIoSpotMargin:
      return Depths{5, 10, 20, 50, 100};
    case Exchange::GateIoOption:
      return Depths{1, 5, 10, 20, 50};
    case Exchange::BitmartSpot:
    case Exchange::BitmartSpotMargin:
    case Exchange::BitmartLinear:
    case Exchange::BitmartInverse:
      return Depths{5, 20, 50};
    case Exchange::BitgetLinear:
      return Depths{1, 5, 15, 50};
    case Exchange::ParadigmFutureSpreadDashboard:
      return Depths{};
    case Exchange::BybitCopyTrade:
      return fail("not implemented: Bybit copy trade does not have order book");
    case Exchange::ZoomexCopyTrade:
      return fail("not implemented: Zoomex copy trade does not have order book");
    case Exchange::ZoomexSpot:
    case Exchange::GmexSpot:
    case Exchange::BitgetSpot:
      return fail("not implemented: Exchange does not have order book");
    case Exchange::ApexProLinear:
      return fail("not implemented: Apex Pro linear does not have order book");
    case Exchange::BitgetInverse:
      return fail("not implemented: BitgetInverse doest not have order book depth");
  }
  return fail("not implemented: Exchange does not have order book");
}

}  // namespace lx_core::domain::exchanges::entities
