#pragma once
// The performance record of a run: the fills per pair.

#include <unordered_map>
#include <vector>

#include "lx_core/domain/exchanges/entities/currency_pair.hpp"
#include "orvane/trader/trade.hpp"

namespace orvane::statistics {

struct Performance {
  std::unordered_map<lx_core::domain::exchanges::entities::CurrencyPair, std::vector<orvane::trader::Trade>> trades;
};

}  // namespace orvane::statistics

template <>
struct lx_core::serde::Describe<orvane::statistics::Performance> {
  using T = orvane::statistics::Performance;
  static constexpr std::string_view name = "Performance";
  static constexpr auto fields = std::make_tuple(field<&T::trades>("trades"));
};
