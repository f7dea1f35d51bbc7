#pragma once
// The strategy engine of a backtest: the run's backtest settings and a local
// trader that simulates one account. Every query is answered from the
// simulated account, and every order, query and event names the exchange
// BybitLinear whatever market the strategy asks for. Orders (open, order,
// close) on an exchange and pair that no candle topic of the run covers are
// refused: "no market data for <exchange> <BASE/QUOTE> in this backtest: ..."
// naming the markets the candle topics feed the pair on; a cancel there
// fails alike, and such a market holds nothing of the pair (a flat
// position, no open orders, nothing in all_position). The balance is the
// one account's, labelled with the market asked about.
// A pair whose candles come from several markets keeps its price, orders,
// position and trades per market: the trader is told the market each call
// names (LocalTrader::MarketScope).

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "lx_core/utils/time.hpp"
#include "orvane/strategy/strategy.hpp"

namespace orvane::trader::local_trader {
class LocalTrader;
}

namespace orvane::strategy {

// The exchange the simulated account stands for.
inline constexpr entities::Exchange kBacktestExchange = entities::Exchange::BybitLinear;

// A copy of the run's backtest settings. The text form shows every field but
// the data-service secret, which prints as "***".
struct BacktestStrategyParams {
  std::vector<std::string> datasource_topics;
  std::vector<std::string> candle_topics;
  lx_core::utils::time::UtcDateTime start_date{};
  lx_core::utils::time::UtcDateTime end_date{};
  double initial_capital = 0.0;
  // Warm-up rows requested per series.
  std::uint16_t data_count = 0;
  std::uint64_t active_order_interval = 0;
  std::string api_key;
  std::string api_secret;
  std::string permutation_id;
  // Directory of the backtest cache files ("" is the working directory);
  // absent: nothing is cached.
  std::optional<std::string> cache_path;
};

void debug_fmt(lx_core::fmt::DebugWriter& w, const BacktestStrategyParams& p);

class BacktestStrategy final : public StatefulStrategy {
 public:
  // Use BacktestStrategyBuilder: it checks that the trader is a local one.
  BacktestStrategy(BacktestStrategyParams params, std::unique_ptr<trader::StatefulTrader> trader);

  const BacktestStrategyParams& params() const noexcept { return params_; }

  // StrategyPrimitive
  std::string debug_string() const override;
  Task<Unit> init() override;
  Task<Unit> update(DataRow update, entities::Exchange exchange, entities::CurrencyPair symbol) override;
  // Hands the update to the local trader's bookkeeping; a failure there is
  // logged as a warning and returned.
  Task<Unit> handle_order_update(Uuid id, const entities::UnifiedOrderUpdate& update) override;
  // Take-profit and stop-loss are ignored here: `open` places them as
  // separate orders.
  Task<OrderResponse> market_order(OrderParams params, std::optional<double> take_profit,
                                   std::optional<double> stop_loss) override;
  Task<OrderResponse> limit_order(OrderParams params, std::optional<double> take_profit,
                                  std::optional<double> stop_loss) override;
  Task<OrderResponse> stop_order(OrderParams params) override;

  // Strategy
  Task<OrderResponse> open(OpenArgs args) override;
  Task<OrderResponse> order(OrderParams params) override;
  // The same without waiting (the engine serves orders in place).
  lx_core::Res<OrderResponse> order_now(OrderParams&& params);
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
  // Not offered in a backtest: each refuses and changes nothing.
  Task<entities::UnifiedOrderBook> get_order_book(entities::Exchange exchange,
                                                  entities::CurrencyPair symbol) override;
  Task<entities::UnifiedOrderUpdate> get_order_detail(entities::Exchange exchange, entities::CurrencyPair symbol,
                                                      std::string client_order_id) override;
  Task<entities::UnifiedSymbolInfo> get_symbol_info(entities::Exchange exchange,
                                                    entities::CurrencyPair symbol) override;
  Task<boost::json::value> get_config() override;
  // Replaces the trader's symbol information with the parsed text; on a
  // parse error the previous information stays.
  lx_core::Res<Unit> initialize_symbol_info(const std::string& symbol_info) override;
  // The trader's performance record with the trades of every traded pair.
  lx_core::Res<Performance> write_backtest_result() override;

  // StatefulStrategy
  const trader::StatefulTrader& trader() const override;
  trader::StatefulTrader& trader_mut() override;

 private:
  // The trader as a local one; null if it is not.
  trader::local_trader::LocalTrader* local();
  // Fails unless a candle topic of the run covers this market.
  lx_core::Res<Unit> check_market(entities::Exchange exchange, const entities::CurrencyPair& symbol) const;

  BacktestStrategyParams params_;
  std::unique_ptr<trader::StatefulTrader> trader_;
  // The market check_market passed last (the run's topics never change).
  mutable std::optional<std::pair<entities::Exchange, entities::CurrencyPair>> checked_market_;
};

class BacktestStrategyBuilder {
 public:
  BacktestStrategyBuilder& params(BacktestStrategyParams params);
  BacktestStrategyBuilder& trader(std::unique_ptr<trader::StatefulTrader> trader);
  // Completes at once. Fails without a trader, or with one that is not a
  // local trader.
  Task<std::unique_ptr<BacktestStrategy>> build();

 private:
  BacktestStrategyParams params_;
  std::unique_ptr<trader::StatefulTrader> trader_;
};

}  // namespace orvane::strategy
