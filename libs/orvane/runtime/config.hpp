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

using strategy::BacktestStrategyParams;
using strategy::LiveStrategyParams;

enum class RuntimeMode : std::uint8_t { Backtest, Paper, Live, LiveTestnet };

// "Backtest", "Paper", "Live", "LiveTestnet".
std::string_view mode_name(RuntimeMode mode) noexcept;


class RuntimeConfig {
 public:
  static RuntimeConfig backtest(BacktestStrategyParams p) { return RuntimeConfig(RuntimeMode::Backtest, std::move(p)); }
  static RuntimeConfig paper(LiveStrategyParams p) { return RuntimeConfig(RuntimeMode::Paper, std::move(p)); }
  static RuntimeConfig live(LiveStrategyParams p) { return RuntimeConfig(RuntimeMode::Live, std::move(p)); }
  static RuntimeConfig live_testnet(LiveStrategyParams p) {
    return RuntimeConfig(RuntimeMode::LiveTestnet, std::move(p));
  }

  RuntimeMode mode() const noexcept { return mode_; }
  // The backtest parameters, or null in the other modes.
  const BacktestStrategyParams* backtest_params() const noexcept { return std::get_if<BacktestStrategyParams>(&p_); }
  // The live parameters (Paper, Live, LiveTestnet), or null in a backtest.
  const LiveStrategyParams* live_params() const noexcept { return std::get_if<LiveStrategyParams>(&p_); }
  // Live or LiveTestnet: the modes that trade on exchange accounts.
  bool is_live() const noexcept { return mode_ == RuntimeMode::Live || mode_ == RuntimeMode::LiveTestnet; }

 private:
  template <class P>
  RuntimeConfig(RuntimeMode m, P p) : mode_(m), p_(std::move(p)) {}
  RuntimeMode mode_;
  std::variant<BacktestStrategyParams, LiveStrategyParams> p_;
};

}  // namespace orvane::runtime
