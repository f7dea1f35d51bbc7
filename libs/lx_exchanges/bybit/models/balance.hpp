/*
 * Holds the wallet and collateral replies as plain records and ties each member to its JSON key.
 * The wallet reply nests coins inside accounts, and into_unified flattens that into one unified
 * balance per coin, mixing the coin's own numbers with one total of its account. Blank numbers
 * stay absent in the records, so the conversion decides case by case whether absent means zero, a
 * fallback or still absent. The collateral records take no part in that conversion. The Describe
 * specialisations at the end must agree with the structs: a member left out there is not mapped to
 * any key.
 */
#pragma once
// Bybit wallet balances (GET /v5/account/wallet-balance) and spot-margin
// collateral information (GET /v5/account/collateral-info).

#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "lx_core/domain/exchanges/entities/balance.hpp"
#include "lx_core/domain/exchanges/entities/exchange.hpp"
#include "lx_core/describe/describe.hpp"
#include "lx_core/serde/skipping_list.hpp"
#include "lx_core/serde/deserializer.hpp"
#include "lx_core/utils/error.hpp"

namespace lx_exchanges::bybit::models {

// One coin of an account. Every number key must be present; its value may
// be null, "" or "UNKNOWN" (absent). "bonus", "locked" and "availableToWithdraw" may be left out.
struct GetBalanceData {
  std::string coin;
  std::optional<double> equity;
  std::optional<double> usdValue;
  // Absent counts as 0 in the conversion, so the unified wallet balance cannot tell a blank from a
  // real zero.
  std::optional<double> walletBalance;
  std::optional<double> borrowAmount;
  std::optional<double> availableToBorrow;
  // A value that is present wins as it stands, even 0; only an absent one is worked out. With a
  // wallet of 100, 10 locked, 30 held by positions and 20 by orders the result is 40; with a
  // wallet of 50 the sum is -10 and the result is 0.
  std::optional<double> availableToWithdraw;
  std::optional<double> accruedInterest;
  // Counts only in the worked-out available balance; the unified initial margin leaves it out.
  std::optional<double> totalOrderIM;
  // Used twice: as the unified initial margin, where absent stays absent, and as a deduction from
  // the available balance, where absent counts as 0.
  std::optional<double> totalPositionIM;
  std::optional<double> totalPositionMM;
  std::optional<double> unrealisedPnl;
  std::optional<double> cumRealisedPnl;
  std::optional<std::string> bonus;
  // Unified accounts send "availableToWithdraw" empty; the available balance
  // is then worked out from the balance and what is held ("locked" may be
  // left out).
  std::optional<double> locked;

  // Compares member by member and exactly: an absent number differs from 0, and a NaN makes a
  // record unequal even to itself.
  friend bool operator==(const GetBalanceData&, const GetBalanceData&) = default;
};

// One account with its coins.
struct GetBalanceFullData {
  // Not carried into the unified balances, so coins of different account types can no longer be
  // told apart there.
  std::string accountType;
  std::optional<double> accountIMRate;
  std::optional<double> accountMMRate;
  std::optional<double> totalEquity;
  std::optional<double> totalWalletBalance;
  // Copied into the unified balance of every coin of the account. It must not be summed over
  // coins: an account worth 500 with two coins would then show 1000.
  std::optional<double> totalMarginBalance;
  std::optional<double> totalAvailableBalance;
  std::optional<double> totalPerpUPL;
  std::optional<double> totalInitialMargin;
  std::optional<double> totalMaintenanceMargin;
  // An account whose list is empty yields no unified balance, so its totals do not appear in the
  // converted output.
  lx_core::serde::SkippingList<GetBalanceData> coin;

  friend bool operator==(const GetBalanceFullData&, const GetBalanceFullData&) = default;
};

// Accounts are not merged: a coin held in two of them gives two unified balances with the same
// coin name.
struct GetBalanceResult {
  lx_core::serde::SkippingList<GetBalanceFullData> list;

  friend bool operator==(const GetBalanceResult&, const GetBalanceResult&) = default;
};

// The borrowing terms of one currency. All keys are required; the numbers
// are never blank.
struct GetCollateralInfo {
  std::string currency;
  // The zeros here and below are only the values of a default-constructed record; they do not make
  // a key optional when reading.
  double hourlyBorrowRate = 0.0;
  double maxBorrowingAmount = 0.0;
  std::string freeBorrowingAmount;  // kept as sent
  double freeBorrowingLimit = 0.0;
  double freeBorrowAmount = 0.0;
  double borrowAmount = 0.0;
  double availableToBorrow = 0.0;
  bool borrowable = false;
  std::string borrowUsageRate;  // kept as sent
  bool marginCollateral = false;
  bool collateralSwitch = false;
  double collateralRatio = 0.0;

  // The two amounts kept as text compare by spelling, so "1.0" and "1.00" make two records
  // unequal.
  friend bool operator==(const GetCollateralInfo&, const GetCollateralInfo&) = default;
};

struct CollateralInfoList {
  lx_core::serde::SkippingList<GetCollateralInfo> list;

  friend bool operator==(const CollateralInfoList&, const CollateralInfoList&) = default;
};

// One unified balance per coin, accounts in list order and coins in account
// order. Never fails.
lx_core::Res<std::vector<lx_core::domain::exchanges::entities::UnifiedBalance>> into_unified(
    const GetBalanceResult& result, lx_core::domain::exchanges::entities::Exchange exchange);

}  // namespace lx_exchanges::bybit::models

// Specialisations of a template in lx_core::serde cannot be written inside the models namespace,
// so they stand after it. They must be seen before the first use that would instantiate Describe
// for the type, which is why they share the header with the structs.
template <>
struct lx_core::serde::Describe<lx_exchanges::bybit::models::GetBalanceData> {
  using T = lx_exchanges::bybit::models::GetBalanceData;
  using opt = lx_core::utils::deserializer::string_or_float_opt;
  static constexpr std::string_view name = "GetBalanceData";
  // Numbers go through the optional reader, which takes a string or a number. Of these, just
  // availableToWithdraw and locked carry default_(), so the keys of the others must be present
  // even when blank. locked is also dropped on writing when absent, while availableToWithdraw has
  // no such mark.
  static constexpr auto fields = std::make_tuple(
      field<&T::coin>("coin"), field<&T::equity>("equity").read_with<opt>(),
      field<&T::usdValue>("usdValue").read_with<opt>(), field<&T::walletBalance>("walletBalance").read_with<opt>(),
      field<&T::borrowAmount>("borrowAmount").read_with<opt>(),
      field<&T::availableToBorrow>("availableToBorrow").read_with<opt>(),
      field<&T::availableToWithdraw>("availableToWithdraw").read_with<opt>().default_(),
      field<&T::accruedInterest>("accruedInterest").read_with<opt>(),
      field<&T::totalOrderIM>("totalOrderIM").read_with<opt>(),
      field<&T::totalPositionIM>("totalPositionIM").read_with<opt>(),
      field<&T::totalPositionMM>("totalPositionMM").read_with<opt>(),
      field<&T::unrealisedPnl>("unrealisedPnl").read_with<opt>(),
      field<&T::cumRealisedPnl>("cumRealisedPnl").read_with<opt>(), field<&T::bonus>("bonus"),
      field<&T::locked>("locked").read_with<opt>().default_().skip_if_none());
};

template <>
struct lx_core::serde::Describe<lx_exchanges::bybit::models::GetBalanceFullData> {
  using T = lx_exchanges::bybit::models::GetBalanceFullData;
  using opt = lx_core::utils::deserializer::string_or_float_opt;
  static constexpr std::string_view name = "GetBalanceFullData";
  // None of the totals has default_(): an account that does not use them must still send the keys,
  // with blank values.
  static constexpr auto fields = std::make_tuple(
      field<&T::accountType>("accountType"), field<&T::accountIMRate>("accountIMRate").read_with<opt>(),
      field<&T::accountMMRate>("accountMMRate").read_with<opt>(),
      field<&T::totalEquity>("totalEquity").read_with<opt>(),
      field<&T::totalWalletBalance>("totalWalletBalance").read_with<opt>(),
      field<&T::totalMarginBalance>("totalMarginBalance").read_with<opt>(),
      field<&T::totalAvailableBalance>("totalAvailableBalance").read_with<opt>(),
      field<&T::totalPerpUPL>("totalPerpUPL").read_with<opt>(),
      field<&T::totalInitialMargin>("totalInitialMargin").read_with<opt>(),
      field<&T::totalMaintenanceMargin>("totalMaintenanceMargin").read_with<opt>(), field<&T::coin>("coin"));
};

template <>
struct lx_core::serde::Describe<lx_exchanges::bybit::models::GetBalanceResult> {
  using T = lx_exchanges::bybit::models::GetBalanceResult;
  static constexpr std::string_view name = "GetBalanceResult";
  static constexpr auto fields = std::make_tuple(field<&T::list>("list"));
};

template <>
struct lx_core::serde::Describe<lx_exchanges::bybit::models::GetCollateralInfo> {
  using T = lx_exchanges::bybit::models::GetCollateralInfo;
  using num = lx_core::utils::deserializer::string_or_float;
  static constexpr std::string_view name = "GetCollateralInfo";
  // Uses the plain number reader instead of the optional one, because these members are bare
  // doubles with no way to hold an absent value. The texts and flags have no reader of their own
  // and take the default for their type.
  static constexpr auto fields = std::make_tuple(
      field<&T::currency>("currency"), field<&T::hourlyBorrowRate>("hourlyBorrowRate").read_with<num>(),
      field<&T::maxBorrowingAmount>("maxBorrowingAmount").read_with<num>(),
      field<&T::freeBorrowingAmount>("freeBorrowingAmount"),
      field<&T::freeBorrowingLimit>("freeBorrowingLimit").read_with<num>(),
      field<&T::freeBorrowAmount>("freeBorrowAmount").read_with<num>(),
      field<&T::borrowAmount>("borrowAmount").read_with<num>(),
      field<&T::availableToBorrow>("availableToBorrow").read_with<num>(), field<&T::borrowable>("borrowable"),
      field<&T::borrowUsageRate>("borrowUsageRate"), field<&T::marginCollateral>("marginCollateral"),
      field<&T::collateralSwitch>("collateralSwitch"),
      field<&T::collateralRatio>("collateralRatio").read_with<num>());
};

template <>
struct lx_core::serde::Describe<lx_exchanges::bybit::models::CollateralInfoList> {
  using T = lx_exchanges::bybit::models::CollateralInfoList;
  static constexpr std::string_view name = "CollateralInfoList";
  static constexpr auto fields = std::make_tuple(field<&T::list>("list"));
};
