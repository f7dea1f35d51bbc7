// The exchange trader's construction: the clients of its markets, their
// states, the orders an earlier run of the keys file left unsettled, and the
// start of its active-order tasks (exchange_trader_ticks.cpp).

#include "orvane/trader/exchange/exchange_trader.hpp"

#include <algorithm>
#include <chrono>
#include <utility>

#include "lx_core/client/rest/proxy_env.hpp"
#include "lx_core/domain/exchanges/common/error.hpp"
#include "lx_core/fmt/number.hpp"
#include "lx_core/log/log.hpp"
#include "lx_exchanges/client.hpp"
#include "orvane/datasource/topic.hpp"
#include "orvane/trader/orders/common.hpp"
#include "orvane/trader/exchange/exchange_shared.hpp"

namespace orvane::trader::exchange_trader {

using lx_core::Unit;

namespace {

constexpr const char* kTarget = "orvane::trader::exchange_trader";
constexpr const char* kUtilsTarget = "orvane::utils";
constexpr std::size_t kChannelCapacity = 2048;

template <class T>
lx_core::Res<T> failure(std::string text) {
  return lx_core::fail(std::move(text));
}

ClientFactory default_client_factory() {
  return [](ExchangeCredentials credentials, lx_core::cache::SharedCache cache) -> Task<RestClient> {
    auto made = co_await lx_exchanges::client::Client::unified_rest_client(std::move(credentials), std::move(cache));
    if (!made) co_return lx_core::Err<lx_core::Error>{std::move(made).error()};
    RestClient client(std::move(made).value().release());
    co_return client;
  };
}

Seams with_defaults(Seams seams) {
  if (!seams.make_client) seams.make_client = default_client_factory();
  if (!seams.run_stream) seams.run_stream = exchange_stream_runner();
  return seams;
}

// --- construction ---------------------------------------------------------------

std::vector<CurrencyPair> candle_pairs(const std::vector<std::string>& topics) {
  std::vector<CurrencyPair> pairs;
  for (const auto& t : topics) {
    std::size_t start = 0;
    bool ok = true;
    for (int i = 0; i < 2 && ok; ++i) {
      const auto dash = t.find('-', start);
      ok = dash != std::string::npos;
      start = dash + 1;
    }
    if (!ok) continue;
    const auto end = t.find('-', start);
    const std::string piece = t.substr(start, end == std::string::npos ? std::string::npos : end - start);
    const auto slash = piece.find('/');
    if (slash == std::string::npos) continue;
    pairs.emplace_back(piece.substr(0, slash), piece.substr(slash + 1));
  }
  return pairs;
}

// The market each candle topic prices (the one its source's name gives),
// beside its pair; a topic without such a market prices none.
std::vector<std::pair<Exchange, CurrencyPair>> priced_markets(const std::vector<std::string>& topics) {
  std::vector<std::pair<Exchange, CurrencyPair>> priced;
  for (const auto& t : topics) {
    const auto pairs = candle_pairs({t});
    const auto dash = t.rfind('-');
    if (pairs.size() != 1 || dash == std::string::npos) continue;
    if (const auto market = datasource::candle_topic_exchange(std::string_view(t).substr(dash + 1)))
      priced.emplace_back(*market, pairs.front());
  }
  return priced;
}

// What a market whose client could not be made fails the run with: the
// factory's error and, when the exchange could not be reached at all, what
// to check.
std::string client_failure_text(Exchange exchange, const lx_core::Error& error) {
  using lx_core::domain::exchanges::common::ExchangeError;
  std::string text = "Failed creating an exchange rest client: " + error.to_string();
  const auto* failure = error.downcast<ExchangeError>();
  if (failure != nullptr && failure->error_type.is(lx_core::domain::exchanges::common::ExchangeErrorKind::Send)) {
    const bool proxy = text.find(lx_core::client::rest::kProxyUnreachable) != std::string::npos;
    text += "; " + market_text(exchange) + " could not be reached: check the network and " +
            (proxy ? "the proxy" : "the exchange's address");
  }
  return text;
}

// Clients of every entry, in file order (a later entry of a market replaces
// the earlier one).
Task<Unit> make_clients(const std::vector<ExchangeCredentials>& credentials, const lx_core::cache::SharedCache& cache,
                        const Handles& h) {
  RestMap clients;
  for (const auto& c : credentials) {
    auto made = co_await h.seams.make_client(c, cache);
    if (!made) {
      const std::string text = client_failure_text(c.exchange(), made.error());
      LX_DEBUG(kUtilsTarget, text);  // the trader's creation fails with it
      co_return failure<Unit>(text);
    }
    clients[c.exchange()] = std::move(made).value();
  }
  auto g = co_await h.rest->write();
  *g = std::move(clients);
  co_return Unit{};
}

// The trader state of every listed market: its symbol information and, for
// a live run, the run's pairs, with blank market data for those a candle
// topic prices there (`priced`): no price comes for the others, and a stop's
// or get_current_price's failure there says so.
Task<Unit> make_states(const std::vector<ExchangeCredentials>& credentials, const std::vector<CurrencyPair>& pairs,
                       const std::vector<std::pair<Exchange, CurrencyPair>>& priced, const Handles& h) {
  LiveStateMap states;
  for (const auto& c : credentials) {
    const Exchange exchange = c.exchange();
    auto client = co_await client_of(h.rest, exchange);
    auto infos = co_await all_symbol_info(exchange, *client);
    if (!infos) co_return failure<Unit>(infos.error().to_string());
    TraderState state = blank_trader_state(pairs);
    std::erase_if(state.market, [&](const auto& entry) {
      return std::find(priced.begin(), priced.end(), std::make_pair(exchange, entry.first)) == priced.end();
    });
    state.symbol_info = std::make_shared<const SymbolInfoMap>(std::move(infos).value());
    states[exchange] = std::move(state);
  }
  auto g = co_await h.state->write();
  *g = std::move(states);
  co_return Unit{};
}

lx_core::Res<std::chrono::milliseconds> interval_of(std::uint64_t seconds) {
  if (seconds == 0) return lx_core::fail("active_order_interval must be at least 1 second");
  if (seconds > 1'000'000'000ULL) return lx_core::fail("active_order_interval is too large");
  return std::chrono::milliseconds(static_cast<std::int64_t>(seconds) * 1000);
}

// The orders an earlier run of the keys file could not settle are this
// trader's to ask for (its first refresh pass asks for every unconfirmed
// end), an end told of them standing but for a larger fill; what this
// trader cannot settle is kept for the next.
void carry_kept_orders(Handles& h, const std::shared_ptr<KeptOrders>& store) {
  h.kept_orders = store;
  const KeptOrders::Owner owner = kept_owner(h);
  h.unconfirmed->carry(store, owner);
  h.questions->carry(store, owner);
  for (const auto& o : store->adopt(owner)) {
    if (o.end_filled) h.reports->carry_end(key_of(o), *o.end_filled);
    TrackedOrder t;
    t.client_order_id = o.client_order_id;
    t.exchange_order_id = o.exchange_order_id;
    t.exchange = o.exchange;
    t.symbol = o.symbol;
    t.size = o.size;
    t.filled = o.end_filled.value_or(0.0);
    // The file says whether the end of the order was told, nothing more of
    // what the earlier run knew of it.
    LX_INFO(kTarget, "Order " + o.client_order_id + " on " + market_text(o.exchange) + " was kept by an earlier run " +
                         (o.end_filled ? "after it told its end (filled " + lx_core::fmt::f64_display(*o.end_filled) +
                                             "), which the exchange had not confirmed"
                                       : std::string("as not seen to end")) +
                         "; the first refresh asks the exchange for it");
    h.reports->carry(key_of(o));
    h.unconfirmed->add(std::move(t), true);
  }
}

std::shared_ptr<ExchangeTrader::Inner> new_inner(std::vector<ExchangeCredentials> credentials,
                                                 std::optional<std::string> path, lx_core::cache::SharedCache cache,
                                                 Seams seams) {
  auto inner = std::make_shared<ExchangeTrader::Inner>();
  inner->credential = std::move(credentials);
  inner->cache = std::move(cache);
  inner->h.exchange_keys_path = std::move(path);
  inner->h.seams = with_defaults(std::move(seams));
  {
    // Unbounded: the events waiting for the strategy (held back behind a
    // placement in flight, or behind a slow handler) never hold up the reading
    // of the private streams.
    auto [tx, rx] = broadcast_channel<entities::UnifiedOrderUpdate>(lx_core::sync::kUnbounded);
    inner->h.order_update_tx = std::make_shared<OrderUpdateSender>(std::move(tx));
  }
  {
    auto [tx, rx] = broadcast_channel<std::vector<ActiveOrder>>(kChannelCapacity);
    inner->h.active_order_interval_tx = std::make_shared<BroadcastSender<std::vector<ActiveOrder>>>(std::move(tx));
  }
  auto [stop_tx, stop_rx] = broadcast_channel<Unit>(1);
  inner->stop_tx = std::move(stop_tx);
  inner->stop_rx = std::move(stop_rx);
  if (inner->h.exchange_keys_path) {
    carry_kept_orders(inner->h, KeptOrders::beside(*inner->h.exchange_keys_path));
    inner->store_release.keys_path = *inner->h.exchange_keys_path;
  }
  return inner;
}

}  // namespace

Task<SymbolInfoMap> all_symbol_info(Exchange exchange, const UnifiedRestClient& client) {
  auto answer = co_await client.unified_symbol_info(std::nullopt, std::nullopt);
  if (!answer)
    co_return failure<SymbolInfoMap>("Failed to retrieve symbol info for " + market_text(exchange) + ": " +
                                     answer.error().to_string());
  SymbolInfoMap infos;
  for (auto& [text, info] : *answer) infos[info.symbol] = info;
  co_return infos;
}

ExchangeTrader::ExchangeTrader(std::shared_ptr<Inner> inner) : inner_(std::move(inner)) {}
ExchangeTrader::~ExchangeTrader() {
  if (!inner_ || !inner_->h.kept_orders) return;
  // A trader let go whose run never stopped (connected, never started):
  // the orders it took over from an earlier run are no one's from now on,
  // so a run of this process or another takes them and tells what became
  // of them; its own tasks ask nothing more of the exchange.
  const Handles& h = inner_->h;
  bool going;
  {
    std::lock_guard g(h.subscription->mu);
    going = !h.subscription->paused.exchange(true);
  }
  if (!going) return;
  if (const std::size_t left = h.kept_orders->mark_run(kept_owner(h)); left > 0)
    LX_INFO(kTarget, "The trader was let go without a run having stopped: the " + std::to_string(left) +
                         " order(s) it took over or kept are left in " + h.kept_orders->file() +
                         " for the next run, which tells what became of them");
}

Task<std::unique_ptr<ExchangeTrader>> ExchangeTrader::manager_new(std::vector<ExchangeCredentials> credentials,
                                                                  std::string exchange_keys_path,
                                                                  lx_core::cache::SharedCache cache,
                                                                  std::uint64_t active_order_interval,
                                                                  SignalReceiver refresh, Seams seams) {
  LX_CO_TRY(const auto period, interval_of(active_order_interval));
  auto inner = new_inner(std::move(credentials), std::move(exchange_keys_path), std::move(cache), std::move(seams));
  LX_CO_TRY(auto made, co_await make_clients(inner->credential, inner->cache, inner->h));
  LX_CO_TRY(auto states, co_await make_states(inner->credential, {}, {}, inner->h));
  (void)made;
  (void)states;
  start_active_order_tasks(*inner, period, std::move(refresh));
  co_return std::unique_ptr<ExchangeTrader>(new ExchangeTrader(std::move(inner)));
}

Task<std::unique_ptr<ExchangeTrader>> ExchangeTrader::data_aggregator_new(std::vector<ExchangeCredentials> credentials,
                                                                          LiveInputs params,
                                                                          lx_core::cache::SharedCache cache,
                                                                          SignalReceiver refresh, Seams seams) {
  LX_CO_TRY(const auto period, interval_of(params.active_order_interval));
  const auto pairs = candle_pairs(params.candle_topics);
  if (pairs.size() != params.candle_topics.size())
    co_return failure<std::unique_ptr<ExchangeTrader>>(
        "Invalid candle topic: candle topics are validated by the Python configuration layer");
  auto inner = new_inner(std::move(credentials), std::move(params.exchange_keys_path), std::move(cache),
                         std::move(seams));
  inner->h.environments = params.environments;
  LX_CO_TRY(auto made, co_await make_clients(inner->credential, inner->cache, inner->h));
  LX_CO_TRY(auto states, co_await make_states(inner->credential, pairs, priced_markets(params.candle_topics), inner->h));
  (void)made;
  (void)states;
  start_active_order_tasks(*inner, period, std::move(refresh));
  co_return std::unique_ptr<ExchangeTrader>(new ExchangeTrader(std::move(inner)));
}

}  // namespace orvane::trader::exchange_trader
