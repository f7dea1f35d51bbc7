/*
 * Covers the trader's plain records: market data read from a candle, the active order, the check
 * on incoming order updates and the debug text of order states. Candles arrive as text fields and
 * are either built into a new MarketData by apply_update or written over an existing one by
 * assign_update. A recurring rule is that a refused input leaves the record as it was, so several
 * tests compare values after a failure. Error and log texts are compared in full, so rewording one
 * means changing it here as well.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <string>

#include "lx_core/runtime/block_on.hpp"
#include "orvane/trader/orders/order_state.hpp"
#include "orvane/trader/orders/active_order.hpp"
#include "orvane/trader/orders/common.hpp"
#include "orvane/trader/orders/market.hpp"
#include "testing/log_capture.hpp"

namespace orvane::trader {
namespace {

namespace ent = lx_core::domain::exchanges::entities;

// --- Market data from one candle ---------------------------------------------

TEST(MarketDataApplyUpdate, ReadsStartCloseAndVolumeAndKeepsTheWholeCandle) {
  // A start_time of 0 is a valid time, not a missing one. "high" feeds no field checked here, but
  // must survive in the stored candle.
  CandleData candle{{"start_time", "0"}, {"close", "42.5"}, {"high", "43"}};
  auto m = MarketData::apply_update(candle);
  ASSERT_TRUE(m) << m.error().to_string();
  EXPECT_EQ(m->last_price, 42.5);
  EXPECT_EQ(m->last_volume, 0.0);  // no "volume"
  EXPECT_EQ(m->current_time.time_since_epoch().count(), 0);
  EXPECT_EQ(m->candle, candle);

  // Times are signed milliseconds, so -1 is one millisecond before 1970 and is accepted.
  auto before_epoch = MarketData::apply_update({{"start_time", "-1"}, {"close", "1"}, {"volume", "7.25"}});
  ASSERT_TRUE(before_epoch);
  EXPECT_EQ(before_epoch->current_time.time_since_epoch().count(), -1);
  EXPECT_EQ(before_epoch->last_volume, 7.25);

  // What happens on a candle happens when it closes.
  auto with_end = MarketData::apply_update({{"start_time", "0"}, {"end_time", "60000"}, {"close", "1"}});
  ASSERT_TRUE(with_end);
  EXPECT_EQ(with_end->current_time.time_since_epoch().count(), 60000);
}

TEST(MarketDataApplyUpdate, RefusesWhatIsNotACandle) {
  struct Case {
    CandleData candle;
    const char* error;
  };
  // Being readable is not enough. 9999999999999999 parses as an integer but is refused as a time,
  // and "NaN" parses as a float but fails the finite check. A missing close and an empty one give
  // different errors, while a missing volume is no error at all.
  const Case cases[] = {
      {{}, "Failed to parse start time from candle data"},
      {{{"close", "1"}}, "Failed to parse start time from candle data"},
      {{{"start_time", "1.5"}, {"close", "1"}}, "invalid digit found in string"},
      {{{"start_time", "9999999999999999"}, {"close", "1"}}, "Failed to parse timestamp from candle data"},
      {{{"start_time", "0"}, {"close", "abc"}}, "invalid float literal"},
      {{{"start_time", "0"}, {"close", ""}}, "cannot parse float from empty string"},
      {{{"start_time", "0"}, {"close", "1"}, {"volume", "x"}}, "invalid float literal"},
      {{{"start_time", "0"}}, "update can only have candle data"},
      {{{"start_time", "0"}, {"close", "NaN"}}, "Candle close is not a finite number: NaN"},
      {{{"start_time", "0"}, {"end_time", "x"}, {"close", "1"}},
       "Failed to parse end time from candle data: invalid digit found in string"},
      {{{"start_time", "0"}, {"end_time", "9999999999999999"}, {"close", "1"}},
       "Failed to parse end time from candle data"},
      {{{"start_time", "60000"}, {"end_time", "0"}, {"close", "1"}},
       "Candle ends before it starts: end_time 0, start_time 60000"},
  };
  for (const auto& c : cases) {
    auto m = MarketData::apply_update(c.candle);
    ASSERT_FALSE(m) << c.error;
    EXPECT_EQ(m.error().to_string(), c.error);
  }
}

// One record is carried through the whole test, so each step depends on the candle the step before
// left in it.
TEST(MarketDataAssignUpdate, TakesEachCandleInPlaceAndKeepsTheRecordOnRefusal) {
  MarketData m = MarketData::blank({});
  const CandleData first{{"start_time", "0"}, {"close", "42.5"}, {"high", "43"}, {"volume", "2"}};
  ASSERT_TRUE(m.assign_update(first));
  EXPECT_EQ(m.candle, first);
  // Same fields: the texts are copied into the candle already held.
  const CandleData second{{"start_time", "60000"}, {"close", "41"}, {"high", "a much longer text than before"},
                          {"volume", "3"}};
  // The new "high" is longer than the text it replaces and must still arrive whole.
  ASSERT_TRUE(m.assign_update(second));
  EXPECT_EQ(m.candle, second);
  EXPECT_EQ(m.last_price, 41.0);
  EXPECT_EQ(m.last_volume, 3.0);
  EXPECT_EQ(m.current_time.time_since_epoch(), std::chrono::milliseconds(60000));
  // Other fields, or as many but named otherwise: the candle is replaced.
  const CandleData fewer{{"start_time", "120000"}, {"close", "40"}};
  // The volume must fall back to 0.0 here, not stay at the 3 of the candle before.
  ASSERT_TRUE(m.assign_update(fewer));
  EXPECT_EQ(m.candle, fewer);
  EXPECT_EQ(m.last_volume, 0.0);
  // Both candles have four fields and differ in one name, "low" against "high". Comparing only the
  // number of fields would take them for the same shape and could leave a stale "low" behind.
  const CandleData renamed{{"start_time", "180000"}, {"close", "39"}, {"low", "38"}, {"open", "40"}};
  const CandleData renamed_again{{"start_time", "240000"}, {"close", "38"}, {"high", "39"}, {"open", "39"}};
  ASSERT_TRUE(m.assign_update(renamed));
  ASSERT_TRUE(m.assign_update(renamed_again));
  EXPECT_EQ(m.candle, renamed_again);

  const MarketData before = m;
  // This candle has the same field names as the one held, so it qualifies for copying in place.
  // The bad close must therefore be found before any text is overwritten, or the record would end
  // up half old and half new.
  auto refused = m.assign_update({{"start_time", "300000"}, {"close", "x"}, {"high", "1"}, {"open", "1"}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(), "invalid float literal");
  EXPECT_EQ(m.candle, before.candle);
  EXPECT_EQ(m.last_price, before.last_price);
  EXPECT_EQ(m.current_time, before.current_time);
}

// --- Active orders -------------------------------------------------------------

TEST(ActiveOrderFilledQuantity, BecomesTheFilledQuantityOrIsRefusedUnchanged) {
  auto o = ActiveOrder::new_(ent::CurrencyPair{"BTC", "USDT"}, ent::Exchange::BybitLinear, ent::OrderSide::Buy, 1.0,
                             100.0, std::nullopt, 95.0, false, "cid", "eid");
  EXPECT_EQ(o.client_order_id, "cid");
  EXPECT_EQ(o.exchange_order_id, "eid");
  // The two times may be equal, as both can fall in the same millisecond.
  EXPECT_LE(o.created_time, o.updated_time);
  // The bound is a moment in September 2020 in milliseconds, so a time left at zero or counted in
  // seconds would fail.
  EXPECT_GT(o.created_time, 1'600'000'000'000);

  // The filled amount replaces params.quantity, so the 1.0 ordered can no longer be read from
  // there afterwards.
  ASSERT_TRUE(o.update_filled_quantity(0.3));
  EXPECT_EQ(o.params.quantity, 0.3);  // exactly the decimal 0.3, not 1 - 0.7
  ASSERT_TRUE(o.update_filled_quantity(-0.0));
  EXPECT_EQ(o.params.quantity, 0.0);

  // Set to a value no earlier step left behind, so the last check proves that the refused calls
  // wrote nothing.
  o.params.quantity = 2.0;
  EXPECT_FALSE(o.update_filled_quantity(std::numeric_limits<double>::quiet_NaN()));
  // 1e30 is finite, so this refusal is about size and not about NaN or infinity.
  EXPECT_FALSE(o.update_filled_quantity(1e30));
  EXPECT_EQ(o.params.quantity, 2.0);
}

// --- Order-update verification -------------------------------------------------

TEST(VerifyOrderUpdate, AcceptsFillAndLifecycleStatusesAndRefusesTheRestWithAWarning) {
  // A resting stop order's states are refused without a warning (debug only).
  using S = ent::OrderStatus;
  // Only the status is set: these updates are accepted without an order id or an exchange.
  for (S s : {S::Created, S::PartiallyFilled, S::PartiallyFilledCancelled, S::Filled, S::Cancelled, S::Triggered}) {
    ent::UnifiedOrderUpdate u;
    u.status = s;
    EXPECT_TRUE(lx_core::runtime::block_on(common::verify_order_update(u))) << ent::debug_string(s);
  }
  for (S s : {S::Untriggered, S::Deactivated, S::Active, S::Rejected, S::Updated, S::CancelRejected,
              S::ReplaceRejected, S::UselessStatus}) {
    // These two statuses are refused like the rest and differ only in the level of the log line,
    // debug instead of warn.
    const bool stop_state = s == S::Untriggered || s == S::Deactivated;
    // Made before the call, and anew for each status, so that the count below covers the line of
    // this one call.
    testing_support::LogCapture logs;
    ent::UnifiedOrderUpdate u;
    u.status = s;
    u.client_order_id = "c-1";
    u.exchange = ent::Exchange::BybitLinear;
    auto r = lx_core::runtime::block_on(common::verify_order_update(u));
    ASSERT_FALSE(r);
    const std::string name = ent::debug_string(s);
    EXPECT_EQ(r.error().to_string(),
              "[VERIFY_ORDER_UPDATE] Received order update with status " + name + ", which can't be handled locally");
    const auto records = logs.records();
    // Exactly one line is expected, so a refused stop state is still logged. The assertion also
    // guards the records[0] reads that follow.
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, stop_state ? lx_core::log::Level::Debug : lx_core::log::Level::Warn);
    EXPECT_EQ(records[0].target, "orvane::trader::common");
    EXPECT_EQ(records[0].message, "[VERIFY_EXECUTION_UPDATE] Received order update with status " + name +
                                      " of order c-1 on bybit_linear, which will not be handled locally");
  }
}

// --- Order-pool states ------------------------------------------------------------

TEST(OrderStateDebug, VariantNameFieldsAndUtcTime) {
  ent::OrderRequest req;
  req.currency_pair = ent::CurrencyPair{"BTC", "USDT"};
  // 1500 milliseconds after the epoch, chosen so that the printed time shows its fraction:
  // 00:00:01.500Z.
  const lx_core::utils::time::UtcDateTime at(std::chrono::milliseconds(1'500));
  strategy::OrderState created = strategy::order_state::CloseCreated{req, at};
  const std::string text = lx_core::fmt::debug_string(created);
  // rfind with position 0 matches only at the start of the text, so this is a prefix test; the
  // request's own fields in between are left unchecked.
  EXPECT_EQ(text.rfind("CloseCreated { associated_order_param: OrderRequest { currency_pair: ", 0), 0u) << text;
  EXPECT_NE(text.find("created_at: 1970-01-01T00:00:01.500Z }"), std::string::npos) << text;

  strategy::OrderState filled =
      strategy::order_state::OpenFilled{req, at, {Trade{1.5, ent::OrderSide::Sell, 10.0, 7, TradeType::Open}}};
  // The expected text runs through the closing brace, which pins trades as the last field. A whole
  // price prints with its decimal, 10.0, while entry_time stays a bare integer.
  EXPECT_NE(lx_core::fmt::debug_string(filled).find(
                "trades: [Trade { quantity: 1.5, side: Sell, entry_price: 10.0, entry_time: 7, trade_type: Open }] }"),
            std::string::npos)
      << lx_core::fmt::debug_string(filled);
  // The state held decides both answers: OpenFilled counts as filled, and CloseCreated does not
  // count as open.
  EXPECT_TRUE(strategy::is_filled(filled));
  EXPECT_FALSE(strategy::is_open(created));
}

}  // namespace
}  // namespace orvane::trader
