#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cmath>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <random>
#include <set>
#include <unistd.h>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "lx_core/client/rest/rate_gate.hpp"
#include "lx_core/domain/exchanges/common/error.hpp"
#include "lx_core/domain/exchanges/rest_caller.hpp"
#include "orvane/strategy/common.hpp"
#include "lx_core/runtime/block_on.hpp"
#include "lx_core/sync/oneshot.hpp"
#include "orvane/trader/orders/common.hpp"
#include "orvane/trader/exchange/exchange_shared.hpp"
#include "orvane/trader/exchange/exchange_trader.hpp"
#include "orvane/trader/kept_orders/kept_orders_db.hpp"
#include "orvane/trader/exchange/order_end.hpp"
#include "lx_exchanges/common/usd_futures_models.hpp"
#include "lx_exchanges/common/usd_futures_order.hpp"
#include "lx_exchanges/testing/env_guard.hpp"
#include "exchanges_ws/support.hpp"
#include "testing/fake_exchange.hpp"
#include "testing/log_capture.hpp"

namespace orvane::trader::exchange_trader {
namespace {

namespace ex = lx_core::domain::exchanges;
namespace ent = lx_core::domain::exchanges::entities;
using lx_core::runtime::block_on;
using namespace std::chrono_literals;
using ent::CurrencyPair;
using ent::Exchange;

template <class T>
ex::Task<ex::UnifiedResult<T>> refuse(std::string what) {
  co_return lx_core::Err<ex::UnifiedRestClientError>{lx_core::Error(what + " not scripted")};
}

// A market client that records every call and answers from its script.
class RecordingClient final : public ex::UnifiedRestClient {
 public:
  explicit RecordingClient(Exchange e) : exchange_(e) {}

  // Script.
  std::vector<ent::UnifiedPosition> positions;
  std::vector<ent::UnifiedBalance> balances;
  std::vector<ent::UnifiedGetOrder> open_orders;
  ent::SymbolInfoMap infos;
  std::map<std::string, ent::OrderStatus> order_status;  // by client order id; missing: the query fails
  std::function<void()> before_get_order;                // runs (blocking) before get_order answers
  std::atomic<bool> hold_queries{false};                 // get_order waits while set, holding no thread
  std::function<void(const std::string&)> before_create;  // runs (blocking) before a placement answers
  // By client order id: how many more queries fail as an unreachable
  // exchange's do before the script answers.
  mutable std::map<std::string, int> failing_queries;
  mutable int failing_lists = 0;  // how many more open-order lists fail so
  bool fail_symbol_info = false;
  std::optional<ex::UnifiedRestClientError> create_failure;  // every placement fails so
  mutable std::deque<std::string> placed_ids;  // the exchange ids the next placements answer with (under mu; then "x1")
  std::map<std::string, lx_core::Error> get_order_failures;  // by client order id
  bool without_order_query = false;                          // get_order is not offered
  std::map<std::string, double> filled;                      // of a partly filled order (else 0.25 of 1), or any
  std::map<std::string, double> average;                     // the fills' average price, by client order id
  boost::json::value cancel_record = boost::json::value{{"raw", true}};  // the cancel answer's record

  // Record.
  mutable std::mutex mu;
  mutable std::vector<std::string> calls;
  mutable std::vector<ent::OrderRequest> orders;
  mutable std::vector<ent::ExtraParams> params;

  std::vector<std::string> recorded() const {
    std::lock_guard g(mu);
    return calls;
  }

  void fmt(lx_core::fmt::DebugWriter& w) const override { w.write("RecordingClient"); }
  ex::Task<std::string> base_url() const override { co_return "http://127.0.0.1:1"; }
  std::string client_id() const override { return "recording"; }
  Exchange exchange() const override { return exchange_; }

  ex::Task<ex::UnifiedResult<ex::OrderResponse>> unified_create_order(ent::OrderRequest order) const override {
    record("create", order.extra_params);
    {
      std::lock_guard g(mu);
      orders.push_back(order);
    }
    if (before_create) before_create(order.client_order_id ? order.client_order_id->str() : std::string());
    if (create_failure) co_return lx_core::Err<ex::UnifiedRestClientError>{*create_failure};
    std::string placed = "x1";
    {
      std::lock_guard g(mu);
      if (!placed_ids.empty()) {
        placed = std::move(placed_ids.front());
        placed_ids.pop_front();
      }
    }
    ex::OrderResponse r{exchange_, ent::ExchangeOrderId(placed), *order.client_order_id, boost::json::value{{"ok", 1}}};
    co_return r;
  }
  ex::Task<ex::UnifiedResult<ex::OrderResponse>> unified_replace_order(ent::ReplaceOrderRequest) const override {
    return refuse<ex::OrderResponse>("replace");
  }
  ex::Task<ex::UnifiedResult<ex::OrderResponse>> unified_cancel_order(ent::CancelOrderRequest r) const override {
    record("cancel", r.extra_params);
    const auto* id = r.order_id.client_order_id();
    ex::OrderResponse out{Exchange::BinanceSpot, ent::ExchangeOrderId("x1"), id ? *id : ent::ClientOrderId("c1"),
                          cancel_record};
    co_return out;
  }
  ex::Task<ex::UnifiedResult<void>> unified_cancel_all_orders(ent::CancelAllOrdersRequest) const override {
    co_return lx_core::Err<ex::UnifiedRestClientError>{lx_core::Error("cancel all not scripted")};
  }
  ex::Task<ex::UnifiedResult<std::vector<ent::UnifiedGetOrder>>> unified_get_open_orders(
      std::optional<CurrencyPair>, ent::ExtraParams p) const override {
    record("open_orders", p);
    {
      std::lock_guard g(mu);
      if (failing_lists > 0) {
        --failing_lists;
        co_return lx_core::Err<ex::UnifiedRestClientError>{bad_gateway_};
      }
    }
    co_return open_orders;
  }
  ex::Task<ex::UnifiedResult<std::vector<ent::UnifiedPosition>>> unified_get_open_positions(
      std::optional<CurrencyPair> pair, ent::ExtraParams p) const override {
    record(pair ? "positions " + pair->to_string() : std::string("positions all"), p);
    co_return positions;
  }
  ex::Task<ex::UnifiedResult<std::vector<ent::UnifiedBalance>>> unified_get_wallet_balance(
      std::optional<std::vector<std::string>> coins, ent::ExtraParams p) const override {
    record("balance " + (coins && !coins->empty() ? coins->front() : std::string()), p);
    co_return balances;
  }
  ex::Task<ex::UnifiedResult<ent::SymbolInfoMap>> unified_symbol_info(std::optional<CurrencyPair> pair,
                                                                      ent::ExtraParams p) const override {
    record(pair ? "symbol_info " + pair->to_string() : std::string("symbol_info all"), p);
    if (fail_symbol_info) co_return lx_core::Err<ex::UnifiedRestClientError>{lx_core::Error("symbols down")};
    co_return infos;
  }
  ex::Task<ex::UnifiedResult<ent::UnifiedOrderBook>> unified_order_book_snapshot(CurrencyPair,
                                                                                 ent::ExtraParams p) const override {
    record("book", p);
    co_return ent::UnifiedOrderBook{};
  }
  ex::Task<ex::UnifiedResult<ent::UnifiedFundingRate>> unified_funding_rate(CurrencyPair) const override {
    return refuse<ent::UnifiedFundingRate>("funding");
  }
  ex::Task<ex::UnifiedResult<std::vector<ex::OrderResponse>>> unified_batch_create_order(
      std::vector<ent::OrderRequest>) const override {
    return refuse<std::vector<ex::OrderResponse>>("batch");
  }
  ex::Task<ex::UnifiedResult<std::vector<ex::OrderResponse>>> unified_batch_replace_order(
      std::vector<ent::ReplaceOrderRequest>) const override {
    return refuse<std::vector<ex::OrderResponse>>("batch");
  }
  ex::Task<ex::UnifiedResult<std::vector<ex::OrderResponse>>> unified_batch_cancel_order(
      std::vector<ent::CancelOrderRequest>) const override {
    return refuse<std::vector<ex::OrderResponse>>("batch");
  }
  ex::Task<ex::UnifiedResult<std::vector<ent::UnifiedSpotMarginInfo>>> unified_get_spot_margin_info(
      std::vector<std::string>) const override {
    return refuse<std::vector<ent::UnifiedSpotMarginInfo>>("margin");
  }
  ex::Task<ex::UnifiedResult<bool>> unified_get_current_hedge_mode(ent::ExtraParams) const override {
    return refuse<bool>("hedge");
  }
  ex::Task<ex::UnifiedResult<ent::UnifiedOrderUpdate>> unified_get_order(CurrencyPair pair,
                                                                          std::string id) const override {
    record("get_order " + id, std::nullopt);
    if (before_get_order) before_get_order();
    while (hold_queries.load()) {
      boost::asio::steady_timer held(co_await boost::asio::this_coro::executor, 5ms);
      (void)co_await held.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    }
    co_return co_await order_answer(std::move(pair), std::move(id));
  }

 private:
  ex::Task<ex::UnifiedResult<ent::UnifiedOrderUpdate>> order_answer(CurrencyPair pair, std::string id) const {
    if (without_order_query)
      co_return lx_core::Err<ex::UnifiedRestClientError>{lx_core::Error("GmexSpot has yet to implement get_order_details")};
    if (const lx_core::Error* f = query_failure(id)) co_return lx_core::Err<ex::UnifiedRestClientError>{*f};
    const auto it = order_status.find(id);
    if (it == order_status.end()) co_return lx_core::Err<ex::UnifiedRestClientError>{lx_core::Error("unknown order")};
    ent::UnifiedOrderUpdate u;
    u.symbol = pair;
    u.client_order_id = id;
    u.order_type = ent::OrderType(ent::OrderType::Kind::Limit);
    u.status = it->second;
    u.exchange_order_id = "x-" + id;
    u.size = 1.0;
    if (it->second == ent::OrderStatus::PartiallyFilled)
      u.filled_size = filled.contains(id) ? filled.at(id) : 0.25;
    else if (filled.contains(id))
      u.filled_size = filled.at(id);
    if (const auto a = average.find(id); a != average.end()) u.price = a->second;
    u.remain_size = u.size - u.filled_size;
    co_return u;
  }

  // How the query of `id` fails, if it does.
  const lx_core::Error* query_failure(const std::string& id) const {
    if (const auto f = get_order_failures.find(id); f != get_order_failures.end()) return &f->second;
    std::lock_guard g(mu);
    const auto f = failing_queries.find(id);
    if (f == failing_queries.end() || f->second <= 0) return nullptr;
    --f->second;
    return &bad_gateway_;
  }
  lx_core::Error bad_gateway_ = lx_core::domain::exchanges::common::ExchangeError{
      lx_core::domain::exchanges::common::ExchangeErrorKind::Send, "502 Bad Gateway", std::nullopt}
                                    .to_error();
  void record(std::string call, const ent::ExtraParams& p) const {
    std::lock_guard g(mu);
    calls.push_back(std::move(call));
    params.push_back(p);
  }
  Exchange exchange_;
};

ent::UnifiedSymbolInfo info_of(CurrencyPair pair, std::uint8_t qty, std::uint8_t price) {
  ent::UnifiedSymbolInfo i;
  i.symbol = std::move(pair);
  i.quantity_precision = qty;
  i.price_precision = price;
  return i;
}

ent::ExchangeCredentials creds(ent::CredentialsKind kind, std::string key = "abcdefgh-key",
                               ent::Environment env = ent::Environment::Mainnet) {
  boost::json::object o{{"exchange", std::string(ent::to_string(ent::kind_exchange(kind)))},
                        {"api_key", key},
                        {"api_secret", "secret"},
                        {"environment", std::string(ent::to_string(env))}};
  if (ent::shape_of(kind) == ent::CredentialsShape::WithPassphrase) o["api_passphrase"] = "phrase";
  auto c = ent::credentials_from_json_value(boost::json::value(std::move(o)));
  EXPECT_TRUE(c);
  return c ? std::move(c).value() : ent::ExchangeCredentials{};
}

// Clients made by the fake factory, by market; a market in `refused` fails.
// Held through a shared pointer: a trader's tasks end after the trader
// itself, and the factory keeps the fake alive until then.
struct FakeMarkets : std::enable_shared_from_this<FakeMarkets> {
  std::mutex mu;
  std::map<Exchange, std::shared_ptr<RecordingClient>> clients;
  std::vector<Exchange> made;
  std::set<Exchange> refused;
  std::set<Exchange> unreachable;  // fails as a request that could not be sent
  std::string unreachable_why = "refused";

  std::shared_ptr<RecordingClient> client(Exchange e) {
    std::lock_guard g(mu);
    auto& c = clients[e];
    if (!c) {
      c = std::make_shared<RecordingClient>(e);
      c->infos = {{"BTCUSDT", info_of({"BTC", "USDT"}, 3, 2)}};
    }
    return c;
  }
  std::size_t made_count() {
    std::lock_guard g(mu);
    return made.size();
  }

  ClientFactory factory() {
    return [self = shared_from_this()](ent::ExchangeCredentials c, lx_core::cache::SharedCache) -> Task<RestClient> {
      const Exchange e = c.exchange();
      {
        std::lock_guard g(self->mu);
        self->made.push_back(e);
        if (self->refused.contains(e)) co_return lx_core::fail(std::string(ent::debug_name(e)) + " refused");
        if (self->unreachable.contains(e))
          co_return lx_core::Err<lx_core::Error>{
              lx_core::domain::exchanges::common::ExchangeError{
                  lx_core::domain::exchanges::common::ExchangeErrorKind::Send,
                  "Unable to send GET request: " + self->unreachable_why, std::nullopt}
                  .to_error()};
      }
      RestClient out = self->client(e);
      co_return out;
    };
  }
};

// Streams started by the fake runner (held as FakeMarkets is).
struct FakeStreams : std::enable_shared_from_this<FakeStreams> {
  struct Started {
    StreamClientSettings settings;
    bool had_symbols = false;
    // What the stream sends its pushes on, while it runs (a sender kept
    // after that would hold the trader's channel open).
    std::weak_ptr<OrderPushSender> updates;
  };
  std::mutex mu;
  std::vector<Started> started;
  std::vector<Exchange> stopped;
  std::set<Exchange> end_at_once;  // these end by themselves, once
  std::set<Exchange> deaf;         // these take no stop: only the trader's end ends them

  StreamRunner runner() {
    return [self = shared_from_this()](StreamClientSettings s, OrderPushSender updates, SignalSender,
                                       lx_core::sync::OneShotReceiver<Exchange> stop,
                                       std::shared_ptr<const SymbolInfoMap> symbols) -> boost::asio::awaitable<void> {
      bool end_now = false;
      bool deaf = false;
      auto sender = std::make_shared<OrderPushSender>(std::move(updates));
      {
        std::lock_guard g(self->mu);
        self->started.push_back({s, symbols != nullptr && !symbols->empty(), sender});
        end_now = self->end_at_once.erase(s.exchange) > 0;
        deaf = self->deaf.contains(s.exchange);
      }
      if (end_now) co_return;
      if (deaf) {
        boost::asio::steady_timer never(co_await boost::asio::this_coro::executor,
                                        std::chrono::steady_clock::time_point::max());
        (void)co_await never.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
        co_return;
      }
      auto got = co_await stop.recv();
      std::lock_guard g(self->mu);
      if (got) self->stopped.push_back(*got);
    };
  }
  std::vector<Exchange> started_markets() {
    std::lock_guard g(mu);
    std::vector<Exchange> out;
    for (const auto& s : started) out.push_back(s.settings.exchange);
    return out;
  }
};

std::size_t count_lines(const testing_support::LogCapture& logs, const std::string& needle) {
  std::size_t n = 0;
  for (const auto& r : logs.records())
    if (r.message.find(needle) != std::string::npos) ++n;
  return n;
}
bool has_line(const testing_support::LogCapture& logs, const std::string& needle) {
  return count_lines(logs, needle) > 0;
}

// Whether `cond` holds within `limit`: a bound on a wait that fails, roomy
// enough for a sanitizer build on busy cores.
bool eventually(const std::function<bool()>& cond, std::chrono::milliseconds limit = 10s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (cond()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return cond();
}

struct Built {
  std::shared_ptr<FakeMarkets> markets_ptr = std::make_shared<FakeMarkets>();
  std::shared_ptr<FakeStreams> streams_ptr = std::make_shared<FakeStreams>();
  FakeMarkets& markets = *markets_ptr;
  FakeStreams& streams = *streams_ptr;
  std::unique_ptr<ExchangeTrader> trader;
  SignalSender refresh;
  bool real_streams = false;  // the trader's own stream runner instead of the fake
  std::uint64_t interval = 1;  // of the active-order ticker, in seconds
  std::chrono::milliseconds unknown_order_grace = 30s;
  std::chrono::milliseconds cancel_end_wait = 150ms;
  std::chrono::milliseconds cancel_query_bound = 60s;
  // The refresh asks only for the orders a test scripts; the taking over of
  // open orders is tested on its own.
  bool take_over_open_orders = false;
  std::vector<std::string> candle_topics{"candles-1m-BTC/USDT-bybit"};

  Seams seams(std::chrono::milliseconds period = 5000ms) {
    Seams s;
    s.take_over_open_orders = take_over_open_orders;
    s.make_client = markets.factory();
    if (!real_streams) s.run_stream = streams.runner();
    s.keys_file_period = period;
    s.unknown_order_grace = unknown_order_grace;
    s.cancel_end_wait = cancel_end_wait;
    s.cancel_query_bound = cancel_query_bound;
    return s;
  }
  // A trader over `entries`, trading BTC/USDT.
  void build(std::vector<ent::ExchangeCredentials> entries, std::optional<std::string> path = std::nullopt,
             std::chrono::milliseconds period = 5000ms, KeysEnvironment environments = KeysEnvironment::Any) {
    auto [tx, rx] = signal_channel();
    refresh = std::move(tx);
    LiveInputs in{candle_topics, interval, std::move(path), environments};
    auto made = block_on(ExchangeTrader::data_aggregator_new(std::move(entries), std::move(in),
                                                             lx_core::cache::make_in_memory_cache(8), std::move(rx),
                                                             seams(period)));
    ASSERT_TRUE(made) << made.error().to_string();
    trader = std::move(made).value();
  }
};

ent::OrderRequest limit_request(double qty, double price) {
  ent::OrderRequest r;
  r.currency_pair = {"BTC", "USDT"};
  r.order_type = ent::OrderType(ent::OrderType::Kind::Limit);
  r.quantity = qty;
  r.price = price;
  return r;
}

// --- construction ------------------------------------------------------------------

TEST(ExchangeTraderConstruction, RefusesAZeroIntervalAndReportsFactoryAndSymbolFailures) {
  auto markets_ptr = std::make_shared<FakeMarkets>();
  auto& markets = *markets_ptr;
  auto build = [&](std::uint64_t interval) {
    auto [tx, rx] = signal_channel();
    Seams s;
    s.make_client = markets.factory();
    return block_on(ExchangeTrader::manager_new({creds(ent::CredentialsKind::BybitLinear)}, "keys.json",
                                                lx_core::cache::make_in_memory_cache(8), interval, std::move(rx), s));
  };
  auto zero = build(0);
  ASSERT_FALSE(zero);
  EXPECT_EQ(zero.error().to_string(), "active_order_interval must be at least 1 second");
  EXPECT_EQ(markets.made_count(), 0u);

  markets.client(Exchange::BybitLinear)->fail_symbol_info = true;
  auto symbols = build(1);
  ASSERT_FALSE(symbols);
  EXPECT_EQ(symbols.error().to_string(),
            "Failed to retrieve symbol info for bybit_linear: An error occurred while calling the exchange's rest API: "
            "symbols down");

  markets.refused.insert(Exchange::BybitLinear);
  testing_support::LogCapture logs;
  auto refused = build(1);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(), "Failed creating an exchange rest client: BybitLinear refused");
  EXPECT_TRUE(has_line(logs, "Failed creating an exchange rest client: BybitLinear refused"));

  // An exchange that could not be reached at all: what to check.
  markets.refused.clear();
  markets.unreachable.insert(Exchange::BybitLinear);
  auto unreachable = build(1);
  ASSERT_FALSE(unreachable);
  EXPECT_EQ(unreachable.error().to_string(),
            "Failed creating an exchange rest client: Type: Send Message: Unable to send GET request: refused; "
            "bybit_linear could not be reached: check the network and the exchange's address");

  // Through a proxy that could not be reached: the proxy is what to check.
  markets.unreachable_why = "could not connect to the proxy 127.0.0.1:3128 (HTTPS_PROXY): refused";
  auto no_proxy = build(1);
  ASSERT_FALSE(no_proxy);
  EXPECT_EQ(no_proxy.error().to_string(),
            "Failed creating an exchange rest client: Type: Send Message: Unable to send GET request: could not "
            "connect to the proxy 127.0.0.1:3128 (HTTPS_PROXY): refused; bybit_linear could not be reached: check the "
            "network and the proxy");
}

TEST(ExchangeTraderConstruction, StatesHoldTheRunPairsAndEverySymbolKeyedByItsPair) {
  Built b;
  b.markets.client(Exchange::BybitLinear)->infos = {{"BTCUSDT", info_of({"BTC", "USDT"}, 3, 2)},
                                                   {"ETHUSDT", info_of({"ETH", "USDT"}, 2, 2)}};
  b.build({creds(ent::CredentialsKind::BybitLinear)});
  auto live = b.trader->live_state();
  auto g = live->try_read();
  ASSERT_TRUE(g);
  const auto& st = (**g).at(Exchange::BybitLinear);
  EXPECT_EQ(st.symbols, (std::vector<CurrencyPair>{{"BTC", "USDT"}}));
  EXPECT_EQ(st.market.at({"BTC", "USDT"}).last_price, 0.0);
  EXPECT_EQ(st.symbol_info->size(), 2u);
  EXPECT_TRUE(st.symbol_info->contains(CurrencyPair{"ETH", "USDT"}));
  EXPECT_EQ(b.markets.client(Exchange::BybitLinear)->recorded(), std::vector<std::string>{"symbol_info all"});
}

// A pair's price comes from the market its candle topic's source names: a
// stop on another market can never be priced, and says so rather than
// waiting for a candle.
TEST(ExchangeTraderConstruction, MarketDataIsKeptWhereACandleTopicPricesThePair) {
  Built b;
  b.candle_topics = {"candles-1m-BTC/USDT-binance", "candles-1m-ETH/USDT-bybit"};
  for (auto market : {Exchange::BybitLinear, Exchange::BinanceLinear})
    b.markets.client(market)->infos = {{"BTCUSDT", info_of({"BTC", "USDT"}, 3, 2)},
                                       {"ETHUSDT", info_of({"ETH", "USDT"}, 2, 2)}};
  b.build({creds(ent::CredentialsKind::BybitLinear), creds(ent::CredentialsKind::BinanceLinear)});
  auto g = b.trader->live_state()->try_read();
  ASSERT_TRUE(g);
  const auto& states = **g;
  const std::vector<CurrencyPair> both{{"BTC", "USDT"}, {"ETH", "USDT"}};
  EXPECT_EQ(states.at(Exchange::BybitLinear).symbols, both);
  EXPECT_EQ(states.at(Exchange::BinanceLinear).symbols, both);
  auto price = [&](Exchange e, const CurrencyPair& p) {
    auto r = orvane::strategy::common::live_market_price(states, e, p);
    return r ? std::to_string(*r) : r.error().to_string();
  };
  EXPECT_EQ(price(Exchange::BybitLinear, {"BTC", "USDT"}),
            "No market price for BTC/USDT on BybitLinear: no candle topic of the run feeds BTC/USDT (the run's "
            "candle topics feed ETH/USDT); give the stop order a limit price, or add a candle topic of BTC/USDT");
  EXPECT_EQ(price(Exchange::BinanceLinear, {"BTC", "USDT"}),
            "No market price for BTC/USDT on BinanceLinear: no candle received yet");
  EXPECT_EQ(price(Exchange::BybitLinear, {"ETH", "USDT"}),
            "No market price for ETH/USDT on BybitLinear: no candle received yet");
}

TEST(ExchangeTraderConstruction, DebugFormRedactsKeysAndNeverShowsSecrets) {
  Built b;
  b.build({creds(ent::CredentialsKind::BybitLinear, "ABCDEFGHIJ")});
  const auto text = b.trader->debug_string();
  EXPECT_NE(text.find("ExchangeTrader { rest: [BybitLinear], credential: [BybitLinear({ api_key: ABCD***"),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find("ABCDEFGHIJ"), std::string::npos);
  EXPECT_EQ(text.find("secret"), std::string::npos);
}

// --- placing and cancelling --------------------------------------------------------------

TEST(ExchangeTraderOrders, TruncatesTheQuantityAndKeepsOrBuildsTheClientId) {
  Built b;
  b.build({creds(ent::CredentialsKind::BybitLinear)});
  auto client = b.markets.client(Exchange::BybitLinear);
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(block_on(b.trader->place_order(Exchange::BybitLinear, limit_request(0.123456, 101.2))));
    const auto sent = client->orders.back();
    EXPECT_DOUBLE_EQ(sent.quantity, 0.123);
    EXPECT_TRUE(sent.extra_params.has_value());  // absent becomes an empty map
    ASSERT_TRUE(sent.client_order_id);
  }
  // The built id differs per order; a given id is sent unchanged.
  EXPECT_NE(client->orders[0].client_order_id, client->orders[1].client_order_id);
  auto given = limit_request(1, 1);
  given.client_order_id = ent::ClientOrderId("mine-1");
  ASSERT_TRUE(block_on(b.trader->place_order(Exchange::BybitLinear, given)));
  EXPECT_EQ(client->orders.back().client_order_id->str(), "mine-1");
}

// No price goes past the strategy's limit: a buy's price is rounded down and
// a sell's up to the market's decimals, by the decimal digits (50000.09 is no
// binary fraction here); a trigger is cut toward zero, its direction kept.
TEST(ExchangeTraderOrders, RoundsABuysPriceDownAndASellsUpAndCutsTriggers) {
  Built b;
  b.markets.client(Exchange::BybitLinear)->infos = {{"BTCUSDT", info_of({"BTC", "USDT"}, 3, 1)}};
  b.markets.client(Exchange::KucoinLinear)->infos = {{"BTCUSDT", info_of({"BTC", "USDT"}, 3, 0)}};
  b.build({creds(ent::CredentialsKind::BybitLinear), creds(ent::CredentialsKind::KucoinLinear)});
  struct Case {
    Exchange exchange;
    ent::OrderSide side;
    double price;
    std::optional<double> trigger;  // a stop-limit's
    double sent_price;
    std::optional<double> sent_trigger;
  };
  const Case cases[] = {
      {Exchange::BybitLinear, ent::OrderSide::Sell, 50000.09, std::nullopt, 50000.1, std::nullopt},
      {Exchange::BybitLinear, ent::OrderSide::Buy, 30000.09, std::nullopt, 30000.0, std::nullopt},
      {Exchange::BybitLinear, ent::OrderSide::Sell, 50000.1, std::nullopt, 50000.1, std::nullopt},  // on the tick
      {Exchange::BybitLinear, ent::OrderSide::Sell, 0.29, std::nullopt, 0.3, std::nullopt},
      {Exchange::BybitLinear, ent::OrderSide::Buy, 0.29, std::nullopt, 0.2, std::nullopt},
      {Exchange::BybitLinear, ent::OrderSide::Sell, 50100.01, 99.999, 50100.1, 99.9},
      {Exchange::KucoinLinear, ent::OrderSide::Sell, 35041.8, 35000.9, 35042.0, 35000.0},
      {Exchange::KucoinLinear, ent::OrderSide::Buy, 35041.8, 35100.9, 35041.0, 35100.0},
      {Exchange::KucoinLinear, ent::OrderSide::Buy, 30000.0, std::nullopt, 30000.0, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(ent::debug_name(c.exchange)) + " " + ent::debug_string(c.side) + " " +
                 std::to_string(c.price));
    auto request = limit_request(1.0, c.price);
    request.side = c.side;
    if (c.trigger) request.order_type = ent::OrderType::stop_limit(ent::Direction::Down, *c.trigger);
    ASSERT_TRUE(block_on(b.trader->place_order(c.exchange, request)));
    const auto sent = b.markets.client(c.exchange)->orders.back();
    EXPECT_EQ(sent.price, c.sent_price);
    EXPECT_EQ(sent.side, c.side);
    if (c.sent_trigger) {
      EXPECT_EQ(sent.order_type.kind(), ent::OrderType::Kind::StopLimit);
      EXPECT_EQ(sent.order_type.trigger_price(), *c.sent_trigger);
      EXPECT_EQ(sent.order_type.trigger_direction(), ent::Direction::Down);
    }
  }
  // The take-profit and stop-loss attached to an entry go as a backtest
  // fills them: a long's take-profit (a sell) up, its stop-loss toward zero.
  auto entry = limit_request(1.0, 40000.05);
  entry.extra_params = ent::ParamMap{{"takeProfit", "40100.05"}, {"stopLoss", "39900.05"}, {"tpslMode", "Partial"}};
  ASSERT_TRUE(block_on(b.trader->place_order(Exchange::BybitLinear, entry)));
  const auto sent = b.markets.client(Exchange::BybitLinear)->orders.back();
  EXPECT_EQ(sent.price, 40000.0);
  EXPECT_EQ(sent.extra_params->at("takeProfit"), "40100.1");
  EXPECT_EQ(sent.extra_params->at("stopLoss"), "39900");
}

TEST(ExchangeTraderOrders, BrokerCodeOnlyOnBybitMarketsWhileTheVariableIsUnset) {
  struct Case {
    Exchange exchange;
    const char* env;
    std::string_view built_in;
    bool referer;
  };
  const Case cases[] = {
      {Exchange::BybitLinear, nullptr, "AB123456", true},   {Exchange::BybitSpot, nullptr, "AB123456", true},
      {Exchange::BybitInverse, nullptr, "AB123456", true},  {Exchange::BybitSpotMargin, nullptr, "AB123456", false},
      {Exchange::BinanceLinear, nullptr, "AB123456", false}, {Exchange::OkxLinear, nullptr, "AB123456", false},
      {Exchange::BybitLinear, "", "AB123456", false},       {Exchange::BybitLinear, "XY", "AB123456", false},
      {Exchange::BybitLinear, nullptr, "", false},  // nothing built in
  };
  for (const auto& c : cases) {
    const auto r = broker_referer(c.exchange, c.env, c.built_in);
    EXPECT_EQ(r.has_value(), c.referer) << ent::debug_name(c.exchange);
    if (r) {
      EXPECT_EQ(*r, c.built_in);
    }
  }
  // As shipped: no Referer on any order.
  Built b;
  b.build({creds(ent::CredentialsKind::BybitLinear)});
  ASSERT_TRUE(block_on(b.trader->place_order(Exchange::BybitLinear, limit_request(1, 1))));
  EXPECT_FALSE(b.markets.client(Exchange::BybitLinear)->orders.back().extra_params->contains("Referer"));
}

TEST(ExchangeTraderOrders, PreconditionsRefuseWithTheirTextsAndSendNothing) {
  Built b;
  b.build({creds(ent::CredentialsKind::BybitLinear)});
  // A market with a trader state and symbol information but no client.
  {
    auto live = b.trader->live_state();
    auto g = block_on(live->write());
    TraderState st = blank_trader_state({});
    st.symbol_info = std::make_shared<const SymbolInfoMap>(SymbolInfoMap{{{"BTC", "USDT"}, info_of({"BTC", "USDT"}, 3, 2)}});
    (*g)[Exchange::OkxLinear] = std::move(st);
  }
  auto stop = limit_request(1, 1);
  stop.order_type = ent::OrderType::stop_market(ent::Direction::Up, 2);
  auto eth = limit_request(1, 1);
  eth.currency_pair = {"ETH", "USDT"};
  const auto with_id = [](std::string id) {
    auto r = limit_request(1, 1);
    r.client_order_id = ent::ClientOrderId(std::move(id));
    return r;
  };
  struct Case {
    Exchange exchange;
    ent::OrderRequest request;
    std::string text;
  };
  const std::vector<Case> cases{
      {Exchange::GateIoLinear, limit_request(1, 1),
       "No REST client for gate_io_linear: the exchange-keys file has no credentials for it"},
      {Exchange::BybitLinear, eth,
       "failed to find symbol info for ETH/USDT on bybit_linear: the market's symbol information does not list the "
       "pair"},
      // The quantity asked, not the 0 it rounds to, is what the strategy learns.
      {Exchange::BybitLinear, limit_request(0.0004, 1),
       "The quantity is invalid: 0.0004 BTC/USDT on bybit_linear rounds to 0 at the market's 3 decimals"},
      {Exchange::OkxLinear, eth,
       "failed to find symbol info for ETH/USDT on okx_linear: the exchange-keys file has no credentials for "
       "okx_linear, so the market's symbol information was never read"},
      {Exchange::OkxLinear, limit_request(1, 1),
       "Attempted to place order on exchange that had no api credentials passed in by exchange-keys.json"},
      // A kind the market does not take is refused before the keys are asked for.
      {Exchange::OkxLinear, stop,
       "OkxLinear takes no stop orders: OKX takes trigger orders only through its algo-order endpoint "
       "(/api/v5/trade/order-algo), which this engine does not have"},
      // Sent, the exchange would be asked to buy at 0.
      {Exchange::BybitLinear, limit_request(1, 0.001),
       "The price is invalid for BTC/USDT on bybit_linear: the limit price 0.001 rounds to 0 at the market's 2 price "
       "decimals"},
      // An order under an id the exchange refuses, or could never name again.
      {Exchange::BybitLinear, with_id(""),
       "The client order id \"\" cannot be sent to bybit_linear: it must be 1 to 36 characters of 0-9, A-Z, a-z, - "
       "and _"},
      {Exchange::BybitLinear, with_id("my id \xc3\xa9"),
       "The client order id \"my id \xc3\xa9\" cannot be sent to bybit_linear: it must be 1 to 36 characters of 0-9, "
       "A-Z, a-z, - and _"},
  };
  for (const auto& c : cases) {
    auto r = block_on(b.trader->place_order(c.exchange, c.request));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), c.text);
  }
  auto cancel = block_on(b.trader->cancel_order(Exchange::OkxLinear, ent::CancelOrderRequest{}));
  ASSERT_FALSE(cancel);
  EXPECT_EQ(cancel.error().to_string(),
            "Attempted to place order on exchange that had no api credentials passed in by exchange-keys.json");
  ent::CancelOrderRequest unnamed;
  unnamed.order_id = ent::OrderId(ent::ClientOrderId(""));
  auto refused = block_on(b.trader->cancel_order(Exchange::BybitLinear, unnamed));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string().rfind("The client order id \"\" cannot be sent to bybit_linear", 0), 0u);
  const auto calls = b.markets.client(Exchange::BybitLinear)->recorded();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "cancel"), 0);
  EXPECT_TRUE(b.markets.client(Exchange::BybitLinear)->orders.empty());

  // The price a backtest fills a market order at stays in the engine.
  auto priced = limit_request(1, 1);
  priced.extra_params = ent::ParamMap{{"market_price", "1"}, {"takeProfit", "2"}};
  ASSERT_TRUE(block_on(b.trader->place_order(Exchange::BybitLinear, priced)));
  const auto sent = b.markets.client(Exchange::BybitLinear)->orders.back().extra_params;
  EXPECT_FALSE(sent->contains("market_price"));
  EXPECT_EQ(sent->at("takeProfit"), "2");
}

// A limit entry whose take-profit or stop-loss is on the wrong side of its
// price is not sent, in the backtest's words (local_trader_entry_test). What
// only the market's price can tell, a stop that price has passed or a market
// entry's legs, goes for the exchange to judge: the last candle close is no
// price the exchange trades at now.
TEST(ExchangeTraderOrders, AnEntryWithLegsOnTheWrongSideOfItsLimitIsNotSent) {
  Built b;
  b.build({creds(ent::CredentialsKind::BybitLinear)});
  auto client = b.markets.client(Exchange::BybitLinear);
  {
    auto live = b.trader->live_state();
    auto g = block_on(live->write());
    (*g).at(Exchange::BybitLinear).market.at({"BTC", "USDT"}).last_price = 100.0;
  }
  auto limit_long = limit_request(1, 95);
  limit_long.extra_params = ent::ParamMap{{"takeProfit", "94"}};
  auto limit_short = limit_request(1, 105);
  limit_short.side = ent::OrderSide::Sell;
  limit_short.extra_params = ent::ParamMap{{"takeProfit", "101"}, {"stopLoss", "104"}};
  EXPECT_EQ(block_on(b.trader->place_order(Exchange::BybitLinear, limit_long)).error().to_string(),
            "The take-profit of the order for BTC/USDT on bybit_linear is on the wrong side: a buy entered at 95 takes "
            "its profit above 95, not at 94");
  EXPECT_EQ(block_on(b.trader->place_order(Exchange::BybitLinear, limit_short)).error().to_string(),
            "The stop-loss of the order for BTC/USDT on bybit_linear is on the wrong side: a sell entered at 105 stops "
            "its loss above 105, not at 104");
  EXPECT_TRUE(client->orders.empty());
  auto passed_stop = limit_request(1, 81);
  passed_stop.order_type = ent::OrderType::stop_limit(ent::Direction::Up, 80);
  auto market_short = limit_request(1, 0);
  market_short.order_type = ent::OrderType(ent::OrderType::Kind::Market);
  market_short.side = ent::OrderSide::Sell;
  market_short.extra_params = ent::ParamMap{{"takeProfit", "90"}, {"stopLoss", "99"}};
  limit_short.extra_params = ent::ParamMap{{"takeProfit", "101"}, {"stopLoss", "106"}};
  for (const auto& sent : {passed_stop, market_short, limit_short})
    ASSERT_TRUE(block_on(b.trader->place_order(Exchange::BybitLinear, sent)));
  EXPECT_EQ(client->orders.size(), 3u);
}

TEST(ExchangeTraderOrders, CancellationAnswersWithoutTheRawReplyForTheGivenMarket) {
  Built b;
  b.build({creds(ent::CredentialsKind::BybitLinear)});
  auto r = block_on(b.trader->cancel_order(Exchange::BybitLinear, ent::CancelOrderRequest{}));
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->orig.is_null());
  EXPECT_EQ(r->exchange, Exchange::BybitLinear);
  EXPECT_EQ(r->client_order_id.str(), "c1");
}

// --- placements whose outcome is unknown ---------------------------------------------------

// A name no other process has used: a process id comes again on a busy
// machine, and an unseeded rand() gives every process the same numbers, so
// a name of those two alone met the files an earlier process left.
inline std::string unused_keys_path() {
  static std::atomic<unsigned> made{0};
  const auto name = "orvane-keys-" + std::to_string(::getpid()) + "-" + std::to_string(std::random_device{}()) + "-" +
                    std::to_string(made.fetch_add(1)) + ".json";
  return (std::filesystem::temp_directory_path() / name).string();
}

struct KeysFile {
  std::string path = unused_keys_path();
  ~KeysFile() {
    std::filesystem::remove(path);
    // What a run left unsettled.
    for (const char* end : {"", "-wal", "-shm"}) std::filesystem::remove(path + ".unsettled.db" + end);
  }
  void write(const std::string& text) const {
    const auto tmp = path + ".tmp";
    std::ofstream(tmp) << text;
    std::filesystem::rename(tmp, path);
  }
};

std::string entry(const char* exchange, const char* key = "kkkkkkkk", const char* env = "mainnet") {
  return std::string("{\"exchange\":\"") + exchange + "\",\"api_key\":\"" + key +
         "\",\"api_secret\":\"s\",\"api_passphrase\":\"p\",\"environment\":\"" + env + "\"}";
}

// How many times a market has been asked for one order.
long asked_for(const RecordingClient& c, const std::string& id) {
  const auto calls = c.recorded();
  return std::count(calls.begin(), calls.end(), "get_order " + id);
}

std::vector<ent::UnifiedOrderUpdate> drain(OrderUpdateReceiver& rx) {
  std::vector<ent::UnifiedOrderUpdate> out;
  while (auto u = rx.try_recv()) out.push_back(*u);
  return out;
}

// The sender of the (fake) stream started first: what it sends is reported
// as the trader reports a push.
std::shared_ptr<OrderPushSender> stream_sender(Built& b) {
  std::lock_guard g(b.streams.mu);
  return b.streams.started.at(0).updates.lock();
}


using lx_core::domain::exchanges::common::ExchangeError;
using K = lx_core::domain::exchanges::common::ExchangeErrorKind;

ex::UnifiedRestClientError exchange_failure(ExchangeError e) { return ex::UnifiedRestClientError(e.to_error()); }

std::vector<ActiveOrder> orders_of(ExchangeTrader& t) { return *block_on(t.get_active_orders()->read()); }

// A trader with a long ticker interval: once its first tick (at once, with
// no receiver) has passed, only the refresh signal starts a pass.
void build_quiet(Built& b, std::vector<ent::ExchangeCredentials> entries) {
  testing_support::LogCapture logs;
  b.interval = 3600;
  b.build(std::move(entries));
  ASSERT_TRUE(eventually([&] { return has_line(logs, "Failed to forward active order"); }));
}

ent::OrderRequest request_with_id(const std::string& id) {
  auto r = limit_request(0.5, 100);
  r.client_order_id = ent::ClientOrderId(id);
  return r;
}

TEST(ExchangeTraderOrders, APlacementWithoutAnAnswerIsKeptUnderItsClientIdAndARefusalIsNot) {
  Built b;
  build_quiet(b, {creds(ent::CredentialsKind::BybitLinear)});  // no tick asks for the kept orders meanwhile
  auto client = b.markets.client(Exchange::BybitLinear);
  // A placement held back by the pause of a rate-limit answer, as the
  // client's gate refuses it, and the exchange's rate-limit answer itself.
  using lx_core::domain::exchanges::common::ExchangeErrorType;
  using lx_core::domain::exchanges::common::RetryDuration;
  const ExchangeError limited{ExchangeErrorType::rate_limit(RetryDuration::from_chrono(3999508879ns)),
                              "Too many visits!", 10006};
  lx_core::client::rest::RateGate gate;
  const lx_core::client::rest::RateGate::Clock::time_point t0{1h};
  gate.pause(limited, {}, 1s, t0);
  const auto held_back = gate.refusal("bybit_linear", {}, t0 + 2483658ns);
  ASSERT_TRUE(held_back);
  struct Case {
    std::string id;
    ex::UnifiedRestClientError failure;
    bool unknown;
    // What a failure with a known outcome tells: who refused the order, or
    // that it failed, then the detailed form ("<detail>").
    std::string told = "";
  };
  const std::vector<Case> cases{
      {"timed-out", exchange_failure({K::Timeout, "request timed out in 10s", std::nullopt, true}), true},
      {"cut", exchange_failure({K::Send, "Unable to send POST request: reset", std::nullopt, true}), true},
      {"bad-gateway", exchange_failure({K::ServiceUnavailable, "HTTP 502 Bad Gateway", std::nullopt, true}), true},
      {"unreadable", exchange_failure({K::ParsingError, "Unable to parse order: ", std::nullopt, true}), true},
      // Read, but not passed on: the exchange has the order.
      {"unwritable", ex::UnifiedRestClientError(lx_core::serde::JsonError{"number out of range", 1, 9}), true},
      {"refused", exchange_failure({K::InsufficientFunds, "ab not enough for new order", 110007}), false,
       "Bybit refused the order for BTC/USDT on bybit_linear: ab not enough for new order (code 110007) | <detail>"},
      {"never-sent", exchange_failure({K::Send, "Unable to send POST request: refused", std::nullopt}), false,
       "The order for BTC/USDT on bybit_linear failed: <detail>"},
      // The client's own check refused it: nothing went out.
      {"invalid", ex::UnifiedRestClientError(lx_core::Error("This currency pair is invalid: BTC/USDT")), false,
       "The order for BTC/USDT on bybit_linear was not sent: This currency pair is invalid: BTC/USDT"},
      // Held back: it says once that it was not sent, its pause to the
      // millisecond, rounded up.
      {"held-back", exchange_failure(*held_back), false,
       "The order for BTC/USDT on bybit_linear was not sent: bybit_linear answered with a rate limit and asked for "
       "a pause of 4 s (3.998 s left); its words: Too many visits! (code 10006)"},
      {"rate-limited", exchange_failure(limited), false,
       "Bybit refused the order for BTC/USDT on bybit_linear: Too many visits! (code 10006) | An error occurred while "
       "calling the exchange's rest API: Type: RateLimit (retry after 4 s) Message: Too many visits! (code 10006)"},
  };
  testing_support::LogCapture logs;
  for (const auto& c : cases) {
    client->create_failure = c.failure;
    auto r = block_on(b.trader->place_order(Exchange::BybitLinear, request_with_id(c.id)));
    ASSERT_FALSE(r) << c.id;
    if (c.unknown) {
      EXPECT_EQ(r.error().to_string().rfind("Outcome of order " + c.id + " on bybit_linear is unknown: " +
                                                c.failure.to_string() + ". The order may exist on the exchange",
                                            0),
                0u)
          << r.error().to_string();
    } else {
      std::string told = c.told;
      if (const auto at = told.find("<detail>"); at != std::string::npos) told.replace(at, 8, c.failure.to_string());
      EXPECT_EQ(r.error().to_string(), told);
    }
  }
  EXPECT_EQ(client->orders.size(), cases.size());  // each sent once
  std::vector<std::string> kept;
  for (const auto& o : orders_of(*b.trader)) {
    kept.push_back(o.client_order_id);
    EXPECT_TRUE(o.state_unknown);
    EXPECT_EQ(o.exchange, Exchange::BybitLinear);
    EXPECT_EQ(o.params.quantity, 0.5);
    EXPECT_EQ(o.params.price, 100.0);
    EXPECT_EQ(o.exchange_order_id, "");
  }
  EXPECT_EQ(kept, (std::vector<std::string>{"timed-out", "cut", "bad-gateway", "unreadable", "unwritable"}));
  EXPECT_EQ(count_lines(logs, "is unknown; it is asked for by its client order id"), 5u);
}

// get_order_details tells which order of which pair and market it asked
// for, and who failed: the exchange's "no such order" in its words and code,
// a market this engine cannot ask, a question that got no answer.
TEST(ExchangeTraderQueries, AFailedOrderQueryNamesTheOrderItsMarketAndTheCause) {
  Built b;
  build_quiet(b, {creds(ent::CredentialsKind::BybitLinear), creds(ent::CredentialsKind::MexcSpot)});
  auto bybit = b.markets.client(Exchange::BybitLinear);
  b.markets.client(Exchange::MexcSpot)->without_order_query = true;
  bybit->get_order_failures = {
      {"empty", lx_core::Error("Order does not exist")},
      {"coded", ExchangeError{K::OrderNotFound, "Order does not exist.", -2013}.to_error()},
      {"down", ExchangeError{K::Timeout, "Request timed out in 10s", std::nullopt, true}.to_error()},
      {"banned", ExchangeError{K::Authentication, "error sign!", 10004}.to_error()}};
  const CurrencyPair btc{"BTC", "USDT"};
  const struct {
    Exchange market;
    std::string id;
    std::string told;
  } cases[] = {
      {Exchange::BybitLinear, "empty", "Bybit has no order empty for BTC/USDT on bybit_linear: Order does not exist"},
      {Exchange::BybitLinear, "coded",
       "Bybit has no order coded for BTC/USDT on bybit_linear: Order does not exist. (code -2013)"},
      {Exchange::BybitLinear, "down",
       "The query of order down for BTC/USDT on bybit_linear failed: An error occurred while calling the exchange's "
       "rest API: Type: Timeout Message: Request timed out in 10s"},
      {Exchange::BybitLinear, "banned",
       "Bybit refused the query of order banned for BTC/USDT on bybit_linear: error sign! (code 10004) | An error "
       "occurred while calling the exchange's rest API: Type: Authentication Message: error sign! (code 10004)"},
      {Exchange::MexcSpot, "any",
       "This engine has no order query for mexc_spot: it cannot ask for order any of BTC/USDT; "
       "get_open_orders(exchange, symbol) lists the market's open orders"},
  };
  for (const auto& c : cases) {
    auto r = block_on(b.trader->get_order_details(c.market, btc, c.id));
    ASSERT_FALSE(r) << c.id;
    EXPECT_EQ(r.error().to_string(), c.told);
  }
}

// A refresh pass asks for each kept order by its client order id (the open
// orders where the market has no order query): a found order is reported
// once with the exchange's state and tracked while open; one the exchange
// does not know is dropped once the grace after its placement has passed; a
// failed question keeps it for the next pass.
TEST(ExchangeTraderActiveOrders, KeptOrdersAreAskedForReportedOnceAndTrackedOrDropped) {
  Built b;
  b.unknown_order_grace = 60s;
  build_quiet(b, {creds(ent::CredentialsKind::BybitLinear), creds(ent::CredentialsKind::MexcSpot)});
  auto bybit = b.markets.client(Exchange::BybitLinear);
  auto mexc = b.markets.client(Exchange::MexcSpot);
  bybit->order_status = {{"open", ent::OrderStatus::Created},
                         {"part", ent::OrderStatus::PartiallyFilled},
                         {"done", ent::OrderStatus::Filled}};
  bybit->get_order_failures = {
      {"young", lx_core::Error("Order does not exist")},
      {"old", lx_core::Error("Order does not exist")},
      {"not-found", ExchangeError{K::OrderNotFound, "Order does not exist.", -2013}.to_error()},
      {"down", ExchangeError{K::Timeout, "Request timed out in 10s", std::nullopt, true}.to_error()}};
  mexc->without_order_query = true;
  ent::UnifiedGetOrder listed;
  listed.client_order_id = ent::ClientOrderId("listed");
  listed.exchange_order_id = ent::ExchangeOrderId("m-1");
  listed.quantity = 0.5;
  listed.price = 100;
  listed.side = ent::OrderSide::Sell;
  mexc->open_orders = {listed};
  auto updates = block_on(b.trader->subscribe_order_update(SignalSender{})).value();
  bybit->create_failure = exchange_failure({K::Timeout, "request timed out in 10s", std::nullopt, true});
  mexc->create_failure = bybit->create_failure;
  for (const char* id : {"open", "part", "done", "young", "old", "not-found", "down"})
    ASSERT_FALSE(block_on(b.trader->place_order(Exchange::BybitLinear, request_with_id(id))));
  for (const char* id : {"listed", "unlisted"})
    ASSERT_FALSE(block_on(b.trader->place_order(Exchange::MexcSpot, request_with_id(id))));
  {
    // Placed two minutes ago: past the grace.
    auto g = block_on(b.trader->get_active_orders()->write());
    for (auto& o : *g)
      if (o.client_order_id == "old" || o.client_order_id == "not-found" || o.client_order_id == "unlisted")
        o.created_time -= 120'000;
  }
  testing_support::LogCapture logs;
  ASSERT_TRUE(b.refresh.send());
  // The pass ends with the known orders, the listed one last.
  ASSERT_TRUE(eventually([&] { return has_line(logs, "Failed to query order listed"); }));

  std::map<std::string, ent::UnifiedOrderUpdate> reported;
  while (auto u = updates.try_recv()) reported[u->client_order_id] = *u;
  ASSERT_EQ(reported.size(), 4u);
  EXPECT_EQ(reported.at("open").status, ent::OrderStatus::Created);
  EXPECT_EQ(reported.at("part").status, ent::OrderStatus::PartiallyFilled);
  EXPECT_EQ(reported.at("done").status, ent::OrderStatus::Filled);
  const auto& from_list = reported.at("listed");
  EXPECT_EQ(from_list.status, ent::OrderStatus::Created);
  EXPECT_EQ(from_list.exchange_order_id, "m-1");
  EXPECT_EQ((std::tuple{from_list.size, from_list.remain_size, from_list.price, from_list.side}),
            (std::tuple{0.5, 0.5, 100.0, ent::OrderSide::Sell}));
  EXPECT_EQ(from_list.exchange, Exchange::MexcSpot);

  std::map<std::string, ActiveOrder> left;
  for (const auto& o : orders_of(*b.trader)) left.emplace(o.client_order_id, o);
  EXPECT_EQ(left.size(), 5u);
  EXPECT_FALSE(left.at("open").state_unknown);
  EXPECT_EQ(left.at("open").exchange_order_id, "x-open");
  EXPECT_FALSE(left.at("part").state_unknown);
  EXPECT_EQ(left.at("part").params.quantity, 0.75);  // the remaining size, as a push sets it
  EXPECT_FALSE(left.at("listed").state_unknown);
  EXPECT_TRUE(left.at("young").state_unknown);  // within the grace: asked again
  EXPECT_TRUE(left.at("down").state_unknown);
  for (const std::string id : {"old on bybit_linear", "not-found on bybit_linear", "unlisted on mexc_spot"})
    EXPECT_TRUE(has_line(logs, "Order " + id + ", whose placement outcome was unknown, does not exist on the "
                               "exchange; dropping it"))
        << id;
  EXPECT_EQ(count_lines(logs, "does not exist on the exchange; dropping it"), 3u);
  EXPECT_TRUE(has_line(logs, "Failed to ask for order down on bybit_linear, whose placement outcome is unknown; "
                             "asking again later"));

  // The next pass asks only for what is still unknown, and the known orders
  // as any tracked order; nothing is reported twice.
  bybit->get_order_failures.erase("down");
  bybit->order_status["down"] = ent::OrderStatus::Cancelled;
  ASSERT_TRUE(b.refresh.send());
  auto next = std::async([&] { return block_on(updates.recv()); });
  ASSERT_EQ(next.wait_for(3s), std::future_status::ready);
  EXPECT_EQ(next.get()->client_order_id, "down");
  ASSERT_TRUE(eventually([&] { return orders_of(*b.trader).size() == 4; }));
  EXPECT_EQ(updates.try_recv().error().kind, RecvError::Kind::Empty);
}

// A Bybit trader of the keys file's one entry, with a long ticker interval,
// subscribed to its order updates.
OrderUpdateReceiver subscribed_quiet_bybit(Built& b, const KeysFile& file) {
  file.write("[" + entry("bybit_linear") + "]");
  b.interval = 3600;
  b.build({creds(ent::CredentialsKind::BybitLinear)}, file.path);
  return block_on(b.trader->subscribe_order_update(b.refresh)).value();
}

// Pushes for a kept order are taken as for any tracked order: the first
// makes it known (an end, or a stop order's state, drops it from the active
// orders), and no pass reports it again.
TEST(ExchangeTraderActiveOrders, PushesForKeptOrdersMakeThemKnownWithoutASecondReport) {
  KeysFile file;
  Built b;
  auto updates = subscribed_quiet_bybit(b, file);
  ASSERT_TRUE(eventually([&] { return b.streams.started_markets().size() == 1; }));
  auto bybit = b.markets.client(Exchange::BybitLinear);
  bybit->create_failure = exchange_failure({K::Send, "reset", std::nullopt, true});
  for (const char* id : {"rests", "fills"})
    ASSERT_FALSE(block_on(b.trader->place_order(Exchange::BybitLinear, request_with_id(id))));
  // Each push as the run takes it: reported, then handled by the engine.
  auto push = [&](const char* id, ent::OrderStatus status, ent::OrderType::Kind kind) {
    ent::UnifiedOrderUpdate u;
    u.exchange = Exchange::BybitLinear;
    u.client_order_id = id;
    u.exchange_order_id = std::string("e-") + id;
    u.order_type = ent::OrderType(kind);
    u.status = status;
    u.size = u.remain_size = 0.5;
    ASSERT_TRUE(block_on(stream_sender(b)->send_waiting(u)));
    OrderUpdateContext ctx;
    ctx.active_orders = b.trader->get_active_orders();
    ASSERT_TRUE(block_on(ExchangeTrader::handle_order_update(u, ctx)));
  };
  push("rests", ent::OrderStatus::Created, ent::OrderType::Kind::Limit);
  push("fills", ent::OrderStatus::Filled, ent::OrderType::Kind::Market);
  EXPECT_EQ(drain(updates).size(), 2u);
  const auto left = orders_of(*b.trader);
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].client_order_id, "rests");
  EXPECT_FALSE(left[0].state_unknown);
  EXPECT_EQ(left[0].exchange_order_id, "e-rests");

  bybit->order_status = {{"rests", ent::OrderStatus::Created}};
  ASSERT_TRUE(b.refresh.send());
  ASSERT_TRUE(eventually([&] { return asked_for(*bybit, "rests") == 1; }));
  std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(drain(updates).empty());
  EXPECT_EQ(asked_for(*bybit, "fills"), 0);

  // A stop order's push reported before the engine has taken it, so the
  // order is still unknown when the exchange is asked: the answer repeats
  // the push and is not reported again.
  ASSERT_FALSE(block_on(b.trader->place_order(Exchange::BybitLinear, request_with_id("waits"))));
  ent::UnifiedOrderUpdate untriggered;
  untriggered.exchange = Exchange::BybitLinear;
  untriggered.client_order_id = "waits";
  untriggered.order_type = ent::OrderType(ent::OrderType::Kind::Limit);
  untriggered.status = ent::OrderStatus::Untriggered;
  untriggered.size = untriggered.remain_size = 0.5;
  ASSERT_TRUE(block_on(stream_sender(b)->send_waiting(untriggered)));
  bybit->order_status["waits"] = ent::OrderStatus::Untriggered;
  ASSERT_TRUE(b.refresh.send());
  ASSERT_TRUE(eventually([&] { return asked_for(*bybit, "waits") >= 1; }));
  std::this_thread::sleep_for(50ms);
  const auto reported = drain(updates);
  ASSERT_EQ(reported.size(), 1u);
  EXPECT_EQ(reported[0].status, ent::OrderStatus::Untriggered);
  // Known, the stop order stays among the active orders while it waits for
  // its trigger, as one placed with an answer is.
  ASSERT_TRUE(eventually([&] {
    const auto now = orders_of(*b.trader);
    return std::any_of(now.begin(), now.end(),
                       [](const ActiveOrder& o) { return o.client_order_id == "waits" && !o.state_unknown; });
  }));
  // Put out of effect before its trigger, it leaves them.
  untriggered.status = ent::OrderStatus::Deactivated;
  OrderUpdateContext ctx;
  ctx.active_orders = b.trader->get_active_orders();
  EXPECT_FALSE(block_on(ExchangeTrader::handle_order_update(untriggered, ctx)));  // not an end the engine handles
  const auto now = orders_of(*b.trader);
  EXPECT_TRUE(std::none_of(now.begin(), now.end(), [](const ActiveOrder& o) { return o.client_order_id == "waits"; }));
}

// --- queries -------------------------------------------------------------------------------

ent::UnifiedPosition pos(CurrencyPair pair, ent::PositionSide side, double qty, double price) {
  ent::UnifiedPosition p;
  p.symbol = std::move(pair);
  p.position_side = side;
  p.quantity = qty;
  p.entry_price = price;
  return p;
}

// Each side comes from its own entry; a hedge account's flat entry for a
// closed side, listed before or after the open one, hides nothing.
TEST(ExchangeTraderQueries, PositionTakesEachSideFromItsOwnEntry) {
  using S = ent::PositionSide;
  struct Case {
    std::vector<ent::UnifiedPosition> answer;
    PositionData long_;
    PositionData short_;
  };
  const CurrencyPair btc{"BTC", "USDT"};
  const std::vector<Case> cases{
      {{}, {0, 0}, {0, 0}},
      {{pos(btc, S::HedgeShort, 2, 100), pos(btc, S::HedgeLong, 3, 90)}, {3, 90}, {2, 100}},
      {{pos(btc, S::HedgeLong, 3, 90)}, {3, 90}, {0, 0}},
      {{pos(btc, S::OneWayShort, 1, 50)}, {0, 0}, {1, 50}},
      {{pos(btc, S::Closed, 1, 50)}, {0, 0}, {0, 0}},
      {{pos(btc, S::Closed, 0, 0), pos(btc, S::HedgeShort, 0.01, 100)}, {0, 0}, {0.01, 100}},
      {{pos(btc, S::HedgeLong, 0.02, 90), pos(btc, S::Closed, 0, 0)}, {0.02, 90}, {0, 0}},
      {{pos(btc, S::Closed, 0, 0), pos(btc, S::Closed, 0, 0)}, {0, 0}, {0, 0}},
  };
  Built b;
  b.build({creds(ent::CredentialsKind::BybitLinear)});
  auto client = b.markets.client(Exchange::BybitLinear);
  for (const auto& c : cases) {
    client->positions = c.answer;
    auto r = block_on(b.trader->position(Exchange::BybitLinear, btc));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->symbol, btc);
    EXPECT_EQ(r->long_, c.long_);
    EXPECT_EQ(r->short_, c.short_);
  }
  EXPECT_EQ(client->recorded().back(), "positions BTC/USDT");
}

TEST(ExchangeTraderQueries, ZoomexPositionAsksForAllAndKeepsTheSameBase) {
  Built b;
  b.build({creds(ent::CredentialsKind::ZoomexLinear)});
  auto client = b.markets.client(Exchange::ZoomexLinear);
  client->positions = {pos({"ETH", "USDT"}, ent::PositionSide::OneWayLong, 9, 9),
                       pos({"BTC", "USDC"}, ent::PositionSide::OneWayLong, 2, 70)};
  auto r = block_on(b.trader->position(Exchange::ZoomexLinear, {"BTC", "USDT"}));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->symbol, (CurrencyPair{"BTC", "USDT"}));
  EXPECT_EQ(r->long_, (PositionData{2, 70}));
  EXPECT_EQ(client->recorded().back(), "positions all");
  EXPECT_EQ(client->params.back(), (ent::ExtraParams{ent::ParamMap{{"settleCoin", "USDT"}}}));
}

// One position per pair, in the order the pairs come, each side from its own
// entry: a flat entry beside an open one hides nothing.
TEST(ExchangeTraderQueries, AllPositionFoldsByPairEachSideFromItsOwnEntry) {
  using S = ent::PositionSide;
  Built b;
  b.build({creds(ent::CredentialsKind::BybitLinear)});
  auto client = b.markets.client(Exchange::BybitLinear);
  client->positions = {pos({"BTC", "USDT"}, S::HedgeLong, 3, 90),  pos({"BTC", "USDT"}, S::HedgeShort, 2, 100),
                       pos({"ETH", "USDT"}, S::OneWayShort, 1, 5), pos({"SOL", "USDT"}, S::HedgeLong, 4, 20),
                       pos({"SOL", "USDT"}, S::Closed, 0, 0),      pos({"XRP", "USDT"}, S::Closed, 0, 0),
                       pos({"XRP", "USDT"}, S::HedgeShort, 6, 2)};
  auto r = block_on(b.trader->all_position(Exchange::BybitLinear));
  ASSERT_TRUE(r);
  ASSERT_EQ(r->size(), 4u);
  const std::vector<std::tuple<CurrencyPair, PositionData, PositionData>> want{
      {{"BTC", "USDT"}, {3, 90}, {2, 100}},
      {{"ETH", "USDT"}, {0, 0}, {1, 5}},
      {{"SOL", "USDT"}, {4, 20}, {0, 0}},
      {{"XRP", "USDT"}, {0, 0}, {6, 2}}};
  for (std::size_t i = 0; i < want.size(); ++i)
    EXPECT_EQ((std::tuple{(*r)[i].symbol, (*r)[i].long_, (*r)[i].short_}), want[i]) << i;
  EXPECT_EQ(client->params.back(), (ent::ExtraParams{ent::ParamMap{{"settleCoin", "USDT"}}}));
}

// A trader over the markets' own clients, pointed at the fake exchange
// through the environment.
std::unique_ptr<ExchangeTrader> exchange_clients_trader(std::vector<ent::ExchangeCredentials> entries, Seams seams,
                                                        SignalSender& refresh) {
  auto [tx, rx] = signal_channel();
  refresh = std::move(tx);
  LiveInputs in{{"candles-1m-BTC/USDT-bybit"}, 1, std::nullopt};
  auto made = block_on(ExchangeTrader::data_aggregator_new(std::move(entries), std::move(in),
                                                           lx_core::cache::make_in_memory_cache(8), std::move(rx),
                                                           std::move(seams)));
  EXPECT_TRUE(made) << made.error().to_string();
  return made ? std::move(made).value() : nullptr;
}

ent::OrderRequest market_request(ent::OrderSide side, double qty, bool reduce_only, bool hedge_mode) {
  ent::OrderRequest r;
  r.currency_pair = {"BTC", "USDT"};
  r.order_type = ent::OrderType(ent::OrderType::Kind::Market);
  r.side = side;
  r.quantity = qty;
  r.reduce_only = reduce_only;
  r.hedge_mode = hedge_mode;
  return r;
}

// On a hedge account each side reads as the exchange holds it through
// opens, partial closes and closes of either side: the exchange's flat
// entry for a closed side (Bybit and Binance list one beside the open side)
// hides nothing, in position() and in all_position().
TEST(ExchangeTraderQueries, HedgePositionsOnBybitAndBinanceShowEachSideAsTheExchangeHoldsIt) {
  testing_support::FakeExchange fake({{"by-key-71", "secret", ""}, {"bn-key-71", "secret", ""}},
                                     {"--hedge", "by-key-71", "--hedge", "bn-key-71"});
  ASSERT_TRUE(fake.ready());
  lx_exchanges::test::EnvGuard bybit_url{"ORVANE_BYBIT_REST_URL", fake.rest_url()};
  lx_exchanges::test::EnvGuard binance_url{"ORVANE_BINANCE_REST_URL", fake.rest_url()};
  ASSERT_TRUE(fake.admin("mark", R"({"symbol":"BTCUSDT","price":"50000"})"));
  SignalSender refresh;
  auto trader = exchange_clients_trader(
      {creds(ent::CredentialsKind::BybitLinear, "by-key-71"), creds(ent::CredentialsKind::BinanceLinear, "bn-key-71")},
      Seams{}, refresh);
  ASSERT_TRUE(trader);
  using Side = ent::OrderSide;
  struct Step {
    const char* what;
    Side side;
    double qty;
    bool reduce;
    double long_;  // held after it
    double short_;
  };
  const Step steps[] = {
      {"open long", Side::Buy, 0.02, false, 0.02, 0},    {"open short", Side::Sell, 0.01, false, 0.02, 0.01},
      {"close part of the long", Side::Sell, 0.01, true, 0.01, 0.01},
      {"close the short", Side::Buy, 0.01, true, 0.01, 0},
      {"open short again", Side::Sell, 0.01, false, 0.01, 0.01},
      {"close the long", Side::Sell, 0.01, true, 0, 0.01},
      {"close the short again", Side::Buy, 0.01, true, 0, 0},
  };
  const CurrencyPair btc{"BTC", "USDT"};
  const auto side_of = [](double qty) { return PositionData{qty, qty > 0 ? 50000.0 : 0.0}; };
  for (const Exchange market : {Exchange::BybitLinear, Exchange::BinanceLinear}) {
    SCOPED_TRACE(market_text(market));
    for (const auto& step : steps) {
      SCOPED_TRACE(step.what);
      auto placed = block_on(trader->place_order(market, market_request(step.side, step.qty, step.reduce, true)));
      ASSERT_TRUE(placed) << placed.error().to_string();
      auto one = block_on(trader->position(market, btc));
      ASSERT_TRUE(one) << one.error().to_string();
      EXPECT_EQ((std::pair{one->long_, one->short_}), (std::pair{side_of(step.long_), side_of(step.short_)}));
      auto all = block_on(trader->all_position(market));
      ASSERT_TRUE(all) << all.error().to_string();
      const auto it = std::find_if(all->begin(), all->end(), [&](const Position& p) { return p.symbol == btc; });
      if (step.long_ == 0 && step.short_ == 0 && it == all->end()) continue;  // a flat pair may go unlisted
      ASSERT_NE(it, all->end());
      EXPECT_EQ((std::pair{it->long_, it->short_}), (std::pair{side_of(step.long_), side_of(step.short_)}));
    }
  }
}

// A Binance placement whose answer is lost (502) for an order the exchange
// refused: asked for on every tick, the exchange's "Order does not exist"
// (-2013) drops it once the grace after its placement has passed, with one
// warning; a question that fails meanwhile is warned of once.
TEST(ExchangeTraderActiveOrders, ABinanceOrderTheExchangeNeverTookIsDroppedOnceAfterTheGrace) {
  testing_support::FakeExchange fake({{"bn-key-72", "secret", ""}});
  ASSERT_TRUE(fake.ready());
  lx_exchanges::test::EnvGuard binance_url{"ORVANE_BINANCE_REST_URL", fake.rest_url()};
  Seams seams;
  seams.unknown_order_grace = 3s;
  SignalSender refresh;
  auto trader = exchange_clients_trader({creds(ent::CredentialsKind::BinanceLinear, "bn-key-72")}, seams, refresh);
  ASSERT_TRUE(trader);
  // Refused (a reduce-only order without a position), its answer lost; the
  // first two questions are lost too.
  ASSERT_TRUE(fake.admin("rest_fault", R"({"mode":"bad_gateway","path":"/fapi/v1/order","method":"POST"})"));
  ASSERT_TRUE(fake.admin("rest_fault", R"({"mode":"bad_gateway","path":"/fapi/v1/order","method":"GET","count":2})"));
  testing_support::LogCapture logs;
  auto request = market_request(ent::OrderSide::Sell, 0.01, true, false);
  request.client_order_id = ent::ClientOrderId("never-taken");
  auto placed = block_on(trader->place_order(Exchange::BinanceLinear, request));
  ASSERT_FALSE(placed);
  EXPECT_NE(placed.error().to_string().find("Outcome of order never-taken on binance_linear is unknown"),
            std::string::npos)
      << placed.error().to_string();
  const std::string dropped = "Order never-taken on binance_linear, whose placement outcome was unknown, does not "
                              "exist on the exchange; dropping it";
  ASSERT_TRUE(eventually([&] { return has_line(logs, dropped); }, 8s));
  const auto queries = [&] {
    const auto text = fake.admin_get("requests?path=/fapi/v1/order");
    const auto all = boost::json::parse(text.value_or("[]")).as_array();
    return std::count_if(all.begin(), all.end(), [](const auto& r) { return r.at("method") == "GET"; });
  };
  const auto asked = queries();
  EXPECT_GE(asked, 3);  // two lost, then "does not exist" until the grace had passed
  EXPECT_TRUE(orders_of(*trader).empty());
  std::this_thread::sleep_for(2500ms);  // two more ticks: nothing more is asked or said
  EXPECT_EQ(queries(), asked);
  std::size_t warnings = 0;
  for (const auto& r : logs.records())
    if (r.level == lx_core::log::Level::Warn && r.message.find("never-taken") != std::string::npos) ++warnings;
  EXPECT_EQ(count_lines(logs, dropped), 1u);
  EXPECT_EQ(count_lines(logs, "Failed to ask for order never-taken"), 2u);  // one warning, then debug
  // The failure as it begins and as it ends, and the drop.
  EXPECT_EQ(count_lines(logs, "The exchange answers again for order never-taken on binance_linear"), 1u);
  EXPECT_EQ(warnings, 3u);
}

// A failure spanning orders and passes is one per market: told as its
// first order fails, ended once no order of the market fails, naming the
// orders it concerned.
TEST(ExchangeTraderActiveOrders, AFailureOfAMarketsQueriesIsToldOnceAsItBeginsAndOnceAsItEnds) {
  OrderFaults faults;
  faults.fail(Exchange::BybitLinear, "a");
  EXPECT_TRUE(faults.tell(Exchange::BybitLinear));
  for (int pass = 0; pass < 3; ++pass) {
    faults.fail(Exchange::BybitLinear, "a");
    faults.fail(Exchange::BybitLinear, "b");
    EXPECT_FALSE(faults.tell(Exchange::BybitLinear));
  }
  faults.fail(Exchange::BinanceLinear, "c");
  EXPECT_TRUE(faults.tell(Exchange::BinanceLinear));  // a fault of its own
  EXPECT_EQ(faults.settle(Exchange::BybitLinear, "a"), std::nullopt);  // b still fails
  EXPECT_EQ(faults.settle(Exchange::BybitLinear, "a"), std::nullopt);
  EXPECT_EQ(faults.settle(Exchange::BybitLinear, "b"), "orders a, b");
  EXPECT_TRUE(faults.lasting());
  // An order asked for no more ends its market's fault too: the same id
  // asked for on another market keeps nothing.
  const auto ended = faults.keep_only({OrderKey{Exchange::BybitLinear, "c"}});
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_EQ(ended[0], (std::pair<Exchange, std::string>{Exchange::BinanceLinear, "order c"}));
  EXPECT_FALSE(faults.lasting());
  // A failure that was never told ends silently; a new one is told again.
  faults.fail(Exchange::BybitLinear, "d");
  EXPECT_EQ(faults.settle(Exchange::BybitLinear, "d"), std::nullopt);
  faults.fail(Exchange::BybitLinear, "e");
  EXPECT_TRUE(faults.tell(Exchange::BybitLinear));
  EXPECT_EQ(faults.settle(Exchange::BybitLinear, "e"), "order e");
}

// While a record of unknown state lives, however it was copied, moved or
// reset on the way, a look for unknown records is not skipped.
TEST(ExchangeTraderActiveOrders, AnUnknownRecordIsCountedThroughItsCopies) {
  std::vector<ActiveOrder> list(3);
  for (std::size_t i = 0; i < list.size(); ++i) {
    list[i].client_order_id = "u" + std::to_string(i);
    list[i].state_unknown = true;
  }
  {
    auto copy = list;
    copy[0].state_unknown = false;
    copy.erase(copy.begin() + 1);
    ActiveOrder moved = std::move(copy.back());
    moved = ActiveOrder{};
  }
  list[0].state_unknown = false;
  list[1] = ActiveOrder{};
  list.erase(list.begin());
  ASSERT_TRUE(list.back().state_unknown);
  EXPECT_TRUE(UnknownState::any());
  ent::UnifiedOrderUpdate update;
  update.client_order_id = list.back().client_order_id;
  update.exchange = list.back().exchange;
  update.status = ent::OrderStatus::Created;
  update.order_type = ent::OrderType(ent::OrderType::Kind::Limit);
  EXPECT_EQ(common::confirm_unknown(list, update), 1u);
  EXPECT_FALSE(list.back().state_unknown);
}

TEST(ExchangeTraderQueries, WalletBalanceAsksEachMarketForItsCoinWithItsParameters) {
  struct Case {
    ent::CredentialsKind kind;
    CurrencyPair pair;
    std::string call;
    ent::ExtraParams params;
    std::vector<std::string> answer_coins;
    std::string outcome;  // the balance's coin, or the error text
  };
  const std::vector<Case> cases{
      {ent::CredentialsKind::BybitInverse, {"BTC", "USD"}, "balance BTC", ent::ParamMap{{"account_type", "CONTRACT"}},
       {"BTC"}, "BTC"},
      {ent::CredentialsKind::BybitLinear, {"BTC", "USDT"}, "balance USDT", ent::ParamMap{{"account_type", "UNIFIED"}},
       {"BTC", "USDT"}, "USDT"},
      {ent::CredentialsKind::BitgetLinear, {"BTC", "USDT"}, "balance BTC", ent::ParamMap{{"marginCoin", "USDT"}},
       {"A", "B"}, "B"},
      {ent::CredentialsKind::ZoomexCopyTrade, {"BTC", "USDT"}, "balance USDT", std::nullopt, {"USDT"}, "USDT"},
      {ent::CredentialsKind::BybitLinear, {"BTC", "USDT"}, "balance USDT", ent::ParamMap{{"account_type", "UNIFIED"}},
       {"BTC"}, "Failed to fetch USDT balance"},
      {ent::CredentialsKind::BitgetLinear, {"BTC", "USDT"}, "balance BTC", ent::ParamMap{{"marginCoin", "USDT"}}, {},
       "Failed to fetch usdt balance"},
  };
  for (const auto& c : cases) {
    Built b;
    b.build({creds(c.kind)});
    const Exchange e = ent::kind_exchange(c.kind);
    auto client = b.markets.client(e);
    for (const auto& coin : c.answer_coins) client->balances.push_back(ent::UnifiedBalance{coin, 1, 2});
    auto r = block_on(b.trader->get_balance_data(e, c.pair));
    EXPECT_EQ(r ? r->coin : r.error().to_string(), c.outcome) << ent::debug_name(e);
    EXPECT_EQ(client->recorded().back(), c.call);
    EXPECT_EQ(client->params.back(), c.params);
  }
  // No client call for a market without a coin rule.
  Built b;
  b.build({creds(ent::CredentialsKind::BybitLinear)});
  auto r = block_on(get_wallet_balance({"BTC", "USDT"}, b.trader->rest(), Exchange::OkxOption));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "Invalid exchange okx_option (cannot be inverse and spot/linear at the same time)");
}

TEST(ExchangeTraderQueries, SymbolInfoOpenOrdersAndMissingClients) {
  Built b;
  b.build({creds(ent::CredentialsKind::BybitLinear)});
  auto client = b.markets.client(Exchange::BybitLinear);
  client->infos = {{"ETHUSDT", info_of({"ETH", "USDT"}, 2, 2)}};
  auto found = block_on(b.trader->get_symbol_info(Exchange::BybitLinear, {"ETH", "USDT"}));
  ASSERT_TRUE(found);
  EXPECT_EQ(found->quantity_precision, 2);
  auto missing = block_on(b.trader->get_symbol_info(Exchange::BybitLinear, {"XRP", "USDT"}));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().to_string(), "No symbol info for XRP/USDT on bybit_linear");

  ent::UnifiedGetOrder o;
  o.client_order_id = ent::ClientOrderId("c9");
  o.quantity = 2;
  o.price = 10;
  o.side = ent::OrderSide::Sell;
  o.reduce_only = true;
  client->open_orders = {o};
  auto open = block_on(b.trader->get_open_orders(Exchange::BybitLinear, {"BTC", "USDT"}));
  ASSERT_TRUE(open);
  ASSERT_EQ(open->size(), 1u);
  EXPECT_EQ((*open)[0].symbol, (CurrencyPair{"BTC", "USDT"}));
  EXPECT_TRUE((*open)[0].params.reduce_only);
  // Binance spot and several OKX markets never say whether an order is reduce-only.
  client->open_orders[0].reduce_only.reset();
  auto unsaid = block_on(b.trader->get_open_orders(Exchange::BybitLinear, {"BTC", "USDT"}));
  ASSERT_TRUE(unsaid) << unsaid.error().to_string();
  ASSERT_EQ(unsaid->size(), 1u);
  EXPECT_FALSE((*unsaid)[0].params.reduce_only);
  EXPECT_EQ((*unsaid)[0].params.quantity, 2.0);
  client->open_orders[0].side.reset();
  EXPECT_EQ(block_on(b.trader->get_open_orders(Exchange::BybitLinear, {"BTC", "USDT"})).error().to_string(),
            "All Exchange's Order should contain an OrderSide");

  const std::string no_client = "No REST client for okx_linear: the exchange-keys file has no credentials for it";
  EXPECT_EQ(block_on(b.trader->get_open_orders(Exchange::OkxLinear, {"BTC", "USDT"})).error().to_string(), no_client);
  EXPECT_EQ(block_on(b.trader->get_order_book(Exchange::OkxLinear, {"BTC", "USDT"})).error().to_string(), no_client);
  EXPECT_EQ(block_on(b.trader->get_current_available_balance(Exchange::OkxLinear, {"BTC", "USDT"})).error().to_string(),
            no_client);
}

// --- active orders ---------------------------------------------------------------------------

ActiveOrder tracked(Exchange e, std::string id) {
  return ActiveOrder::new_({"BTC", "USDT"}, e, ent::OrderSide::Buy, 1, 100, std::nullopt, std::nullopt, false, id, "");
}

// A refresh whose questions fail asks them again until the exchange
// answers, each order's news told once: a fill, an end, the exchange's
// closing order that its open orders no longer list; one warning as the
// market's questions begin to fail and one as it answers again, however
// many rounds they span. A stop ends the asking.
TEST(ExchangeTraderActiveOrders, ARefreshAsksAgainWhatItCouldNotAskUntilTheExchangeAnswers) {
  Built b;
  b.cancel_query_bound = 100ms;  // the longest wait between two rounds
  build_quiet(b, {creds(ent::CredentialsKind::BybitLinear)});
  auto bybit = b.markets.client(Exchange::BybitLinear);
  bybit->order_status = {{"missed", ent::OrderStatus::PartiallyFilled},
                         {"ended", ent::OrderStatus::Filled},
                         {"resting", ent::OrderStatus::Created},
                         {"down", ent::OrderStatus::Filled}};
  for (const char* id : {"missed", "ended", "resting", "down"})
    ASSERT_TRUE(block_on(b.trader->place_order(Exchange::BybitLinear, request_with_id(id))));
  {
    auto g = block_on(b.trader->get_active_orders()->write());
    *g = {tracked(Exchange::BybitLinear, "missed"), tracked(Exchange::BybitLinear, "ended"),
          tracked(Exchange::BybitLinear, "resting"), tracked(Exchange::BybitLinear, "down")};
    g->push_back(ActiveOrder::new_({"BTC", "USDT"}, Exchange::BybitLinear, ent::OrderSide::Sell, 1, 120,
                                   std::nullopt, std::nullopt, true, "", "closing-1"));
  }
  {
    std::lock_guard g(bybit->mu);
    bybit->failing_queries = {{"missed", 3}, {"ended", 5}, {"down", 1'000'000}};
    bybit->failing_lists = 4;
  }
  auto updates = block_on(b.trader->subscribe_order_update(SignalSender{})).value();
  testing_support::LogCapture logs;
  ASSERT_TRUE(b.refresh.send());
  // A second reconnection while the questions fail folds into the same asking.
  ASSERT_TRUE(eventually([&] { return asked_for(*bybit, "missed") >= 2; }));
  ASSERT_TRUE(b.refresh.send());

  std::map<std::string, std::vector<ent::OrderStatus>> told;
  auto settled = [&] {
    for (auto& u : drain(updates)) told[u.client_order_id].push_back(u.status);
    const auto left = orders_of(*b.trader);
    return told["missed"].size() == 2 && !told["ended"].empty() && left.size() == 3;
  };
  ASSERT_TRUE(eventually(settled));
  using S = ent::OrderStatus;
  EXPECT_EQ(told["missed"], (std::vector<S>{S::Created, S::PartiallyFilled}));
  EXPECT_EQ(told["ended"], (std::vector<S>{S::Filled}));  // its placement's return was its creation
  EXPECT_EQ(told["resting"], (std::vector<S>{S::Created}));
  EXPECT_TRUE(told["down"].empty());
  std::set<std::string> left;
  for (const auto& o : orders_of(*b.trader)) left.insert(o.client_order_id);
  EXPECT_EQ(left, (std::set<std::string>{"missed", "resting", "down"}));
  // Nothing more of the answered orders, however long "down" fails.
  const long asked_missed = asked_for(*bybit, "missed");
  std::this_thread::sleep_for(400ms);
  EXPECT_TRUE(drain(updates).empty());
  EXPECT_EQ(asked_for(*bybit, "missed"), asked_missed);
  EXPECT_GT(asked_for(*bybit, "down"), 5);

  auto warnings = [&](const std::string& needle) {
    std::size_t n = 0;
    for (const auto& r : logs.records())
      if (r.level == lx_core::log::Level::Warn && r.message.find(needle) != std::string::npos) ++n;
    return n;
  };
  EXPECT_EQ(warnings("[REFRESH] Failed to query order"), 1u);
  EXPECT_EQ(warnings("[REFRESH] The exchange answers again"), 0u);  // "down" still fails
  EXPECT_EQ(warnings("[REFRESH] Could not list the open orders of BTC/USDT on bybit_linear"), 1u);
  EXPECT_EQ(warnings("[REFRESH] The open orders of BTC/USDT on bybit_linear read again"), 1u);
  EXPECT_EQ(count_lines(logs, "[REFRESH] Closing order closing-1 on bybit_linear is open no more"), 1u);

  // The exchange answers for "down" at last: its end is told, and the
  // market's failure ends.
  {
    std::lock_guard g(bybit->mu);
    bybit->failing_queries["down"] = 0;
  }
  ASSERT_TRUE(eventually([&] {
    for (auto& u : drain(updates)) told[u.client_order_id].push_back(u.status);
    return !told["down"].empty();
  }));
  EXPECT_EQ(told["down"], (std::vector<S>{S::Filled}));
  EXPECT_TRUE(eventually([&] { return warnings("[REFRESH] The exchange answers again for orders") == 1; }));

  // A stop ends the asking at once.
  {
    std::lock_guard g(bybit->mu);
    bybit->failing_queries["resting"] = 1'000'000;
  }
  ASSERT_TRUE(b.refresh.send());
  ASSERT_TRUE(eventually([&] { return asked_for(*bybit, "resting") >= 4; }));
  auto stopped = b.trader->order_streams().stop();
  (void)block_on(stopped.recv());
  std::this_thread::sleep_for(50ms);
  const long asked_resting = asked_for(*bybit, "resting");
  std::this_thread::sleep_for(400ms);
  EXPECT_EQ(asked_for(*bybit, "resting"), asked_resting);
}

TEST(ExchangeTraderActiveOrders, TheTickerSendsTheListAtOnce) {
  Built b;
  b.build({creds(ent::CredentialsKind::BybitLinear)});
  {
    auto list = b.trader->get_active_orders();
    auto g = block_on(list->write());
    g->push_back(tracked(Exchange::BybitLinear, "a"));
    g->push_back(tracked(Exchange::BybitLinear, "kept"));
    g->back().state_unknown = true;
  }
  auto rx = block_on(b.trader->subscribe_active_order_interval()).value();
  const auto asked = [&] {
    const auto calls = b.markets.client(Exchange::BybitLinear)->recorded();
    return std::find(calls.begin(), calls.end(), "get_order kept") != calls.end();
  };
  // The first tick, at once, may have looked for unknown orders before the
  // list was written; the next one asks for the kept order.
  for (int tick = 0;; ++tick) {
    ASSERT_LT(tick, 3);
    auto got = std::async([&] { return block_on(rx.recv()); });
    ASSERT_EQ(got.wait_for(1500ms), std::future_status::ready);  // the interval is 1 s
    auto lists = got.get();
    ASSERT_TRUE(lists);
    // An order whose placement outcome is unknown is asked for, not handed out.
    for (const auto& o : *lists) EXPECT_NE(o.client_order_id, "kept");
    if (lists->empty() || !asked()) continue;
    ASSERT_EQ(lists->size(), 1u);
    EXPECT_EQ(lists->front().client_order_id, "a");
    break;
  }
}

// The ticks go out on time while the refresh of the orders an earlier run
// kept, or of those open on the account, waits for the exchange's answers to
// its order queries; the orders join them as the answers come.
TEST(ExchangeTraderActiveOrders, TicksGoOutOnTimeWhileTheRefreshWaitsForTheExchange) {
  constexpr int kOrders = 2500;
  struct Case {
    const char* name;
    bool kept;  // by an earlier run, in the kept-orders file; else only open on the account
  };
  for (const Case c : {Case{"kept", true}, Case{"open on the account", false}}) {
    SCOPED_TRACE(c.name);
    KeysFile file;
    file.write("[" + entry("bybit_linear") + "]");
    Built b;
    b.take_over_open_orders = true;
    auto bybit = b.markets.client(Exchange::BybitLinear);
    std::vector<KeptOrder> kept;
    for (int i = 0; i < kOrders; ++i) {
      const std::string id = "o" + std::to_string(i);
      ent::UnifiedGetOrder listed;
      listed.client_order_id = ent::ClientOrderId(id);
      listed.exchange_order_id = ent::ExchangeOrderId("x-" + id);
      listed.side = ent::OrderSide::Buy;
      listed.quantity = 1.0;
      listed.price = 100.0;
      bybit->open_orders.push_back(listed);
      bybit->order_status[id] = ent::OrderStatus::Created;
      kept.push_back({Exchange::BybitLinear, {"BTC", "USDT"}, id, "x-" + id, 1.0, std::nullopt});
    }
    if (c.kept) {
      std::vector<DbChange> puts;
      for (const auto& o : kept) puts.push_back({DbChange::Put, o});
      KeptOrdersDb db(file.path + ".unsettled.db", {});
      ASSERT_TRUE(db.open(true).ok());
      ASSERT_TRUE(db.apply(puts).ok());
    }
    bybit->hold_queries = true;
    b.build({creds(ent::CredentialsKind::BybitLinear)}, file.path);
    auto ticks = block_on(b.trader->subscribe_active_order_interval()).value();
    auto updates = block_on(b.trader->subscribe_order_update(b.refresh)).value();
    ASSERT_TRUE(eventually([&] { return b.streams.started_markets().size() == 1; }));
    ASSERT_TRUE(b.refresh.send());
    ASSERT_TRUE(eventually([&] { return asked_for(*bybit, "o0") == 1; }));
    const auto next_tick = [&] {
      std::optional<std::vector<ActiveOrder>> got;
      // The limit only guards against a hang: the interval is 1 s.
      (void)eventually(
          [&] {
            if (auto r = ticks.try_recv()) got = std::move(r).value();
            return got.has_value();
          },
          30s);
      return got;
    };
    // Two ticks while the refresh waits for its first answer: no order has
    // joined them yet.
    for (int tick = 0; tick < 2; ++tick) {
      const auto listed = next_tick();
      ASSERT_TRUE(listed);
      EXPECT_TRUE(listed->empty());
    }
    EXPECT_EQ(asked_for(*bybit, "o1"), 0);
    bybit->hold_queries = false;
    for (std::size_t listed = 0; listed < kOrders;) {
      const auto got = next_tick();
      ASSERT_TRUE(got);
      listed = got->size();
    }
  }
}

TEST(ExchangeTraderActiveOrders, RefreshAsksEachOrdersOwnMarketAndAnnouncesEndsOnce) {
  Built b;
  b.build({creds(ent::CredentialsKind::BybitLinear), creds(ent::CredentialsKind::OkxLinear)});
  auto bybit = b.markets.client(Exchange::BybitLinear);
  auto okx = b.markets.client(Exchange::OkxLinear);
  bybit->order_status = {{"ended", ent::OrderStatus::Filled}, {"live", ent::OrderStatus::PartiallyFilled}};
  std::promise<void> asked;
  std::promise<void> release;
  auto released = release.get_future().share();
  okx->before_get_order = [&asked, released] {
    asked.set_value();
    released.wait();
  };  // okx's order is unknown: the query fails after the wait
  // The run placed the orders the exchange answers for.
  for (const char* id : {"ended", "live"})
    ASSERT_TRUE(block_on(b.trader->place_order(Exchange::BybitLinear, request_with_id(id))));
  auto list = b.trader->get_active_orders();
  {
    auto g = block_on(list->write());
    *g = {tracked(Exchange::BybitLinear, "ended"), tracked(Exchange::BybitLinear, "live"),
          tracked(Exchange::BinanceLinear, "no-client"), tracked(Exchange::OkxLinear, "failing"),
          tracked(Exchange::BybitLinear, "ended")};
  }
  auto updates = block_on(b.trader->subscribe_order_update(SignalSender{})).value();
  ASSERT_TRUE(b.refresh.send());
  asked.get_future().wait();
  // The pass holds no lock while it waits: a placement's record goes in.
  {
    auto g = block_on(list->write());
    g->push_back(tracked(Exchange::BybitLinear, "placed"));
  }
  release.set_value();
  ASSERT_TRUE(eventually([&] { return block_on(list->read())->size() == 4; }));
  std::vector<std::string> ids;
  for (const auto& o : *block_on(list->read())) ids.push_back(o.client_order_id);
  EXPECT_EQ(ids, (std::vector<std::string>{"live", "no-client", "failing", "placed"}));
  // The end goes out once, though listed twice; the open order's creation,
  // which no push told, and its missed partial fill go out too.
  std::map<std::string, std::vector<ent::OrderStatus>> announced;
  std::size_t count = 0;
  ASSERT_TRUE(eventually([&] {
    while (auto u = updates.try_recv()) {
      announced[u->client_order_id].push_back(u->status);
      ++count;
    }
    return count >= 3;
  }));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(updates.try_recv().error().kind, RecvError::Kind::Empty);
  EXPECT_EQ(announced, (std::map<std::string, std::vector<ent::OrderStatus>>{
                           {"ended", {ent::OrderStatus::Filled}},
                           {"live", {ent::OrderStatus::Created, ent::OrderStatus::PartiallyFilled}}}));
  EXPECT_EQ(bybit->recorded(), (std::vector<std::string>{"symbol_info all", "create", "create", "get_order ended",
                                                         "get_order live"}));
}

// A fill missed while the stream was down is reported by the refresh when
// the exchange's answer leaves less than the trader knows, once: an answer
// no further than what a push already applied, or than the last pass
// reported, reports nothing.
TEST(ExchangeTraderActiveOrders, RefreshReportsAMissedPartialFillOnce) {
  Built b;
  build_quiet(b, {creds(ent::CredentialsKind::BybitLinear)});
  auto bybit = b.markets.client(Exchange::BybitLinear);
  bybit->order_status = {{"missed", ent::OrderStatus::PartiallyFilled},
                         {"pushed", ent::OrderStatus::PartiallyFilled},
                         {"stale", ent::OrderStatus::PartiallyFilled},
                         {"resting", ent::OrderStatus::Created}};
  // The run placed them.
  for (const char* id : {"missed", "pushed", "stale", "resting"})
    ASSERT_TRUE(block_on(b.trader->place_order(Exchange::BybitLinear, request_with_id(id))));
  auto list = b.trader->get_active_orders();
  {
    auto g = block_on(list->write());
    *g = {tracked(Exchange::BybitLinear, "missed"), tracked(Exchange::BybitLinear, "pushed"),
          tracked(Exchange::BybitLinear, "stale"), tracked(Exchange::BybitLinear, "resting")};
    (*g)[1].params.quantity = 0.75;  // a push took it as far as the answer
    (*g)[2].params.quantity = 0.5;   // a push took it further
  }
  auto updates = block_on(b.trader->subscribe_order_update(SignalSender{})).value();
  testing_support::LogCapture logs;
  auto pass = [&](long n) {
    ASSERT_TRUE(b.refresh.send());
    ASSERT_TRUE(eventually([&] { return asked_for(*bybit, "resting") == n; }));
  };
  auto quantities = [&] {
    std::map<std::string, double> out;
    for (const auto& o : orders_of(*b.trader)) out[o.client_order_id] = o.params.quantity;
    return out;
  };

  // The updates other than the creations, which the first pass tells as no
  // push did.
  std::vector<std::string> created;
  auto drain_fills = [&] {
    std::vector<ent::UnifiedOrderUpdate> out;
    for (auto& u : drain(updates)) {
      if (u.status == ent::OrderStatus::Created)
        created.push_back(u.client_order_id);
      else
        out.push_back(std::move(u));
    }
    return out;
  };

  pass(1);
  ASSERT_TRUE(eventually([&] { return quantities().at("missed") == 0.75; }));
  std::vector<ent::UnifiedOrderUpdate> got;
  ASSERT_TRUE(eventually([&] {
    for (auto& u : drain_fills()) got.push_back(std::move(u));
    return created.size() == 4 && got.size() == 1;
  }));
  EXPECT_EQ(got[0].client_order_id, "missed");
  EXPECT_EQ(got[0].status, ent::OrderStatus::PartiallyFilled);
  EXPECT_EQ(got[0].remain_size, 0.75);
  EXPECT_EQ(quantities(), (std::map<std::string, double>{
                              {"missed", 0.75}, {"pushed", 0.75}, {"stale", 0.5}, {"resting", 1.0}}));
  EXPECT_EQ(count_lines(logs, "[REFRESH] Order missed on bybit_linear was partly filled, which no push told; 0.75 left"),
            1u);

  std::sort(created.begin(), created.end());
  EXPECT_EQ(created, (std::vector<std::string>{"missed", "pushed", "resting", "stale"}));

  // The same answer again is no news.
  pass(2);
  EXPECT_TRUE(drain(updates).empty());

  // A further fill is.
  bybit->filled["missed"] = 0.6;
  pass(3);
  ASSERT_TRUE(eventually([&] { return quantities().at("missed") == 0.4; }));
  got = drain_fills();
  EXPECT_EQ(created.size(), 4u);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].remain_size, 0.4);
  EXPECT_EQ(orders_of(*b.trader).size(), 4u);  // all still open
}

// --- the keys-file subscription ---------------------------------------------------------------

TEST(ExchangeTraderSubscription, FollowsTheKeysFileAsItIsEdited) {
  KeysFile file;
  file.write("[" + entry("bybit_linear", "first-key") + "," + entry("okx_linear") + "," +
             entry("zoomex_copy_trade", "z", "demo") + "," + entry("bybit_spot") + "]");
  Built b;
  b.streams.end_at_once.insert(Exchange::ZoomexCopyTrade);
  b.markets.client(Exchange::OkxLinear)->infos = {{"BTC-USDT-SWAP", info_of({"BTC", "USDT"}, 3, 2)}};
  b.build({}, file.path, 50ms);
  testing_support::LogCapture logs;
  auto rx = block_on(b.trader->subscribe_order_update(b.refresh)).value();

  // One stream per market (its entry's keys), Zoomex copy trading keyed
  // as itself and restarted after it ended by itself; OKX gets its symbols.
  ASSERT_TRUE(eventually([&] { return b.streams.started_markets().size() == 4; }));
  {
    std::lock_guard g(b.streams.mu);
    std::map<Exchange, int> count;
    for (const auto& s : b.streams.started) ++count[s.settings.exchange];
    EXPECT_EQ(count, (std::map<Exchange, int>{
                         {Exchange::BybitLinear, 1}, {Exchange::OkxLinear, 1}, {Exchange::ZoomexCopyTrade, 2}}));
    for (const auto& s : b.streams.started) {
      if (s.settings.exchange == Exchange::BybitLinear) {
        EXPECT_EQ(s.settings.api_key, "first-key");
      }
      if (s.settings.exchange == Exchange::OkxLinear) {
        EXPECT_TRUE(s.had_symbols);
        EXPECT_EQ(s.settings.passphrase, "p");
        EXPECT_EQ(s.settings.topic, "orders");
      }
      if (s.settings.exchange == Exchange::ZoomexCopyTrade) {
        EXPECT_TRUE(s.settings.testnet);
        EXPECT_EQ(s.settings.topic, "order.linear");
      }
    }
  }
  EXPECT_TRUE(eventually([&] { return count_lines(logs, "BybitSpot has no order stream; its entry is skipped") == 1; }));
  EXPECT_TRUE(has_line(logs, "Creating okx client"));
  // The engine's own steps are debug records.
  for (const auto& r : logs.records()) {
    if (r.message.find("trader state") != std::string::npos || r.message.find("rest clients") != std::string::npos) {
      EXPECT_EQ(r.level, lx_core::log::Level::Debug) << r.message;
    }
  }
  EXPECT_TRUE(has_line(logs, "Attempting to acquire trader state"));
  {
    auto live = b.trader->live_state();
    EXPECT_TRUE(block_on(live->read())->contains(Exchange::OkxLinear));
  }

  // Unreadable file: the streams stay. The condition is told once as it
  // begins, whatever the number of passes that meet it, again when its
  // fault changes, and once as it ends.
  const auto warnings = [&](const std::string& needle) {
    std::size_t n = 0;
    for (const auto& r : logs.records())
      n += r.level == lx_core::log::Level::Warn && r.message.find(needle) != std::string::npos;
    return n;
  };
  file.write("[{\"exchange\": ");
  ASSERT_TRUE(eventually([&] { return warnings("Could not parse the exchange-keys file") == 1; }));
  std::this_thread::sleep_for(300ms);  // six passes
  EXPECT_EQ(warnings("Could not parse the exchange-keys file"), 1u);
  EXPECT_GE(count_lines(logs, "Could not parse the exchange-keys file"), 3u);  // the passes, at debug
  for (const auto& r : logs.records()) {
    if (r.level == lx_core::log::Level::Warn && r.message.find("Could not parse") != std::string::npos) {
      EXPECT_NE(r.message.find(file.path), std::string::npos) << r.message;  // names the file
    }
  }
  file.write("nonsense");
  ASSERT_TRUE(eventually([&] { return warnings("Could not parse the exchange-keys file") == 2; }));
  EXPECT_EQ(warnings("reads again"), 0u);
  EXPECT_FALSE(has_line(logs, "Removing OkxLinear"));
  file.write("[" + entry("bybit_linear", "first-key") + "," + entry("okx_linear") + "," +
             entry("zoomex_copy_trade", "z", "demo") + "]");
  ASSERT_TRUE(eventually([&] { return warnings("reads again") == 1; }));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(warnings("reads again"), 1u);
  EXPECT_EQ(warnings("Could not parse the exchange-keys file"), 2u);
  EXPECT_FALSE(has_line(logs, "Removing OkxLinear"));

  // Two accounts for one market: refused as a whole, the streams and their
  // keys stay (no entry of it is taken, OKX's neither).
  file.write("[" + entry("bybit_linear", "first-key") + "," + entry("zoomex_copy_trade", "z", "demo") + "," +
             entry("bybit_linear", "second-key") + "]");
  ASSERT_TRUE(eventually([&] {
    return warnings("Could not use the exchange-keys file") == 1 &&
           has_line(logs, ", keeping the running streams: invalid exchange-keys file " + file.path +
                              ": entries 1 and 3 of 3 are all for bybit_linear");
  }));
  EXPECT_FALSE(has_line(logs, "Removing OkxLinear"));
  {
    std::lock_guard g(b.streams.mu);
    EXPECT_EQ(b.streams.started.size(), 4u);
  }

  // OKX leaves the file: its stream is stopped, its client and state stay.
  file.write("[" + entry("bybit_linear") + "," + entry("zoomex_copy_trade") + "]");
  ASSERT_TRUE(eventually([&] { return has_line(logs, "Removing OkxLinear"); }));
  ASSERT_TRUE(eventually([&] {
    std::lock_guard g(b.streams.mu);
    return b.streams.stopped == std::vector<Exchange>{Exchange::OkxLinear};
  }));
  EXPECT_TRUE(block_on(b.trader->rest()->read())->contains(Exchange::OkxLinear));
  const auto made = b.markets.made_count();
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(b.markets.made_count(), made);  // a running market is not built again

  // The file deleted: told with the system's reason, the streams kept.
  std::filesystem::remove(file.path);
  ASSERT_TRUE(eventually([&] {
    return has_line(logs, "Could not read the exchange-keys file " + file.path +
                              ", keeping the running streams: cannot open it: No such file or directory");
  }));
  EXPECT_FALSE(has_line(logs, "Removing BybitLinear"));
}

TEST(ExchangeTraderSubscription, EntriesOfAnotherEnvironmentThanTheRunsAreRefused) {
  struct Case {
    KeysEnvironment rule;
    std::vector<Exchange> streamed;
    std::string line;
  };
  const Case cases[] = {
      {KeysEnvironment::Mainnet, {Exchange::OkxLinear},
       "Provided api key for Testnet when attempting to run Live Trade. Skipping the BybitLinear entry"},
      {KeysEnvironment::NotMainnet, {Exchange::BybitLinear},
       "Provided api key for Mainnet when attempting to run LiveTestnet. Skipping the OkxLinear entry"},
  };
  for (const auto& c : cases) {
    KeysFile file;
    file.write("[" + entry("bybit_linear", "k", "testnet") + "," + entry("okx_linear", "k", "mainnet") + "]");
    Built b;
    b.build({}, file.path, 20ms, c.rule);
    testing_support::LogCapture logs;
    auto rx = block_on(b.trader->subscribe_order_update(b.refresh)).value();
    ASSERT_TRUE(eventually([&] { return b.streams.started_markets() == c.streamed; }));
    std::this_thread::sleep_for(100ms);  // several passes: told once, never started
    EXPECT_EQ(count_lines(logs, c.line), 1u);
    EXPECT_EQ(b.streams.started_markets(), c.streamed);
    EXPECT_EQ(b.markets.made_count(), 1u);  // no client for the refused entry
  }
}

TEST(ExchangeTraderSubscription, AFailingFactoryIsRetriedNextPass) {
  KeysFile file;
  file.write("[" + entry("bitget_linear") + "]");
  Built b;
  b.markets.refused.insert(Exchange::BitgetLinear);
  b.build({}, file.path, 30ms);
  testing_support::LogCapture logs;
  auto rx = block_on(b.trader->subscribe_order_update(b.refresh)).value();
  ASSERT_TRUE(eventually([&] { return b.markets.made_count() >= 2; }));
  EXPECT_TRUE(b.streams.started_markets().empty());
  {
    std::lock_guard g(b.markets.mu);
    b.markets.refused.clear();
  }
  ASSERT_TRUE(eventually([&] { return b.streams.started_markets() == std::vector<Exchange>{Exchange::BitgetLinear}; }));
  EXPECT_TRUE(has_line(logs, "Creating bitget client"));
}

TEST(ExchangeTraderTasks, EndWithTheTraderAndAfterAFailedConstruction) {
  KeysFile file;
  file.write("[" + entry("bybit_linear") + "]");
  Built b;
  b.build({creds(ent::CredentialsKind::BybitLinear)}, file.path, 20ms);
  auto rx = block_on(b.trader->subscribe_order_update(b.refresh)).value();
  auto active = block_on(b.trader->subscribe_active_order_interval()).value();
  ASSERT_TRUE(eventually([&] { return b.streams.started_markets().size() == 1; }));
  auto client = b.markets.client(Exchange::BybitLinear);
  b.trader.reset();
  // The stream was stopped and both channels closed once the tasks ended.
  EXPECT_TRUE(eventually([&] { return block_on(rx.recv()).error().kind == RecvError::Kind::Closed; }));
  EXPECT_TRUE(eventually([&] {
    auto r = active.try_recv();
    return !r && r.error().kind == RecvError::Kind::Closed;
  }));
  const auto calls = client->recorded().size();
  const auto made = b.markets.made_count();
  EXPECT_TRUE(eventually([&] { return !b.refresh.send(); }));  // the refresh task has gone
  std::this_thread::sleep_for(150ms);
  EXPECT_EQ(client->recorded().size(), calls);
  EXPECT_EQ(b.markets.made_count(), made);
  EXPECT_EQ(b.streams.started_markets().size(), 1u);

  // A construction that fails leaves nothing running.
  auto markets_ptr = std::make_shared<FakeMarkets>();
  auto& markets = *markets_ptr;
  markets.refused.insert(Exchange::OkxLinear);
  auto [tx, rx2] = signal_channel();
  Seams s;
  s.make_client = markets.factory();
  auto failed = block_on(ExchangeTrader::manager_new(
      {creds(ent::CredentialsKind::BybitLinear), creds(ent::CredentialsKind::OkxLinear)}, file.path,
      lx_core::cache::make_in_memory_cache(8), 1, std::move(rx2), s));
  ASSERT_FALSE(failed);
  EXPECT_FALSE(tx.send());  // no refresh task holds the receiver
  const auto after = markets.made_count();
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(markets.made_count(), after);
  EXPECT_TRUE(markets.client(Exchange::BybitLinear)->recorded().empty());
}

// The trader's own runner against the fake exchange: the OKX entry of the
// keys file opens OKX's private stream, a pushed order reaches the trader's
// order-update channel with its contracts converted by the market's symbol
// information, and the entry leaving the file removes the connection.
TEST(ExchangeTraderSubscription, OkxPushesReachTheUpdateChannelUntilTheEntryLeaves) {
  const char* secret = "okx-secret-5d1e";
  testing_support::FakeExchange fake({{"okx-key-5", secret, "okx-pass-5"}});
  ASSERT_TRUE(fake.ready());
  lx_exchanges::test::EnvGuard env{"ORVANE_OKX_WS_URL", fake.ws_url()};
  KeysFile file;
  file.write(std::string(R"([{"exchange":"okx_linear","api_key":"okx-key-5","api_secret":")") + secret +
             R"(","api_passphrase":"okx-pass-5","environment":"mainnet"}])");
  Built b;
  b.real_streams = true;
  auto eth = info_of({"ETH", "USDT"}, 2, 2);
  eth.quanto_multiplier = 0.1;
  b.markets.client(Exchange::OkxLinear)->infos = {{"ETH-USDT-SWAP", eth}};
  b.build({}, file.path, 50ms);
  testing_support::LogCapture logs;
  auto rx = block_on(b.trader->subscribe_order_update(b.refresh)).value();

  ASSERT_TRUE(fake.admin("wait_subscribed", R"({"count":1,"protocol":"okx"})"));
  ASSERT_TRUE(fake.admin("push", R"({"protocol":"okx"})"));  // the fixture order: 10 ETH contracts
  auto got = std::async([&] { return block_on(rx.recv()); });
  ASSERT_EQ(got.wait_for(5s), std::future_status::ready);
  auto update = got.get();
  ASSERT_TRUE(update);
  EXPECT_EQ(update->exchange_order_id, "680800019749904384");
  EXPECT_EQ(update->symbol, (CurrencyPair{"ETH", "USDT"}));
  EXPECT_EQ(update->size, 1.0);
  EXPECT_EQ(update->exchange, Exchange::OkxLinear);

  file.write("[]");
  ASSERT_TRUE(eventually([&] { return has_line(logs, "Removing connection for Ok(OkxLinear)"); }, 5s));
  for (const auto& r : logs.records()) EXPECT_EQ(r.message.find(secret), std::string::npos) << r.message;
}

// The runner's Binance and Bitget arms against the fake exchange: the keys
// file's entry opens the exchange's private stream (Binance through a listen
// key), a pushed order reaches the trader's order-update channel, and the
// entry leaving the file removes the connection.
TEST(ExchangeTraderSubscription, BinanceAndBitgetPushesReachTheUpdateChannelUntilTheEntryLeaves) {
  struct Case {
    const char* protocol;
    Exchange exchange;
    const char* entry;
    const char* env;
    const char* order_id;
    const char* removed;
  };
  const Case cases[] = {
      {"binance", Exchange::BinanceLinear,
       R"([{"exchange":"binance_linear","api_key":"bn-key-9","api_secret":"bn-secret-9","environment":"mainnet"}])",
       "ORVANE_BINANCE_WS_URL", "8886774", "Removing connection for Ok(BinanceLinear)"},
      {"bitget", Exchange::BitgetLinear,
       R"([{"exchange":"bitget_linear","api_key":"bg-key-9","api_secret":"bg-secret-9","api_passphrase":"bg-pass-9","environment":"mainnet"}])",
       "ORVANE_BITGET_WS_URL", "1182848157946953728", "Removing connection for Ok(BitgetLinear)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.protocol);
    testing_support::FakeExchange fake({{"bn-key-9", "bn-secret-9", ""}, {"bg-key-9", "bg-secret-9", "bg-pass-9"}});
    ASSERT_TRUE(fake.ready());
    lx_exchanges::test::EnvGuard ws{c.env, fake.ws_url()};
    lx_exchanges::test::EnvGuard rest{"ORVANE_BINANCE_REST_URL", fake.rest_url()};
    KeysFile file;
    file.write(c.entry);
    Built b;
    b.real_streams = true;
    b.build({}, file.path, 50ms);
    testing_support::LogCapture logs;
    auto rx = block_on(b.trader->subscribe_order_update(b.refresh)).value();

    ASSERT_TRUE(fake.admin("wait_subscribed", std::string(R"({"count":1,"protocol":")") + c.protocol + "\"}"));
    ASSERT_TRUE(fake.admin("push", std::string(R"({"protocol":")") + c.protocol + "\"}"));  // the fixture order
    auto got = std::async([&] { return block_on(rx.recv()); });
    ASSERT_EQ(got.wait_for(5s), std::future_status::ready);
    auto update = got.get();
    ASSERT_TRUE(update);
    EXPECT_EQ(update->exchange_order_id, c.order_id);
    EXPECT_EQ(update->symbol, (CurrencyPair{"BTC", "USDT"}));
    EXPECT_EQ(update->size, 0.01);
    EXPECT_EQ(update->exchange, c.exchange);

    file.write("[]");
    ASSERT_TRUE(eventually([&] { return has_line(logs, c.removed); }, 5s));
  }
}


// The same end (or partial fill) reported by a push and by the refresh
// reaches the order-update channel once, whichever comes first: a push
// repeating what the refresh announced is not sent on, and the refresh
// announces nothing a push already sent (though the engine has not taken it
// yet). After an end only a larger fill follows, as its correction. Every
// other push goes on; one of an order the run never heard of comes after
// its take-over.
TEST(ExchangeTraderSubscription, AnEventReportedByBothThePushAndTheRefreshReachesTheChannelOnce) {
  KeysFile file;
  file.write("[" + entry("bybit_linear") + "]");
  Built b;
  b.build({creds(ent::CredentialsKind::BybitLinear)}, file.path, 5000ms);
  auto bybit = b.markets.client(Exchange::BybitLinear);
  auto rx = block_on(b.trader->subscribe_order_update(b.refresh)).value();
  ASSERT_TRUE(eventually([&] { return b.streams.started_markets().size() == 1; }));
  auto push = [&](const std::string& id, ent::OrderStatus status, double remain) {
    ent::UnifiedOrderUpdate u;
    u.exchange = Exchange::BybitLinear;
    u.client_order_id = id;
    u.order_type = ent::OrderType(ent::OrderType::Kind::Limit);
    u.status = status;
    u.size = 1.0;
    u.remain_size = remain;
    auto sender = stream_sender(b);
    ASSERT_TRUE(sender);
    EXPECT_TRUE(block_on(sender->send_waiting(u)));
  };
  // The run placed these orders: they are its own and among its active orders.
  auto list = b.trader->get_active_orders();
  for (const char* id : {"refresh-first", "push-first", "partly", "cancelled"}) {
    ASSERT_TRUE(block_on(b.trader->place_order(Exchange::BybitLinear, request_with_id(id))));
    block_on(list->write())->push_back(tracked(Exchange::BybitLinear, id));
  }
  bybit->order_status = {{"refresh-first", ent::OrderStatus::Filled},
                         {"push-first", ent::OrderStatus::Filled},
                         {"partly", ent::OrderStatus::PartiallyFilled},
                         {"cancelled", ent::OrderStatus::Cancelled}};
  // "push-first" fills while the refresh asks for it: its push is on the
  // channel before the answer comes back.
  bybit->before_get_order = [&push, asked = bybit.get(), sent = false]() mutable {
    if (asked_for(*asked, "push-first") == 0 || std::exchange(sent, true)) return;
    push("push-first", ent::OrderStatus::Filled, 0.0);
  };
  testing_support::LogCapture logs;
  ASSERT_TRUE(b.refresh.send());
  ASSERT_TRUE(eventually([&] { return orders_of(*b.trader).size() == 1; }));  // "partly" stays
  ASSERT_TRUE(eventually([&] { return asked_for(*bybit, "cancelled") == 1; }));

  // The stream comes back and sends the ends and the fill it had.
  push("refresh-first", ent::OrderStatus::Filled, 0.0);      // announced: not again
  push("partly", ent::OrderStatus::PartiallyFilled, 0.75);   // announced: not again
  push("partly", ent::OrderStatus::PartiallyFilled, 0.5);    // a further fill
  push("cancelled", ent::OrderStatus::Cancelled, 1.0);       // its end again: not reported
  push("cancelled", ent::OrderStatus::Filled, 0.0);          // a larger fill after its end: the correction
  push("elsewhere", ent::OrderStatus::Filled, 0.0);          // never heard of: taken over first
  push("refresh-first", ent::OrderStatus::Filled, 0.0);      // sent again by the exchange: still a repeat

  std::vector<std::pair<std::string, ent::OrderStatus>> seen;
  std::map<std::string, std::vector<double>> remains;
  ASSERT_TRUE(eventually([&] {
    for (const auto& u : drain(rx)) {
      seen.emplace_back(u.client_order_id, u.status);
      remains[u.client_order_id].push_back(u.remain_size);
    }
    return seen.size() >= 9;
  }));
  std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(drain(rx).empty());
  using S = ent::OrderStatus;
  std::multiset<std::pair<std::string, S>> once(seen.begin(), seen.end());
  // "partly" was open with nothing of it pushed: the refresh tells its
  // creation before its fill.
  EXPECT_EQ(once, (std::multiset<std::pair<std::string, S>>{{"push-first", S::Filled},
                                                             {"refresh-first", S::Filled},
                                                             {"partly", S::Created},
                                                             {"partly", S::PartiallyFilled},
                                                             {"partly", S::PartiallyFilled},
                                                             {"cancelled", S::Cancelled},
                                                             {"cancelled", S::Filled},
                                                             {"elsewhere", S::Created},
                                                             {"elsewhere", S::Filled}}));
  const auto elsewhere = std::find(seen.begin(), seen.end(), std::make_pair(std::string("elsewhere"), S::Created));
  EXPECT_EQ(std::next(elsewhere), std::find(seen.begin(), seen.end(), std::make_pair(std::string("elsewhere"), S::Filled)));
  EXPECT_EQ(remains.at("partly"), (std::vector<double>{1.0, 0.75, 0.5}));
  EXPECT_EQ(remains.at("elsewhere"), (std::vector<double>{1.0, 0.0}));
  EXPECT_TRUE(has_line(logs, "[REFRESH] Order refresh-first on bybit_linear has ended (Filled"));
  EXPECT_TRUE(has_line(logs, "[REFRESH] Order cancelled on bybit_linear has ended (Cancelled"));
  EXPECT_EQ(count_lines(logs, "), which no push told"), 2u);
  EXPECT_EQ(count_lines(logs, "has been reported already; not reporting it again"), 5u);
  EXPECT_EQ(count_lines(logs, "reporting its end again with the exchange's fill"), 1u);
}

// The orders open on the account when the run's stream first subscribes
// that the trader does not know are taken over once: they join the active
// orders, their creation is reported, and their later events follow. An
// order placed through the trader is not taken over, also while its answer
// is on its way, nor is one without a client id.
TEST(ExchangeTraderSubscription, OpenOrdersAreTakenOverOnceAsTheRunStarts) {
  KeysFile file;
  file.write("[" + entry("bybit_linear") + "]");
  Built b;
  b.take_over_open_orders = true;
  b.build({creds(ent::CredentialsKind::BybitLinear)}, file.path, 5000ms);
  auto bybit = b.markets.client(Exchange::BybitLinear);
  ent::UnifiedGetOrder earlier;
  earlier.client_order_id = ent::ClientOrderId("earlier");
  earlier.exchange_order_id = ent::ExchangeOrderId("x-earlier");
  earlier.side = ent::OrderSide::Sell;
  earlier.quantity = 1.0;
  earlier.price = 120.0;
  ent::UnifiedGetOrder by_hand = earlier;
  by_hand.client_order_id = ent::ClientOrderId("");
  ent::UnifiedGetOrder mine_listed = earlier;
  mine_listed.client_order_id = ent::ClientOrderId("mine-1");
  bybit->order_status = {{"earlier", ent::OrderStatus::Created}, {"mine-1", ent::OrderStatus::Created}};
  auto rx = block_on(b.trader->subscribe_order_update(b.refresh)).value();
  ASSERT_TRUE(eventually([&] { return b.streams.started_markets().size() == 1; }));
  auto push = [&](const std::string& id, ent::OrderStatus status) {
    ent::UnifiedOrderUpdate u;
    u.client_order_id = id;
    u.exchange = Exchange::BybitLinear;
    u.order_type = ent::OrderType(ent::OrderType::Kind::Limit);
    u.status = status;
    u.size = 1.0;
    u.remain_size = status == ent::OrderStatus::Filled ? 0.0 : 1.0;
    auto sender = stream_sender(b);
    ASSERT_TRUE(sender);
    EXPECT_TRUE(block_on(sender->send_waiting(u)));
  };
  testing_support::LogCapture logs;
  // The refresh lists the open orders while the placement of mine-1 waits
  // for its answer: the exchange lists it already.
  bybit->open_orders = {earlier, by_hand, mine_listed};
  // The take-over asks for the order by itself (its creation time), then
  // the refresh asks for it as for every active order.
  bybit->before_create = [&](const std::string&) {
    ASSERT_TRUE(b.refresh.send());
    ASSERT_TRUE(eventually([&] { return asked_for(*bybit, "earlier") == 2; }));
  };
  auto mine = limit_request(1, 100);
  mine.client_order_id = ent::ClientOrderId("mine-1");
  ASSERT_TRUE(block_on(b.trader->place_order(Exchange::BybitLinear, mine)));
  bybit->before_create = nullptr;
  ASSERT_TRUE(b.refresh.send());  // taken over once
  ASSERT_TRUE(eventually([&] { return asked_for(*bybit, "earlier") == 3; }));
  push("earlier", ent::OrderStatus::Filled);

  std::vector<std::pair<std::string, ent::OrderStatus>> seen;
  ASSERT_TRUE(eventually([&] {
    for (const auto& u : drain(rx)) seen.emplace_back(u.client_order_id, u.status);
    return seen.size() >= 3;
  }));
  std::this_thread::sleep_for(50ms);
  for (const auto& u : drain(rx)) seen.emplace_back(u.client_order_id, u.status);
  using S = ent::OrderStatus;
  // mine-1's creation comes from asking for it once its answer came (no
  // push told it), as for any placement a refresh overtook.
  const std::multiset<std::pair<std::string, S>> once(seen.begin(), seen.end());
  EXPECT_EQ(once, (std::multiset<std::pair<std::string, S>>{
                      {"earlier", S::Created}, {"earlier", S::Filled}, {"mine-1", S::Created}}));
  EXPECT_EQ(seen.front(), std::make_pair(std::string("earlier"), S::Created));
  const auto active = orders_of(*b.trader);
  EXPECT_TRUE(std::any_of(active.begin(), active.end(), [](const ActiveOrder& o) {
    return o.client_order_id == "earlier" && o.params.side == ent::OrderSide::Sell && o.params.price == 120.0;
  }));
  EXPECT_EQ(count_lines(logs, "was open on the account when the run started; taking it over"), 1u);
  const auto calls = bybit->recorded();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "open_orders"), 1);
}

// What is kept of the reports is bounded: the oldest orders are forgotten,
// and their events are reported again.
TEST(ExchangeTraderSubscription, TheReportsKeptAreBounded) {
  OrderReports reports(2);
  auto update = [](const char* id) {
    ent::UnifiedOrderUpdate u;
    u.client_order_id = id;
    u.status = ent::OrderStatus::Filled;
    return u;
  };
  for (const char* id : {"a", "b", "c"}) ASSERT_TRUE(reports.admit(update(id)));
  EXPECT_FALSE(reports.admit(update("b")));
  EXPECT_FALSE(reports.admit(update("c")));
  EXPECT_TRUE(reports.admit(update("a")));
}

// --- every order followed to its end ---------------------------------------------------------

using S = ent::OrderStatus;

// An order event of a limit order of size 1 with `remain` left, on
// `market`.
ent::UnifiedOrderUpdate event(const std::string& id, S status, double remain,
                              Exchange market = Exchange::BybitLinear) {
  ent::UnifiedOrderUpdate u;
  u.exchange = market;
  u.client_order_id = id;
  u.order_type = ent::OrderType(ent::OrderType::Kind::Limit);
  u.status = status;
  u.size = 1.0;
  u.remain_size = remain;
  u.filled_size = 1.0 - remain;
  return u;
}

// The key of order `id` on Bybit linear, the market the events above are of.
OrderKey key(const std::string& id) { return OrderKey{Exchange::BybitLinear, id}; }

// What is reported of an order never repeats and never goes back: its
// creation once and not after a fill, a fill only when it leaves less than
// the last one reported, every other state once (a resting one never after
// a fill), an end once and after it only a larger fill, as the end's
// correction. Events without a client order id always pass.
TEST(ExchangeTraderReports, AnOrdersReportsNeitherRepeatNorGoBack) {
  struct Step {
    S status;
    double remain;
    bool admitted;
  };
  const std::vector<std::pair<const char*, std::vector<Step>>> cases{
      {"created, filled in steps, ended",
       {{S::Created, 1, true},
        {S::Created, 1, false},
        {S::PartiallyFilled, 0.75, true},
        {S::Created, 1, false},
        {S::PartiallyFilled, 0.75, false},
        {S::PartiallyFilled, 0.8, false},
        {S::PartiallyFilled, 0.5, true},
        {S::Filled, 0, true},
        {S::PartiallyFilled, 0.25, false},
        {S::Cancelled, 0.5, false},
        {S::Filled, 0, false}}},
      {"amended while open", {{S::Created, 1, true}, {S::Created, 0.5, true}, {S::Created, 0.5, false}}},
      {"an end first, then the fill it missed",
       {{S::Cancelled, 1, true},
        {S::Created, 1, false},
        {S::PartiallyFilled, 0.75, true},
        {S::PartiallyFilled, 0.75, false},
        {S::PartiallyFilledCancelled, 0.75, false},
        {S::PartiallyFilledCancelled, 0.5, true},
        {S::PartiallyFilled, 0.9, false},
        {S::Cancelled, 1, false}}},
      {"other statuses once",
       {{S::Untriggered, 1, true},
        {S::Untriggered, 1, false},
        {S::Triggered, 1, true},
        {S::Created, 1, true},
        {S::Triggered, 1, false},
        {S::Rejected, 1, true},
        {S::Rejected, 1, false}}},
      {"a resting state never after a fill",
       {{S::Untriggered, 1, true}, {S::PartiallyFilled, 0.5, true}, {S::Triggered, 0.5, false}}},
      {"a Filled end is final whatever it says was filled",
       {{S::Filled, 1, true}, {S::PartiallyFilledCancelled, 0.5, false}, {S::Filled, 0, false}}},
  };
  for (const auto& [name, steps] : cases) {
    SCOPED_TRACE(name);
    OrderReports reports;
    for (std::size_t i = 0; i < steps.size(); ++i)
      EXPECT_EQ(reports.admit(event("o", steps[i].status, steps[i].remain)), steps[i].admitted) << "step " << i;
  }
  // A correction goes out as the order's end: a fill reported after a
  // Cancelled end ends it as partly filled and cancelled.
  OrderReports corrected;
  ASSERT_TRUE(corrected.admit(event("o", S::Cancelled, 1)));
  auto late_fill = event("o", S::PartiallyFilled, 0.6);
  ASSERT_TRUE(corrected.admit(late_fill));
  EXPECT_EQ(late_fill.status, S::PartiallyFilledCancelled);
  EXPECT_DOUBLE_EQ(late_fill.filled_size, 0.4);
  OrderReports reports;
  EXPECT_TRUE(reports.admit(event("", S::Filled, 0)));
  EXPECT_TRUE(reports.admit(event("", S::Filled, 0)));
}

// The creation of an open order found by asking the exchange goes out only
// for an order the trader follows of which nothing was reported, and then
// stands for the order's creation: the stream's own report of it is a
// repeat. It never follows a creation, a fill, another state or an end.
TEST(ExchangeTraderReports, ACreationFoundByAskingGoesOutOnlyBeforeAnythingElseOfItsOrder) {
  struct Step {
    bool found;  // found by asking, else pushed
    S status;
    double remain;
    bool admitted;
  };
  const std::vector<std::pair<const char*, std::vector<Step>>> cases{
      {"found first",
       {{true, S::Created, 1, true},
        {false, S::Created, 1, false},
        {true, S::Created, 1, false},
        {false, S::PartiallyFilled, 0.5, true},
        {false, S::Filled, 0, true}}},
      {"pushed first", {{false, S::Created, 1, true}, {true, S::Created, 1, false}}},
      {"a fill first", {{false, S::PartiallyFilled, 0.5, true}, {true, S::Created, 1, false}}},
      {"a stop's state first", {{false, S::Untriggered, 1, true}, {true, S::Untriggered, 1, false}}},
      {"a stop found resting",
       {{true, S::Untriggered, 1, true}, {false, S::Untriggered, 1, false}, {false, S::Triggered, 1, true}}},
      {"an end first", {{false, S::Cancelled, 1, true}, {true, S::Created, 1, false}}},
  };
  TrackedOrder followed;
  followed.client_order_id = "o";
  followed.size = 1.0;
  for (const auto& [name, steps] : cases) {
    SCOPED_TRACE(name);
    OrderReports reports;
    reports.track(followed);
    EXPECT_TRUE(reports.awaiting_creation(key("o")));
    for (std::size_t i = 0; i < steps.size(); ++i) {
      auto u = event("o", steps[i].status, steps[i].remain);
      EXPECT_EQ(steps[i].found ? reports.admit_creation(u) : reports.admit(u), steps[i].admitted) << "step " << i;
    }
    EXPECT_FALSE(reports.awaiting_creation(key("o")));
  }
  // An order the trader does not follow has no creation to tell.
  OrderReports reports;
  EXPECT_FALSE(reports.awaiting_creation(key("o")));
  EXPECT_FALSE(reports.admit_creation(event("o", S::Created, 1)));
  EXPECT_TRUE(reports.admit(event("o", S::Created, 1)));
}

// The refresh and the stream learning of a placed order's creation about
// together: it goes out once, whichever comes first, and not at all after
// an end the stream reported while the exchange was asked.
TEST(ExchangeTraderSubscription, AnOrdersCreationLearnedByThePushAndTheRefreshReachesTheChannelOnce) {
  KeysFile file;
  Built b;
  auto rx = subscribed_quiet_bybit(b, file);
  ASSERT_TRUE(eventually([&] { return b.streams.started_markets().size() == 1; }));
  auto bybit = b.markets.client(Exchange::BybitLinear);
  auto push = [&](const std::string& id, S status, double remain) {
    EXPECT_TRUE(block_on(stream_sender(b)->send_waiting(event(id, status, remain))));
  };
  for (const char* id : {"asked-first", "pushed-while-asked", "filled-while-asked"}) {
    ASSERT_TRUE(block_on(b.trader->place_order(Exchange::BybitLinear, request_with_id(id))));
    bybit->order_status[id] = S::Created;
  }
  // The stream's reports come while the exchange is asked: each order's
  // answer says it is open.
  bybit->before_get_order = [&push, asked = bybit.get(), sent = std::set<std::string>{}]() mutable {
    if (asked_for(*asked, "pushed-while-asked") == 1 && sent.insert("created").second)
      push("pushed-while-asked", S::Created, 1.0);
    if (asked_for(*asked, "filled-while-asked") == 1 && sent.insert("filled").second)
      push("filled-while-asked", S::Filled, 0.0);
  };
  ASSERT_TRUE(b.refresh.send());
  ASSERT_TRUE(eventually([&] { return asked_for(*bybit, "filled-while-asked") == 1; }));
  std::vector<ent::UnifiedOrderUpdate> seen;
  ASSERT_TRUE(eventually([&] {
    for (auto& u : drain(rx)) seen.push_back(std::move(u));
    return seen.size() == 3;
  }));
  push("asked-first", S::Created, 1.0);  // the stream's late report of it
  ASSERT_TRUE(b.refresh.send());
  ASSERT_TRUE(eventually([&] { return asked_for(*bybit, "pushed-while-asked") == 2; }));
  std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(drain(rx).empty());
  std::map<std::string, std::vector<S>> got;
  for (const auto& u : seen) got[u.client_order_id].push_back(u.status);
  EXPECT_EQ(got, (std::map<std::string, std::vector<S>>{{"asked-first", {S::Created}},
                                                        {"pushed-while-asked", {S::Created}},
                                                        {"filled-while-asked", {S::Filled}}}));
  // The creation found carries the order as the exchange holds it, nothing filled.
  const auto found = std::find_if(seen.begin(), seen.end(), [](const auto& u) { return u.client_order_id == "asked-first"; });
  ASSERT_NE(found, seen.end());
  EXPECT_EQ((std::tuple{found->exchange_order_id, found->size, found->filled_size, found->remain_size}),
            (std::tuple{std::string("x-asked-first"), 1.0, 0.0, 1.0}));
}

// An order is followed from its placement until its end is reported (or it
// is refused), and not at all when its end came before the placement's
// answer; its fills are noted. A bounded number is followed, the oldest
// going first.
TEST(ExchangeTraderReports, AnOrderIsFollowedUntilItsEndIsReported) {
  auto order = [](const char* id) {
    TrackedOrder t;
    t.client_order_id = id;
    t.size = 1.0;
    return t;
  };
  auto ids = [](const OrderReports& r) {
    std::vector<std::string> out;
    for (const auto& t : r.tracked()) out.push_back(t.client_order_id);
    return out;
  };
  OrderReports reports;
  ASSERT_TRUE(reports.admit(event("early", S::Filled, 0)));
  for (const char* id : {"early", "rests", "fills", "refused", "partly"}) reports.track(order(id));
  ASSERT_TRUE(reports.admit(event("partly", S::PartiallyFilled, 0.75)));
  ASSERT_TRUE(reports.admit(event("fills", S::Filled, 0)));
  ASSERT_TRUE(reports.admit(event("refused", S::Rejected, 1)));
  EXPECT_EQ(ids(reports), (std::vector<std::string>{"rests", "partly"}));
  EXPECT_EQ(reports.find(key("partly"))->filled, 0.25);
  EXPECT_TRUE(reports.ended(key("fills")));
  EXPECT_FALSE(reports.ended(key("refused")));
  EXPECT_FALSE(reports.find(key("fills")));

  OrderReports few(16, 2);
  for (const char* id : {"a", "b", "c"}) few.track(order(id));
  EXPECT_EQ(ids(few), (std::vector<std::string>{"b", "c"}));
}

// A long run's ended orders leave bounded tables: past `capacity` orders
// the oldest are forgotten, while the latest ones' late events are still
// recognised and refused.
TEST(ExchangeTraderReports, ManyEndedOrdersLeaveTheTablesBounded) {
  constexpr int kOrders = 5000;
  constexpr std::size_t kKept = 16;
  OrderReports reports(kKept, 4);
  auto id = [](int i) { return "o" + std::to_string(i); };
  for (int i = 0; i < kOrders; ++i) {
    reports.claim(key(id(i)));
    TrackedOrder t;
    t.client_order_id = id(i);
    t.size = 1.0;
    reports.track(t);
    ASSERT_TRUE(reports.admit(event(id(i), S::Created, 1)));
    ASSERT_TRUE(reports.admit(event(id(i), i % 2 ? S::Filled : S::Cancelled, i % 2 ? 0 : 1)));
  }
  EXPECT_TRUE(reports.tracked().empty());
  std::size_t known = 0;
  for (int i = 0; i < kOrders; ++i) known += reports.known(event(id(i), S::Filled, 0)) ? 1 : 0;
  EXPECT_EQ(known, kKept);
  for (int i = kOrders - static_cast<int>(kKept); i < kOrders; ++i) {
    EXPECT_TRUE(reports.ended(key(id(i))));
    EXPECT_FALSE(reports.admit(event(id(i), S::Created, 1))) << id(i);  // a late stream event
  }
  EXPECT_FALSE(reports.ended(key(id(0))));
}

// An id placed again once its order is over names a new order: its
// creation, fills and end are reported afresh and it is followed, while a
// late event of an earlier order (its exchange id), coming while the
// placement waits for its answer or after, is admitted as that order's own:
// a repeat goes no further, a larger fill after its end goes out as its
// correction, and neither touches the new order. An id placed again while
// its order is open changes nothing. One the exchange refuses is the
// earlier order's again, whole.
TEST(ExchangeTraderReports, AnIdPlacedAgainOnceItsOrderIsOverIsANewOrder) {
  auto of = [](const char* exchange_id, S status, double remain) {
    auto u = event("again", status, remain);
    u.exchange_order_id = exchange_id;
    return u;
  };
  auto followed = [](const char* exchange_id) {
    TrackedOrder t;
    t.client_order_id = "again";
    t.exchange_order_id = exchange_id;
    t.size = 1.0;
    return t;
  };
  struct Late {
    ent::UnifiedOrderUpdate update;
    bool admitted;  // then as the correction of its end
  };
  struct Case {
    const char* name;
    std::vector<ent::UnifiedOrderUpdate> first;  // the first order's reports, all admitted
    bool again;                                  // whether the placement names a new order
    std::vector<Late> late;                      // the first order's events while the placement waits
  };
  const std::vector<Case> cases{
      {"filled",
       {of("x1", S::Created, 1), of("x1", S::Filled, 0)},
       true,
       {{of("x1", S::Created, 1), false}, {of("x1", S::Filled, 0), false}, {of("x1", S::PartiallyFilled, 0.5), false}}},
      {"cancelled",
       {of("x1", S::Created, 1), of("x1", S::Cancelled, 1)},
       true,
       {{of("x1", S::Created, 1), false},
        {of("x1", S::Cancelled, 1), false},
        {of("x1", S::PartiallyFilled, 0.5), true},
        {of("x1", S::PartiallyFilledCancelled, 0.5), false}}},
      {"rejected", {of("x1", S::Rejected, 1)}, true, {{of("x1", S::Rejected, 1), false}}},
      {"its end first heard",
       {of("x1", S::Filled, 0)},
       true,
       {{of("x1", S::Created, 1), false}, {of("x1", S::Filled, 0), false}}},
      {"still open", {of("x1", S::Created, 1), of("x1", S::PartiallyFilled, 0.5)}, false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OrderReports reports;
    EXPECT_FALSE(reports.claim(key("again")));
    reports.track(followed("x1"));
    for (auto u : c.first) ASSERT_TRUE(reports.admit(u));
    ASSERT_EQ(reports.claim(key("again")), c.again);
    if (!c.again) {
      EXPECT_FALSE(reports.admit(of("x1", S::Created, 1)));
      EXPECT_TRUE(reports.find(key("again")));
      continue;
    }
    EXPECT_FALSE(reports.ended(key("again")));
    for (auto [u, admitted] : c.late) {
      EXPECT_EQ(reports.admit(u), admitted) << ent::debug_string(u.status);
      if (admitted) {
        EXPECT_EQ(u.status, S::PartiallyFilledCancelled);
      }
    }
    EXPECT_FALSE(reports.ended(key("again")));
    reports.placed_again(key("again"), false);
    reports.track(followed("x2"));
    EXPECT_EQ(reports.find(key("again"))->exchange_order_id, "x2");
    EXPECT_TRUE(reports.admit(of("x2", S::Created, 1)));
    EXPECT_FALSE(reports.admit(of("x2", S::Created, 1)));
    auto fill = of("x2", S::PartiallyFilled, 0.75);
    ASSERT_TRUE(reports.admit(fill));
    EXPECT_EQ(fill.status, S::PartiallyFilled);  // a fill, not a correction of the earlier end
    EXPECT_EQ(reports.find(key("again"))->filled, 0.25);
    EXPECT_TRUE(reports.admit(of("x2", S::Filled, 0)));
    EXPECT_TRUE(reports.ended(key("again")));
    EXPECT_FALSE(reports.find(key("again")));
    // And a third time: neither earlier order's events are the new one's.
    ASSERT_TRUE(reports.claim(key("again")));
    EXPECT_FALSE(reports.admit(of("x2", S::Filled, 0)));  // a repeat of the second order's end
    (void)reports.admit(of("x1", S::Filled, 0));           // the first order's, news of it or not
    EXPECT_FALSE(reports.ended(key("again")));
    EXPECT_TRUE(reports.admit(of("x3", S::Created, 1)));
  }
  // Refused, the id is the earlier order's again, with its exchange id and
  // those of the orders before it: its end stands, and the next order of
  // the id is told apart from both, a larger fill of the earlier one still
  // correcting its end.
  OrderReports reports;
  reports.claim(key("again"));
  ASSERT_TRUE(reports.admit(of("x0", S::Filled, 0)));
  ASSERT_TRUE(reports.claim(key("again")));
  reports.placed_again(key("again"), false);
  ASSERT_TRUE(reports.admit(of("x1", S::Cancelled, 1)));
  ASSERT_TRUE(reports.claim(key("again")));
  reports.placed_again(key("again"), true);
  EXPECT_TRUE(reports.ended(key("again")));
  ASSERT_TRUE(reports.claim(key("again")));
  reports.placed_again(key("again"), false);
  EXPECT_FALSE(reports.admit(of("x0", S::Filled, 0)));
  EXPECT_FALSE(reports.admit(of("x1", S::Cancelled, 1)));
  auto correction = of("x1", S::PartiallyFilledCancelled, 0.5);
  EXPECT_TRUE(reports.admit(correction));
  EXPECT_FALSE(reports.ended(key("again")));
  auto fill = of("x2", S::PartiallyFilled, 0.5);
  ASSERT_TRUE(reports.admit(fill));
  EXPECT_EQ(fill.status, S::PartiallyFilled);
}

// The orders an earlier run kept are asked for however many there are (the
// file that kept them bounds them): the bound counts the run's own cancelled
// orders, and lets the oldest of those go.
TEST(ExchangeTraderReports, TheOrdersAnEarlierRunKeptAreAskedForPastTheBound) {
  auto order = [](const std::string& id) {
    TrackedOrder t;
    t.client_order_id = id;
    t.size = 1.0;
    return t;
  };
  UnconfirmedEnds ends(4);
  std::vector<std::string> expected;
  for (int i = 0; i < 10; ++i) {
    ends.add(order("kept" + std::to_string(i)), true);
    expected.push_back("kept" + std::to_string(i));
    if (i % 3 == 0) ends.add(order("own" + std::to_string(i)));
  }
  for (const int i : {6, 9}) expected.push_back("own" + std::to_string(i));
  ends.add(order("own10"));
  ends.add(order("own11"));
  expected.insert(expected.end(), {"own10", "own11"});
  std::vector<std::string> asked;
  for (const auto& t : ends.list()) asked.push_back(t.client_order_id);
  std::sort(asked.begin(), asked.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(asked, expected);
}

// Past the bound of the orders followed (or of the cancelled orders asked
// for), the orders let go of are told in one warning a minute at most: the
// first by its id at once, the next ones counted and told together once a
// minute has passed since the last warning.
TEST(ExchangeTraderReports, OrdersLetGoOfForTheBoundAreCountedInOneWarningAMinute) {
  auto order = [](int i) {
    TrackedOrder t;
    t.client_order_id = "o" + std::to_string(i);
    t.size = 1.0;
    return t;
  };
  OrderReports reports(16384, 4);
  UnconfirmedEnds ends(4);
  struct Holder {
    const char* name;
    std::function<void(int)> add;
    std::function<void(std::chrono::steady_clock::time_point)> tell;
    std::string fate;  // what the warning says becomes of each
  };
  // An order let go of by the followed orders is still in the active
  // orders (the ticks list it); a cancelled one's end is no longer asked for.
  const std::vector<Holder> holders{
      {"followed", [&](int i) { reports.track(order(i)); }, [&](auto now) { reports.tell_untracked(now); },
       "followed through the active orders alone (the ticks list it and a refresh asks for it while they hold it)"},
      {"cancelled", [&](int i) { ends.add(order(i)); }, [&](auto now) { ends.tell_let_go(now); },
       "no longer asked for"},
  };
  for (const auto& h : holders) {
    SCOPED_TRACE(h.name);
    testing_support::LogCapture logs(lx_core::log::Level::Warn);
    auto warnings = [&] {
      std::vector<std::string> out;
      for (const auto& r : logs.records()) out.push_back(r.message);
      return out;
    };
    for (int i = 0; i < 700; ++i) h.add(i);  // 696 let go of: o0 to o695
    ASSERT_EQ(warnings().size(), 1u);
    EXPECT_NE(warnings()[0].find("order o0 on bybit_linear is " + h.fate + ", and so is the oldest"), std::string::npos)
        << warnings()[0];
    h.tell(std::chrono::steady_clock::now());  // within the minute
    EXPECT_EQ(warnings().size(), 1u);
    const auto later = std::chrono::steady_clock::now() + 61s;
    h.tell(later);
    ASSERT_EQ(warnings().size(), 2u);
    EXPECT_NE(warnings()[1].find("695 more are " + h.fate + " since the last warning, the latest order o695 on "
                                 "bybit_linear"),
              std::string::npos)
        << warnings()[1];
    h.add(700);  // within a minute of that warning
    h.tell(later + 59s);
    EXPECT_EQ(warnings().size(), 2u);
    h.tell(later + 61s);
    ASSERT_EQ(warnings().size(), 3u);
    EXPECT_NE(warnings()[2].find("1 more is " + h.fate), std::string::npos) << warnings()[2];
    h.tell(later + 200s);  // nothing left to tell
    EXPECT_EQ(warnings().size(), 3u);
  }
}

// The correction of an earlier order's end, pushed while a placement under
// its id waits for its answer, reaches the channel as that order's (its
// exchange id, its end with the fill); taken, the new order is told as its
// own and a further correction of the earlier one leaves the new order's
// place in the active orders as it is; refused, the id is the earlier
// order's again, whose correction is not told twice.
TEST(ExchangeTraderReports, AnEarlierOrdersCorrectionWhileItsIdIsPlacedAgainIsThatOrders) {
  auto of = [](const char* exchange_id, S status, double filled) {
    auto u = event("again", status, 0.5 - filled);
    u.exchange_order_id = exchange_id;
    u.size = 0.5;
    u.filled_size = filled;
    u.price = 100.0;
    return u;
  };
  for (const bool refused : {false, true}) {
    SCOPED_TRACE(refused ? "refused" : "taken");
    KeysFile file;
    Built b;
    auto updates = subscribed_quiet_bybit(b, file);
    ASSERT_TRUE(eventually([&] { return b.streams.started_markets().size() == 1; }));
    auto client = b.markets.client(Exchange::BybitLinear);
    // The first order's end cannot be asked for: it is told as seen, unconfirmed.
    client->get_order_failures.emplace(
        "again", ExchangeError{K::Send, "Unable to send GET request: refused", std::nullopt}.to_error());
    {
      std::lock_guard g(client->mu);
      client->placed_ids = {"x-first", "x-second"};
    }
    ASSERT_TRUE(block_on(b.trader->place_order(Exchange::BybitLinear, request_with_id("again"))));
    ent::CancelOrderRequest cancel;
    cancel.currency_pair = CurrencyPair{"BTC", "USDT"};
    cancel.order_id = ent::ClientOrderId("again");
    ASSERT_TRUE(block_on(b.trader->cancel_order(Exchange::BybitLinear, cancel)));
    std::vector<ent::UnifiedOrderUpdate> got;
    auto told = [&] {
      for (auto& u : drain(updates)) got.push_back(u);
      return got.size();
    };
    ASSERT_TRUE(eventually([&] { return told() == 1; }));
    EXPECT_EQ((std::tuple{got[0].status, got[0].filled_size, got[0].exchange_order_id}),
              (std::tuple{S::Cancelled, 0.0, std::string("x-first")}));

    // Placed again; its answer waits.
    std::promise<void> answer;
    client->before_create = [waiting = answer.get_future().share()](const std::string&) { waiting.wait(); };
    if (refused)
      client->create_failure = exchange_failure({K::InvalidOrder, "OrderLinkedID is duplicate", 110072});
    auto again = std::async(std::launch::async, [&] {
      return block_on(b.trader->place_order(Exchange::BybitLinear, request_with_id("again"))).has_value();
    });
    ASSERT_TRUE(eventually([&] {
      const auto calls = client->recorded();
      return std::count(calls.begin(), calls.end(), "create") == 2;
    }));
    auto sender = stream_sender(b);
    ASSERT_TRUE(block_on(sender->send_waiting(of("x-first", S::PartiallyFilledCancelled, 0.2))));
    ASSERT_TRUE(eventually([&] { return told() == 2; }));
    EXPECT_EQ((std::tuple{got[1].status, got[1].filled_size, got[1].exchange_order_id}),
              (std::tuple{S::PartiallyFilledCancelled, 0.2, std::string("x-first")}));
    answer.set_value();
    EXPECT_EQ(again.get(), !refused);

    if (refused) {
      ASSERT_TRUE(block_on(sender->send_waiting(of("x-first", S::PartiallyFilledCancelled, 0.2))));
      ASSERT_TRUE(block_on(sender->send_waiting(of("x-first", S::PartiallyFilledCancelled, 0.3))));
      ASSERT_TRUE(eventually([&] { return told() >= 3; }));
      EXPECT_DOUBLE_EQ(got[2].filled_size, 0.3);
      continue;
    }
    ASSERT_TRUE(block_on(sender->send_waiting(of("x-second", S::Created, 0))));
    ASSERT_TRUE(eventually([&] { return told() == 3; }));
    EXPECT_EQ((std::pair{got[2].status, got[2].exchange_order_id}), (std::pair{S::Created, std::string("x-second")}));
    // The engine lists the new order, then handles the earlier one's
    // further correction as it handles every update.
    {
      auto g = block_on(b.trader->get_active_orders()->write());
      g->push_back(ActiveOrder::new_({"BTC", "USDT"}, Exchange::BybitLinear, ent::OrderSide::Buy, 0.5, 100,
                                     std::nullopt, std::nullopt, false, "again", "x-second"));
    }
    ASSERT_TRUE(block_on(sender->send_waiting(of("x-first", S::PartiallyFilledCancelled, 0.3))));
    ASSERT_TRUE(eventually([&] { return told() == 4; }));
    EXPECT_EQ((std::tuple{got[3].status, got[3].filled_size, got[3].exchange_order_id}),
              (std::tuple{S::PartiallyFilledCancelled, 0.3, std::string("x-first")}));
    OrderUpdateContext ctx;
    ctx.active_orders = b.trader->get_active_orders();
    ASSERT_TRUE(block_on(ExchangeTrader::handle_order_update(got[3], ctx)));
    const auto listed = orders_of(*b.trader);
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ((std::tuple{listed[0].exchange_order_id, listed[0].params.quantity}),
              (std::tuple{std::string("x-second"), 0.5}));
    auto fill = of("x-second", S::PartiallyFilled, 0.1);
    ASSERT_TRUE(block_on(sender->send_waiting(fill)));
    ASSERT_TRUE(eventually([&] { return told() == 5; }));
    EXPECT_EQ((std::pair{got[4].status, got[4].filled_size}), (std::pair{S::PartiallyFilled, 0.1}));
  }
}

// An order is known by its market and its id: the same id on two markets
// is two orders, each reported, followed and settled apart.
TEST(ExchangeTraderReports, OneIdOnTwoMarketsIsTwoOrders) {
  const OrderKey bybit{Exchange::BybitLinear, "dup-1"};
  const OrderKey binance{Exchange::BinanceLinear, "dup-1"};
  OrderReports reports;
  UnconfirmedEnds unconfirmed;
  for (const auto& k : {bybit, binance}) {
    TrackedOrder t;
    t.client_order_id = k.id;
    t.exchange = k.exchange;
    t.size = 1.0;
    reports.claim(k);
    reports.track(t);
    unconfirmed.add(t);
    EXPECT_TRUE(reports.admit(event(k.id, S::Created, 1, k.exchange)));
  }
  ASSERT_TRUE(reports.admit(event("dup-1", S::Cancelled, 1, Exchange::BybitLinear)));
  EXPECT_TRUE(reports.ended(bybit));
  EXPECT_FALSE(reports.ended(binance));
  EXPECT_FALSE(reports.find(bybit));
  EXPECT_TRUE(reports.find(binance));
  auto fill = event("dup-1", S::PartiallyFilled, 0.75, Exchange::BinanceLinear);
  ASSERT_TRUE(reports.admit(fill));
  EXPECT_EQ(fill.status, S::PartiallyFilled);  // a fill, not a correction of the other's end
  EXPECT_EQ(reports.find(binance)->filled, 0.25);
  EXPECT_TRUE(unconfirmed.confirm(bybit));
  EXPECT_FALSE(unconfirmed.confirm(bybit));
  EXPECT_TRUE(unconfirmed.contains(binance));
  ASSERT_EQ(unconfirmed.list().size(), 1u);
  EXPECT_EQ(unconfirmed.list()[0].exchange, Exchange::BinanceLinear);
}

// The cancel answer is read where the market answers with the order
// (BinanceLinear), and only as far as it reads. A seeded run of malformed
// answers never yields anything but an end with a finite filled quantity.
TEST(ExchangeTraderReports, CancelAnswersAreReadOnlyAsFarAsTheyRead) {
  struct Case {
    Exchange market;
    boost::json::value answer;
    std::optional<S> status;
    double filled;
    std::optional<double> average = std::nullopt;
  };
  using boost::json::value;
  const Case cases[] = {
      {Exchange::BinanceLinear, value{{"status", "CANCELED"}, {"executedQty", "0.125"}}, S::PartiallyFilledCancelled, 0.125},
      // The fills' average: "avgPrice" where it is given and not 0, else
      // "cumQuote" over "executedQty"; nothing where neither says it.
      {Exchange::BinanceLinear, value{{"status", "CANCELED"}, {"executedQty", "0.002"}, {"cumQuote", "78.00000"}},
       S::PartiallyFilledCancelled, 0.002, 39000},
      {Exchange::BinanceLinear,
       value{{"status", "CANCELED"}, {"executedQty", "0.002"}, {"cumQuote", "78"}, {"avgPrice", "38999.5"}},
       S::PartiallyFilledCancelled, 0.002, 38999.5},
      {Exchange::BinanceLinear,
       value{{"status", "FILLED"}, {"executedQty", "0.5"}, {"cumQuote", "50"}, {"avgPrice", "0.00000"}}, S::Filled,
       0.5, 100},
      {Exchange::BinanceLinear, value{{"status", "CANCELED"}, {"executedQty", "0"}, {"cumQuote", "0"}}, S::Cancelled, 0},
      {Exchange::BinanceLinear, value{{"status", "CANCELED"}, {"executedQty", "0.5"}, {"cumQuote", "x"}},
       S::PartiallyFilledCancelled, 0.5},
      // As the client's record of the answer writes it.
      {Exchange::BinanceLinear, value{{"status", "CANCELED"}, {"executed_qty", "0.004"}, {"cum_quote", "402"}},
       S::PartiallyFilledCancelled, 0.004, 100500},
      {Exchange::BinanceLinear, value{{"status", "CANCELED"}, {"executedQty", "0"}}, S::Cancelled, 0},
      {Exchange::BinanceLinear, value{{"status", "EXPIRED"}, {"executedQty", 0.5}}, S::PartiallyFilledCancelled, 0.5},
      {Exchange::BinanceLinear, value{{"status", "FILLED"}, {"executedQty", "1"}}, S::Filled, 1},
      {Exchange::BinanceLinear, value{{"status", "NEW"}, {"executedQty", "0"}}, std::nullopt, 0},
      {Exchange::BinanceLinear, value{{"status", "CANCELED"}, {"executedQty", "-1"}}, std::nullopt, 0},
      {Exchange::BinanceLinear, value{{"status", "CANCELED"}, {"executedQty", "1e999"}}, std::nullopt, 0},
      {Exchange::BinanceLinear, value{{"status", "CANCELED"}, {"executedQty", "nan"}}, std::nullopt, 0},
      {Exchange::BinanceLinear, value{{"status", "CANCELED"}}, std::nullopt, 0},
      {Exchange::BinanceLinear, value("CANCELED"), std::nullopt, 0},
      {Exchange::BybitLinear, value{{"status", "CANCELED"}, {"executedQty", "0.5"}}, std::nullopt, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(boost::json::serialize(c.answer));
    const auto read = cancel_answer(c.market, c.answer);
    ASSERT_EQ(read.has_value(), c.status.has_value());
    if (!read) continue;
    EXPECT_EQ(read->status, *c.status);
    EXPECT_EQ(read->filled, c.filled);
    ASSERT_EQ(read->average_price.has_value(), c.average.has_value());
    if (c.average) {
      EXPECT_NEAR(*read->average_price, *c.average, 1e-9 * *c.average);
    }
  }

  // Binance's documented answer, read by its client and handed over as the
  // trader gets it.
  auto record = lx_core::serde::from_str<lx_exchanges::common::usd_futures::CancelOrderResult>(
      R"({"clientOrderId":"c1","cumQty":"0.002","cumQuote":"78.00000","executedQty":"0.002","orderId":283194212,)"
      R"("origQty":"0.010","origType":"LIMIT","price":"39000","reduceOnly":false,"side":"BUY","positionSide":"BOTH",)"
      R"("status":"CANCELED","stopPrice":"0","closePosition":false,"symbol":"BTCUSDT","timeInForce":"GTC",)"
      R"("type":"LIMIT","updateTime":1571110484038,"workingType":"CONTRACT_PRICE","priceProtect":false,)"
      R"("priceMatch":"NONE","selfTradePreventionMode":"NONE","goodTillDate":0})");
  ASSERT_TRUE(record) << record.error().to_string();
  auto handed = ex::to_order_response(
      lx_exchanges::common::usd_futures::unified_order(std::move(record).value(), Exchange::BinanceLinear));
  ASSERT_TRUE(handed);
  const auto documented = cancel_answer(Exchange::BinanceLinear, handed->orig);
  ASSERT_TRUE(documented) << boost::json::serialize(handed->orig);
  EXPECT_EQ(documented->status, S::PartiallyFilledCancelled);
  EXPECT_EQ(documented->filled, 0.002);
  EXPECT_NEAR(documented->average_price.value_or(0), 39000, 1e-6);

  std::mt19937 rng(52);
  auto pick = [&](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng); };
  const std::vector<std::string> statuses{"CANCELED", "EXPIRED", "FILLED", "NEW", "", "canceled", "EXPIRED_IN_MATCH"};
  const std::string alphabet = "0123456789.eE+-naif x";
  auto random_value = [&]() -> value {
    switch (pick(6)) {
      case 0: {
        std::string t;
        for (std::size_t i = pick(12); i > 0; --i) t += alphabet[pick(alphabet.size())];
        return value(t);
      }
      case 1:
        return value(std::ldexp(std::uniform_real_distribution<double>(-1, 1)(rng), static_cast<int>(pick(2100)) - 1050));
      case 2:
        return value(static_cast<std::int64_t>(rng()) - (1LL << 31));
      case 3:
        return value(statuses[pick(statuses.size())]);
      case 4:
        return value(boost::json::array{1, "x"});
      default:
        return value(nullptr);
    }
  };
  for (int i = 0; i < 5000; ++i) {
    boost::json::object answer;
    if (pick(4) != 0) answer["status"] = pick(3) == 0 ? random_value() : value(statuses[pick(statuses.size())]);
    if (pick(4) != 0) answer["executedQty"] = random_value();
    if (pick(2) != 0) answer["cumQuote"] = random_value();
    if (pick(4) == 0) answer["avgPrice"] = random_value();
    const auto read = cancel_answer(Exchange::BinanceLinear, value(answer));
    if (!read) continue;
    SCOPED_TRACE(boost::json::serialize(answer));
    ASSERT_TRUE(std::isfinite(read->filled) && read->filled >= 0.0);
    if (read->average_price) {
      ASSERT_TRUE(std::isfinite(*read->average_price) && *read->average_price > 0.0);
    }
    ASSERT_TRUE(read->status == S::Filled || read->status == S::Cancelled ||
                read->status == S::PartiallyFilledCancelled);
    if (read->status != S::Filled) {
      ASSERT_EQ(read->status == S::PartiallyFilledCancelled, read->filled > 0.0);
    }
  }
}

ent::OrderRequest typed_request(const std::string& id, ent::OrderType type, bool reduce_only = false) {
  auto r = request_with_id(id);
  r.order_type = type;
  r.reduce_only = reduce_only;
  return r;
}

// Every order placed is followed, whatever its type, until its end is seen:
// the refresh asks for a market order, a reduce-only one and a stop order as
// for a resting limit, reports each end it finds once, and asks no more for
// an order that has ended. The open ones, of which nothing was reported,
// have their creation reported once, as the stream reports a new order of
// their kind (a stop order not triggered yet rests as Untriggered).
TEST(ExchangeTraderActiveOrders, TheRefreshAsksForEveryOrderPlacedUntilItEnds) {
  Built b;
  build_quiet(b, {creds(ent::CredentialsKind::BybitLinear)});
  auto bybit = b.markets.client(Exchange::BybitLinear);
  auto updates = block_on(b.trader->subscribe_order_update(SignalSender{})).value();
  using K2 = ent::OrderType::Kind;
  for (const auto& r : {typed_request("market", ent::OrderType(K2::Market)),
                        typed_request("reduce", ent::OrderType(K2::Limit), true),
                        typed_request("stop", ent::OrderType::stop_market(ent::Direction::Up, 120)),
                        typed_request("resting", ent::OrderType(K2::Limit))})
    ASSERT_TRUE(block_on(b.trader->place_order(Exchange::BybitLinear, r)));
  bybit->order_status = {{"market", S::Filled}, {"reduce", S::Filled}, {"stop", S::Untriggered}, {"resting", S::Created}};
  ASSERT_TRUE(b.refresh.send());
  std::map<std::string, S> reported;
  ASSERT_TRUE(eventually([&] {
    for (const auto& u : drain(updates)) EXPECT_TRUE(reported.emplace(u.client_order_id, u.status).second);
    return reported.size() == 4;
  }));
  EXPECT_EQ(reported, (std::map<std::string, S>{
                          {"market", S::Filled}, {"reduce", S::Filled}, {"stop", S::Untriggered}, {"resting", S::Created}}));

  ASSERT_TRUE(b.refresh.send());
  ASSERT_TRUE(eventually([&] { return asked_for(*bybit, "resting") == 2; }));
  EXPECT_EQ(asked_for(*bybit, "stop"), 2);
  EXPECT_EQ(asked_for(*bybit, "market"), 1);
  EXPECT_EQ(asked_for(*bybit, "reduce"), 1);
  std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(drain(updates).empty());
}

// A confirmed cancellation takes the order out of the active orders before
// cancel_order returns; its end is reported once, with the exchange's final
// filled quantity and the fills' average price: from the answer where it
// says them (Binance's), else from the stream's end push when it comes
// first, else from the exchange's order query. When the exchange cannot
// answer, the end carries what the trader has seen, and a later report of a
// larger fill goes out as its correction; nothing else of the order follows.
TEST(ExchangeTraderOrders, ACancelledOrdersEndCarriesTheExchangesFinalFill) {
  struct Case {
    const char* name;
    ent::CredentialsKind kind;
    boost::json::value answer;
    std::optional<double> pushed_remain;  // a partial fill pushed before the cancel, at 100.5
    std::optional<S> queried;             // what the order query answers (else it fails)
    double queried_filled;
    bool end_pushed;                      // the stream pushes the end (0.3 filled at 99.5) after the answer
    S status;
    double filled;
    double price;
    long queries;                         // how often the order was asked for
    bool stop = false;                    // a stop-limit order instead of a limit order
  };
  using boost::json::value;
  const value ids_only{{"orderId", "x1"}};
  const std::vector<Case> cases{
      {"learned from the query", ent::CredentialsKind::BybitLinear, ids_only, std::nullopt,
       S::PartiallyFilledCancelled, 0.4, false, S::PartiallyFilledCancelled, 0.4, 101.25, 1},
      {"nothing filled, learned from the query", ent::CredentialsKind::OkxLinear, ids_only, std::nullopt, S::Cancelled,
       0, false, S::Cancelled, 0, 100, 1},
      {"the stream's end first", ent::CredentialsKind::BybitLinear, ids_only, std::nullopt, std::nullopt, 0, true,
       S::PartiallyFilledCancelled, 0.3, 99.5, 0},
      {"Binance's answer of a partial fill", ent::CredentialsKind::BinanceLinear,
       value{{"status", "CANCELED"}, {"executedQty", "0.125"}, {"avgPrice", "98.5"}}, std::nullopt, std::nullopt, 0,
       false, S::PartiallyFilledCancelled, 0.125, 98.5, 0},
      {"Binance's documented answer: cumQuote and no avgPrice", ent::CredentialsKind::BinanceLinear,
       value{{"status", "CANCELED"}, {"executed_qty", "0.125"}, {"cum_quote", "12.3125"}}, std::nullopt, std::nullopt,
       0, false, S::PartiallyFilledCancelled, 0.125, 98.5, 0},
      {"Binance's answer of nothing filled", ent::CredentialsKind::BinanceLinear,
       value{{"status", "CANCELED"}, {"executedQty", "0"}}, std::nullopt, std::nullopt, 0, false, S::Cancelled, 0, 100,
       0},
      {"no answer: what was seen", ent::CredentialsKind::BitgetLinear, ids_only, 0.75, std::nullopt, 0, false,
       S::PartiallyFilledCancelled, 0.25, 100.5, 2},
      {"a stop order, no answer: the fills' average", ent::CredentialsKind::BybitLinear, ids_only, 0.75,
       std::nullopt, 0, false, S::PartiallyFilledCancelled, 0.25, 100.5, 2, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Exchange market = ent::kind_exchange(c.kind);
    KeysFile file;
    file.write("[" + entry(std::string(ent::to_string(market)).c_str()) + "]");
    Built b;
    b.interval = 3600;
    b.build({creds(c.kind)}, file.path);
    auto updates = block_on(b.trader->subscribe_order_update(b.refresh)).value();
    ASSERT_TRUE(eventually([&] { return b.streams.started_markets().size() == 1; }));
    auto client = b.markets.client(market);
    client->cancel_record = c.answer;
    if (c.queried) {
      client->order_status["gone"] = *c.queried;
      client->filled["gone"] = c.queried_filled;
      client->average["gone"] = c.queried_filled > 0 ? 101.25 : 100.0;
    } else {
      client->get_order_failures.emplace(
          "gone", ExchangeError{K::Send, "Unable to send GET request: refused", std::nullopt}.to_error());
    }
    auto placed = limit_request(1, 100);
    placed.client_order_id = ent::ClientOrderId("gone");
    placed.side = ent::OrderSide::Sell;
    if (c.stop) placed.order_type = ent::OrderType::stop_limit(ent::Direction::Down, 99.0);
    ASSERT_TRUE(block_on(b.trader->place_order(market, placed)));
    {
      auto g = block_on(b.trader->get_active_orders()->write());  // as the engine lists it
      g->push_back(ActiveOrder::new_({"BTC", "USDT"}, market, ent::OrderSide::Sell, 1, 100, std::nullopt,
                                     std::nullopt, false, "gone", "x1"));
    }
    auto sender = stream_sender(b);
    if (c.pushed_remain) {
      auto fill = event("gone", S::PartiallyFilled, *c.pushed_remain, market);
      fill.price = 100.5;
      ASSERT_TRUE(block_on(sender->send_waiting(fill)));
    }
    const auto before = drain(updates).size();

    ent::CancelOrderRequest cancel;
    cancel.currency_pair = CurrencyPair{"BTC", "USDT"};
    cancel.order_id = ent::ClientOrderId("gone");
    ASSERT_TRUE(block_on(b.trader->cancel_order(market, cancel)));
    EXPECT_TRUE(orders_of(*b.trader).empty());
    if (c.end_pushed) {
      auto end = event("gone", S::PartiallyFilledCancelled, 0.7, market);
      end.price = 99.5;
      ASSERT_TRUE(block_on(sender->send_waiting(end)));
    }
    std::vector<ent::UnifiedOrderUpdate> ends;
    ASSERT_TRUE(eventually([&] {
      for (auto& u : drain(updates)) ends.push_back(u);
      return !ends.empty();
    }));
    {
      const auto& u = ends.at(0);
      EXPECT_EQ(u.status, c.status);
      EXPECT_DOUBLE_EQ(u.filled_size, c.filled);
      EXPECT_DOUBLE_EQ(u.remain_size, 1.0 - c.filled);
      EXPECT_DOUBLE_EQ(u.price, c.price);
      EXPECT_EQ(u.client_order_id, "gone");
    }
    // Asked again while it cannot answer.
    EXPECT_GE(asked_for(*client, "gone"), c.queries);
    EXPECT_LE(asked_for(*client, "gone"), c.queries < 2 ? c.queries : 10);
    // The stream's own report of the end, and a late fill no larger, go no
    // further; a larger fill corrects the end.
    ASSERT_TRUE(block_on(sender->send_waiting(event("gone", S::Cancelled, 1, market))));
    ASSERT_TRUE(block_on(sender->send_waiting(event("gone", S::PartiallyFilled, 1.0 - c.filled, market))));
    auto larger = event("gone", S::PartiallyFilled, 0.1, market);
    larger.price = 97.0;
    ASSERT_TRUE(block_on(sender->send_waiting(larger)));
    ASSERT_TRUE(block_on(sender->send_waiting(event("other", S::Filled, 0, market))));
    ASSERT_TRUE(eventually([&] {
      for (auto& u : drain(updates)) ends.push_back(u);
      return !ends.empty() && ends.back().client_order_id == "other";
    }));
    // "other", never heard of, is taken over before its end.
    ASSERT_EQ(ends.size(), 4u);
    EXPECT_EQ((std::pair{ends[2].client_order_id, ends[2].status}), (std::pair{std::string("other"), S::Created}));
    EXPECT_EQ(ends[1].status, S::PartiallyFilledCancelled);
    EXPECT_DOUBLE_EQ(ends[1].filled_size, 0.9);
    EXPECT_DOUBLE_EQ(ends[1].price, 97.0);
    EXPECT_EQ(before, c.pushed_remain ? 1u : 0u);
  }
}

// A cancelled order whose end the exchange could not confirm is not
// forgotten: the refresh after a reconnection asks for it, and so does the
// first refresh of the next run after a stop, with nothing asked while the
// run is stopped; the exchange's fill then follows the end seen as its
// correction, and the order is asked for no more.
TEST(ExchangeTraderOrders, ACancelledOrdersUnconfirmedEndIsAskedForByEveryRefreshAndAcrossAStop) {
  KeysFile file;
  Built b;
  auto updates = subscribed_quiet_bybit(b, file);
  ASSERT_TRUE(eventually([&] { return b.streams.started_markets().size() == 1; }));
  auto client = b.markets.client(Exchange::BybitLinear);
  std::vector<ent::UnifiedOrderUpdate> got;
  auto reports_of = [&](const std::string& id) {
    for (auto& u : drain(updates)) got.push_back(u);
    std::vector<ent::UnifiedOrderUpdate> out;
    for (const auto& u : got)
      if (u.client_order_id == id) out.push_back(u);
    return out;
  };
  auto cancel_unanswered = [&](const std::string& id) {
    client->get_order_failures.emplace(
        id, ExchangeError{K::Send, "Unable to send GET request: refused", std::nullopt}.to_error());
    auto placed = limit_request(1, 100);
    placed.client_order_id = ent::ClientOrderId(id);
    ASSERT_TRUE(block_on(b.trader->place_order(Exchange::BybitLinear, placed)));
    ent::CancelOrderRequest cancel;
    cancel.currency_pair = CurrencyPair{"BTC", "USDT"};
    cancel.order_id = ent::ClientOrderId(id);
    ASSERT_TRUE(block_on(b.trader->cancel_order(Exchange::BybitLinear, cancel)));
    ASSERT_TRUE(eventually([&] { return reports_of(id).size() == 1; }));
    EXPECT_EQ(reports_of(id).at(0).status, S::Cancelled);
  };
  auto answer = [&](const std::string& id) {
    client->get_order_failures.erase(id);
    client->order_status[id] = S::PartiallyFilledCancelled;
    client->filled[id] = 0.4;
    client->average[id] = 101.0;
  };
  auto expect_corrected = [&](const std::string& id) {
    ASSERT_TRUE(eventually([&] { return reports_of(id).size() == 2; }));
    const auto end = reports_of(id).at(1);
    EXPECT_EQ(end.status, S::PartiallyFilledCancelled);
    EXPECT_DOUBLE_EQ(end.filled_size, 0.4);
    EXPECT_DOUBLE_EQ(end.price, 101.0);
  };

  // The refresh after a reconnection, while the task learning the end
  // waits a second before asking again.
  testing_support::LogCapture logs;
  cancel_unanswered("reconnected");
  ASSERT_TRUE(eventually([&] { return asked_for(*client, "reconnected") == 3; }));
  answer("reconnected");
  ASSERT_TRUE(b.refresh.send());
  expect_corrected("reconnected");
  EXPECT_EQ(asked_for(*client, "reconnected"), 4);
  // Its end was told at the cancel: the refresh's answer is its correction,
  // and says so, not that the order ended unseen.
  EXPECT_TRUE(has_line(logs, "Order reconnected on bybit_linear had 0.4 filled by its end, more than the 0 reported"));
  EXPECT_FALSE(has_line(logs, "[REFRESH] Order reconnected"));

  // A stop and the next run's start.
  cancel_unanswered("stopped");
  auto settled = std::async([stopped = b.trader->order_streams().stop()]() mutable { return block_on(stopped.recv()); });
  ASSERT_EQ(settled.wait_for(3s), std::future_status::ready);
  const long before = asked_for(*client, "stopped");
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(asked_for(*client, "stopped"), before);
  answer("stopped");
  b.trader->order_streams().restart();
  ASSERT_TRUE(b.refresh.send());
  expect_corrected("stopped");

  // Confirmed: neither the refresh nor the learning asks again.
  const long asked = asked_for(*client, "stopped") + asked_for(*client, "reconnected");
  ASSERT_TRUE(b.refresh.send());
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(asked_for(*client, "stopped") + asked_for(*client, "reconnected"), asked);
  EXPECT_EQ(reports_of("stopped").size() + reports_of("reconnected").size(), 4u);
}

// The client order ids the kept-orders file beside `keys` (with its journal)
// holds once its store has written what it knows.
std::set<std::string> kept_in_file(const std::string& keys) {
  EXPECT_TRUE(KeptOrders::beside(keys)->flush(3s));
  auto orders = read_kept_orders(keys + ".unsettled.db");
  EXPECT_TRUE(orders);
  std::set<std::string> out;
  if (orders)
    for (const auto& o : *orders) out.insert(o.client_order_id);
  return out;
}

// Every order placed is in the kept-orders file from its placement until its
// end has reached the strategy (the test's own hand-over tells the trader,
// as the runtime's does), as this process's while its run goes on: a stop
// leaves there every order the run follows whose end it has not seen (one
// resting, one whose placement outcome is unknown) as no one's, never one
// whose end was told; the trader's own next run follows them again, as
// this process's. The next trader on the keys file asks for them: the one
// open and partly filled is followed from then on (it joins the active
// orders, its creation and its fill are told once, and it stays in the
// file until its end is told), the one that filled is told after its
// creation and leaves the file once it was, and a second refresh tells
// nothing more.
TEST(ExchangeTraderOrders, AStopKeepsTheOrdersWhoseEndTheRunDidNotSeeForTheNextRun) {
  KeysFile file;
  Built first;
  auto first_updates = subscribed_quiet_bybit(first, file);
  ASSERT_TRUE(eventually([&] { return first.streams.started_markets().size() == 1; }));
  auto place = [&](const std::string& id) {
    auto request = limit_request(1, 100);
    request.client_order_id = ent::ClientOrderId(id);
    return block_on(first.trader->place_order(Exchange::BybitLinear, request));
  };
  ASSERT_TRUE(place("rests"));
  ASSERT_TRUE(place("ended"));
  ent::UnifiedOrderUpdate filled;
  filled.exchange = Exchange::BybitLinear;
  filled.client_order_id = "ended";
  filled.order_type = ent::OrderType(ent::OrderType::Kind::Limit);
  filled.status = ent::OrderStatus::Filled;
  filled.size = filled.filled_size = 1.0;
  ASSERT_TRUE(block_on(stream_sender(first)->send_waiting(filled)));
  std::vector<ent::UnifiedOrderUpdate> first_told;
  ASSERT_TRUE(eventually([&] {
    for (auto& u : drain(first_updates)) first_told.push_back(u);
    return std::any_of(first_told.begin(), first_told.end(),
                       [](const auto& u) { return u.status == ent::OrderStatus::Filled; });
  }));
  // Placed and not seen to end: in the file, the end not told yet too.
  EXPECT_EQ(kept_in_file(file.path), (std::set<std::string>{"rests", "ended"}));
  for (const auto& u : first_told) first.trader->order_streams().told(u);
  EXPECT_EQ(kept_in_file(file.path), std::set<std::string>{"rests"});
  first.markets.client(Exchange::BybitLinear)->create_failure =
      exchange_failure({K::Send, "reset", std::nullopt, true});
  ASSERT_FALSE(place("lost"));
  const auto store = KeptOrders::beside(file.path);
  const auto owners = [&] {
    EXPECT_TRUE(store->flush(3s));
    std::set<std::string> out;
    if (auto orders = read_kept_orders(file.path + ".unsettled.db"))
      for (const auto& o : *orders) out.insert(o.owner);
    return out;
  };
  EXPECT_EQ(owners(), std::set<std::string>{store->owner_id()});
  const auto stop = [](Built& b) {
    auto settled =
        std::async([stopped = b.trader->order_streams().stop()]() mutable { return block_on(stopped.recv()); });
    ASSERT_EQ(settled.wait_for(5s), std::future_status::ready);
  };
  stop(first);
  EXPECT_EQ(kept_in_file(file.path), (std::set<std::string>{"rests", "lost"}));
  EXPECT_EQ(owners(), std::set<std::string>{""});
  first.trader->order_streams().restart();
  EXPECT_EQ(kept_in_file(file.path), (std::set<std::string>{"rests", "lost"}));
  EXPECT_EQ(owners(), std::set<std::string>{store->owner_id()});
  stop(first);
  EXPECT_EQ(kept_in_file(file.path), (std::set<std::string>{"rests", "lost"}));
  EXPECT_EQ(owners(), std::set<std::string>{""});

  Built next;
  auto bybit = next.markets.client(Exchange::BybitLinear);
  bybit->order_status = {{"rests", ent::OrderStatus::PartiallyFilled}, {"lost", ent::OrderStatus::Filled}};
  bybit->filled = {{"lost", 1.0}};
  auto updates = subscribed_quiet_bybit(next, file);
  ASSERT_TRUE(next.refresh.send());
  std::vector<ent::UnifiedOrderUpdate> told;
  ASSERT_TRUE(eventually([&] {
    for (auto& u : drain(updates)) told.push_back(u);
    return told.size() >= 4;
  }));
  const auto of = [&](const std::string& id) {
    std::vector<std::pair<ent::OrderStatus, double>> out;
    for (const auto& u : told)
      if (u.client_order_id == id) out.emplace_back(u.status, u.filled_size);
    return out;
  };
  using Told = std::vector<std::pair<ent::OrderStatus, double>>;
  EXPECT_EQ(of("rests"), (Told{{ent::OrderStatus::Created, 0.0}, {ent::OrderStatus::PartiallyFilled, 0.25}}));
  EXPECT_EQ(of("lost"), (Told{{ent::OrderStatus::Created, 0.0}, {ent::OrderStatus::Filled, 1.0}}));
  const auto active = orders_of(*next.trader);
  ASSERT_EQ(active.size(), 1u);
  EXPECT_EQ(active[0].client_order_id, "rests");
  EXPECT_DOUBLE_EQ(active[0].params.quantity, 0.75);
  EXPECT_EQ(kept_in_file(file.path), (std::set<std::string>{"rests", "lost"}));
  for (const auto& u : told) next.trader->order_streams().told(u);
  EXPECT_EQ(kept_in_file(file.path), std::set<std::string>{"rests"});
  const long asked = asked_for(*bybit, "rests");
  ASSERT_TRUE(next.refresh.send());
  ASSERT_TRUE(eventually([&] { return asked_for(*bybit, "rests") > asked; }));
  std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(drain(updates).empty());
  EXPECT_EQ(asked_for(*bybit, "lost"), 1);
  stop(next);
  EXPECT_EQ(kept_in_file(file.path), std::set<std::string>{"rests"});
  (void)first_updates;
}

// A kept order whose end the refresh learns as the run stops: the pass is
// held after the exchange answered (the active orders are held meanwhile)
// and the stop ends it there, before its report. The order stays in the
// file for the next run, which tells its end; it leaves the file once its
// end has reached the strategy.
TEST(ExchangeTraderOrders, AKeptOrderWhoseEndAStopCutsShortStaysForTheNextRun) {
  KeysFile file;
  {
    KeptOrders earlier(file.path + ".unsettled.db");
    earlier.keep(std::make_shared<std::atomic<bool>>(true),
                 KeptOrder{Exchange::BybitLinear, CurrencyPair{"BTC", "USDT"}, "cut", "", 1.0, std::nullopt});
    ASSERT_TRUE(earlier.flush(3s));
  }
  Built first;
  auto bybit = first.markets.client(Exchange::BybitLinear);
  bybit->order_status = {{"cut", ent::OrderStatus::Cancelled}};
  std::promise<void> asking, answer;
  std::shared_future<void> answered = answer.get_future().share();
  std::atomic<bool> once{true};
  bybit->before_get_order = [&] {
    if (!once.exchange(false)) return;
    asking.set_value();
    answered.wait();
  };
  auto first_updates = subscribed_quiet_bybit(first, file);
  ASSERT_TRUE(eventually([&] { return first.streams.started_markets().size() == 1; }));
  ASSERT_TRUE(first.refresh.send());
  ASSERT_EQ(asking.get_future().wait_for(10s), std::future_status::ready);
  std::optional<std::future<void>> settled;
  {
    // The answer is read with the active orders held: the stop comes
    // before its report can go out.
    auto held = block_on(first.trader->get_active_orders()->write());
    answer.set_value();
    settled.emplace(
        std::async([stopped = first.trader->order_streams().stop()]() mutable { (void)block_on(stopped.recv()); }));
    std::this_thread::sleep_for(50ms);
    (void)held;
  }
  ASSERT_EQ(settled->wait_for(10s), std::future_status::ready);
  std::vector<ent::UnifiedOrderUpdate> first_told = drain(first_updates);
  for (const auto& u : first_told) first.trader->order_streams().told(u);
  const bool told_first = std::any_of(first_told.begin(), first_told.end(), [](const auto& u) {
    return u.client_order_id == "cut" && u.status == ent::OrderStatus::Cancelled;
  });
  EXPECT_EQ(kept_in_file(file.path).contains("cut"), !told_first);

  Built next;
  next.markets.client(Exchange::BybitLinear)->order_status = {{"cut", ent::OrderStatus::Cancelled}};
  auto updates = subscribed_quiet_bybit(next, file);
  ASSERT_TRUE(next.refresh.send());
  std::vector<ent::UnifiedOrderUpdate> told;
  if (!told_first) {
    ASSERT_TRUE(eventually([&] {
      for (auto& u : drain(updates)) told.push_back(u);
      return std::any_of(told.begin(), told.end(), [](const auto& u) { return u.status == ent::OrderStatus::Cancelled; });
    }));
    for (const auto& u : told) next.trader->order_streams().told(u);
  }
  EXPECT_EQ(kept_in_file(file.path), std::set<std::string>{});
  std::size_t ends = 0;
  for (const auto* all : {&first_told, &told})
    for (const auto& u : *all) ends += u.client_order_id == "cut" && u.status == ent::OrderStatus::Cancelled;
  EXPECT_EQ(ends, 1u);
}

// A cancel answered just before the run stops, whose answer does not say
// what filled and whose stream push has not come: the stop does not settle
// before the order's end is on the update channel (the run's last hand-over
// takes what waits there), told with what the trader has seen, and kept
// with it in the kept-orders file for the next run to correct.
TEST(ExchangeTraderOrders, ACancelAnsweredJustBeforeAStopHasItsEndSentBeforeTheStopSettles) {
  KeysFile file;
  Built b;
  b.cancel_end_wait = 2s;  // far longer than the stop takes
  auto updates = subscribed_quiet_bybit(b, file);
  ASSERT_TRUE(eventually([&] { return b.streams.started_markets().size() == 1; }));
  auto placed = limit_request(1, 100);
  placed.client_order_id = ent::ClientOrderId("late");
  ASSERT_TRUE(block_on(b.trader->place_order(Exchange::BybitLinear, placed)));
  ent::CancelOrderRequest cancel;
  cancel.currency_pair = CurrencyPair{"BTC", "USDT"};
  cancel.order_id = ent::ClientOrderId("late");
  ASSERT_TRUE(block_on(b.trader->cancel_order(Exchange::BybitLinear, cancel)));
  auto settled = std::async([stopped = b.trader->order_streams().stop()]() mutable { return block_on(stopped.recv()); });
  ASSERT_EQ(settled.wait_for(3s), std::future_status::ready);
  const auto told = drain(updates);
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(told[0].client_order_id, "late");
  EXPECT_EQ(told[0].status, ent::OrderStatus::Cancelled);
  // The end the strategy has had is kept with the order.
  b.trader->order_streams().told(told[0]);
  ASSERT_TRUE(KeptOrders::beside(file.path)->flush(3s));
  const auto kept = KeptOrders::beside(file.path)->list();
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].client_order_id, "late");
  EXPECT_EQ(kept[0].end_filled, std::optional<double>(0.0));
}

// A run's end stops the keys-file watcher and every stream, each told to
// stop as a removal, and nothing starts them until the next run does; then
// every stream of the file starts again. Before the first subscription, and
// once the trader is gone, the handle does nothing.
TEST(ExchangeTraderSubscription, StreamsStopWithTheRunAndStartAgainWithTheNext) {
  KeysFile file;
  file.write("[" + entry("bybit_linear") + "," + entry("okx_linear") + "]");
  Built b;
  b.build({}, file.path, 20ms);
  const OrderStreams streams = b.trader->order_streams();
  streams.restart();
  std::this_thread::sleep_for(60ms);
  EXPECT_TRUE(b.streams.started_markets().empty());
  auto rx = block_on(b.trader->subscribe_order_update(b.refresh)).value();
  ASSERT_TRUE(eventually([&] { return b.streams.started_markets().size() == 2; }));

  auto settled = std::async([stopped = streams.stop()]() mutable { return block_on(stopped.recv()); });
  ASSERT_EQ(settled.wait_for(3s), std::future_status::ready);
  {
    std::lock_guard g(b.streams.mu);
    EXPECT_EQ(std::set<Exchange>(b.streams.stopped.begin(), b.streams.stopped.end()),
              (std::set<Exchange>{Exchange::BybitLinear, Exchange::OkxLinear}));
  }
  std::this_thread::sleep_for(100ms);  // five periods of the watcher
  EXPECT_EQ(b.streams.started_markets().size(), 2u);

  streams.restart();
  ASSERT_TRUE(eventually([&] { return b.streams.started_markets().size() == 4; }));
  streams.restart();  // running: nothing more
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(b.streams.started_markets().size(), 4u);

  b.trader.reset();
  EXPECT_TRUE(streams.stop().ready());
  streams.restart();
  std::this_thread::sleep_for(60ms);
  EXPECT_EQ(b.streams.started_markets().size(), 4u);
}

// A stop waits for the streams to end; the trader's end, which ends them,
// does not cut that wait short into a report of a stream left running.
TEST(ExchangeTraderSubscription, AStopOvertakenByTheTradersEndSettlesWithoutAStreamLeftRunning) {
  KeysFile file;
  file.write("[" + entry("bybit_linear") + "]");
  Built b;
  b.streams.deaf = {Exchange::BybitLinear};
  b.build({}, file.path, 20ms);
  auto rx = block_on(b.trader->subscribe_order_update(b.refresh)).value();
  ASSERT_TRUE(eventually([&] { return b.streams.started_markets().size() == 1; }));
  testing_support::LogCapture logs;
  auto settled = std::async([stopped = b.trader->order_streams().stop()]() mutable { return block_on(stopped.recv()); });
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(settled.wait_for(0s), std::future_status::timeout);  // the stream has not taken the stop
  b.trader.reset();
  ASSERT_EQ(settled.wait_for(2s), std::future_status::ready);
  EXPECT_FALSE(has_line(logs, "has not ended"));
}

// Between a run's end and the next run's start the trader asks the exchange
// nothing of its own accord: a refresh under way when the streams stop asks
// for no further order and the stop is settled once it has ended; a refresh
// asked for meanwhile, and the ticker's query of an order whose placement
// outcome is unknown, wait for the next start.
TEST(ExchangeTraderSubscription, NothingIsAskedOfTheExchangeWhileTheStreamsAreStopped) {
  KeysFile file;
  file.write("[" + entry("bybit_linear") + "]");
  Built b;
  b.build({creds(ent::CredentialsKind::BybitLinear)}, file.path, 20ms);
  auto bybit = b.markets.client(Exchange::BybitLinear);
  bybit->order_status = {{"a", ent::OrderStatus::Created}, {"b", ent::OrderStatus::Created},
                         {"u", ent::OrderStatus::Created}};
  std::promise<void> asked;
  std::promise<void> release;
  auto released = release.get_future().share();
  std::atomic<int> queries{0};
  bybit->before_get_order = [&asked, released, &queries] {
    if (queries++ != 0) return;
    asked.set_value();
    released.wait();
  };
  auto list = b.trader->get_active_orders();
  {
    auto g = block_on(list->write());
    *g = {tracked(Exchange::BybitLinear, "a"), tracked(Exchange::BybitLinear, "b")};
  }
  auto updates = block_on(b.trader->subscribe_order_update(b.refresh)).value();
  const auto queried = [&] {
    std::vector<std::string> out;
    for (const auto& call : bybit->recorded())
      if (call.rfind("get_order ", 0) == 0) out.push_back(call.substr(10));
    return out;
  };

  ASSERT_TRUE(b.refresh.send());
  asked.get_future().wait();
  auto settled = std::async([stopped = b.trader->order_streams().stop()]() mutable { return block_on(stopped.recv()); });
  EXPECT_EQ(settled.wait_for(100ms), std::future_status::timeout);  // the pass holds it
  release.set_value();
  ASSERT_EQ(settled.wait_for(2s), std::future_status::ready);
  EXPECT_EQ(queried(), (std::vector<std::string>{"a"}));

  {
    auto g = block_on(list->write());
    g->push_back(tracked(Exchange::BybitLinear, "u"));
    g->back().state_unknown = true;
  }
  ASSERT_TRUE(b.refresh.send());
  std::this_thread::sleep_for(1500ms);  // longer than the ticker's interval
  EXPECT_EQ(queried(), (std::vector<std::string>{"a"}));

  b.trader->order_streams().restart();
  ASSERT_TRUE(b.refresh.send());
  ASSERT_TRUE(eventually([&] {
    const auto q = queried();
    return std::count(q.begin(), q.end(), "u") >= 1 && std::count(q.begin(), q.end(), "b") == 1;
  }));
}

// A pushed record of the protocol's order `id`, "filled", "cancelled" or
// "partial" (half filled), made from the fake exchange's fixture record.
std::string pushed_record(const std::string& protocol, const std::string& id, const std::string& state) {
  struct Shape {
    const char* protocol;
    const char* fixture;
    const char* id_key;
    const char* status_key;
    std::array<const char*, 3> statuses;  // filled, partial, cancelled
    const char* filled_key;
    std::array<const char*, 3> filled;
  };
  static const Shape shapes[] = {
      {"okx", "okx_order", "clOrdId", "state", {"filled", "partially_filled", "canceled"}, "accFillSz", {"10", "5", "5"}},
      {"bitget", "bitget_order", "clientOid", "status", {"filled", "partially_filled", "canceled"}, "accBaseVolume",
       {"0.01", "0.005", "0.005"}},
      {"binance", "binance_order", "c", "X", {"FILLED", "PARTIALLY_FILLED", "CANCELED"}, "z", {"0.010", "0.005", "0.005"}},
      {"bybit", "bybit_order", "orderLinkId", "orderStatus", {"Filled", "PartiallyFilled", "Cancelled"}, "cumExecQty",
       {"0.01", "0.005", "0.005"}},
  };
  // "cancelled": cancelled after the partial fill.
  const std::size_t at = state == "filled" ? 0 : state == "partial" ? 1 : 2;
  const std::string shape_of = protocol == "zoomex" ? "bybit" : protocol;  // Zoomex pushes Bybit's records
  for (const auto& sh : shapes) {
    if (sh.protocol != shape_of) continue;
    auto r = exchanges_ws::testing::fixture_record(sh.fixture);
    r[sh.id_key] = id;
    r[sh.status_key] = sh.statuses[at];
    r[sh.filled_key] = sh.filled[at];
    if (shape_of == "binance") r["x"] = at == 2 ? "CANCELED" : "TRADE";
    if (shape_of == "bybit") r["leavesQty"] = at == 1 ? "0.005" : "0";
    return boost::json::serialize(r);
  }
  return {};
}

// Each stream client against the fake exchange (the market's REST client a
// fake): a market order and a reduce-only order placed before the private
// stream subscribed, and filled meanwhile, are reported once each, by the
// refresh once the stream has subscribed, and the stream's own report of
// their ends goes no further; a confirmed cancel whose fill is pushed after
// its answer is reported with that fill, and one whose fill was made while
// the stream was down with the fill the exchange reports; a stop closes the
// stream's connection, and a restart subscribes it again.
TEST(ExchangeTraderStreams, EveryOrderPlacedIsReportedOnceOnEveryStreamClient) {
  struct Case {
    const char* protocol;
    ent::CredentialsKind kind;
    const char* ws_env;
  };
  const Case cases[] = {{"bybit", ent::CredentialsKind::BybitLinear, "ORVANE_BYBIT_WS_URL"},
                        {"zoomex", ent::CredentialsKind::ZoomexLinear, "ORVANE_ZOOMEX_WS_URL"},
                        {"okx", ent::CredentialsKind::OkxLinear, "ORVANE_OKX_WS_URL"},
                        {"bitget", ent::CredentialsKind::BitgetLinear, "ORVANE_BITGET_WS_URL"},
                        {"binance", ent::CredentialsKind::BinanceLinear, "ORVANE_BINANCE_WS_URL"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.protocol);
    const std::string p = c.protocol;
    const Exchange market = ent::kind_exchange(c.kind);
    const std::string key = p + "-key-52";
    testing_support::FakeExchange fake({{key, p + "-secret-52", p + "-pass-52"}});
    ASSERT_TRUE(fake.ready());
    lx_exchanges::test::EnvGuard ws{c.ws_env, fake.ws_url()};
    lx_exchanges::test::EnvGuard rest{"ORVANE_BINANCE_REST_URL", fake.rest_url()};
    KeysFile file;
    file.write("[{\"exchange\":\"" + std::string(ent::to_string(market)) + "\",\"api_key\":\"" + key +
               "\",\"api_secret\":\"" + p + "-secret-52\",\"api_passphrase\":\"" + p +
               "-pass-52\",\"environment\":\"mainnet\"}]");
    Built b;
    b.real_streams = true;
    b.interval = 3600;
    b.cancel_end_wait = 2s;  // the pushes come after the cancel's answer
    b.cancel_query_bound = 20ms;
    auto client = b.markets.client(market);
    auto eth = info_of({"ETH", "USDT"}, 2, 2);
    eth.quanto_multiplier = 0.1;  // the OKX fixture's contracts
    client->infos = {{"BTCUSDT", info_of({"BTC", "USDT"}, 3, 2)}, {"ETH-USDT-SWAP", eth}};
    b.build({creds(c.kind)}, file.path, 50ms);
    auto push = [&](const std::vector<std::pair<std::string, std::string>>& orders) {
      std::string list;
      for (const auto& [id, state] : orders) list += (list.empty() ? "" : ",") + pushed_record(p, id, state);
      ASSERT_TRUE(fake.admin("push", "{\"protocol\":\"" + p + "\",\"api_key\":\"" + key + "\",\"orders\":[" + list + "]}"));
    };
    std::vector<std::pair<std::string, S>> seen;
    std::map<std::string, double> filled_of, price_of;  // the last report's
    auto count = [&](const std::string& id) {
      return std::count_if(seen.begin(), seen.end(), [&](const auto& e) { return e.first == id; });
    };

    // Placed and filled before the stream exists.
    using K2 = ent::OrderType::Kind;
    ASSERT_TRUE(block_on(b.trader->place_order(market, typed_request("market", ent::OrderType(K2::Market)))));
    ASSERT_TRUE(block_on(b.trader->place_order(market, typed_request("reduce", ent::OrderType(K2::Limit), true))));
    client->order_status = {{"market", S::Filled}, {"reduce", S::Filled}};
    auto rx = block_on(b.trader->subscribe_order_update(b.refresh)).value();
    std::atomic<bool> reading{true};
    std::mutex seen_mu;
    std::thread reader([&] {
      while (reading) {
        auto got = rx.try_recv();
        if (!got) {
          std::this_thread::sleep_for(2ms);
          continue;
        }
        std::lock_guard g(seen_mu);
        seen.emplace_back(got->client_order_id, got->status);
        filled_of[got->client_order_id] = got->filled_size;
        price_of[got->client_order_id] = got->price;
      }
    });
    auto locked = [&](auto f) {
      std::lock_guard g(seen_mu);
      return f();
    };
    ASSERT_TRUE(fake.admin("wait_subscribed", "{\"count\":1,\"protocol\":\"" + p + "\"}"));
    ASSERT_TRUE(eventually([&] { return locked([&] { return count("market") == 1 && count("reduce") == 1; }); }, 10s));
    push({{"market", "filled"}, {"reduce", "filled"}, {"marker-1", "filled"}});
    // The markers are orders the run never heard of: each is taken over
    // (its creation) before its fill.
    ASSERT_TRUE(eventually([&] { return locked([&] { return count("marker-1") == 2; }); }, 10s));

    // A confirmed cancel whose fill is pushed after the answer: the push
    // reports the fill, then the end with it.
    ASSERT_TRUE(block_on(b.trader->place_order(market, typed_request("cancelled", ent::OrderType(K2::Limit)))));
    client->order_status["cancelled"] = S::Created;
    ent::CancelOrderRequest cancel;
    cancel.currency_pair = CurrencyPair{"BTC", "USDT"};
    cancel.order_id = ent::ClientOrderId("cancelled");
    ASSERT_TRUE(block_on(b.trader->cancel_order(market, cancel)));
    push({{"cancelled", "partial"}, {"cancelled", "cancelled"}, {"marker-2", "filled"}});
    ASSERT_TRUE(eventually([&] { return locked([&] { return count("marker-2") == 2; }); }, 10s));
    locked([&] {
      EXPECT_EQ(count("market"), 1);
      EXPECT_EQ(count("reduce"), 1);
      std::vector<S> cancelled;
      std::map<std::string, std::vector<S>> markers;
      for (const auto& [id, status] : seen) {
        if (id == "market" || id == "reduce") {
          EXPECT_EQ(status, S::Filled) << id;
        } else if (id == "cancelled") {
          cancelled.push_back(status);
        } else if (id.starts_with("marker-")) {
          markers[id].push_back(status);
        }
      }
      EXPECT_EQ(cancelled, (std::vector<S>{S::PartiallyFilled, S::PartiallyFilledCancelled}));
      EXPECT_EQ(markers, (std::map<std::string, std::vector<S>>{{"marker-1", {S::Created, S::Filled}},
                                                                {"marker-2", {S::Created, S::Filled}}}));
      return true;
    });

    // An outage: the order fills while the stream is down, its cancel is
    // answered before the refresh, and the order query fails many more
    // times than a give-up after 30 s would have allowed: the end goes out
    // with what was seen, and the exchange's fill follows as its correction
    // once the query answers.
    ASSERT_TRUE(block_on(b.trader->place_order(market, typed_request("outage", ent::OrderType(K2::Limit)))));
    ASSERT_TRUE(fake.admin("refuse_connections", "{\"count\":1000}"));
    ASSERT_TRUE(fake.admin("drop", "{\"mode\":\"abort\",\"protocol\":\"" + p + "\"}"));
    client->order_status["outage"] = S::PartiallyFilledCancelled;
    client->filled["outage"] = 0.004;
    client->average["outage"] = 101.5;
    {
      std::lock_guard g(client->mu);
      client->failing_queries["outage"] = 40;
    }
    cancel.order_id = ent::ClientOrderId("outage");
    ASSERT_TRUE(block_on(b.trader->cancel_order(market, cancel)));
    ASSERT_TRUE(eventually([&] { return locked([&] { return count("outage") == 2; }); }, 10s));
    locked([&] {
      std::vector<S> outage;
      for (const auto& [id, status] : seen)
        if (id == "outage") outage.push_back(status);
      EXPECT_EQ(outage, (std::vector<S>{S::Cancelled, S::PartiallyFilledCancelled}));
      EXPECT_DOUBLE_EQ(filled_of.at("outage"), 0.004);
      EXPECT_DOUBLE_EQ(price_of.at("outage"), 101.5);
      return true;
    });
    EXPECT_GE(asked_for(*client, "outage"), 41);
    ASSERT_TRUE(fake.admin("refuse_connections", "{\"count\":0}"));
    ASSERT_TRUE(fake.admin("wait_subscribed", "{\"count\":1,\"protocol\":\"" + p + "\"}"));

    // Stopped, the connection closes; started again, it subscribes again.
    auto settled = std::async([stopped = b.trader->order_streams().stop()]() mutable {
      return block_on(stopped.recv());
    });
    ASSERT_EQ(settled.wait_for(5s), std::future_status::ready);
    auto open_connections = [&] {
      std::size_t n = 0;
      const auto list = exchanges_ws::testing::admin_get(fake, "connections");
      if (!list.is_array()) return std::size_t{99};
      for (const auto& conn : list.as_array())
        if (conn.at("protocol").as_string() == p && conn.at("open").as_bool()) ++n;
      return n;
    };
    EXPECT_TRUE(eventually([&] { return open_connections() == 0; }, 2s));
    b.trader->order_streams().restart();
    EXPECT_TRUE(fake.admin("wait_subscribed", "{\"count\":1,\"protocol\":\"" + p + "\"}"));
    reading = false;
    reader.join();
  }
}

// A placement whose answer comes after the refresh that follows the stream's
// subscription (or its reconnection) has begun, its order's pushes all sent
// before the stream could take them: its order is asked for once the answer
// is known, and its end reaches the strategy once.
TEST(ExchangeTraderStreams, AnOrderPlacedWhileARefreshBeganIsAskedForOnceItsAnswerComes) {
  const std::string key = "bybit-key-65";
  testing_support::FakeExchange fake({{key, "bybit-secret-65", ""}});
  ASSERT_TRUE(fake.ready());
  lx_exchanges::test::EnvGuard ws{"ORVANE_BYBIT_WS_URL", fake.ws_url()};
  KeysFile file;
  file.write("[{\"exchange\":\"bybit_linear\",\"api_key\":\"" + key +
             "\",\"api_secret\":\"bybit-secret-65\",\"environment\":\"mainnet\"}]");
  Built b;
  b.real_streams = true;
  b.interval = 3600;
  b.cancel_query_bound = 50ms;
  auto client = b.markets.client(Exchange::BybitLinear);
  b.build({creds(ent::CredentialsKind::BybitLinear)}, file.path, 50ms);
  using K2 = ent::OrderType::Kind;
  // Each refresh pass asks for it: the count of its queries tells a pass ran.
  ASSERT_TRUE(block_on(b.trader->place_order(Exchange::BybitLinear, typed_request("probe", ent::OrderType(K2::Limit)))));
  client->order_status["probe"] = S::Created;

  std::mutex gate_mu;
  std::condition_variable gate_cv;
  std::set<std::string> released;
  client->before_create = [&](const std::string& id) {
    if (id == "probe") return;
    std::unique_lock g(gate_mu);
    gate_cv.wait(g, [&] { return released.contains(id); });
  };
  auto release = [&](const std::string& id) {
    std::lock_guard g(gate_mu);
    released.insert(id);
    gate_cv.notify_all();
  };
  auto push_filled = [&](const std::string& id) {
    ASSERT_TRUE(fake.admin("push", "{\"protocol\":\"bybit\",\"api_key\":\"" + key + "\",\"orders\":[" +
                                       pushed_record("bybit", id, "filled") + "]}"));
  };
  std::vector<ent::UnifiedOrderUpdate> got;
  OrderUpdateReceiver rx;
  auto reports_of = [&](const std::string& id) {
    for (auto& u : drain(rx)) got.push_back(u);
    return std::count_if(got.begin(), got.end(), [&](const auto& u) { return u.client_order_id == id; });
  };
  auto creates = [&] {
    const auto calls = client->recorded();
    return std::count(calls.begin(), calls.end(), "create");
  };
  auto place = [&](const std::string& id) {
    return std::async(std::launch::async, [&, id] {
      return block_on(b.trader->place_order(Exchange::BybitLinear, typed_request(id, ent::OrderType(K2::Market))))
          .has_value();
    });
  };

  // Before the first subscription: placed, filled and pushed while the
  // subscription waits unanswered; the subscription's refresh runs while
  // the placement's answer is still on its way.
  ASSERT_TRUE(fake.admin("hold_subscriptions", "{\"on\":true}"));
  rx = block_on(b.trader->subscribe_order_update(b.refresh)).value();
  auto early = place("early");
  ASSERT_TRUE(eventually([&] { return creates() == 2; }));  // its create was sent
  client->order_status["early"] = S::Filled;
  push_filled("early");
  ASSERT_TRUE(fake.admin("hold_subscriptions", "{\"on\":false}"));
  ASSERT_TRUE(fake.admin("wait_subscribed", "{\"count\":1,\"protocol\":\"bybit\"}"));
  ASSERT_TRUE(eventually([&] { return asked_for(*client, "probe") >= 1; }, 10s));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(asked_for(*client, "early"), 0);
  release("early");
  ASSERT_TRUE(early.get());
  ASSERT_TRUE(eventually([&] { return reports_of("early") == 1; }, 5s));

  // An outage: the placement's answer is slow, its order fills and is
  // pushed while the stream is down, and the refresh after the reconnection
  // runs before the answer comes.
  auto slow = place("slow");
  ASSERT_TRUE(eventually([&] { return creates() == 3; }));
  ASSERT_TRUE(fake.admin("refuse_connections", "{\"count\":1000}"));
  ASSERT_TRUE(fake.admin("drop", "{\"mode\":\"abort\",\"protocol\":\"bybit\"}"));
  client->order_status["slow"] = S::Filled;
  push_filled("slow");
  std::this_thread::sleep_for(100ms);
  const long passes = asked_for(*client, "probe");
  ASSERT_TRUE(fake.admin("refuse_connections", "{\"count\":0}"));
  ASSERT_TRUE(fake.admin("wait_subscribed", "{\"count\":1,\"protocol\":\"bybit\"}"));
  ASSERT_TRUE(eventually([&] { return asked_for(*client, "probe") > passes; }, 10s));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(asked_for(*client, "slow"), 0);
  release("slow");
  ASSERT_TRUE(slow.get());
  ASSERT_TRUE(eventually([&] { return reports_of("slow") == 1; }, 5s));

  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(reports_of("early"), 1);
  EXPECT_EQ(reports_of("slow"), 1);
  // The resting probe, placed before the stream could carry its creation,
  // is reported created once, whatever the number of passes asking for it.
  EXPECT_EQ(reports_of("probe"), 1);
  for (const auto& u : got) EXPECT_EQ(u.status, u.client_order_id == "probe" ? S::Created : S::Filled) << u.client_order_id;
}

}  // namespace
}  // namespace orvane::trader::exchange_trader
