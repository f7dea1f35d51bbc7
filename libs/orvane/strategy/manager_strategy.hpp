#pragma once
// The strategy engine of the manager runtime: a live engine over the
// accounts of an exchange-keys file, with the user configuration kept in
// "./config.json". The file is created with "{}" when missing, loaded by
// `init` and read again every refresh period while the engine exists, so a
// user can change the settings of a running strategy by editing it.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include <boost/json/value.hpp>

#include "orvane/strategy/live_strategy.hpp"

namespace orvane::strategy {

struct ManagerStrategyParams {
  std::uint64_t active_order_interval = 0;  // seconds
  std::string exchange_keys_path;
};

void debug_fmt(lx_core::fmt::DebugWriter& w, const ManagerStrategyParams& p);

// The user configuration shared by the engine and its refresh task.
class UserConfig;

class ManagerStrategy final : public LiveStrategy {
 public:
  static constexpr const char* kConfigPath = "./config.json";
  static constexpr std::chrono::milliseconds kRefreshPeriod{10'000};

  ManagerStrategy(ManagerStrategyParams params, std::unique_ptr<trader::StatefulTrader> trader,
                  std::chrono::milliseconds refresh_period = kRefreshPeriod);
  // Stops the refresh task.
  ~ManagerStrategy() override;

  const ManagerStrategyParams& manager_params() const noexcept { return params_; }

  std::string debug_string() const override;
  // Loads (or creates) the user configuration and starts its refresh task.
  Task<Unit> init() override;
  Task<entities::UnifiedSymbolInfo> get_symbol_info(entities::Exchange exchange,
                                                    entities::CurrencyPair symbol) override;
  // A manager follows no candle topics and so keeps no prices: the call
  // fails, saying how the market's prices can be had.
  Task<double> get_current_price(entities::Exchange exchange, entities::CurrencyPair symbol) override;
  // A copy of the current user configuration (null until the first load).
  Task<boost::json::value> get_config() override;

 private:
  ManagerStrategyParams params_;
  std::chrono::milliseconds refresh_period_;
  std::shared_ptr<UserConfig> user_config_;
};

class ManagerStrategyBuilder {
 public:
  ManagerStrategyBuilder& params(ManagerStrategyParams params);
  ManagerStrategyBuilder& trader(std::unique_ptr<trader::StatefulTrader> trader);
  ManagerStrategyBuilder& refresh_period(std::chrono::milliseconds period);
  // Builds the engine without running its `init`. Fails without a trader.
  Task<std::unique_ptr<ManagerStrategy>> build();

 private:
  ManagerStrategyParams params_;
  std::unique_ptr<trader::StatefulTrader> trader_;
  std::chrono::milliseconds refresh_period_ = ManagerStrategy::kRefreshPeriod;
};

// The configuration as the engine keeps it: members of every object ordered
// by key, the last of a repeated key kept.
boost::json::value normalize_user_config(const boost::json::value& v);

}  // namespace orvane::strategy
