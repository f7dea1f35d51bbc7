// The Gate.io futures records: contracts (both kind keys, fractional size
// bounds) and their unified form, the five readings of the order object and
// what they write back, positions, the futures account and the futures
// label table.

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <algorithm>

#include <string>
#include <vector>

#include "lx_core/client/rest/common.hpp"
#include "lx_core/serde/read.hpp"
#include "lx_core/serde/write.hpp"
#include "lx_exchanges/gateio/error.hpp"
#include "lx_exchanges/gateio/futures/models.hpp"
#include "lx_exchanges/testing/fixtures.hpp"
#include "testing/log_capture.hpp"

namespace lx_exchanges::gateio::futures::models {
namespace {

using lx_core::domain::exchanges::common::ExchangeErrorKind;
using lx_core::domain::exchanges::entities::OrderSide;
using lx_core::domain::exchanges::entities::PositionSide;

std::string fixture(const char* name) { return lx_exchanges::test::load_fixture("gateio", name); }

// The fixture order object with `edit` applied to its JSON.
template <class F>
std::string order_json(F&& edit) {
  // Parses the fixture afresh on each call, so an edit made for one case cannot reach another.
  // `edit` receives the object by reference and changes it in place; its return value is ignored.
  // Because the result goes through a parsed object, it can never hold the same key twice, which
  // is why a test of a repeated key has to build its text by hand.
  boost::json::object o = boost::json::parse(fixture("futures_order.json")).as_object();
  edit(o);
  return boost::json::serialize(o);
}

// Gives the top-level keys only, sorted, so that a comparison checks which keys were written and
// not their order. A list compared with the result must therefore be sorted too. Text that is not
// a JSON object makes as_object() throw, which fails the test.
std::vector<std::string> keys_of(const std::string& json) {
  std::vector<std::string> out;
  const boost::json::value parsed = boost::json::parse(json);
  for (const auto& kv : parsed.as_object()) out.emplace_back(kv.key());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(GateIoFuturesContracts, ReadTodaysKindKeysAndFractionalSizes) {
  auto list = read_contracts(fixture("futures_contracts.json"));
  ASSERT_TRUE(list) << list.error().to_string();
  // Asserted rather than expected, because the lookups below go up to index 3 and would have
  // nothing to read in a shorter list.
  ASSERT_EQ(list->size(), 4u);
  EXPECT_EQ(list->skipped, 0u);
  EXPECT_EQ(list->at(0).contract_type, "direct");  // "type", and "contract_type" empty
  EXPECT_EQ(list->at(1).contract_type, "direct");  // "type" only
  EXPECT_EQ(list->at(0).leverage_max, 100u);       // a numeric text
  EXPECT_EQ(list->at(3).order_size_min, 0.1);      // a fractional text
  EXPECT_EQ(list->at(3).order_size_max, 100.0);

  // Either key in either order; an empty text counts as absent, and where
  // both hold a kind "contract_type" wins.
  boost::json::object c = boost::json::parse(fixture("futures_contracts.json")).as_array().at(0).as_object();
  // Both kind keys must go. The loop below copies every member of `c` after the case's own keys,
  // so a kind left in here would overwrite what the case has set.
  c.erase("type");
  c.erase("contract_type");
  using Keys = std::vector<std::pair<const char*, const char*>>;
  // The keys are a vector of pairs and not a map because their order is part of the case: it
  // becomes the order in the JSON text that the reader sees.
  struct Kind {
    Keys keys;  // written first, in this order
    const char* kind;  // nullptr: refused as missing
  };
  // The rows that give both keys a kind do so in both orders and expect "inverse" each time, so
  // precedence goes by the key's name and not by its position. Two empty texts end in the same
  // error as no key at all, and that error names `contract_type` even though "type" would have
  // done as well.
  const Kind kinds[] = {
      {{{"type", "direct"}, {"contract_type", ""}}, "direct"},
      {{{"contract_type", ""}, {"type", "inverse"}}, "inverse"},
      {{{"contract_type", "inverse"}}, "inverse"},
      {{{"contract_type", "inverse"}, {"type", "direct"}}, "inverse"},
      {{{"type", "direct"}, {"contract_type", "inverse"}}, "inverse"},
      {{{"type", ""}, {"contract_type", ""}}, nullptr},
      {{}, nullptr},
  };
  for (const Kind& k : kinds) {
    boost::json::object o;
    std::string trace;
    for (const auto& [key, value] : k.keys) {
      // Boost.JSON keeps members in the order they were inserted as long as none is erased.
      // Starting from a new object and writing these keys before the copied ones thus puts them at
      // the front of the text in the case's order.
      o[key] = value;
      trace += std::string(key) + "=" + value + " ";
    }
    SCOPED_TRACE(trace);
    for (const auto& kv : c) o[kv.key()] = kv.value();
    auto read = read_contract(boost::json::serialize(o));
    if (k.kind) {
      ASSERT_TRUE(read) << read.error().to_string();
      EXPECT_EQ(read->contract_type, k.kind);
    } else {
      ASSERT_FALSE(read);
      EXPECT_EQ(read.error().message, "missing field `contract_type`");
    }
  }
  // From here on `c` serves as the valid base record again. The bad-member cases each spoil one
  // member of it, and with a kind in place a missing kind cannot be what makes them fail.
  c["type"] = "direct";
  c["contract_type"] = "";

  // In a list, a contract without a kind is skipped with a warning naming it.
  boost::json::array three = boost::json::parse(fixture("futures_contracts.json")).as_array();
  // Erasing "type" is enough to leave this record without a kind, since record 1 is the one that
  // carries no "contract_type".
  three.at(1).as_object().erase("type");
  // The capture has to exist before the read, or the warning would be logged with nothing there to
  // record it.
  testing_support::LogCapture cap;
  auto skipped = read_contracts(boost::json::serialize(three));
  ASSERT_TRUE(skipped) << skipped.error().to_string();
  ASSERT_EQ(skipped->size(), 3u);
  EXPECT_EQ(skipped->skipped, 1u);
  // The list closes up over the skipped record: of four contracts three stay, and the one that
  // followed the skipped contract moves to index 1.
  EXPECT_EQ(skipped->at(1).name, "DOGE_USDT");
  bool named = false;
  // Searches all captured records instead of looking at the first one, so other log output does
  // not matter. The level and both texts must match in the same record. "record 1" counts from
  // zero in the reply, not in the list that is returned.
  for (const auto& r : cap.records()) {
    named = named || (r.level == lx_core::log::Level::Warn &&
                      r.message.find("record 1: missing field `contract_type`") != std::string::npos &&
                      r.message.find("ETH_USDT") != std::string::npos);
  }
  EXPECT_TRUE(named);

  struct Bad {
    const char* key;
    boost::json::value value;
    const char* message;
  };
  // Each row is still well-formed JSON, so the refusal comes from reading that one member. The
  // `nullptr` row writes a JSON null and leaves the key present, which is a different case from a
  // missing member. The messages are only fragments, looked up inside the full error text.
  const Bad bad[] = {
      {"maintenance_rate", 0.005, "invalid type"},
      {"in_delisting", "false", "invalid type"},
      {"order_size_min", nullptr, "StringOrFloat"},
      {"trade_id", -1, "invalid"},
  };
  for (const Bad& b : bad) {
    SCOPED_TRACE(b.key);
    boost::json::object o = c;
    o[b.key] = b.value;
    auto r = read_contract(boost::json::serialize(o));
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message.find(b.message), std::string::npos) << r.error().message;
  }
  // substr(1) drops the record's own opening brace, as the text in front supplies one.
  // "contract_type" then occurs twice, since `c` was given that key again above. Reading stops on
  // the repetition even though the first value, "a", is a usable kind.
  auto twice = read_contract(R"({"contract_type":"a",)" + boost::json::serialize(c).substr(1));
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().message, "duplicate field `contract_type`");
}

TEST(GateIoFuturesContracts, ConvertToUnifiedSymbols) {
  auto list = read_contracts(fixture("futures_contracts.json"));
  ASSERT_TRUE(list);
  auto btc = into_unified(list->at(0), Exchange::GateIoLinear, false);
  ASSERT_TRUE(btc);
  EXPECT_EQ(btc->symbol, CurrencyPair("BTC", "USDT"));
  EXPECT_EQ(btc->tick_size, 0.1);  // order_price_round, whatever the base
  EXPECT_EQ(btc->price_precision, 1);
  EXPECT_EQ(btc->quantity_precision, 4);
  auto eth = into_unified(list->at(1), Exchange::GateIoLinear, false);
  ASSERT_TRUE(eth);
  // Quantities are contract counts times the multiplier, while the amounts stay counts of
  // contracts: 1 × 0.01 gives the minimum of 0.01, and 1000000 × 0.01 gives the maximum of 10000.
  EXPECT_EQ(eth->min_qty, 0.01);
  EXPECT_EQ(eth->max_qty, 10000.0);
  EXPECT_EQ(eth->min_amount, 1.0);
  EXPECT_EQ(eth->max_amount, 1000000.0);
  EXPECT_EQ(eth->tick_size, 0.01);
  EXPECT_EQ(eth->quanto_multiplier, 0.01);

  // A copy of a valid contract in which only the name changes, so the symbol can come from nowhere
  // else. The first two parts split at "_" are used and a third is dropped; a name without "_" is
  // an error and not a guess at where the quote begins.
  SymbolInfoResult odd = list->at(1);
  odd.name = "AAA_BBB_CCC";
  EXPECT_EQ(into_unified(odd, Exchange::GateIoLinear, false)->symbol, CurrencyPair("AAA", "BBB"));
  odd.name = "BTCUSDT";
  auto none = into_unified(odd, Exchange::GateIoLinear, false);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().to_string(), "unable to find quote in symbol");

  // Inverse: a multiplier of 0 is one contract per quote unit.
  auto inverse = read_contracts(fixture("futures_inverse_contracts.json"));
  ASSERT_TRUE(inverse) << inverse.error().to_string();
  auto usd = into_unified(inverse->at(0), Exchange::GateIoInverse, true);
  ASSERT_TRUE(usd);
  EXPECT_EQ(usd->quanto_multiplier, 1.0);
  EXPECT_EQ(usd->quantity_precision, 0);
  EXPECT_EQ(usd->min_qty, 1.0);
  EXPECT_EQ(usd->max_qty, 1000000.0);
  EXPECT_EQ(usd->tick_size, 0.1);
  EXPECT_EQ(usd->exchange, Exchange::GateIoInverse);
}

TEST(GateIoFuturesOrders, ReadingsDifferInStateKeyLeftAndIceberg) {
  const std::string plain = fixture("futures_order.json");
  auto get = lx_core::serde::from_str<GetOrderResult>(plain);
  ASSERT_TRUE(get) << get.error().to_string();
  EXPECT_EQ(get->status, "finished");
  EXPECT_EQ(get->price, 3765.0);
  EXPECT_EQ(get->tif, TimeInForce::GTC);
  EXPECT_EQ(get->finish_time, 1514764900.123);
  EXPECT_FALSE(get->reduce_only);
  EXPECT_FALSE(get->auto_size);
  // The same text goes through a second reader with other rules: this one takes the state from
  // "status" or from "order_status", whereas GetOrderResult knows "status" alone.
  auto create = lx_core::serde::from_str<CreateOrderResult>(plain);
  ASSERT_TRUE(create) << create.error().to_string();
  EXPECT_EQ(create->status, "finished");  // read from "status"
  EXPECT_EQ(create->left, 6024);

  // The three flags say which reader accepts the text. `message` has to occur in the error of each
  // reader that refuses it, and stays empty where all three accept.
  struct Case {
    const char* name;
    std::string json;
    bool get, create, replace;
    const char* message;  // of the failures
  };
  // One changed member can split the readers. With both state keys present, the create and replace
  // readers see one field twice, while the get reader passes over "order_status". An iceberg of
  // 256, one above the largest 8-bit value, is refused only by the get reader. A `left` of 5.5 is
  // refused only by the create reader, which holds it as an integer.
  const Case cases[] = {
      {"without user, refu, mkfr, tkfr", order_json([](auto& o) {
         for (const char* k : {"user", "refu", "mkfr", "tkfr"}) o.erase(k);
       }),
       true, true, true, ""},
      {"order_status only", order_json([](auto& o) {
         o.erase("status");
         o["order_status"] = "open";
       }),
       false, true, true, "missing field `status`"},
      {"status and order_status", order_json([](auto& o) { o["order_status"] = "open"; }), true, false, false,
       "duplicate field `order_status`"},
      {"iceberg 256", order_json([](auto& o) { o["iceberg"] = 256; }), false, true, true, "invalid value"},
      {"fractional left", order_json([](auto& o) { o["left"] = 5.5; }), true, false, true, "invalid type"},
      {"size as text", order_json([](auto& o) { o["size"] = "1"; }), false, false, false, "invalid type"},
      {"price with a comma", order_json([](auto& o) { o["price"] = "1,23.5"; }), true, true, true, ""},
      {"empty finish_time is absent", order_json([](auto& o) { o["finish_time"] = ""; }), true, true, true, ""},
      {"without text", order_json([](auto& o) { o.erase("text"); }), false, false, false, "missing field `text`"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto g = lx_core::serde::from_str<GetOrderResult>(c.json);
    auto cr = lx_core::serde::from_str<CreateOrderResult>(c.json);
    auto r = lx_core::serde::from_str<ReplaceOrderResult>(c.json);
    EXPECT_EQ(bool(g), c.get);
    EXPECT_EQ(bool(cr), c.create);
    EXPECT_EQ(bool(r), c.replace);
    // Collects a pointer to the error of each reader that failed and null for the others, since
    // error() may only be asked of a failed result. The pointers refer to g, cr and r, which
    // outlive this loop.
    for (const auto* e : {g ? nullptr : &g.error(), cr ? nullptr : &cr.error(), r ? nullptr : &r.error()}) {
      if (e) {
        EXPECT_NE(e->message.find(c.message), std::string::npos) << e->message;
      }
    }
  }
  // Uses the first row again, so that row has to stay first in the table. It shows that the cancel
  // reader also treats `user` and `refu` as optional.
  auto without = lx_core::serde::from_str<CancelOrderResult>(cases[0].json);
  ASSERT_TRUE(without);
  EXPECT_FALSE(without->user);
  EXPECT_FALSE(without->refu);

  // The array form: 23 values in declared order, finish_time defaulted when short.
  boost::json::object o = boost::json::parse(plain).as_object();
  boost::json::array values;
  // In the array form the position alone decides which field a value goes to, so these names must
  // stand in the order the record declares them, which is not alphabetical.
  for (const char* k : {"id", "user", "contract", "create_time", "size", "iceberg", "left", "price", "fill_price",
                        "mkfr", "tkfr", "tif", "refu", "is_reduce_only", "reduce_only", "close", "is_close", "is_liq",
                        "text", "status", "finish_time", "finish_as", "auto_size"}) {
    // A key the fixture lacks is filled with null to hold its place. Leaving it out would shift
    // each later value onto the wrong field.
    values.push_back(o.contains(k) ? o.at(k) : boost::json::value());
  }
  auto array = lx_core::serde::from_str<GetOrderResult>(boost::json::serialize(values));
  ASSERT_TRUE(array) << array.error().to_string();
  // Compares whole records, so a value that landed one place off shows up here even if it reads
  // without an error.
  EXPECT_EQ(array.value(), get.value());
}

TEST(GateIoFuturesOrders, WrittenRecordsHoldEveryKey) {
  const std::string plain = fixture("futures_order.json");
  // Must be kept in alphabetical order, because keys_of returns its keys sorted.
  const std::vector<std::string> placed = {
      "auto_size", "close", "contract", "create_time", "fill_price", "finish_as", "finish_time", "iceberg",
      "id", "is_close", "is_liq", "is_reduce_only", "left", "mkfr", "order_status", "price", "reduce_only",
      "refu", "size", "text", "tif", "tkfr", "user"};
  std::vector<std::string> listed = placed;
  // Index 14 is "order_status"; a key added before it in the list moves this number. The new name
  // sorts later, between "size" and "text", hence the second sort.
  listed[14] = "status";
  std::sort(listed.begin(), listed.end());

  // Each edit gives the writer something to change: a price sent as a number comes back as the
  // text "27000", the exchange's "poc" is written as "PostOnly", and the absent finish time is
  // written as null instead of being left out.
  auto create = lx_core::serde::from_str<CreateOrderResult>(order_json([](auto& x) {
    x["tif"] = "poc";
    x["price"] = 27000.0;
    x.erase("finish_time");
  }));
  ASSERT_TRUE(create);
  const std::string written = lx_core::serde::to_json(create.value());
  EXPECT_EQ(keys_of(written), placed);
  const auto w = boost::json::parse(written).as_object();
  EXPECT_EQ(w.at("price").as_string(), "27000");
  EXPECT_EQ(w.at("tif").as_string(), "PostOnly");
  EXPECT_TRUE(w.at("finish_time").is_null());
  // The parser chooses the number's kind from its text: a plain integer becomes an integer kind,
  // while one written with a decimal point becomes a double. That is how the checks tell an
  // integer `left` from a floating `size`.
  EXPECT_TRUE(w.at("left").is_int64() || w.at("left").is_uint64());
  EXPECT_TRUE(w.at("size").is_double());

  auto replace = lx_core::serde::from_str<ReplaceOrderResult>(plain);
  ASSERT_TRUE(replace);
  const auto rw = boost::json::parse(lx_core::serde::to_json(replace.value())).as_object();
  // The replace record holds `left` as a floating value, unlike the create record above, and so it
  // is written with a decimal point.
  EXPECT_TRUE(rw.at("left").is_double());
  EXPECT_EQ(rw.at("finish_time").as_string(), "1514764900.123");
  auto cancel = lx_core::serde::from_str<CancelOrderResult>(plain);
  ASSERT_TRUE(cancel);
  EXPECT_EQ(keys_of(lx_core::serde::to_json(cancel.value())), listed);
}

TEST(GateIoFuturesOrders, ConvertToUnifiedOrders) {
  SymbolInfoMap symbols;
  UnifiedSymbolInfo btc;
  btc.symbol = CurrencyPair("BTC", "USDT");
  btc.quantity_precision = 4;
  btc.quanto_multiplier = 0.0001;
  // The map is keyed by the exchange's own contract text, which the conversion looks up from the
  // order's `contract`. The value supplies the multiplier that turns contracts into a quantity.
  symbols["BTC_USDT"] = btc;
  UnifiedSymbolInfo doge = btc;
  doge.symbol = CurrencyPair("DOGE", "USDT");
  doge.quanto_multiplier = 10;
  symbols["DOGE_USDT"] = doge;

  // Size carries both count and direction: 25 contracts × 0.0001 give 0.0025, and the minus sign
  // makes it a sell. "ioc" is what turns the order into a market order in the unified form.
  auto record = lx_core::serde::from_str<CancelOrderResult>(order_json([](auto& o) {
    o["size"] = -25;
    o["tif"] = "ioc";
    o["reduce_only"] = true;
  }));
  ASSERT_TRUE(record);
  auto sell = into_unified(record.value(), symbols, OrderConversion{Exchange::GateIoLinear, true});
  ASSERT_TRUE(sell) << sell.error().to_string();
  EXPECT_EQ(sell->quantity, 0.0025);
  EXPECT_EQ(sell->side, OrderSide::Sell);
  EXPECT_EQ(sell->order_type->kind(), lx_core::domain::exchanges::entities::OrderType::Kind::Market);
  EXPECT_EQ(sell->exchange_order_id.str(), "15675394");
  EXPECT_EQ(sell->client_order_id.str(), "my-custom-id");  // the text without its "t-"
  EXPECT_EQ(sell->reduce_only, true);
  // The second member of OrderConversion is left at its default here, so the flag is taken from
  // is_reduce_only, which the edit did not touch. The same record gave true above, where the
  // member was set and reduce_only was used.
  auto flagged = into_unified(record.value(), symbols, OrderConversion{Exchange::GateIoInverse});
  EXPECT_EQ(flagged->reduce_only, false);  // is_reduce_only

  CancelOrderResult ten = record.value();
  ten.contract = "DOGE_USDT";
  ten.size = 10;
  EXPECT_EQ(into_unified(ten, symbols, OrderConversion{Exchange::GateIoLinear})->quantity, 100.0);
  // The side comes from the sign of the size, and 0 has none, so the conversion refuses the order
  // instead of choosing a side.
  ten.size = 0;
  auto closing = into_unified(ten, symbols, OrderConversion{Exchange::GateIoLinear});
  ASSERT_FALSE(closing);
  EXPECT_EQ(closing.error().to_string(),
            "not implemented: order side can't be determine if is a close order where size is 0");
  ten.contract = "XRP_USDT";
  // Size goes back to a non-zero value so that the refusal below can only come from the contract
  // missing in the map.
  ten.size = 1;
  auto unknown = into_unified(ten, symbols, OrderConversion{Exchange::GateIoLinear});
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().to_string(), "Cannot find symbol info for XRP_USDT in exchange gate_io_linear");
}

TEST(GateIoFuturesPositions, ModeAndSizeGiveTheSideAndTheReplyGivesValueAndResult) {
  // Value and unrealised result as Gate.io reports them at the mark price
  // (one BTC_USDT contract: 7.443 and 0.008, where size × multiplier × entry
  // price would give 7.435 and nothing would give the result).
  auto positions = lx_core::serde::from_str<std::vector<Position>>(fixture("futures_positions.json"));
  ASSERT_TRUE(positions) << positions.error().to_string();
  auto btc = into_unified(positions->at(0), 0.0001, Exchange::GateIoLinear);
  ASSERT_TRUE(btc) << btc.error().to_string();
  EXPECT_EQ(btc->quantity, 0.0001);
  EXPECT_EQ(btc->value, 7.443);
  EXPECT_EQ(btc->unrealized_pnl, 0.008);
  EXPECT_EQ(btc->entry_price, 74350.0);
  EXPECT_EQ(btc->liquidation_price, 67285.2);
  EXPECT_EQ(btc->initial_margin, 0.7435);
  EXPECT_EQ(btc->leverage, 10.0);
  EXPECT_EQ(btc->cumulative_realized_pnl, -0.0037175);
  EXPECT_EQ(btc->position_side, PositionSide::OneWayLong);

  struct Case {
    const char* mode;
    double size;
    PositionSide side;
  };
  boost::json::object base = boost::json::parse(fixture("futures_positions.json")).as_array().at(0).as_object();
  // In "single" mode the sign gives the side, and 0 counts as long. In the dual modes the mode
  // alone decides, so -3 under "dual_long" is still a long. The quantity drops the sign: 3 × 0.001
  // = 0.003.
  for (const Case& c : {Case{"single", -3, PositionSide::OneWayShort}, Case{"single", 0, PositionSide::OneWayLong},
                        Case{"dual_long", -3, PositionSide::HedgeLong}, Case{"dual_short", -3, PositionSide::HedgeShort}}) {
    SCOPED_TRACE(c.mode);
    // `base` is changed in place from round to round. That works because every round sets both
    // members that vary.
    base["mode"] = c.mode;
    base["size"] = static_cast<int>(c.size);
    auto p = lx_core::serde::from_str<Position>(boost::json::serialize(base));
    ASSERT_TRUE(p) << p.error().to_string();
    auto u = into_unified(p.value(), 0.001, Exchange::GateIoLinear);
    ASSERT_TRUE(u);
    EXPECT_EQ(u->position_side, c.side);
    EXPECT_EQ(u->quantity, c.size == 0 ? 0.0 : 0.003);
  }
  // Mode is kept as plain text while reading, so an unknown spelling passes the reader and is
  // refused only by the conversion. The match is case-sensitive: "Single" is not "single".
  base["mode"] = "Single";
  auto odd = lx_core::serde::from_str<Position>(boost::json::serialize(base));
  ASSERT_TRUE(odd);
  auto refused = into_unified(odd.value(), 1.0, Exchange::GateIoLinear);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(), "Unknown position mode: Single");
  base["size"] = "1";
  EXPECT_FALSE(lx_core::serde::from_str<Position>(boost::json::serialize(base)));
  // Restores a numeric size before removing `value`, so that the missing member is the only reason
  // left for the read to fail.
  base["size"] = 1;
  base.erase("value");
  auto without = lx_core::serde::from_str<Position>(boost::json::serialize(base));
  ASSERT_FALSE(without);
  EXPECT_NE(without.error().message.find("missing field `value`"), std::string::npos);
}

TEST(GateIoFuturesAccount, ReadsA128BitUserAndGivesOneBalance) {
  // The account text is assembled from pieces: `{"user":N`, then `rest`, which starts with a
  // comma, then `history`, whose final two braces close the inner object and the whole account.
  // The pieces only form valid JSON in that order.
  const std::string history =
      R"("history":{"dnw":"1","pnl":"0","fee":"0","refr":"0","fund":"0","point_dnw":"0","point_fee":"0",)"
      R"("point_refr":"0","bonus_dnw":"0","bonus_offset":"0"}})";
  const std::string rest =
      R"(,"currency":"BTC","total":"2.5","unrealised_pnl":"0.1","position_margin":"0.2","order_margin":"0.3",)"
      R"("available":"2","point":"0","bonus":"0","in_dual_mode":false,)";
  // The number is 2^128 - 1, the largest unsigned 128-bit value, equal to the complement of 0
  // checked next. A double could not hold it exactly, so it must be read and written back as an
  // integer.
  auto big = lx_core::serde::from_str<FuturesAccount>(R"({"user":340282366920938463463374607431768211455)" + rest +
                                                      history);
  ASSERT_TRUE(big) << big.error().to_string();
  EXPECT_EQ(big->user, ~FuturesAccount::U128{0});
  EXPECT_EQ(lx_core::serde::to_json(big.value()).rfind(R"({"user":340282366920938463463374607431768211455,)", 0), 0u);
  // The third entry is 2^128, one more than fits, and is refused instead of wrapping to 0. A
  // quoted number is refused as well, although the money fields of the same record are texts.
  for (const char* user : {R"("1")", "-1", "340282366920938463463374607431768211456", "1.5"}) {
    SCOPED_TRACE(user);
    EXPECT_FALSE(lx_core::serde::from_str<FuturesAccount>(std::string(R"({"user":)") + user + rest + history));
  }
  auto missing = lx_core::serde::from_str<FuturesAccount>(R"({"user":1,"currency":"BTC"})");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().message.find("missing field `total`"), std::string::npos);

  const auto b = into_unified(big.value(), Exchange::GateIoInverse);
  EXPECT_EQ(b.coin, "BTC");
  EXPECT_EQ(b.wallet_balance, 2.5);
  EXPECT_EQ(b.available_balance, 2.0);
  EXPECT_EQ(b.unrealised_pnl, 0.1);
  // The margin is the sum of position and order margin, 0.2 + 0.3. It is compared with a small
  // tolerance because decimal fractions like these are not exact in binary.
  EXPECT_DOUBLE_EQ(b.initial_margin.value(), 0.5);
  EXPECT_EQ(b.exchange, Exchange::GateIoInverse);
}

TEST(GateIoFuturesErrors, LabelsOfTheFuturesTable) {
  struct Case {
    const char* body;
    std::optional<ExchangeErrorKind> kind;
  };
  // The label and message may come in either order, as an array, or beside further members. A body
  // counts as an error only if both are there and nothing follows the JSON: a lone label, trailing
  // text and an empty body all give no error. A label outside this table is still an error, of
  // kind Unknown.
  const Case cases[] = {
      {R"({"label":"ORDER_NOT_FOUND","message":"m"})", ExchangeErrorKind::InvalidOrder},
      {R"({"message":"m","label":"INSUFFICIENT_AVAILABLE"})", ExchangeErrorKind::InsufficientFunds},
      {R"(["SIZE_TOO_SMALL","m"])", ExchangeErrorKind::InvalidOrder},
      {R"({"label":"ORDER_FINISHED","message":"m","detail":{"a":[1]}})", ExchangeErrorKind::InvalidOrder},
      {R"({"label":"BALANCE_NOT_ENOUGH","message":"m"})", ExchangeErrorKind::Unknown},  // a spot label
      {R"({"label":"invalid_key","message":"m"})", ExchangeErrorKind::Unknown},
      {R"({"label":"FORBIDDEN"})", std::nullopt},
      {R"({"label":"FORBIDDEN","message":"m"} x)", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    lx_core::client::rest::RestResponse response;
    response.content = c.body;
    const auto e = ErrorHandlerGateIoFutures::check_error(response);
    // Must be an assertion: the dereference of `c.kind` below relies on both sides having a value
    // or neither.
    ASSERT_EQ(e.has_value(), c.kind.has_value());
    if (e) {
      EXPECT_EQ(e->error_type.kind(), *c.kind);
    }
  }
}

}  // namespace
}  // namespace lx_exchanges::gateio::futures::models
