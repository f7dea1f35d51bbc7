// Records of the Binance replies: the order status, and the spot order and
// balance records.

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <utility>
#include <string>
#include <vector>

#include "lx_core/domain/exchanges/entities/order_serde.hpp"
#include "lx_core/serde/write.hpp"
#include "lx_exchanges/binance/models.hpp"
#include "lx_exchanges/binance/order_status.hpp"
#include "lx_exchanges/binance/spot/models.hpp"
#include "lx_exchanges/binance/spotmargin/models.hpp"

namespace lx_exchanges::binance::testing {
// A record of one status, read as Binance's order records read theirs.
struct StatusRecord {
  lx_core::domain::exchanges::entities::OrderStatus status{};
};
}  // namespace lx_exchanges::binance::testing

// The specialisation has to be visible before the first from_str<StatusRecord>, which is
// instantiated further down.
template <>
struct lx_core::serde::Describe<lx_exchanges::binance::testing::StatusRecord> {
  using T = lx_exchanges::binance::testing::StatusRecord;
  static constexpr std::string_view name = "StatusRecord";
  // read_with sends the value of "X" through order_status instead of the default reader of
  // OrderStatus. The mutation test below compares the two.
  static constexpr auto fields =
      std::make_tuple(field<&T::status>("X").read_with<lx_exchanges::binance::order_status>());
};

namespace lx_exchanges::binance {
namespace {

using lx_core::serde::from_str;

// Starts from one creation reply that reads, then breaks one thing at a time and pins the exact
// error text, so a change of wording or of field order in the reader shows up here.
TEST(BinanceSpotOrders, RecordRefusals) {
  const std::string created =
      R"({"symbol":"BTCUSDT","orderId":28,"orderListId":-1,"clientOrderId":"c","transactTime":1,"price":"0.00000000",)"
      R"("origQty":"1","executedQty":"0","cummulativeQuoteQty":"0","status":"NEW","timeInForce":"GTC","type":"LIMIT",)"
      R"("side":"BUY","workingTime":1,"selfTradePreventionMode":"NONE"})";
  // The unedited text must read first; otherwise the refusals below could come from the base text
  // and not from the edit.
  auto ok = from_str<spot::models::CreateOrderResult>(created);
  ASSERT_TRUE(ok) << ok.error().to_string();
  EXPECT_EQ(ok->price, 0.0);
  struct Case {
    std::string text;
    const char* message;
  };
  // Replaces the first match only. The searched text must occur in the reply: find would otherwise
  // return npos and replace would throw std::out_of_range.
  const auto with = [&](const std::string& from, const std::string& to) {
    std::string t = created;
    t.replace(t.find(from), from.size(), to);
    return t;
  };
  // The first text lacks several fields and the error names just `price`. Errors use the record's
  // own names, so a missing "workingTime" is reported as `working_time`. "order_type" is accepted
  // as another key for "type", which makes the pair a duplicate. 2147483648 is 2^31, one past the
  // largest i32.
  const Case cases[] = {
      {R"({"symbol":"BTCUSDT","orderId":28,"orderListId":-1,"clientOrderId":"c","transactTime":1})",
       "missing field `price`"},
      {with(R"("workingTime":1,)", ""), "missing field `working_time`"},
      {with(R"("type":"LIMIT",)", R"("type":"LIMIT","order_type":"LIMIT",)"), "duplicate field `order_type`"},
      {with(R"("orderId":28)", R"("orderId":"28")"), "invalid type: string \"28\", expected u64"},
      {with(R"("orderListId":-1)", R"("orderListId":2147483648)"),
       "invalid value: integer `2147483648`, expected i32"},
  };
  for (const auto& c : cases) {
    auto r = from_str<spot::models::CreateOrderResult>(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().message, c.message) << c.text;
  }
  // "STOP" is not among the spot order types, and the side is matched with its exact case.
  EXPECT_FALSE(from_str<spot::models::CreateOrderResult>(with(R"("type":"LIMIT")", R"("type":"STOP")")));
  EXPECT_FALSE(from_str<spot::models::CreateOrderResult>(with(R"("side":"BUY")", R"("side":"bUY")")));
}

// An open conditional order as Binance lists it: not working yet
// ("workingTime": -1), of one of the spot order types.
TEST(BinanceSpotOrders, SpotTypesAndTheUnsetWorkingTime) {
  using Kind = lx_core::domain::exchanges::entities::OrderType::Kind;
  const std::string open =
      R"({"symbol":"BTCUSDT","orderId":8,"orderListId":-1,"clientOrderId":"sl-1","price":"0.00000000",)"
      R"("origQty":"0.00100000","executedQty":"0.00000000","cummulativeQuoteQty":"0.00000000","status":"NEW",)"
      R"("timeInForce":"GTC","type":"STOP_LOSS","side":"SELL","stopPrice":"60000.00000000",)"
      R"("icebergQty":"0.00000000","time":1717000000000,"updateTime":1717000000000,"isWorking":false,)"
      R"("workingTime":-1,"origQuoteOrderQty":"0.00000000","selfTradePreventionMode":"EXPIRE_MAKER"})";
  // The two stop types map to kinds specific to Binance, while the take-profit types map to the
  // general ones: the plain TAKE_PROFIT is the market kind and TAKE_PROFIT_LIMIT the limit kind.
  const std::pair<const char*, Kind> types[] = {
      {"STOP_LOSS", Kind::BinanceStopMarket}, {"STOP_LOSS_LIMIT", Kind::BinanceStopLimit},
      {"TAKE_PROFIT", Kind::TakeProfitMarket}, {"TAKE_PROFIT_LIMIT", Kind::TakeProfit},
      {"LIMIT_MAKER", Kind::LimitMaker},      {"LIMIT", Kind::Limit},
      {"MARKET", Kind::Market},
  };
  for (const auto& [text, kind] : types) {
    std::string one = open;
    // The nine characters are the length of "STOP_LOSS", whose first match is the "type" value;
    // the id "sl-1" does not match. For "LIMIT" the text becomes "type":"LIMIT" with the other
    // fields unchanged, stop price included.
    one.replace(one.find("STOP_LOSS"), 9, text);
    auto r = from_str<spot::models::GetOrderResult>(one);
    ASSERT_TRUE(r) << text << ": " << r.error().to_string();
    EXPECT_EQ(r->order_type.kind(), kind) << text;
    // The field has to stay signed: -1 is kept as a value and is not turned into an absent or zero
    // time.
    EXPECT_EQ(r->working_time, -1);
    // The written form (the `orig` of a unified order) reads back the same.
    auto back = from_str<spot::models::GetOrderResult>(lx_core::serde::to_json(*r));
    ASSERT_TRUE(back) << text << ": " << back.error().to_string();
    EXPECT_EQ(back.value(), r.value()) << text;
  }
  // The creation reply is a separate record from the listed order, so the unset time and a
  // conditional type are checked on it as well.
  auto created = from_str<spot::models::CreateOrderResult>(
      R"({"symbol":"BTCUSDT","orderId":9,"orderListId":-1,"clientOrderId":"tp-1","transactTime":1717000000000,)"
      R"("price":"70000.00","origQty":"0.001","executedQty":"0","cummulativeQuoteQty":"0","status":"NEW",)"
      R"("timeInForce":"GTC","type":"TAKE_PROFIT_LIMIT","side":"SELL","workingTime":-1,)"
      R"("selfTradePreventionMode":"EXPIRE_MAKER"})");
  ASSERT_TRUE(created) << created.error().to_string();
  EXPECT_EQ(created->working_time, -1);
  EXPECT_EQ(created->order_type.kind(), Kind::TakeProfit);
  // The margin record reads without "orderListId" and "workingTime", which this text leaves out,
  // and maps the conditional type as the spot record does.
  auto margin = from_str<spotmargin::models::GetOrderResult>(
      R"({"symbol":"BTCUSDT","orderId":10,"clientOrderId":"m-1","price":"59000","origQty":"0.001",)"
      R"("executedQty":"0","cummulativeQuoteQty":"0","status":"NEW","timeInForce":"GTC","type":"STOP_LOSS_LIMIT",)"
      R"("side":"SELL","isIsolated":false,"selfTradePreventionMode":"NONE","stopPrice":"60000","icebergQty":"0",)"
      R"("time":1717000000000,"updateTime":1717000000000,"isWorking":false})");
  ASSERT_TRUE(margin) << margin.error().to_string();
  EXPECT_EQ(margin->order_type.kind(), Kind::BinanceStopLimit);
}

// Covers the nested network list of a coin, mainly "minConfirm", which arrives as a JSON number
// but is held as text.
TEST(BinanceBalances, NetworkEntries) {
  const std::string network =
      R"({"addressRegex":"","coin":"BTC","depositDesc":null,"depositEnable":true,"isDefault":true,"memoRegex":"",)"
      R"("minConfirm":12,"name":"Bitcoin","network":"BTC","resetAddressStatus":false,"unLockConfirm":0,)"
      R"("withdrawDesc":"","withdrawEnable":true,"withdrawFee":"0.0005","withdrawIntegerMultiple":"0.00000001",)"
      R"("withdrawMax":"750","withdrawMin":"0.001","sameAddress":false,"estimatedArrivalTime":25,"busy":false})";
  // The free amount is passed as raw JSON, quotes included, so a case can supply an unquoted
  // number or an empty string.
  const auto coin = [](const std::string& net, const std::string& free = R"("1.5")") {
    return R"([{"coin":"BTC","depositAllEnable":true,"free":)" + free +
           R"(,"freeze":"0","ipoable":"0","ipoing":"0","isLegalMoney":false,"locked":"0","name":"Bitcoin",)"
           R"("networkList":[)" + net + "]}]";
  };
  using Coins = std::vector<spot::models::GetBalanceResult>;
  auto ok = from_str<Coins>(coin(network));
  ASSERT_TRUE(ok) << ok.error().to_string();
  // The number 12 in the reply becomes the string "12".
  EXPECT_EQ(ok->at(0).network_list.at(0).min_confirm, "12");
  const auto with = [&](const std::string& from, const std::string& to) {
    std::string t = network;
    t.replace(t.find(from), from.size(), to);
    return coin(t);
  };
  // "minConfirm" must be a bare unsigned number: a sign, quotes and a leading zero are refused
  // with different messages. Amounts go the other way: "free" must be a quoted string, and an
  // empty one is an error, not zero.
  const std::pair<std::string, const char*> refused[] = {
      {with(R"("minConfirm":12)", R"("minConfirm":-1)"), "number out of range"},
      {with(R"("minConfirm":12)", R"("minConfirm":"12")"), "invalid number"},
      {with(R"("minConfirm":12)", R"("minConfirm":012)"), "invalid number"},
      {with(R"(,"busy":false)", ""), "missing field `busy`"},
      {coin(network, "1.5"), "invalid type: floating point `1.5`, expected a string"},
      {coin(network, R"("")"), "cannot parse float from empty string"},
  };
  for (const auto& [text, message] : refused) {
    auto r = from_str<Coins>(text);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().message, message) << text;
  }
  // The first value is 2^128 - 1, the largest unsigned 128-bit integer, and still reads; the next
  // line adds one and overflows.
  EXPECT_TRUE(from_str<Coins>(with(R"("minConfirm":12)", R"("minConfirm":340282366920938463463374607431768211455)")));
  EXPECT_FALSE(from_str<Coins>(with(R"("minConfirm":12)", R"("minConfirm":340282366920938463463374607431768211456)")));
}

// A record may arrive as an array whose elements are matched to the fields by position, so the
// order of the described fields matters. An array that is too short is refused with the expected
// length.
TEST(BinanceMarginRecords, ArrayFormsAndLengths) {
  auto rate = from_str<std::vector<spotmargin::models::HourlyInterestRate>>(R"([["BTC","0.0001"]])");
  ASSERT_TRUE(rate) << rate.error().to_string();
  EXPECT_EQ(rate->at(0).next_hourly_interest_rate, 0.0001);
  auto short_rate = from_str<std::vector<spotmargin::models::HourlyInterestRate>>(R"([["BTC"]])");
  ASSERT_FALSE(short_rate);
  EXPECT_EQ(short_rate.error().message, "invalid length 1, expected struct HourlyInterestRate with 2 elements");
  auto missing = from_str<spotmargin::models::MarginAccountInfo>(R"({"borrowEnabled":true})");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "missing field `marginLevel`");
}

using lx_core::domain::exchanges::entities::OrderStatus;
using testing::StatusRecord;

// Binance's documented statuses; "EXPIRED_IN_MATCH" (expired by self-trade
// prevention) ends an order like "EXPIRED".
TEST(BinanceOrderStatus, DocumentedTexts) {
  // Two texts share one result with "CANCELED": an expired order ends as Cancelled, since the
  // unified status is coarser than Binance's.
  const std::pair<const char*, OrderStatus> cases[] = {
      {"NEW", OrderStatus::Created},
      {"PARTIALLY_FILLED", OrderStatus::PartiallyFilled},
      {"FILLED", OrderStatus::Filled},
      {"CANCELED", OrderStatus::Cancelled},
      {"REJECTED", OrderStatus::Rejected},
      {"EXPIRED", OrderStatus::Cancelled},
      {"EXPIRED_IN_MATCH", OrderStatus::Cancelled},
  };
  for (const auto& [text, status] : cases) {
    auto r = from_str<StatusRecord>(std::string(R"({"X":")") + text + "\"}");
    ASSERT_TRUE(r) << text << ": " << r.error().to_string();
    EXPECT_EQ(r->status, status) << text;
  }
  // A longer text, the wrong case, a number, null and an unterminated string must fail; in
  // particular a prefix match on "EXPIRED_IN_MATCH" would wrongly accept the first.
  for (const char* bad : {R"({"X":"EXPIRED_IN_MATCHES"})", R"({"X":"expired_in_match"})", R"({"X":1})",
                          R"({"X":null})", R"({"X":"EXPIRED_IN_MATCH)"}) {
    auto r = from_str<StatusRecord>(bad);
    EXPECT_FALSE(r) << bad;
  }
  EXPECT_NE(from_str<StatusRecord>(R"({"X":"NOPE"})").error().to_string().find("unknown variant `NOPE`"),
            std::string::npos);
}

// Seeded mutations of status texts (characters changed, dropped or added,
// escapes, quotes and backslashes where they break the text): the record
// reads exactly when the value is "EXPIRED_IN_MATCH" or a text of the shared
// status reader, with the same status, and fails cleanly otherwise.
TEST(BinanceOrderStatus, MutatedTextsReadLikeTheSharedReaderOrFail) {
  // A constant seed makes a failure reproducible, and the failing text is printed with the
  // assertion.
  std::mt19937_64 gen(51051);
  // The argument must not be zero, since it is the divisor; the loop below stops editing once the
  // text is empty for that reason.
  const auto pick = [&gen](std::size_t n) { return static_cast<std::size_t>(gen() % n); };
  const std::string seeds[] = {"EXPIRED_IN_MATCH", "EXPIRED", "NEW", "CANCELED", "PARTIALLY_FILLED", "FILLED"};
  // Mixes letters found in the seeds with characters that upset JSON: a quote, a backslash, a
  // control byte, and the two bytes of one UTF-8 character, which may be inserted singly and so
  // form broken UTF-8.
  const std::string odd = "_AEIMNPTXD\"\\\x01\x7f\xc3\xa9 ";
  std::size_t read = 0;
  for (int i = 0; i < 20000; ++i) {
    std::string text = seeds[pick(std::size(seeds))];
    // Zero, one or two edits, so about a third of the texts stay as they were.
    for (std::size_t edits = pick(3); edits > 0 && !text.empty(); --edits) {
      const std::size_t at = pick(text.size());
      switch (pick(3)) {
        case 0: text[at] = odd[pick(odd.size())]; break;
        case 1: text.erase(at, 1); break;
        default: text.insert(at, 1, odd[pick(odd.size())]); break;
      }
    }
    // Some characters written as \u escapes, which read as the character.
    std::string value = "\"";
    for (const char ch : text) {
      if (ch >= 'A' && ch <= 'Z' && pick(8) == 0) {
        static constexpr char kHex[] = "0123456789ABCDEF";
        value += "\\u00";
        value += kHex[(ch >> 4) & 0xF];
        value += kHex[ch & 0xF];
      } else {
        value += ch;
      }
    }
    value += '"';
    // The same JSON value is read three ways: through the record, as a plain string to learn its
    // decoded text, and by the shared reader, which gives the expected answer.
    auto got = from_str<StatusRecord>(R"({"X":)" + value + "}");
    auto decoded = from_str<std::string>(value);
    auto shared = from_str<OrderStatus>(value);
    // Tested before the shared reader's answer and on the decoded text, so an escaped spelling of
    // "EXPIRED_IN_MATCH" counts too.
    if (decoded && *decoded == "EXPIRED_IN_MATCH") {
      ASSERT_TRUE(got) << value;
      EXPECT_EQ(got->status, OrderStatus::Cancelled) << value;
    } else if (shared) {
      ASSERT_TRUE(got) << value;
      EXPECT_EQ(got->status, *shared) << value;
    } else {
      ASSERT_FALSE(got) << value;
      continue;
    }
    ++read;
  }
  // Keeps the loop from passing by refusing everything. About 6,667 of the 20,000 texts are
  // expected to be unedited, so the bound leaves ample room.
  EXPECT_GT(read, 2000u);  // the seeds themselves and their escaped forms read
}

}  // namespace
}  // namespace lx_exchanges::binance
