#pragma once
// The core run configuration: one case per run mode, each with its
// parameter record. Copies are deep (values all the way down).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "orvane/strategy/backtest_strategy.hpp"
#include "orvane/strategy/live_strategy.hpp"

namespace orvane::runtime {

enum class RuntimeMode : std::uint8_t { Backtest, Paper, Live, LiveTestnet };

// "Backtest", "Paper", "Live", "LiveTestnet".
std::string_view mode_name(RuntimeMode mode) noexcept;


class RuntimeConfig {
 public:
  static RuntimeConfig backtest(strategy::BacktestStrategyParams p) { return RuntimeConfig(RuntimeMode::Backtest, std::move(p)); }
  static RuntimeConfig paper(strategy::LiveStrategyParams p) { return RuntimeConfig(RuntimeMode::Paper, std::move(p)); }
  static RuntimeConfig live(strategy::LiveStrategyParams p) { return RuntimeConfig(RuntimeMode::Live, std::move(p)); }
  static RuntimeConfig live_testnet(strategy::LiveStrategyParams p) {
    return RuntimeConfig(RuntimeMode::LiveTestnet, std::move(p));
  }

  RuntimeMode mode() const noexcept { return mode_; }
  // The backtest parameters, or null in the other modes.
  const strategy::BacktestStrategyParams* backtest_params() const noexcept { return std::get_if<strategy::BacktestStrategyParams>(&p_); }
  // The live parameters (Paper, Live, LiveTestnet), or null in a backtest.
  const strategy::LiveStrategyParams* live_params() const noexcept { return std::get_if<strategy::LiveStrategyParams>(&p_); }
  // Live or LiveTestnet: the modes that trade on exchange accounts.
  bool is_live() const noexcept { return mode_ == RuntimeMode::Live || mode_ == RuntimeMode::LiveTestnet; }

 private:
  template <class P>
  RuntimeConfig(RuntimeMode m, P p) : mode_(m), p_(std::move(p)) {}
  RuntimeMode mode_;
  std::variant<strategy::BacktestStrategyParams, strategy::LiveStrategyParams> p_;
};

}  // namespace orvane::runtime
