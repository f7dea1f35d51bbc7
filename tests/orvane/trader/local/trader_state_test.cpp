/*
 * Checks how a trader's starting state is built from a market's symbol info, and that a backtest
 * trader survives being asked for exchange state. A stub client plays the market and counts its
 * lookups in a counter shared by the tests, so a test that checks the count resets it first. The
 * last test uses no client: it reads null results and counts log records.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "lx_core/domain/exchanges/rest_caller.hpp"
#include "lx_core/domain/exchanges/traits.hpp"
#include "lx_core/runtime/block_on.hpp"
#include "orvane/trader/local/local_trader.hpp"
#include "orvane/trader/orders/mod.hpp"
#include "testing/log_capture.hpp"

namespace orvane::trader {
namespace {

namespace ex = lx_core::domain::exchanges;
namespace ent = lx_core::domain::exchanges::entities;

// Kept outside the client because get_symbol_info is const and the tests hold only the wrapped
// client.
std::atomic<int> g_calls{0};

// A market that lists BTC/USDT only, or fails every call for the pair X/Y.
class OnePairClient : public ex::RestClient<OnePairClient> {
 public:
  ent::Exchange exchange() const { return ent::Exchange::BybitLinear; }
  std::string client_id() const { return "one-pair"; }
  ex::Task<std::string> base_url() const { co_return "https://one.test"; }
  ex::Task<lx_core::Res<ent::SymbolInfoMap>> get_symbol_info(std::optional<ent::CurrencyPair> pair,
                                                             ent::ExtraParams) const {
    ++g_calls;
    if (pair && pair->base == "X") co_return lx_core::fail("timed out");
    ent::UnifiedSymbolInfo info;
    info.symbol = ent::CurrencyPair{"BTC", "USDT"};
    info.price_precision = 2;
    // The reply ignores which pair was asked for: a request for ETH/USDT succeeds but holds only
    // BTCUSDT, which is how a pair that isn't listed is played.
    co_return ent::SymbolInfoMap{{"BTCUSDT", info}};
  }
};

TEST(NewTraderState, DropsDuplicatePairsAndStoresEachPairsSymbolInfo) {
  const ent::CurrencyPair btc{"BTC", "USDT"};
  auto client = ex::make_unified_client<OnePairClient>();
  g_calls = 0;
  auto s = lx_core::runtime::block_on(new_trader_state(ent::Exchange::BybitLinear, {btc, btc}, *client));
  ASSERT_TRUE(s) << s.error().to_string();
  EXPECT_EQ(s->symbols, std::vector<ent::CurrencyPair>{btc});
  EXPECT_EQ(s->market.size(), 1u);
  EXPECT_EQ(s->market.at(btc).last_price, 0.0);
  EXPECT_EQ(s->symbol_info->at(btc).price_precision, 2);
  EXPECT_TRUE(s->available_balances.empty());
  // Two equal pairs cost one lookup, so the duplicate goes before the market is asked.
  EXPECT_EQ(g_calls.load(), 1);

  g_calls = 0;
  auto none = lx_core::runtime::block_on(new_trader_state(ent::Exchange::BybitLinear, {}, *client));
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->symbols.empty());
  EXPECT_EQ(g_calls.load(), 0);
}

TEST(NewTraderState, FailsForAPairTheMarketDoesNotListOrCannotAnswer) {
  auto client = ex::make_unified_client<OnePairClient>();
  // BTC/USDT alone would succeed; one unlisted pair fails the whole state.
  auto missing = lx_core::runtime::block_on(
      new_trader_state(ent::Exchange::BybitLinear, {{"BTC", "USDT"}, {"ETH", "USDT"}}, *client));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().to_string(), "Failed to retrieve symbol info for ETH/USDT");

  auto failed = lx_core::runtime::block_on(new_trader_state(ent::Exchange::BybitLinear, {{"X", "Y"}}, *client));
  ASSERT_FALSE(failed);
  // rfind from position 0 matches only at the start, so this tests the prefix; the cause is
  // checked next.
  EXPECT_EQ(failed.error().to_string().rfind("Failed to retrieve symbol info for X/Y: ", 0), 0u)
      << failed.error().to_string();
  EXPECT_NE(failed.error().to_string().find("timed out"), std::string::npos) << failed.error().to_string();
}

}  // namespace
}  // namespace orvane::trader

TEST(LocalTraderExchangeState, AskingForExchangeStateIsLoggedNotFatal) {
  testing_support::LogCapture cap;
  orvane::trader::local_trader::LocalTraderParams params;
  params.candle_topics = {"candles-1m-BTC/USDT-bybit"};
  params.start_date = lx_core::utils::time::UtcDateTime{};
  params.initial_capital = 1000.0;
  auto trader = orvane::trader::local_trader::LocalTrader::create(params);
  ASSERT_TRUE(trader);
  EXPECT_EQ((*trader)->get_active_orders(), nullptr);
  EXPECT_EQ((*trader)->live_state(), nullptr);
  // The capture was set up before create, so the two records must cover creation and both calls
  // together.
  EXPECT_EQ(cap.records().size(), 2u);
}
