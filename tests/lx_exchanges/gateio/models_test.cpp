// The Gate.io spot records read from fixtures built from the exchange's
// documented replies, and their unified conversions.

#include <gtest/gtest.h>

#include <limits>

#include "lx_core/serde/read.hpp"
#include "lx_core/serde/write.hpp"
#include "lx_exchanges/gateio/cross_margin.hpp"
#include "lx_exchanges/gateio/spot/rest/models.hpp"
#include "lx_exchanges/testing/fixtures.hpp"

namespace lx_exchanges::gateio::spot::rest::models {
namespace {

using lx_core::serde::from_str;

std::string fixture(const char* name) { return lx_exchanges::test::load_fixture("gateio", name); }

TEST(GateIoModels, CurrencyPairsAndTheirUnifiedInformation) {
  auto pairs = from_str<std::vector<SymbolInfoResult>>(fixture("currency_pairs.json"));
  ASSERT_TRUE(pairs) << pairs.error().debug();
  ASSERT_EQ(pairs->size(), 4u);
  // Numbers arrive as texts. A limit that is absent, null or the word "UNKNOWN" reads as no value
  // instead of failing the whole list.
  EXPECT_EQ(pairs->at(0).min_base_amount, 0.0001);
  EXPECT_FALSE(pairs->at(1).min_base_amount.has_value());  // absent
  EXPECT_FALSE(pairs->at(2).min_base_amount.has_value());  // "UNKNOWN"
  EXPECT_FALSE(pairs->at(2).min_quote_amount.has_value());  // null
  EXPECT_EQ(pairs->at(3).id, "SOL_USDT");                   // array form
  EXPECT_EQ(pairs->at(3).buy_start, 0u);

  // Converting the list gives a map keyed by the pair's id as the exchange writes it, "BTC_USDT",
  // which is also the text the order conversion looks up.
  const auto map = into_unified(pairs.value(), Exchange::GateIoSpotMargin);
  const auto& btc = map.at("BTC_USDT");
  EXPECT_EQ(btc.symbol, CurrencyPair("BTC", "USDT"));
  EXPECT_EQ(btc.quantity_precision, 4);
  EXPECT_EQ(btc.price_precision, 1);
  // The tick follows from the price precision: 1 decimal place gives 10^-1 = 0.1.
  EXPECT_DOUBLE_EQ(btc.tick_size, 0.1);
  EXPECT_EQ(btc.min_qty, 0.0001);
  EXPECT_EQ(btc.min_amount, 3.0);
  // With no upper limit the largest double stands in, so a maximum check lets every finite
  // quantity through. A missing minimum becomes 0 in the same way, as for DOGE_USDT below.
  EXPECT_EQ(btc.max_qty, std::numeric_limits<double>::max());
  EXPECT_EQ(btc.exchange, Exchange::GateIoSpotMargin);
  EXPECT_EQ(map.at("DOGE_USDT").min_qty, 0.0);
  EXPECT_EQ(map.at("DOGE_USDT").min_amount, 1.0);

  // Precisions beyond 8 bits saturate; large powers stay finite.
  SymbolInfoResult wide = pairs->at(0);
  // 300 does not fit in 8 bits and must become 255; plain truncation would give 44. 40 fits and
  // stays, and its tick of about 10^-40 has to remain above zero.
  wide.amount_precision = 300;
  wide.precision = 40;
  const auto info = into_unified(wide, Exchange::GateIoSpot);
  EXPECT_EQ(info.quantity_precision, 255);
  EXPECT_EQ(info.price_precision, 40);
  EXPECT_GT(info.tick_size, 0.0);

  struct Bad {
    const char* body;
    const char* error;
  };
  // The second row has ten values where the array form needs eleven, and the error names the
  // expected count. The third lacks nearly all fields, yet the duplicate is reported, because it
  // is met while reading, before absent fields are looked for.
  const Bad bad[] = {
      {R"([{"id":"A_B","base":"A","quote":"B","fee":"0","amount_precision":1,"precision":"2","trade_status":"t","sell_start":0,"buy_start":0}])",
       "invalid type"},
      {R"([["A_B","A","B","0","1","1",1,1,"t",0]])", "struct SymbolInfoResult with 11 elements"},
      {R"([{"id":"A_B","id":"A_B"}])", "duplicate field `id`"},
  };
  for (const Bad& b : bad) {
    auto read = from_str<std::vector<SymbolInfoResult>>(b.body);
    ASSERT_FALSE(read) << b.body;
    EXPECT_NE(read.error().debug().find(b.error), std::string::npos) << read.error().debug();
  }
}

TEST(GateIoModels, OrderRecordFormsAndWriting) {
  auto order = from_str<CreateOrderResult>(fixture("order.json"));
  ASSERT_TRUE(order) << order.error().debug();
  EXPECT_EQ(order->order_type, OrderType(OrderType::Kind::Limit));  // read under "type"
  EXPECT_EQ(order->amount, 0.001);
  EXPECT_FALSE(order->avg_deal_price.has_value());
  EXPECT_EQ(order->create_time_ms, 1710488334073u);

  // The written record: "order_type", numbers as texts, null for none.
  const std::string written = lx_core::serde::to_json(order.value());
  EXPECT_NE(written.find(R"("order_type":"Limit")"), std::string::npos) << written;
  EXPECT_NE(written.find(R"("amount":"0.001")"), std::string::npos);
  EXPECT_NE(written.find(R"("price":"65000.1")"), std::string::npos);
  EXPECT_NE(written.find(R"("avg_deal_price":null)"), std::string::npos);
  EXPECT_EQ(written.find(R"("type")"), std::string::npos);
  // Reads the writer's own output back, so the reader has to accept the key "order_type" and the
  // capitalised "Limit" as well as a null average price. Comparing the whole records shows that
  // nothing was lost on the way.
  auto again = from_str<CreateOrderResult>(written);
  ASSERT_TRUE(again) << again.error().debug();
  EXPECT_EQ(again.value(), order.value());

  struct Bad {
    std::string body;
    const char* error;
  };
  std::string both = fixture("order.json");
  // Inserted as text right after the opening brace. The fixture already holds "type", which names
  // the same field, so the record now gives it twice under two names.
  both.insert(both.find('{') + 1, R"("order_type":"limit",)");
  std::string quoted_ms = fixture("order.json");
  // 13 is the number of digits replaced. Quoting the value is enough to have it refused, as this
  // field is read only from a JSON number.
  quoted_ms.replace(quoted_ms.find("1710488334073"), 13, "\"1710488334073\"");
  const Bad bad[] = {
      {both, "duplicate field `order_type`"},
      {quoted_ms, "invalid type"},
      {"[" + std::string(R"("1","t","","",0,0,"BTC_USDT","open","limit","spot","buy","0","1","1","gtc","0","0",null,"0","","0","0",false,"0")") + "]",
       "struct CancelOrderResult with 25 elements"},
  };
  for (const Bad& b : bad) {
    auto read = from_str<CancelOrderResult>(b.body);
    ASSERT_FALSE(read) << b.body;
    EXPECT_NE(read.error().debug().find(b.error), std::string::npos) << read.error().debug();
  }
}

TEST(GateIoModels, OrderConversionByTimeInForceAndMarketBuys) {
  SymbolInfoMap symbols;
  symbols["BTC_USDT"].symbol = CurrencyPair("BTC", "USDT");
  auto base = from_str<GetOrderResult>(fixture("order.json")).value();
  using Kind = OrderType::Kind;
  // `amount` to `last_price` are inputs, apart from `unified` and `quantity`, which are expected
  // results. The last three have defaults, so rows that do not size a market buy can leave them
  // out.
  struct Case {
    Kind type;
    OrderSide side;
    TimeInForce tif;
    double amount, price;
    Kind unified;
    double quantity;
    const char* filled_total = "0";
    std::optional<std::string> avg_deal_price = std::nullopt;
    std::optional<double> last_price = std::nullopt;
  };
  // A filled market buy takes 99.5 / 49750 = 0.002 and ignores the last price. With nothing
  // filled, 100 / 20 = 5, using the order's own price if it has one and else the last price. An
  // average of "0" cannot be divided by, so the "12" row falls back to 5 too. A limit order with
  // IOC is reported as market, while PostOnly leaves it a limit order.
  const Case cases[] = {
      {Kind::Limit, OrderSide::Buy, TimeInForce::GTC, 2, 10, Kind::Limit, 2},
      {Kind::Market, OrderSide::Sell, TimeInForce::IOC, 3, 20, Kind::Market, 3},
      {Kind::Limit, OrderSide::Buy, TimeInForce::IOC, 1, 1, Kind::Market, 1},
      {Kind::Limit, OrderSide::Buy, TimeInForce::PostOnly, 1, 1, Kind::Limit, 1},
      // Market buys are sized in the quote currency: filled_total over the
      // average price once something filled, else amount over a known price.
      {Kind::Market, OrderSide::Buy, TimeInForce::IOC, 100, 0, Kind::Market, 0.002, "99.5", "49750", 20.0},
      {Kind::Market, OrderSide::Buy, TimeInForce::IOC, 100, 0, Kind::Market, 5, "0", std::nullopt, 20.0},
      {Kind::Market, OrderSide::Buy, TimeInForce::IOC, 100, 0, Kind::Market, 5, "0", "", 20.0},
      {Kind::Market, OrderSide::Buy, TimeInForce::IOC, 100, 20, Kind::Market, 5},
      {Kind::Market, OrderSide::Buy, TimeInForce::IOC, 100, 0, Kind::Market, 5, "12", "0", 20.0},
      // No price known and nothing filled: no quantity, never a division by 0.
      {Kind::Market, OrderSide::Buy, TimeInForce::IOC, 100, 0, Kind::Market, 0},
      {Kind::Market, OrderSide::Buy, TimeInForce::IOC, 100, 0, Kind::Market, 0, "", "0", 0.0},
  };
  for (const Case& c : cases) {
    // The rows have no names, so the trace shows the row's index, got from its address in the
    // array. This needs `c` to be a reference; a copy would lie outside the array.
    SCOPED_TRACE(std::to_string(&c - cases));
    GetOrderResult r = base;
    r.order_type = OrderType(c.type);
    r.side = c.side;
    r.time_in_force = c.tif;
    r.amount = c.amount;
    r.price = c.price;
    r.filled_total = c.filled_total;
    r.avg_deal_price = c.avg_deal_price;
    auto o = into_unified(r, symbols, Exchange::GateIoSpot, c.last_price);
    ASSERT_TRUE(o);
    EXPECT_EQ(o->order_type, OrderType(c.unified));
    EXPECT_DOUBLE_EQ(o->quantity.value(), c.quantity);
    // The price is the record's own even where the last price was used to work out the quantity,
    // so it stays 0 for such a market buy.
    EXPECT_EQ(o->price, c.price);
    EXPECT_EQ(o->symbol, "BTC_USDT");
    EXPECT_EQ(o->exchange_order_id.str(), "1852454420");
    EXPECT_EQ(o->client_order_id.str(), "abc123");  // "t-abc123" without its "t-"
  }
  // Texts Gate.io writes itself for orders placed without an id stay whole.
  base.text = "api";
  EXPECT_EQ(into_unified(base, symbols, Exchange::GateIoSpot)->client_order_id.str(), "api");
  base.currency_pair = "ETH_USDT";
  auto missing = into_unified(base, symbols, Exchange::GateIoSpotMargin);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().to_string(), "Cannot find symbol info for ETH_USDT in exchange gate_io_spot_margin");
}

TEST(GateIoModels, BatchEntriesBooksAndAccounts) {
  // One reply can mix both shapes: an accepted order is read as a full order record and a refused
  // one as a rejection, and each entry keeps its place in the list.
  auto entries = from_str<std::vector<CreateBatchOrderResult>>(
      "[" + fixture("order.json") +
      R"(,{"succeeded":false,"label":"BALANCE_NOT_ENOUGH","message":"Not enough balance","text":"t-2"}])");
  ASSERT_TRUE(entries) << entries.error().debug();
  ASSERT_TRUE(std::holds_alternative<CreateOrderResult>(entries->at(0)));
  const auto& refused = std::get<BatchOrderRejection>(entries->at(1));
  EXPECT_EQ(refused.label, "BALANCE_NOT_ENOUGH");
  EXPECT_EQ(refused.text, "t-2");

  auto cancels = from_str<std::vector<CancelBatchOrderResult>>(
      R"([["1",true,"BTC_USDT"],{"id":"2","succeeded":false,"currency_pair":"BTC_USDT","label":"ORDER_NOT_FOUND","message":"m"}])");
  ASSERT_TRUE(cancels) << cancels.error().debug();
  // The first entry is an array that ends before label and message, and both are then left empty.
  EXPECT_EQ(cancels->at(0).label, "");
  EXPECT_EQ(cancels->at(1).label, "ORDER_NOT_FOUND");
  // Only those two trailing values may be missing. An entry of two lacks the currency pair and is
  // refused, and so is a label that is present but null, as the next line shows.
  EXPECT_FALSE(from_str<std::vector<CancelBatchOrderResult>>(R"([["1",true]])"));
  EXPECT_FALSE(from_str<std::vector<CancelBatchOrderResult>>(R"([{"id":"1","succeeded":true,"currency_pair":"A","label":null}])"));

  // The positional form: id 7, current 1, update 2, then asks and bids. Each level is a [price,
  // amount] pair of texts; the same pair as bare numbers is refused below, and so is a level
  // holding only a price.
  auto book = from_str<OrderBookSnapshot>(R"([7,1,2,[["1.52","0.3"]],[]])");
  ASSERT_TRUE(book) << book.error().debug();
  EXPECT_EQ(book->asks.at(0).price, 1.52);
  EXPECT_EQ(book->asks.at(0).amount, 0.3);
  EXPECT_FALSE(from_str<OrderBookSnapshot>(R"({"id":7,"current":1,"update":2,"asks":[[1.52,0.3]],"bids":[]})"));
  auto short_level = from_str<OrderBookSnapshot>(R"({"id":7,"current":1,"update":2,"asks":[["1.52"]],"bids":[]})");
  ASSERT_FALSE(short_level);
  EXPECT_NE(short_level.error().debug().find("Level with 2 elements"), std::string::npos);

  auto account = from_str<cross_margin::CrossMarginAccountInfo>(fixture("cross_margin_account.json"));
  ASSERT_TRUE(account) << account.error().debug();
  EXPECT_EQ(account->balances.at("BTC").borrowed, 0.002);
  // The balance view reads the same reply under the short keys.
  auto balances = from_str<cross_margin::BalanceResultResponse>(
      R"({"locked":false,"balances":{"USDT":{"available":"1.5","freeze":0.5,"borrowed":"0","equity":"2"}},"total":"1","borrowed":"0","interest":"0","risk":"0","total_initial_margin":"10","total_margin_balance":"0","total_maintenance_margin":"5","total_initial_margin_rate":"0","total_maintenance_margin_rate":"0","total_available_margin":"30"})");
  ASSERT_TRUE(balances) << balances.error().debug();
  EXPECT_EQ(balances->balances.at("USDT").freeze, 0.5);
  // "total" and "total_value" are two names for one field, so giving both counts as a repetition.
  // It is reported under the long name, and before the many missing members.
  auto twice = from_str<cross_margin::BalanceResultResponse>(R"({"total":"1","total_value":"1"})");
  ASSERT_FALSE(twice);
  EXPECT_NE(twice.error().debug().find("duplicate field `total_value`"), std::string::npos);

  auto currencies = from_str<std::vector<cross_margin::CrossMarginCurrencyDetails>>(fixture("cross_margin_currencies.json"));
  ASSERT_TRUE(currencies) << currencies.error().debug();
  EXPECT_EQ(currencies->at(0).total_max_borrow_amount, 1000000u);
  EXPECT_EQ(currencies->at(0).status, 1);
}

}  // namespace
}  // namespace lx_exchanges::gateio::spot::rest::models
