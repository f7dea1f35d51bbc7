/*
 * Holds plain records for the cross-margin replies, the Describe specializations that tell the
 * serde reader how to fill them, and the step from the balance view to unified balances. A JSON
 * body is read into a record by walking its `fields` tuple, which pairs each member with its key
 * and, where needed, a value reader. unified_balances then turns a filled BalanceResultResponse
 * into per-currency entries. A new member needs both a declaration in the record and an entry in
 * the tuple, or it keeps its default.
 */
#pragma once
// The Gate.io cross-margin account records the spot-margin market reads: the
// account of GET /api/v4/margin/cross/accounts in the two shapes the client
// reads it (the balance view and the full account), and the borrowing details
// of GET /api/v4/margin/cross/currencies.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "lx_core/domain/exchanges/entities/balance.hpp"
#include "lx_core/describe/describe.hpp"
#include "lx_core/serde/deserializer.hpp"

namespace lx_exchanges::gateio::cross_margin {

// One currency of the account in the balance view.
struct BalanceInfoResult {
  // The part not tied up; it becomes the unified available balance as it stands.
  double available = 0.0;
  // Added to `available` to give the wallet balance.
  double freeze = 0.0;
  // Read from the reply but not carried into the unified balance, and the same goes for `equity`.
  double borrowed = 0.0;
  double equity = 0.0;
};

// The account in the balance view; the older short keys ("locked", "total",
// ...) are read as well.
struct BalanceResultResponse {
  // Also read from the key "locked".
  bool account_is_locked = false;
  // Keyed by currency; the key becomes `coin` in the unified balance.
  std::unordered_map<std::string, BalanceInfoResult> balances;
  double total_value = 0.0;
  double borrowed_value = 0.0;
  double interest_value = 0.0;
  double risk_rate = 0.0;
  // This and the other totals describe the whole account, not one currency.
  double total_initial_margin = 0.0;
  double total_margin_balance = 0.0;
  double total_maintenance_margin = 0.0;
  double total_initial_margin_rate = 0.0;
  double total_maintenance_margin_rate = 0.0;
  double total_available_margin = 0.0;
};

// One currency of the full account; every amount a JSON string.
struct MarginBalancesInfo {
  double available = 0.0;
  double freeze = 0.0;
  double borrowed = 0.0;
  double interest = 0.0;
  double negative_liab = 0.0;
  double futures_pos_liab = 0.0;
  double equity = 0.0;
  double total_freeze = 0.0;
  double total_liab = 0.0;
};

// The full account.
struct CrossMarginAccountInfo {
  std::uint64_t user_id = 0;
  bool locked = false;
  // An ordered map, so walking the full account goes by currency name, unlike the hash map of the
  // balance view.
  std::map<std::string, MarginBalancesInfo> balances;
  double total = 0.0;
  double borrowed = 0.0;
  double interest = 0.0;
  double risk = 0.0;
  double total_initial_margin = 0.0;
  double total_margin_balance = 0.0;
  double total_maintenance_margin = 0.0;
  double total_initial_margin_rate = 0.0;
  double total_maintenance_margin_rate = 0.0;
  double total_available_margin = 0.0;
  double portfolio_margin_total = 0.0;
  double portfolio_margin_total_liab = 0.0;
  double portfolio_margin_total_equity = 0.0;
};

// The borrowing terms of one currency; `status` 1 marks it borrowable.
struct CrossMarginCurrencyDetails {
  std::string name;
  double rate = 0.0;
  double prec = 0.0;
  double discount = 0.0;
  double min_borrow_amount = 0.0;
  double user_max_borrow_amount = 0.0;
  // A whole number, unlike the other limits here; uint64_t holds values above 2^53 exactly, which
  // a double cannot.
  std::uint64_t total_max_borrow_amount = 0;
  double price = 0.0;
  // uint8_t is a character type in practice, so a stream would print it as a character unless it
  // is converted first.
  std::uint8_t status = 0;
};

// One balance per currency of the account: wallet = available + freeze, and
// the account's totals (initial margin, available margin as the margin
// balance, maintenance margin) repeated in every entry.
inline std::vector<lx_core::domain::exchanges::entities::UnifiedBalance> unified_balances(
    const BalanceResultResponse& account, lx_core::domain::exchanges::entities::Exchange exchange) {
  std::vector<lx_core::domain::exchanges::entities::UnifiedBalance> out;
  out.reserve(account.balances.size());
  // Iteration follows the hash map, so the entries come out in no fixed order. An account with no
  // currencies gives an empty vector.
  for (const auto& [coin, entry] : account.balances) {
    lx_core::domain::exchanges::entities::UnifiedBalance b;
    b.coin = coin;
    // With 10 available and 2 frozen, the wallet balance is 12 and the available balance stays 10.
    b.wallet_balance = entry.available + entry.freeze;
    b.available_balance = entry.available;
    // The margin figures are account-wide, so they must not be summed over the entries: with two
    // currencies and an initial margin of 5, both entries say 5 and the account's figure is still
    // 5, not 10.
    b.initial_margin = account.total_initial_margin;
    b.margin_balance = account.total_margin_balance;
    b.maintenance_margin = account.total_maintenance_margin;
    b.exchange = exchange;
    out.push_back(std::move(b));
  }
  return out;
}

}  // namespace lx_exchanges::gateio::cross_margin

// These specializations must be visible before any code reads the records, since C++ requires an
// explicit specialization to be declared before a use that would instantiate the primary template.
// Being members of lx_core::serde, they can call `field` unqualified.
template <>
struct lx_core::serde::Describe<lx_exchanges::gateio::cross_margin::BalanceInfoResult> {
  using T = lx_exchanges::gateio::cross_margin::BalanceInfoResult;
  using F = lx_core::utils::deserializer::string_or_float;
  static constexpr std::string_view name = "BalanceInfoResult";
  // The key strings are matched against the JSON, so renaming a member is harmless while changing
  // a string changes what is read. All four amounts go through string_or_float, not the string
  // reader of the full account.
  static constexpr auto fields =
      std::make_tuple(field<&T::available>("available").read_with<F>(), field<&T::freeze>("freeze").read_with<F>(),
                      field<&T::borrowed>("borrowed").read_with<F>(), field<&T::equity>("equity").read_with<F>());
};

template <>
struct lx_core::serde::Describe<lx_exchanges::gateio::cross_margin::BalanceResultResponse> {
  using T = lx_exchanges::gateio::cross_margin::BalanceResultResponse;
  using F = lx_core::utils::deserializer::string_or_float;
  static constexpr std::string_view name = "BalanceResultResponse";
  // The five aliases ("locked", "total", "borrowed", "interest", "risk") are the same keys
  // CrossMarginAccountInfo reads as its main ones. The margin totals have no alias and are found
  // only under their full names.
  static constexpr auto fields = std::make_tuple(
      field<&T::account_is_locked>("account_is_locked").alias("locked"), field<&T::balances>("balances"),
      field<&T::total_value>("total_value").alias("total").read_with<F>(),
      field<&T::borrowed_value>("borrowed_value").alias("borrowed").read_with<F>(),
      field<&T::interest_value>("interest_value").alias("interest").read_with<F>(),
      field<&T::risk_rate>("risk_rate").alias("risk").read_with<F>(),
      field<&T::total_initial_margin>("total_initial_margin").read_with<F>(),
      field<&T::total_margin_balance>("total_margin_balance").read_with<F>(),
      field<&T::total_maintenance_margin>("total_maintenance_margin").read_with<F>(),
      field<&T::total_initial_margin_rate>("total_initial_margin_rate").read_with<F>(),
      field<&T::total_maintenance_margin_rate>("total_maintenance_margin_rate").read_with<F>(),
      field<&T::total_available_margin>("total_available_margin").read_with<F>());
};

template <>
struct lx_core::serde::Describe<lx_exchanges::gateio::cross_margin::MarginBalancesInfo> {
  using T = lx_exchanges::gateio::cross_margin::MarginBalancesInfo;
  // A pointer to the reader function, kept as a constant so that it can be passed to read_with as
  // a template argument.
  static constexpr auto S = &lx_core::utils::deserializer::de_str<double>;
  static constexpr std::string_view name = "MarginBalancesInfo";
  // Every amount uses the string reader, so a new amount added here should follow the same form.
  static constexpr auto fields = std::make_tuple(
      field<&T::available>("available").read_with<S>(), field<&T::freeze>("freeze").read_with<S>(),
      field<&T::borrowed>("borrowed").read_with<S>(), field<&T::interest>("interest").read_with<S>(),
      field<&T::negative_liab>("negative_liab").read_with<S>(),
      field<&T::futures_pos_liab>("futures_pos_liab").read_with<S>(), field<&T::equity>("equity").read_with<S>(),
      field<&T::total_freeze>("total_freeze").read_with<S>(), field<&T::total_liab>("total_liab").read_with<S>());
};

template <>
struct lx_core::serde::Describe<lx_exchanges::gateio::cross_margin::CrossMarginAccountInfo> {
  using T = lx_exchanges::gateio::cross_margin::CrossMarginAccountInfo;
  static constexpr auto S = &lx_core::utils::deserializer::de_str<double>;
  static constexpr std::string_view name = "CrossMarginAccountInfo";
  // `user_id`, `locked` and `balances` name no reader and use the one for their own type; each
  // value of `balances` is in turn read through the MarginBalancesInfo description above.
  static constexpr auto fields = std::make_tuple(
      field<&T::user_id>("user_id"), field<&T::locked>("locked"), field<&T::balances>("balances"),
      field<&T::total>("total").read_with<S>(), field<&T::borrowed>("borrowed").read_with<S>(),
      field<&T::interest>("interest").read_with<S>(), field<&T::risk>("risk").read_with<S>(),
      field<&T::total_initial_margin>("total_initial_margin").read_with<S>(),
      field<&T::total_margin_balance>("total_margin_balance").read_with<S>(),
      field<&T::total_maintenance_margin>("total_maintenance_margin").read_with<S>(),
      field<&T::total_initial_margin_rate>("total_initial_margin_rate").read_with<S>(),
      field<&T::total_maintenance_margin_rate>("total_maintenance_margin_rate").read_with<S>(),
      field<&T::total_available_margin>("total_available_margin").read_with<S>(),
      field<&T::portfolio_margin_total>("portfolio_margin_total").read_with<S>(),
      field<&T::portfolio_margin_total_liab>("portfolio_margin_total_liab").read_with<S>(),
      field<&T::portfolio_margin_total_equity>("portfolio_margin_total_equity").read_with<S>());
};

template <>
struct lx_core::serde::Describe<lx_exchanges::gateio::cross_margin::CrossMarginCurrencyDetails> {
  using T = lx_exchanges::gateio::cross_margin::CrossMarginCurrencyDetails;
  static constexpr auto S = &lx_core::utils::deserializer::de_str<double>;
  static constexpr std::string_view name = "CrossMarginCurrencyDetails";
  // The one limit held as an integer needs de_str for uint64_t instead of S, which parses doubles.
  // `name` and `status` use the reader of their own type.
  static constexpr auto fields = std::make_tuple(
      field<&T::name>("name"), field<&T::rate>("rate").read_with<S>(), field<&T::prec>("prec").read_with<S>(),
      field<&T::discount>("discount").read_with<S>(),
      field<&T::min_borrow_amount>("min_borrow_amount").read_with<S>(),
      field<&T::user_max_borrow_amount>("user_max_borrow_amount").read_with<S>(),
      field<&T::total_max_borrow_amount>("total_max_borrow_amount")
          .read_with<&lx_core::utils::deserializer::de_str<std::uint64_t>>(),
      field<&T::price>("price").read_with<S>(), field<&T::status>("status"));
};
