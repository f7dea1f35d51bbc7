#pragma once
// The strategy engine of live runs (Live and LiveTestnet): the run's live
// settings and an exchange trader. Queries are answered by the trader, which
// asks the exchange; the current price is the last close the engine's own
// `update` stored in the trader's live state.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "orvane/strategy/strategy.hpp"

namespace orvane::strategy {

// A copy of the run's live settings. The text form redacts the data-service
// key and hides its secret.
struct LiveStrategyParams {
  std::vector<std::string> datasource_topics;
  std::vector<std::string> candle_topics;
  std::uint16_t data_count = 0;
  std::uint64_t active_order_interval = 0;  // seconds
  std::optional<std::string> exchange_keys_path;
  bool periodic_resync = false;
  std::string api_key;
  std::string api_secret;
};

void debug_fmt(lx_core::fmt::DebugWriter& w, const LiveStrategyParams& p);

class LiveStrategy : public StatefulStrategy {
 public:
  LiveStrategy(LiveStrategyParams params, std::unique_ptr<trader::StatefulTrader> trader);

  const LiveStrategyParams& params() const noexcept { return params_; }

  // StrategyPrimitive
  std::string debug_string() const override;
  Task<Unit> init() override;
  Task<Unit> update(DataRow update, entities::Exchange exchange, entities::CurrencyPair symbol) override;
  Task<Unit> handle_order_update(Uuid id, const entities::UnifiedOrderUpdate& update) override;
  Task<OrderResponse> market_order(OrderParams params, std::optional<double> take_profit,
                                   std::optional<double> stop_loss) override;
  Task<OrderResponse> limit_order(OrderParams params, std::optional<double> take_profit,
                                  std::optional<double> stop_loss) override;
  Task<OrderResponse> stop_order(OrderParams params) override;

  // Strategy
  Task<OrderResponse> open(OpenArgs args) override;
  Task<OrderResponse> order(OrderParams params) override;
  Task<OrderResponse> cancel(entities::Exchange exchange, entities::CurrencyPair symbol,
                             std::string client_order_id) override;
  Task<Unit> close(CloseArgs args) override;
  Task<double> get_current_price(entities::Exchange exchange, entities::CurrencyPair symbol) override;
  Task<double> get_current_available_balance(entities::Exchange exchange, entities::CurrencyPair symbol) override;
  Task<entities::UnifiedBalance> get_balance_data(entities::Exchange exchange,
                                                  entities::CurrencyPair symbol) override;
  Task<Position> position(entities::Exchange exchange, entities::CurrencyPair symbol) override;
  Task<std::vector<Position>> all_position(entities::Exchange exchange) override;
  Task<std::vector<ActiveOrder>> get_open_orders(entities::Exchange exchange, entities::CurrencyPair symbol) override;
  Task<entities::UnifiedOrderBook> get_order_book(entities::Exchange exchange,
                                                  entities::CurrencyPair symbol) override;
  Task<entities::UnifiedOrderUpdate> get_order_detail(entities::Exchange exchange, entities::CurrencyPair symbol,
                                                      std::string client_order_id) override;
  // Not offered in a live run: each refuses and changes nothing.
  Task<entities::UnifiedSymbolInfo> get_symbol_info(entities::Exchange exchange,
                                                    entities::CurrencyPair symbol) override;
  Task<boost::json::value> get_config() override;
  lx_core::Res<Unit> initialize_symbol_info(const std::string& symbol_info) override;
  lx_core::Res<Performance> write_backtest_result() override;

  // StatefulStrategy
  const trader::StatefulTrader& trader() const override;
  trader::StatefulTrader& trader_mut() override;

 protected:
  // False: handle_order_update writes none of its own debug lines.
  bool step_logs_ = true;

 private:
  LiveStrategyParams params_;
  std::unique_ptr<trader::StatefulTrader> trader_;
};

class LiveStrategyBuilder {
 public:
  LiveStrategyBuilder& params(LiveStrategyParams params);
  LiveStrategyBuilder& trader(std::unique_ptr<trader::StatefulTrader> trader);
  // Builds the engine and runs its `init`. Fails without a trader.
  Task<std::unique_ptr<LiveStrategy>> build();

 private:
  LiveStrategyParams params_;
  std::unique_ptr<trader::StatefulTrader> trader_;
};

}  // namespace orvane::strategy
