#pragma once
// Market data and order state in the exchange-neutral form every connector
// reports: order updates, order books, funding rates, spot-margin borrowing
// information, and the candle interval.

#include <array>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lx_core/domain/exchanges/entities/currency_pair.hpp"
#include "lx_core/domain/exchanges/entities/entity_debug.hpp"
#include "lx_core/domain/exchanges/entities/exchange.hpp"
#include "lx_core/domain/exchanges/entities/interval.hpp"
#include "lx_core/domain/exchanges/entities/order_update.hpp"
#include "lx_core/describe/describe.hpp"
#include "lx_core/describe/enum_table.hpp"
#include "lx_core/utils/time.hpp"

namespace lx_core::domain::exchanges::entities {

// What a book level means. Read from JSON as "ADD"/"Add", "REMOVE"/"Remove",
// "UPDATE"/"Update", as a string or as {"<text>": null}.
enum class LevelAction : std::uint8_t { Add, Remove, Update };

struct UnifiedLevel {
  double price = 0.0;
  // The amount at that price.
  double quantity = 0.0;
  LevelAction price_action = LevelAction::Update;

  // A level from an exchange's price and quantity pair: Update when the
  // quantity is above zero, Remove otherwise (zero, negative or NaN).
  static UnifiedLevel from_price_quantity(double price, double quantity) noexcept;

  friend bool operator==(const UnifiedLevel&, const UnifiedLevel&) = default;
};

// Book kinds: every market's depth snapshot, and the future-spread dashboard's book.
inline constexpr std::uint8_t kDepthBookKind = 0;
inline constexpr std::uint8_t kSpreadDashboardBookKind = 1;

// One snapshot of a market's book; levels in the exchange's order.
struct UnifiedOrderBook {
  CurrencyPair symbol;
  // The exchange's sequence number of the snapshot, where it has one.
  std::optional<std::uint64_t> last_update_id;
  std::vector<UnifiedLevel> bids;
  std::vector<UnifiedLevel> asks;
  // The exchange's timestamp, or the time of reading where it gives none.
  utils::time::UtcDateTime last_update_time{};
  std::uint8_t book_kind = kDepthBookKind;
  Exchange exchange = Exchange::BinanceSpot;
};

// The funding state of one perpetual contract.
struct UnifiedFundingRate {
  CurrencyPair symbol;
  // Last settled or predicted, as the exchange publishes it.
  double funding_rate = 0.0;
  std::optional<double> mark_price;
  std::optional<double> index_price;
  utils::time::UtcDateTime next_funding_time{};
  Exchange exchange = Exchange::BinanceSpot;
};

// What a spot-margin account may borrow of one coin. Figures the exchange
// does not report are zero, except the borrowing limit, which is the largest
// finite double when the exchange states none.
struct UnifiedSpotMarginInfo {
  std::string coin;
  double max_borrow_amount = std::numeric_limits<double>::max();
  double min_borrow_amount = 0.0;
  double borrowed_amount = 0.0;
  double available_amount = 0.0;
  // A fraction per hour: daily rates are divided by 24, yearly ones by 8760.
  double hourly_interest_rate = 0.0;
  bool borrowable = false;
  Exchange exchange = Exchange::BinanceSpot;
};

}  // namespace lx_core::domain::exchanges::entities

template <>
struct lx_core::serde::EnumInfo<lx_core::domain::exchanges::entities::LevelAction> {
  using E = lx_core::domain::exchanges::entities::LevelAction;
  static constexpr std::string_view type_name = "LevelAction";
  static constexpr std::array<std::pair<E, std::string_view>, 3> names{{
      {E::Add, "Add"},
      {E::Remove, "Remove"},
      {E::Update, "Update"},
  }};
  static constexpr auto texts = names;
  static constexpr std::array<std::pair<std::string_view, E>, 6> accepted{{
      {"ADD", E::Add},
      {"Add", E::Add},
      {"REMOVE", E::Remove},
      {"Remove", E::Remove},
      {"UPDATE", E::Update},
      {"Update", E::Update},
  }};
};

template <>
struct lx_core::serde::Describe<lx_core::domain::exchanges::entities::UnifiedLevel> {
  using T = lx_core::domain::exchanges::entities::UnifiedLevel;
  static constexpr std::string_view name = "UnifiedLevel";
  static constexpr auto fields = std::make_tuple(field<&T::price>("price"), field<&T::quantity>("quantity"),
                                                 field<&T::price_action>("price_action"));
};

template <>
struct lx_core::serde::Describe<lx_core::domain::exchanges::entities::UnifiedOrderBook> {
  using T = lx_core::domain::exchanges::entities::UnifiedOrderBook;
  static constexpr std::string_view name = "UnifiedOrderBook";
  static constexpr auto fields = std::make_tuple(
      field<&T::symbol>("symbol"), field<&T::last_update_id>("last_update_id"), field<&T::bids>("bids"),
      field<&T::asks>("asks"), field<&T::last_update_time>("last_update_time"),
      field<&T::book_kind>("book_kind"), field<&T::exchange>("exchange"));
};

template <>
struct lx_core::serde::Describe<lx_core::domain::exchanges::entities::UnifiedFundingRate> {
  using T = lx_core::domain::exchanges::entities::UnifiedFundingRate;
  static constexpr std::string_view name = "UnifiedFundingRate";
  static constexpr auto fields = std::make_tuple(
      field<&T::symbol>("symbol"), field<&T::funding_rate>("funding_rate"), field<&T::mark_price>("mark_price"),
      field<&T::index_price>("index_price"), field<&T::next_funding_time>("next_funding_time"),
      field<&T::exchange>("exchange"));
};

template <>
struct lx_core::serde::Describe<lx_core::domain::exchanges::entities::UnifiedSpotMarginInfo> {
  using T = lx_core::domain::exchanges::entities::UnifiedSpotMarginInfo;
  static constexpr std::string_view name = "UnifiedSpotMarginInfo";
  static constexpr auto fields = std::make_tuple(
      field<&T::coin>("coin"), field<&T::max_borrow_amount>("max_borrow_amount"),
      field<&T::min_borrow_amount>("min_borrow_amount"), field<&T::borrowed_amount>("borrowed_amount"),
      field<&T::available_amount>("available_amount"), field<&T::hourly_interest_rate>("hourly_interest_rate"),
      field<&T::borrowable>("borrowable"), field<&T::exchange>("exchange"));
};
