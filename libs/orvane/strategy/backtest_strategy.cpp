/*
 * Runs a strategy's calls against one simulated trader that knows a single exchange,
 * kBacktestExchange, while callers go on naming real markets. Order and price calls first go
 * through check_market, which accepts a market only if one of the run's candle topics feeds the
 * pair there. The order, position and open-order calls then keep the named market in a
 * LocalTrader::MarketScope and pass kBacktestExchange on to the trader or the common helpers. Rows
 * and order updates go the other way, into the trader's state, from which write_backtest_result
 * builds the final record. BacktestStrategyBuilder makes sure that the trader it hands over is a
 * LocalTrader.
 */
#include "orvane/strategy/backtest_strategy.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <string_view>
#include <utility>

#include "lx_core/log/log.hpp"
#include "lx_core/serde/read.hpp"
#include "orvane/datasource/topic.hpp"
#include "orvane/strategy/common.hpp"
#include "orvane/trader/local/local_trader.hpp"

namespace orvane::strategy {

namespace {
constexpr const char* kTarget = "orvane::strategy::backtest_strategy";
using orvane::trader::local_trader::LocalTrader;

// The trader's order-event sender, for the events its bookkeeping
// broadcasts, when the trader hands one out.
template <class T>
std::optional<std::shared_ptr<trader::OrderUpdateSender>> order_update_sender(T& t) {
  // Decided at compile time for each T. The function has to stay a template: with a concrete type,
  // a missing order_update_sender() would be a compile error instead of choosing the nullopt
  // branch.
  if constexpr (requires { t.order_update_sender(); })
    return std::shared_ptr<trader::OrderUpdateSender>(t.order_update_sender());
  else
    return std::nullopt;
}
}  // namespace

void debug_fmt(lx_core::fmt::DebugWriter& w, const BacktestStrategyParams& p) {
  w.struct_("BacktestStrategyParams")
      .field("datasource_topics", p.datasource_topics)
      .field("candle_topics", p.candle_topics)
      .field("start_date", p.start_date)
      .field("end_date", p.end_date)
      .field("initial_capital", p.initial_capital)
      .field("data_count", p.data_count)
      .field("active_order_interval", p.active_order_interval)
      .field("api_key", p.api_key)
      .field_with("api_secret", [](lx_core::fmt::DebugWriter& d) { d.str("***"); })
      .field("permutation_id", p.permutation_id)
      .field("cache_path", p.cache_path)
      .finish();
}

// Takes ownership of the trader without checking it. build() refuses a missing trader or one of
// another type, so code that constructs the strategy directly has to keep to the same rule.
BacktestStrategy::BacktestStrategy(BacktestStrategyParams params, std::unique_ptr<trader::StatefulTrader> trader)
    : params_(std::move(params)), trader_(std::move(trader)) {}

// Null when the trader is of another type, which is why several callers test the result. The
// pointer does not own the trader and is good only as long as trader_ holds it.
LocalTrader* BacktestStrategy::local() { return dynamic_cast<LocalTrader*>(trader_.get()); }

const trader::StatefulTrader& BacktestStrategy::trader() const { return *trader_; }
trader::StatefulTrader& BacktestStrategy::trader_mut() { return *trader_; }

std::string BacktestStrategy::debug_string() const {
  lx_core::fmt::DebugWriter w;
  w.struct_("BacktestStrategy")
      .field("params", params_)
      .field_with("trader", [this](lx_core::fmt::DebugWriter& d) { d.write(trader_->debug_string()); })
      .finish();
  return w.take();
}

Task<Unit> BacktestStrategy::init() { co_return Unit{}; }

// The exchange goes to the trader as given, not as kBacktestExchange, and no market check is made:
// a row is input to the simulation, not an order.
Task<Unit> BacktestStrategy::update(DataRow update, entities::Exchange exchange, entities::CurrencyPair symbol) {
  auto r = co_await trader_->update(exchange, std::move(update), std::move(symbol));
  co_return r;
}

// `update` is held by reference across a suspension, so the caller must keep it alive until the
// task has finished.
Task<Unit> BacktestStrategy::handle_order_update(Uuid id, const entities::UnifiedOrderUpdate& update) {
  LocalTrader* local_trader = local();
  if (local_trader == nullptr) co_return lx_core::fail("BacktestStrategy must hold a LocalTrader");
  trader::OrderUpdateContext ctx;
  ctx.call_id = id;
  ctx.local_state.emplace(trader_->local_states());
  ctx.order_update_tx = order_update_sender(*local_trader);
  // Called on the class, not on the object: what the bookkeeping needs of this trader travels in
  // ctx, so its state and sender must be filled in before this call.
  auto r = co_await LocalTrader::handle_order_update(update, std::move(ctx));
  // The failure is logged here and still returned, so the caller sees it as well.
  if (!r) LX_WARN(kTarget, "Failed to handle order update: " + r.error().to_string());
  co_return r;
}

// The two optional values are left unnamed because they have no effect here: the helper gets
// nullopt for both, whatever the caller passed. limit_order does the same.
Task<OrderResponse> BacktestStrategy::market_order(OrderParams params, std::optional<double>,
                                                   std::optional<double>) {
  auto r = co_await common::market_order(*this, std::move(params), std::nullopt, std::nullopt);
  co_return r;
}

Task<OrderResponse> BacktestStrategy::limit_order(OrderParams params, std::optional<double>,
                                                  std::optional<double>) {
  auto r = co_await common::limit_order(*this, std::move(params), std::nullopt, std::nullopt);
  co_return r;
}

Task<OrderResponse> BacktestStrategy::stop_order(OrderParams params) {
  auto r = co_await common::stop_order(*this, std::move(params));
  co_return r;
}

namespace {
// The four "-"-separated fields of a candle topic's name ("candles-1m-BTC/USDT-bybit"
// before any "|"), or none when it has another count.
std::optional<std::array<std::string_view, 4>> candle_topic_fields(std::string_view topic) {
  // With no '|' in the name, find gives npos and substr keeps the whole text. The fields are views
  // into `topic`, so they must not outlive it.
  std::string_view rest = topic.substr(0, topic.find('|'));
  std::array<std::string_view, 4> fields;
  for (std::size_t i = 0;; ++i) {
    const auto dash = rest.find('-');
    // Tested before the write below, so a fifth field ends the loop instead of running past the
    // array: "a-b-c-d-e" gives none at i = 4.
    if (i == fields.size()) return std::nullopt;
    fields[i] = rest.substr(0, dash);
    // The last field has no dash after it. "candles-1m-BTC/USDT" gets here with i = 2, and 3 is
    // not 4, so it gives none; a fourth field gets here with i = 3 and is accepted.
    if (dash == std::string_view::npos) return i + 1 == fields.size() ? std::optional(fields) : std::nullopt;
    rest.remove_prefix(dash + 1);
  }
}

// "BASE/QUOTE" names `symbol`.
bool names_pair(std::string_view text, const entities::CurrencyPair& symbol) {
  // The length test comes first and keeps the index of '/' in range. For BTC and USDT the text
  // must have 3 + 1 + 4 = 8 characters, with '/' at index 3.
  return text.size() == symbol.base.size() + 1 + symbol.quote.size() && text.starts_with(symbol.base) &&
         text[symbol.base.size()] == '/' && text.ends_with(symbol.quote);
}
}  // namespace

// An order is filled against the run's candles: a market without any is
// refused rather than filled against another market's prices.
lx_core::Res<Unit> BacktestStrategy::check_market(entities::Exchange exchange,
                                                  const entities::CurrencyPair& symbol) const {
  // Remembers the last market that passed, so repeated calls for it skip the topic scan. Refusals
  // are not remembered and scan again. The remembered answer holds only while candle_topics stays
  // unchanged.
  if (checked_market_ && checked_market_->first == exchange && checked_market_->second == symbol) return Unit{};
  std::vector<entities::Exchange> fed;  // the other markets the pair's candles come from
  for (const auto& topic : params_.candle_topics) {
    const auto fields = candle_topic_fields(topic);
    if (!fields || (*fields)[0] != "candles" || !names_pair((*fields)[2], symbol)) continue;
    const auto market = datasource::candle_topic_exchange((*fields)[3]);
    if (!market) continue;
    if (*market == exchange) {
      checked_market_.emplace(exchange, symbol);
      return Unit{};
    }
    // A pair with 1m and 5m candles from one exchange has two topics, but the exchange is listed
    // once in the refusal.
    if (std::find(fed.begin(), fed.end(), *market) == fed.end()) fed.push_back(*market);
  }
  return lx_core::Err<lx_core::Error>{trader::local_trader::no_market_data(exchange, symbol, fed)};
}

Task<OrderResponse> BacktestStrategy::open(OpenArgs args) {
  if (auto ok = check_market(args.exchange, args.symbol); !ok) co_return lx_core::Err<lx_core::Error>{ok.error()};
  // Built before the next line overwrites args.exchange, since afterwards the market the caller
  // named would be lost. As a local of the coroutine it lasts through the co_await until the order
  // has been dealt with.
  const LocalTrader::MarketScope scope(local(), args.exchange);
  args.exchange = kBacktestExchange;
  auto r = co_await common::backtest_open(*this, std::move(args));
  co_return r;
}

Task<OrderResponse> BacktestStrategy::order(OrderParams params) {
  // With a LocalTrader the order is completed by a plain function call, without suspending. The
  // lines below serve a trader of another type.
  if (local() != nullptr) co_return order_now(std::move(params));
  if (params.is_hedge_mode) co_return lx_core::fail("Hedge mode is not supported in backtest");
  if (auto ok = check_market(params.exchange, params.symbol); !ok) co_return lx_core::Err<lx_core::Error>{ok.error()};
  params.exchange = kBacktestExchange;
  auto r = co_await common::order(*this, std::move(params));
  co_return r;
}

// Changes the caller's params in place: exchange is kBacktestExchange afterwards. The market is
// checked before hedge mode, so an order failing both gets the market's error.
lx_core::Res<OrderResponse> BacktestStrategy::order_now(OrderParams&& params) {
  if (auto ok = check_market(params.exchange, params.symbol); !ok) return lx_core::Err<lx_core::Error>{ok.error()};
  // One position per pair and market: a hedge-mode order would be netted.
  if (params.is_hedge_mode) return lx_core::fail("Hedge mode is not supported in backtest");
  LocalTrader* local_trader = local();
  if (local_trader == nullptr) return lx_core::fail("BacktestStrategy must hold a LocalTrader");
  const LocalTrader::MarketScope scope(local_trader, params.exchange);
  params.exchange = kBacktestExchange;
  return common::order_now(*this, *local_trader, params);
}

Task<OrderResponse> BacktestStrategy::cancel(entities::Exchange exchange, entities::CurrencyPair symbol,
                                             std::string client_order_id) {
  // A market that takes no order has none to cancel.
  if (auto ok = check_market(exchange, symbol); !ok) co_return lx_core::Err<lx_core::Error>{ok.error()};
  const LocalTrader::MarketScope scope(local(), exchange);
  auto r = co_await common::cancel(*this, kBacktestExchange, std::move(symbol), std::move(client_order_id));
  co_return r;
}

Task<Unit> BacktestStrategy::close(CloseArgs args) {
  if (auto ok = check_market(args.exchange, args.symbol); !ok) co_return lx_core::Err<lx_core::Error>{ok.error()};
  const LocalTrader::MarketScope scope(local(), args.exchange);
  args.exchange = kBacktestExchange;
  auto r = co_await common::close(*this, std::move(args));
  co_return r;
}

Task<double> BacktestStrategy::get_current_price(entities::Exchange exchange, entities::CurrencyPair symbol) {
  // A market the run's candles do not feed has no price of its own, as it
  // takes no order: another market's close is not its price.
  if (auto ok = check_market(exchange, symbol); !ok) co_return lx_core::Err<lx_core::Error>{ok.error()};
  const auto& market = trader_->local_states().state.market;
  const auto it = market.find(symbol);
  // Covers a pair the trader has no market entry for yet, even though its topic passed the check.
  if (it == market.end()) co_return lx_core::err(trader::local_trader::no_market_price(symbol));
  // The named market's price, for a pair traded on several.
  if (const LocalTrader* local_trader = local()) {
    const trader::MarketData* on = local_trader->find_market(exchange, symbol);
    // No close known (no history, no row yet): no price, never 0.0.
    if (on == nullptr || on->last_price == 0.0) co_return lx_core::err(trader::local_trader::no_market_price(symbol));
    co_return on->last_price;
  }
  // Reached only when the trader is not a LocalTrader; the price is then the one kept for the
  // pair, and 0.0 again means that none is known.
  if (it->second.last_price == 0.0) co_return lx_core::err(trader::local_trader::no_market_price(symbol));
  co_return it->second.last_price;
}

Task<double> BacktestStrategy::get_current_available_balance(entities::Exchange, entities::CurrencyPair symbol) {
  auto r = co_await trader_->get_current_available_balance(kBacktestExchange, std::move(symbol));
  co_return r;
}

// The one account's balance, labelled with the market asked about.
Task<entities::UnifiedBalance> BacktestStrategy::get_balance_data(entities::Exchange exchange,
                                                                  entities::CurrencyPair symbol) {
  auto r = co_await trader_->get_balance_data(exchange, std::move(symbol));
  co_return r;
}

// A market no candle topic feeds for a pair takes no order of it, so it
// holds none of it: a flat position, no open orders, nothing in
// all_position. Never another market's.
Task<Position> BacktestStrategy::position(entities::Exchange exchange, entities::CurrencyPair symbol) {
  // The refusal's text is dropped: asking about a market that is not fed is answered with a flat
  // position, not an error, while an order there fails.
  if (!check_market(exchange, symbol)) co_return trader::local_trader::flat_position(symbol);
  const LocalTrader::MarketScope scope(local(), exchange);
  auto r = co_await trader_->position(kBacktestExchange, std::move(symbol));
  co_return r;
}

Task<std::vector<Position>> BacktestStrategy::all_position(entities::Exchange exchange) {
  const LocalTrader::MarketScope scope(local(), exchange);
  auto r = co_await trader_->all_position(kBacktestExchange);
  // Drops pairs the named market has no candles for. If bybit feeds BTC/USDT but not ETH/USDT,
  // asking for bybit keeps only the first. A failed result is passed on untouched.
  if (r) std::erase_if(*r, [&](const Position& p) { return !check_market(exchange, p.symbol); });
  co_return r;
}

Task<std::vector<ActiveOrder>> BacktestStrategy::get_open_orders(entities::Exchange exchange, entities::CurrencyPair symbol) {
  if (!check_market(exchange, symbol)) co_return std::vector<ActiveOrder>{};
  const LocalTrader::MarketScope scope(local(), exchange);
  auto r = co_await trader_->get_open_orders(kBacktestExchange, std::move(symbol));
  co_return r;
}

Task<entities::UnifiedOrderBook> BacktestStrategy::get_order_book(entities::Exchange, entities::CurrencyPair) {
  co_return lx_core::fail(std::string(trader::local_trader::kNoOrderBook));
}

Task<entities::UnifiedOrderUpdate> BacktestStrategy::get_order_detail(entities::Exchange, entities::CurrencyPair,
                                                                      std::string) {
  co_return lx_core::fail(std::string(trader::local_trader::kNoOrderDetails));
}

Task<entities::UnifiedSymbolInfo> BacktestStrategy::get_symbol_info(entities::Exchange exchange,
                                                                     entities::CurrencyPair symbol) {
  co_return lx_core::Err<lx_core::Error>{
      common::symbol_info_refused("symbol info inaccessible during backtest", exchange, symbol)};
}

Task<boost::json::value> BacktestStrategy::get_config() {
  co_return lx_core::fail("user configuration inaccessible during backtest");
}

lx_core::Res<Unit> BacktestStrategy::initialize_symbol_info(const std::string& symbol_info) {
  using Entries = std::vector<std::pair<entities::CurrencyPair, entities::UnifiedSymbolInfo>>;
  // A text that does not parse returns before anything is assigned, so the symbol info already in
  // place stays.
  auto parsed = lx_core::serde::from_str<Entries>(symbol_info);
  if (!parsed) return lx_core::fail(parsed.error().to_string());
  trader::SymbolInfoMap map;
  // When a pair is listed twice, the later entry wins.
  for (auto& [pair, info] : parsed.value()) map.insert_or_assign(std::move(pair), std::move(info));
  // A new shared map: holders of the previous one keep seeing it unchanged.
  trader_->local_states().state.symbol_info = std::make_shared<const trader::SymbolInfoMap>(std::move(map));
  return Unit{};
}

lx_core::Res<Performance> BacktestStrategy::write_backtest_result() {
  auto st = trader_->local_states();
  // A copy, so the trade lists filled in below are set on the result and not on the trader's
  // running record.
  Performance result = st.performance;
  for (const auto& pair : st.state.symbols) {
    const auto trades = st.state.trades.find(pair);
    // A pair that never traded still gets an entry, with an empty list, so a reader of the result
    // finds each of the run's symbols.
    result.trades[pair] = trades != st.state.trades.end() ? trades->second : std::vector<trader::Trade>{};
  }
  // A pair traded on several markets: its trades per market.
  if (const LocalTrader* local_trader = local()) local_trader->split_by_market(result);
  return result;
}

// ---------------------------------------------------------------- builder

BacktestStrategyBuilder& BacktestStrategyBuilder::params(BacktestStrategyParams params) {
  params_ = std::move(params);
  return *this;
}

BacktestStrategyBuilder& BacktestStrategyBuilder::trader(std::unique_ptr<trader::StatefulTrader> trader) {
  trader_ = std::move(trader);
  return *this;
}

Task<std::unique_ptr<BacktestStrategy>> BacktestStrategyBuilder::build() {
  if (!trader_) co_return lx_core::fail("BacktestStrategy needs a trader");
  if (!trader_->is_local() || dynamic_cast<LocalTrader*>(trader_.get()) == nullptr)
    co_return lx_core::fail("BacktestStrategy must hold a LocalTrader");
  // Moves both parts out of the builder. trader_ is null afterwards, so a second build() fails
  // until a new trader is set; a build() refused above leaves the trader with the builder.
  co_return std::make_unique<BacktestStrategy>(std::move(params_), std::move(trader_));
}

}  // namespace orvane::strategy
