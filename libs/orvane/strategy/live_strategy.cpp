/*
 * Binds an engine to the one trader it owns and routes calls in three ways. Order placement,
 * cancelling, closing and the current price go to the shared functions in `common`, which get the
 * engine itself and work through its interface. Balance, position, order and order book queries go
 * straight to the trader, whose failures come back unchanged. Order updates are dispatched on the
 * trader's concrete type, and operations that make no sense live are refused. The builder is the
 * checked way in: it rejects a missing trader and awaits `init` before handing the engine out.
 */
#include "orvane/strategy/live_strategy.hpp"

#include <utility>

#include "lx_core/log/log.hpp"
#include "lx_exchanges/common/signing.hpp"
#include "orvane/strategy/common.hpp"
#include "orvane/trader/exchange/exchange_trader.hpp"
#include "orvane/trader/local/local_trader.hpp"

namespace orvane::strategy {

namespace {
constexpr const char* kTarget = "orvane::strategy::live_strategy";
using orvane::trader::local_trader::LocalTrader;
using orvane::trader::ExchangeTrader;
}  // namespace

// Fields are listed by hand, so one added to the struct stays out of the text until it is added
// here. A new credential needs the same masking as the last two.
void debug_fmt(lx_core::fmt::DebugWriter& w, const LiveStrategyParams& p) {
  w.struct_("LiveStrategyParams")
      .field("datasource_topics", p.datasource_topics)
      .field("candle_topics", p.candle_topics)
      .field("data_count", p.data_count)
      .field("active_order_interval", p.active_order_interval)
      .field("exchange_keys_path", p.exchange_keys_path)
      .field("periodic_resync", p.periodic_resync)
      .field("api_key", lx_exchanges::common::redact_key(p.api_key))
      .field_with("api_secret", [](lx_core::fmt::DebugWriter& d) { d.str("***"); })
      .finish();
}

// `trader` must not be null: the accessors and the forwarding methods dereference it without a
// check. `LiveStrategyBuilder::build` tests this before it constructs the engine.
LiveStrategy::LiveStrategy(LiveStrategyParams params, std::unique_ptr<trader::StatefulTrader> trader)
    : params_(std::move(params)), trader_(std::move(trader)) {}

// The reference is valid only while the engine lives, since the engine is the trader's sole owner.
const trader::StatefulTrader& LiveStrategy::trader() const { return *trader_; }
trader::StatefulTrader& LiveStrategy::trader_mut() { return *trader_; }

std::string LiveStrategy::debug_string() const {
  lx_core::fmt::DebugWriter w;
  w.struct_("LiveStrategy")
      .field("params", params_)
      .field_with("trader", [this](lx_core::fmt::DebugWriter& d) { d.write(trader_->debug_string()); })
      .finish();
  return w.take();
}

// Nothing to prepare here. `build` constructs a plain `LiveStrategy`, so a derived engine's own
// `init` is not reached through the builder.
Task<Unit> LiveStrategy::init() { co_return Unit{}; }

// Stores the row that later price queries depend on. Note the changed argument order: the trader
// takes the exchange first.
Task<Unit> LiveStrategy::update(DataRow update, entities::Exchange exchange, entities::CurrencyPair symbol) {
  auto r = co_await trader_->update(exchange, std::move(update), std::move(symbol));
  co_return r;
}

// `update` is held by reference across the awaits below, so the caller must keep it alive until
// the task has finished. `id` is copied into the coroutine and has no such limit.
Task<Unit> LiveStrategy::handle_order_update(Uuid id, const entities::UnifiedOrderUpdate& update) {
  bool handled = false;
  if (auto* local = dynamic_cast<LocalTrader*>(trader_.get())) {
    trader::OrderUpdateContext ctx;
    ctx.call_id = id;
    ctx.local_state.emplace(trader_->local_states());
    ctx.order_update_tx = std::shared_ptr<trader::OrderUpdateSender>(local->order_update_sender());
    // A failure leaves the coroutine here with that error, so the code below runs only after
    // success.
    LX_CO_TRY(auto done, co_await LocalTrader::handle_order_update(update, std::move(ctx)));
    (void)done;
    handled = true;
  }
  // A separate test, not an `else`: after the local branch succeeds, control still reaches this
  // cast, which yields null for a plain `LocalTrader`.
  if (dynamic_cast<ExchangeTrader*>(trader_.get()) != nullptr) {
    if (step_logs_) LX_DEBUG(kTarget, "Invoking handle order update");
    trader::OrderUpdateContext ctx;
    ctx.call_id = id;
    // The live context carries the live state and the active orders, where the local one carries
    // local states and a sender.
    ctx.live_state = trader_->live_state();
    ctx.active_orders = trader_->get_active_orders();
    LX_CO_TRY(auto done, co_await ExchangeTrader::handle_order_update(update, std::move(ctx)));
    (void)done;
    if (step_logs_) LX_DEBUG(kTarget, "Completed order update handling");
    handled = true;
  }
  if (step_logs_) LX_DEBUG(kTarget, "Returning from order update handling");
  // Reached with `handled` false only when neither cast matched, so a third kind of trader gets an
  // error instead of having its updates silently dropped.
  if (!handled)
    co_return lx_core::fail(
        "Failed to handle order update: unable to downcast dyn StatefulTrader to either LocalTrader or ExchangeTrader");
  co_return Unit{};
}

// The shared coroutine keeps a reference to this engine, so the engine must outlive the task. The
// same holds for the other calls that pass `*this`.
Task<OrderResponse> LiveStrategy::market_order(OrderParams params, std::optional<double> take_profit,
                                               std::optional<double> stop_loss) {
  auto r = co_await common::market_order(*this, std::move(params), take_profit, stop_loss);
  co_return r;
}

Task<OrderResponse> LiveStrategy::limit_order(OrderParams params, std::optional<double> take_profit,
                                              std::optional<double> stop_loss) {
  auto r = co_await common::limit_order(*this, std::move(params), take_profit, stop_loss);
  co_return r;
}

Task<OrderResponse> LiveStrategy::stop_order(OrderParams params) {
  auto r = co_await common::stop_order(*this, std::move(params));
  co_return r;
}

Task<OrderResponse> LiveStrategy::open(OpenArgs args) {
  auto r = co_await common::open(*this, std::move(args));
  co_return r;
}

// Control returns to this engine's own primitives. With limit 100 and no stop it ends in
// `limit_order`; with limit 100 and stop 95 it ends in `stop_order`, because the stop is
// considered first.
Task<OrderResponse> LiveStrategy::order(OrderParams params) {
  auto r = co_await common::order(*this, std::move(params));
  co_return r;
}

Task<OrderResponse> LiveStrategy::cancel(entities::Exchange exchange, entities::CurrencyPair symbol,
                                         std::string client_order_id) {
  auto r = co_await common::cancel(*this, exchange, std::move(symbol), std::move(client_order_id));
  co_return r;
}

Task<Unit> LiveStrategy::close(CloseArgs args) {
  auto r = co_await common::close(*this, std::move(args));
  co_return r;
}

// Before a traded pair's first candle this succeeds with 0.0, so test the value before dividing by
// it: 1000 / 0.0 gives infinity as an order size.
Task<double> LiveStrategy::get_current_price(entities::Exchange exchange, entities::CurrencyPair symbol) {
  auto r = co_await common::get_current_price(*this, exchange, std::move(symbol));
  co_return r;
}

Task<double> LiveStrategy::get_current_available_balance(entities::Exchange exchange, entities::CurrencyPair symbol) {
  auto r = co_await trader_->get_current_available_balance(exchange, std::move(symbol));
  co_return r;
}

Task<entities::UnifiedBalance> LiveStrategy::get_balance_data(entities::Exchange exchange,
                                                              entities::CurrencyPair symbol) {
  auto r = co_await trader_->get_balance_data(exchange, std::move(symbol));
  co_return r;
}

Task<Position> LiveStrategy::position(entities::Exchange exchange, entities::CurrencyPair symbol) {
  auto r = co_await trader_->position(exchange, std::move(symbol));
  co_return r;
}

Task<std::vector<Position>> LiveStrategy::all_position(entities::Exchange exchange) {
  auto r = co_await trader_->all_position(exchange);
  co_return r;
}

Task<std::vector<ActiveOrder>> LiveStrategy::get_open_orders(entities::Exchange exchange,
                                                             entities::CurrencyPair symbol) {
  auto r = co_await trader_->get_open_orders(exchange, std::move(symbol));
  co_return r;
}

Task<entities::UnifiedOrderBook> LiveStrategy::get_order_book(entities::Exchange exchange,
                                                              entities::CurrencyPair symbol) {
  auto r = co_await trader_->get_order_book(exchange, std::move(symbol));
  co_return r;
}

Task<entities::UnifiedOrderUpdate> LiveStrategy::get_order_detail(entities::Exchange exchange,
                                                                  entities::CurrencyPair symbol,
                                                                  std::string client_order_id) {
  auto r = co_await trader_->get_order_details(exchange, std::move(symbol), std::move(client_order_id));
  co_return r;
}

Task<entities::UnifiedSymbolInfo> LiveStrategy::get_symbol_info(entities::Exchange exchange,
                                                                 entities::CurrencyPair symbol) {
  co_return lx_core::Err<lx_core::Error>{
      common::symbol_info_refused("symbol info inaccessible during live trade", exchange, symbol)};
}

Task<boost::json::value> LiveStrategy::get_config() {
  co_return lx_core::fail("live_strategy should not be retrieving config");
}

// An ordinary function, not a coroutine: the refusal is returned at once and the argument is never
// read.
lx_core::Res<Unit> LiveStrategy::initialize_symbol_info(const std::string&) {
  return lx_core::fail("Symbol info is initialized when running Live");
}

lx_core::Res<Performance> LiveStrategy::write_backtest_result() {
  return lx_core::fail("Backtest performance is not supported in LiveTrade");
}

LiveStrategyBuilder& LiveStrategyBuilder::params(LiveStrategyParams params) {
  params_ = std::move(params);
  return *this;
}

LiveStrategyBuilder& LiveStrategyBuilder::trader(std::unique_ptr<trader::StatefulTrader> trader) {
  trader_ = std::move(trader);
  return *this;
}

// Empties the builder: parameters and trader are moved into the engine. A second `build` therefore
// fails with the missing-trader error unless `trader` is called again first.
Task<std::unique_ptr<LiveStrategy>> LiveStrategyBuilder::build() {
  if (!trader_) co_return lx_core::fail("LiveStrategyBuilder needs a trader");
  auto engine = std::make_unique<LiveStrategy>(std::move(params_), std::move(trader_));
  // If `init` fails, the error is returned and the engine is destroyed together with the trader it
  // now owns.
  LX_CO_TRY(auto ok, co_await engine->init());
  (void)ok;
  co_return engine;
}

}  // namespace orvane::strategy
