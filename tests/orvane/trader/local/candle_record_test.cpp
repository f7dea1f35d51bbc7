// A market's candle read in place from stored rows: the same record, numbers,
// refusals and trading as the same candle given as a map.

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "local_trader_fixture.hpp"
#include "lx_core/fmt/debug.hpp"
#include "lx_core/runtime/block_on.hpp"
#include "orvane/runtime/backtest_data.hpp"
#include "orvane/runtime/held_row.hpp"
#include "orvane/trader/local/local_trader.hpp"
#include "orvane/trader/orders/market.hpp"

namespace orvane::trader {
namespace {

namespace ent = lx_core::domain::exchanges::entities;
using runtime::HeldRow;
using datasource::Row;
using rows::RowStore;
using Price = CandleRecord::Price;

constexpr std::int64_t kStart = 1'700'000'000'000;

Row candle(int n, const char* open, const char* high, const char* low, const char* close) {
  Row r{{"start_time", std::to_string(kStart + n * 60'000)}, {"high", high}, {"low", low}, {"close", close},
        {"volume", "1.5"}};
  if (open != nullptr) r["open"] = open;
  return r;
}

TEST(CandleRecord, RowsOfChangingLayoutsAreHeldAndReadAsTheirMaps) {
  // Two stores: the second's layouts are new ones even where the names repeat.
  auto first = std::make_unique<RowStore>();
  RowStore second;
  Row with_extra = candle(2, "9", "12", "8", "11");
  with_extra["turnover"] = "1234.5";
  with_extra["end_time"] = std::to_string(kStart + 3 * 60'000);
  const std::vector<std::pair<RowStore*, Row>> rows = {
      {first.get(), candle(0, "10", "12", "9", "11")},
      {first.get(), candle(1, "11", "15", "10.5", "14")},
      {first.get(), candle(2, nullptr, "13", "7", "8")},  // no open: every field after "low" moves
      {first.get(), with_extra},
      {&second, candle(3, "8", "9", "6", "7")},
  };
  MarketData m = MarketData::blank({});
  std::optional<std::pair<std::string, double>> moment;  // when the last candle closed, its moment's price
  for (const auto& [store, row] : rows) {
    const auto view = store->view(store->add(row));
    ASSERT_TRUE(m.assign_fields(view));
    EXPECT_EQ(m.candle, row);
    // The price of a moment is its first candle's: the last row closes at
    // its start, when the row before it closed.
    const std::string closes = row.contains("end_time") ? row.at("end_time") : row.at("start_time");
    if (!moment || moment->first != closes) moment.emplace(closes, std::stod(row.at("close")));
    EXPECT_EQ(m.last_price, moment->second);
    EXPECT_EQ(m.last_volume, 1.5);
    // The close time when the row has one, else the start.
    EXPECT_EQ(m.current_time.time_since_epoch().count(),
              std::stoll(row.contains("end_time") ? row.at("end_time") : row.at("start_time")));
    // The prices read are this candle's, not the last one read.
    EXPECT_EQ(m.candle.price(Price::High).value(), std::stod(row.at("high")));
    EXPECT_EQ(m.candle.price(Price::Low).value(), std::stod(row.at("low")));
    EXPECT_EQ(m.candle.has(Price::Open), row.contains("open"));
    if (row.contains("open")) {
      EXPECT_EQ(m.candle.price(Price::Open).value(), std::stod(row.at("open")));
    }
    // Debug text as the map's.
    EXPECT_EQ(lx_core::fmt::debug_string(m.candle), lx_core::fmt::debug_string(std::optional<CandleData>(row)));
  }
  first.reset();  // a layout's address may now serve another store's layout
  RowStore third;
  const Row after = candle(4, "7", "8", "5", "6");
  ASSERT_TRUE(m.assign_fields(third.view(third.add(after))));
  EXPECT_EQ(m.candle, after);
  EXPECT_EQ(m.candle.price(Price::Low).value(), 5.0);
}

TEST(CandleRecord, RefusedRowsGiveTheMapTextsAndLeaveTheRecord) {
  RowStore store;
  const Row good = candle(0, "10", "12", "9", "11");
  const Row refused[] = {
      {{"close", "1"}, {"low", "1"}},
      {{"start_time", "0"}, {"low", "1"}},
      {{"start_time", "1.5"}, {"close", "1"}},
      {{"start_time", "0"}, {"close", "1"}, {"volume", "x"}},
      {{"start_time", "0"}, {"close", "inf"}},
      {{"start_time", "9999999999999999"}, {"close", "1"}},
  };
  for (const auto& row : refused) {
    MarketData by_map = MarketData::blank({});
    ASSERT_TRUE(by_map.assign_update(good));
    MarketData in_place = by_map;
    const auto expected = by_map.assign_update(row);
    ASSERT_FALSE(expected);
    const auto got = in_place.assign_fields(store.view(store.add(row)));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().to_string(), expected.error().to_string());
    EXPECT_EQ(in_place.candle, good);
    EXPECT_EQ(in_place.last_price, 11.0);
  }
  // An unreadable price is found when read, with the parser's text.
  MarketData m = MarketData::blank({});
  Row odd = good;
  odd["high"] = "n/a";
  ASSERT_TRUE(m.assign_fields(store.view(store.add(odd))));
  EXPECT_EQ(m.candle.price(Price::High).error(), "invalid float literal");
  EXPECT_EQ(m.candle.price(Price::Low).value(), 9.0);
}

TEST(CandleRecord, ARecordReferringToStoredRowsKeepsThemAndCopiesStandAlone) {
  auto store = std::make_shared<RowStore>();
  const std::weak_ptr<RowStore> watch = store;
  const Row first = candle(0, "10", "12", "9", "11");
  const Row second = candle(1, "11", "15", "10.5", "14");
  const auto a = store->add(first);
  const auto b = store->add(second);
  auto m = std::make_unique<MarketData>(MarketData::blank({}));
  ASSERT_TRUE(m->assign_fields(HeldRow(store->view(a), store)));
  ASSERT_TRUE(m->assign_fields(HeldRow(store->view(b), store)));
  store.reset();
  ASSERT_FALSE(watch.expired());  // the record holds the store of its candle
  EXPECT_EQ(m->candle, second);
  EXPECT_EQ(m->candle.price(Price::Low).value(), 10.5);
  EXPECT_EQ(m->last_price, 14.0);

  MarketData copy = *m;
  m.reset();
  EXPECT_EQ(copy.candle, second);  // a copy shares the store, not the original
  MarketData assigned = MarketData::blank({});
  assigned = copy;

  // A candle the record copies lets the store go, and a copy of a record
  // holding its own copies reads its own.
  const Row third = candle(2, "14", "16", "13", "15");
  ASSERT_TRUE(copy.assign_update(third));
  ASSERT_FALSE(watch.expired());  // `assigned` still refers to it
  EXPECT_EQ(assigned.candle, second);
  ASSERT_TRUE(assigned.assign_update(third));
  EXPECT_TRUE(watch.expired());
  auto own = std::make_unique<MarketData>(copy);
  copy = MarketData::blank({});
  ASSERT_TRUE(copy.assign_update(candle(3, "1", "2", "0.5", "1.5")));
  own = std::make_unique<MarketData>(*own);
  EXPECT_EQ(own->candle, third);
  EXPECT_EQ(own->candle.price(Price::High).value(), 16.0);
  EXPECT_EQ(lx_core::fmt::debug_string(own->candle), lx_core::fmt::debug_string(std::optional<CandleData>(third)));
}

TEST(CandleRecord, NumbersReadWhenStoredAreTheMapsBitForBit) {
  // Texts the quick readers take, texts only the general readers take, and
  // texts refused; each as start time, volume and close.
  std::vector<std::string> texts = {"0", "007", "1", "-1", "+1", "1.", ".5", "0.10", "1e3", "1E-2", "-0", "-0.0",
                                    "inf", "-inf", "nan", "NaN", "", " 1", "1 ", "1_0", "0x10", "12345678901234567",
                                    "1234567890.123456789", "9007199254740993", "0.1000000000000000055511151231257827",
                                    "1700000000000", "9999999999999999", "99999999999999999999", "3.14159", "1e400",
                                    "-1e-400", "00000000000000000000000001.5"};
  std::uint64_t seed = 42;
  auto next = [&seed] {
    seed = seed * 6364136223846793005u + 1442695040888963407u;
    return seed >> 33;
  };
  for (int i = 0; i < 300; ++i) {  // random decimals of up to 20 digits, some with a sign or a point
    std::string t = next() % 4 == 0 ? "-" : "";
    const int digits = 1 + static_cast<int>(next() % 20);
    const int point = static_cast<int>(next() % (digits + 2));
    for (int d = 0; d < digits; ++d) {
      if (d == point) t += '.';
      t += static_cast<char>('0' + next() % 10);
    }
    texts.push_back(t);
  }
  RowStore store;
  const auto bits = [](double v) { return std::bit_cast<std::uint64_t>(v); };
  int quick = 0;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    for (int field = 0; field < 3; ++field) {
      Row row{{"start_time", "1700000000000"}, {"close", "2.5"}, {"volume", "0.75"}, {"high", "3"}};
      row[field == 0 ? "start_time" : field == 1 ? "volume" : "close"] = texts[i];
      if (i % 7 == 3 && field != 1) row.erase("volume");
      const auto view = store.view(store.add(row));
      MarketData by_map = MarketData::blank({});
      MarketData in_place = MarketData::blank({});
      const auto expected = by_map.assign_update(row);
      const auto got = in_place.assign_fields(view);
      ASSERT_EQ(bool(got), bool(expected)) << texts[i] << " as field " << field;
      if (!expected) {
        EXPECT_EQ(got.error().to_string(), expected.error().to_string()) << texts[i];
        EXPECT_EQ(view.candle_numbers(), nullptr) << texts[i];
        continue;
      }
      EXPECT_EQ(bits(in_place.last_price), bits(by_map.last_price)) << texts[i];
      EXPECT_EQ(bits(in_place.last_volume), bits(by_map.last_volume)) << texts[i];
      EXPECT_EQ(in_place.current_time, by_map.current_time) << texts[i];
      EXPECT_EQ(in_place.candle, row);
      if (const auto* n = view.candle_numbers()) {
        ++quick;
        EXPECT_EQ(bits(n->close), bits(by_map.last_price)) << texts[i];
        EXPECT_EQ(bits(n->volume), bits(by_map.last_volume)) << texts[i];
      }
    }
  }
  EXPECT_GT(quick, 100);  // the quick readers did take most candles
  // A row without a start time or a close is not a candle to read.
  EXPECT_EQ(store.view(store.add(Row{{"close", "1"}, {"volume", "1"}})).candle_numbers(), nullptr);
  EXPECT_EQ(store.view(store.add(Row{{"start_time", "1"}, {"open", "1"}})).candle_numbers(), nullptr);
}

TEST(CandleRecord, ACandleHeldAsNumbersIsReadFromThemAsItsMapIs) {
  // Prices of every form a cell takes (and texts kept as text), random
  // plain decimals around the exactness limits; each candle handed with its
  // store, as a backtest hands it.
  std::vector<std::string> texts = {"0", "-0", "-0.000", "0.50", "43250.5", "+42", ".5", "-.25", "1e-05", "1e5",
                                    "1.5e+21", "1E-05", "9007199254740991", "9007199254740993", "-9007199254740992",
                                    "0.1000000000000001", "12345678901234567", "n/a", ""};
  std::uint64_t seed = 7;
  auto next = [&seed] {
    seed = seed * 6364136223846793005u + 1442695040888963407u;
    return seed >> 33;
  };
  for (int i = 0; i < 400; ++i) {
    std::string t = next() % 3 == 0 ? "-" : "";
    const int digits = 1 + static_cast<int>(next() % 16);
    const int point = static_cast<int>(next() % (digits + 1));  // digits before the point
    if (point == 0) t += "0.";
    for (int d = 0; d < digits; ++d) {
      if (d == point && d != 0) t += '.';
      t += static_cast<char>(d == 0 && point > 0 ? '1' + next() % 9 : '0' + next() % 10);
    }
    texts.push_back(t);
  }
  auto store = std::make_shared<RowStore>();
  const auto bits = [](double v) { return std::bit_cast<std::uint64_t>(v); };
  MarketData in_place = MarketData::blank({});
  int packed = 0;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    Row row = candle(static_cast<int>(i), texts[i].c_str(), texts[(i + 1) % texts.size()].c_str(),
                     texts[(i + 2) % texts.size()].c_str(), "2.5");
    if (i % 9 != 4) row["end_time"] = std::to_string(kStart + static_cast<std::int64_t>(i) * 60'000 + 59'999);
    if (i % 7 == 0) row["confirm"] = "true";
    const auto id = store->add(row);
    const auto view = store->view(id);
    packed += view.packed();
    MarketData by_map = MarketData::blank({});
    ASSERT_TRUE(by_map.assign_update(row));
    ASSERT_TRUE(in_place.assign_fields(HeldRow(view, store)));
    for (const Price p : {Price::Open, Price::High, Price::Low}) {
      auto want = by_map.candle.price(p);
      auto got = in_place.candle.price(p);
      ASSERT_EQ(bool(got), bool(want)) << texts[i];
      if (want) {
        EXPECT_EQ(bits(*got), bits(*want)) << row.at(p == Price::Open ? "open" : p == Price::High ? "high" : "low");
      } else {
        EXPECT_EQ(got.error(), want.error());
      }
    }
    EXPECT_EQ(bits(in_place.last_volume), bits(by_map.last_volume));
    EXPECT_EQ(in_place.current_time, by_map.current_time);
    EXPECT_EQ(in_place.candle, row);
    if (i % 3 == 0) {
      // A copy, before or after the texts were written, gives them alike.
      MarketData copy = in_place;
      EXPECT_EQ(copy.candle, row);
      EXPECT_EQ(lx_core::fmt::debug_string(copy.candle),
                lx_core::fmt::debug_string(std::optional<CandleData>(row)));
    }
  }
  EXPECT_GT(packed, 250);  // most candles were held as numbers
  // The record keeps the store of a candle held as numbers, and so does a
  // copy made before its texts were written.
  const std::weak_ptr<RowStore> watch = store;
  const Row last = candle(1000, "10", "12", "9", "11");
  ASSERT_TRUE(in_place.assign_fields(HeldRow(store->view(store->add(last)), store)));
  MarketData copy = in_place;
  store.reset();
  ASSERT_FALSE(watch.expired());
  EXPECT_EQ(copy.candle.price(Price::Low).value(), 9.0);
  EXPECT_EQ(copy.candle, last);
  EXPECT_EQ(in_place.candle, last);
}

ent::OrderRequest order(ent::OrderSide side, ent::OrderType type, double price, const char* id) {
  ent::OrderRequest o;
  o.currency_pair = ent::CurrencyPair{"BTC", "USDT"};
  o.side = side;
  o.order_type = type;
  o.quantity = 1;
  o.price = price;
  o.client_order_id = ent::ClientOrderId(id);
  if (type.kind() == ent::OrderType::Kind::StopMarket)
    o.extra_params = ent::ParamMap{{"stop_price", lx_core::fmt::debug_string(type.trigger_price())}};
  return o;
}

TEST(CandleRecord, ATraderFedRowsTradesAsOneFedTheSameCandlesAsMaps) {
  const ent::CurrencyPair btc{"BTC", "USDT"};
  auto by_map = local_trader::testing_fixture::make_trader({btc}, kStart, 1000.0);
  auto in_place = local_trader::testing_fixture::make_trader({btc}, kStart, 1000.0);
  RowStore store;
  const Row candles[] = {
      candle(0, "100", "101", "99", "100"),
      candle(1, "100", "100", "94", "96"),        // reaches the limit buy at 95
      candle(2, nullptr, "106", "96", "105"),     // no open: the stop at 104 fills at its trigger
      candle(3, "110", "112", "108", "111"),      // opens past the stop at 109: fills at the open
      {{"start_time", std::to_string(kStart + 4 * 60'000)}, {"close", "111"}},  // no range, an order waits
  };
  const ent::OrderRequest orders[][2] = {
      {order(ent::OrderSide::Buy, ent::OrderType::Kind::Limit, 95, "l1"),
       order(ent::OrderSide::Buy, ent::OrderType::stop_market(ent::Direction::Up, 104), 0, "s1")},
      {order(ent::OrderSide::Buy, ent::OrderType::stop_market(ent::Direction::Up, 109), 0, "s2"),
       order(ent::OrderSide::Buy, ent::OrderType::Kind::Limit, 50, "l2")},
  };
  for (std::size_t n = 0; n < std::size(candles); ++n) {
    const auto a = by_map->update_now(ent::Exchange::BybitLinear, candles[n], btc);
    const auto b = in_place->update_fields(ent::Exchange::BybitLinear, store.view(store.add(candles[n])), btc);
    ASSERT_EQ(bool(a), bool(b)) << n;
    if (!a) {
      EXPECT_EQ(b.error().to_string(), a.error().to_string()) << n;
    }
    if (n < std::size(orders))
      for (const auto& o : orders[n]) {
        const auto pa = by_map->place_order_now(o);
        const auto pb = in_place->place_order_now(o);
        ASSERT_EQ(bool(pa), bool(pb)) << n;
      }
    EXPECT_EQ(lx_core::fmt::debug_string(in_place->order_pools()), lx_core::fmt::debug_string(by_map->order_pools()))
        << n;
    EXPECT_EQ(in_place->state().available_balances, by_map->state().available_balances) << n;
    EXPECT_EQ(lx_core::fmt::debug_string(in_place->state().position),
              lx_core::fmt::debug_string(by_map->state().position))
        << n;
  }
  // Both limits and stops filled: a position of three, one limit left.
  EXPECT_EQ(in_place->state().position.at(btc).quantity, 3.0);
  EXPECT_EQ(in_place->order_pools().at(btc).size(), 1u);
}

}  // namespace
}  // namespace orvane::trader
