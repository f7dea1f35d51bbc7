/*
 * Checks the replies to batch create, cancel and amend requests: how their entries are read,
 * converted to unified orders and written back as JSON. Two helpers reduce a parse to one string,
 * so that the failure cases can sit in tables beside the expected text. An entry that does not
 * read is left out with a warning, while a result without a proper list fails as a whole.
 * Conversion keeps the order of the entries and hands each order its own entry as orig.
 */
#include "lx_exchanges/bybit/models/batch.hpp"

#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>

#include "lx_core/serde/read.hpp"
#include "lx_core/serde/write.hpp"
#include "lx_exchanges/bybit/models/fixtures.hpp"
#include "testing/log_capture.hpp"

namespace lx_exchanges::bybit::models {
namespace {

using lx_exchanges::bybit::models::testing::load_reply;

// Wraps the result text in a full reply and gives back "<read>" or the error. The wrapper puts 36
// characters before the result, and error positions count them: the result "{}" ends at column 38,
// the column expected for its missing list. Changing the wrapper shifts the columns in
// ReadFailures.
template <class T>
std::string reply_error(const std::string& result) {
  auto r = Response<T>::parse(R"({"retCode":0,"retMsg":"OK","result":)" + result + R"(,"retExtInfo":{},"time":1})");
  return r ? std::string("<read>") : r.error().to_string();
}

TEST(BybitBatchRecords, ReadsEachEntryList) {
  auto created = Response<CreateBatchOrderInfo>::parse(load_reply("batch_create_reply.json"));
  ASSERT_TRUE(created) << created.error().to_string();
  ASSERT_EQ(created->result.list.size(), 2u);
  EXPECT_EQ(created->result.list[0], (CreateBatchOrderResult{"b0a6aa0a-4e31-4a4a-9c1b-1d6b8e1e0b4c", "9b381bb1-401",
                                                              "option", "BTC-10FEB23-24000-C", "1672221290254"}));
  // An empty orderId is a valid text, so the entry is kept and the list keeps its length.
  EXPECT_EQ(created->result.list[1].orderId, "");

  // Object and array entries read alike; unknown keys are skipped.
  const std::string list =
      R"({"list":[{"orderId":"1","orderLinkId":"a","category":"linear","symbol":"BTCUSDT","createAt":"x"},)"
      R"(["2","","linear","ETHUSDT"]]})";
  // The same text is read as a cancel and as an amend result, since both have the same four
  // fields. The first entry's "createAt" is an unknown key to them and is passed over.
  const CancelBatchOrderInfo expected{{{"1", "a", "linear", "BTCUSDT"}, {"2", "", "linear", "ETHUSDT"}}};
  auto cancelled = lx_core::serde::from_str<CancelBatchOrderInfo>(list);
  ASSERT_TRUE(cancelled) << cancelled.error().to_string();
  EXPECT_EQ(cancelled.value(), expected);
  auto amended = lx_core::serde::from_str<ReplaceBatchOrderInfo>(list);
  ASSERT_TRUE(amended) << amended.error().to_string();
  EXPECT_EQ(amended->list[1], (ReplaceBatchOrderResult{"2", "", "linear", "ETHUSDT"}));

  // In "[[]]" the outer array stands for the struct and the inner one for its list, so both texts
  // mean a list without entries.
  for (const char* empty : {R"({"list":[]})", R"([[]])"}) {
    EXPECT_TRUE(lx_core::serde::from_str<CreateBatchOrderInfo>(empty)->list.empty()) << empty;
    EXPECT_TRUE(lx_core::serde::from_str<CancelBatchOrderInfo>(empty)->list.empty()) << empty;
    EXPECT_TRUE(lx_core::serde::from_str<ReplaceBatchOrderInfo>(empty)->list.empty()) << empty;
  }
}

// How a batch reply reads: "<read>" with every entry, "skipped: " and the
// list's warning when an entry was skipped, or the error of a reply that
// does not read.
template <class T>
std::string reply_outcome(const std::string& result) {
  // The capture must be open before reply_error parses, or the warning would be missed.
  testing_support::LogCapture logs(lx_core::log::Level::Warn);
  const std::string e = reply_error<T>(result);
  const auto warnings = logs.records();
  // An error comes back as it is, even if something was logged as well. "<read>" therefore means
  // that nothing was skipped, which the first row of the second table relies on.
  if (e != "<read>" || warnings.empty()) return e;
  return "skipped: " + warnings[0].message;
}

TEST(BybitBatchRecords, ReadFailures) {
  // An entry that does not read is skipped and named; the reply reads.
  const std::pair<std::string, std::string> skipped[] = {
      // Bybit spells the key "createAt"; "createdAt" is another key, skipped.
      {"missing field `createAt`",
       reply_outcome<CreateBatchOrderInfo>(
           R"({"list":[{"orderId":"1","orderLinkId":"","category":"spot","symbol":"BTCUSDT","createdAt":"5"}]})")},
      {"invalid length 3, expected struct CancelBatchOrderResult with 4 elements",
       reply_outcome<CancelBatchOrderInfo>(R"({"list":[["1","","spot"]]})")},
      {"invalid length 3, expected struct ReplaceBatchOrderResult with 4 elements",
       reply_outcome<ReplaceBatchOrderInfo>(R"({"list":[["1","","spot"]]})")},
      {"invalid length 4, expected struct CreateBatchOrderResult with 5 elements",
       reply_outcome<CreateBatchOrderInfo>(R"({"list":[["1","","spot","B"]]})")},
      {"trailing characters", reply_outcome<CancelBatchOrderInfo>(R"({"list":[["1","","spot","B","x"]]})")},
      {"invalid type: integer `1`, expected a string",
       reply_outcome<ReplaceBatchOrderInfo>(R"({"list":[{"orderId":1,"orderLinkId":"","category":"spot","symbol":"B"}]})")},
      {"duplicate field `symbol`",
       reply_outcome<CancelBatchOrderInfo>(
           R"({"list":[{"orderId":"1","orderLinkId":"","category":"spot","symbol":"B","symbol":"B"}]})")},
      {"invalid type: null, expected struct CancelBatchOrderResult", reply_outcome<CancelBatchOrderInfo>(R"({"list":[null]})")},
      // The second entry is skipped, the first kept.
      {"skipped 1 of 2 records of a list that do not read: record 1: missing field `symbol`",
       reply_outcome<CancelBatchOrderInfo>(
           R"({"list":[{"orderId":"1","orderLinkId":"","category":"spot","symbol":"B"},{"orderId":"2","orderLinkId":"","category":"spot"}]})")},
  };
  // The prefix shows that the reply itself was read, because an error of the whole reply could
  // contain the same reason. The reason is searched for anywhere in the text, as the count and the
  // record number stand before it: "skipped 1 of 2 records ... record 1: ...". Records count from
  // 0, so record 1 is the second.
  for (const auto& [reason, outcome] : skipped) {
    EXPECT_EQ(outcome.rfind("skipped: ", 0), 0u) << outcome;
    EXPECT_NE(outcome.find(reason), std::string::npos) << reason << "\n" << outcome;
  }
  const std::pair<const char*, std::string> whole[] = {
      // A cancelled or amended entry has no creation time to miss.
      {"<read>",
       reply_outcome<CancelBatchOrderInfo>(R"({"list":[{"orderId":"1","orderLinkId":"","category":"spot","symbol":"B"}]})")},
      {"invalid type: map, expected a sequence at line 1 column 44", reply_outcome<CreateBatchOrderInfo>(R"({"list":{}})")},
      {"missing field `list` at line 1 column 38", reply_outcome<CreateBatchOrderInfo>(R"({})")},
  };
  // Compared in full, position included, because these outcomes are the reply's own error or a
  // plain "<read>".
  for (const auto& [error, outcome] : whole) EXPECT_EQ(outcome, error);
}

TEST(BybitBatchRecords, Conversions) {
  auto created = Response<CreateBatchOrderInfo>::parse(load_reply("batch_create_reply.json"));
  ASSERT_TRUE(created) << created.error().to_string();
  // Bybit's per-entry outcome in "retExtInfo" plays no part.
  const auto orders = into_unified(created.value(), Exchange::BybitOption);
  ASSERT_EQ(orders.size(), 2u);
  // Order i must come from entry i: the loop pairs them by index, and the size check above keeps
  // the index within both lists.
  for (std::size_t i = 0; i < orders.size(); ++i) {
    const auto& o = orders[i];
    EXPECT_EQ(o.exchange_order_id.str(), created->result.list[i].orderId);
    EXPECT_EQ(o.client_order_id.str(), created->result.list[i].orderLinkId);
    EXPECT_EQ(o.symbol, "BTC-10FEB23-24000-C");
    EXPECT_EQ(o.exchange, Exchange::BybitOption);
    EXPECT_EQ(o.orig, created->result.list[i]);  // its own entry only
    // The reply's entries hold only ids, category, symbol and creation time, so the order must
    // leave these fields unset instead of filling in a default.
    EXPECT_FALSE(o.price || o.quantity || o.side || o.order_type || o.time_in_force || o.reduce_only);
  }
  EXPECT_EQ(orders[1].exchange_order_id.str(), "");

  const std::vector<CancelBatchOrderResult> entries{{"1", "a", "linear", "BTCUSDT"}, {"2", "", "linear", "ETHUSDT"}};
  const Response<CancelBatchOrderInfo> cancelled{0, "OK", {entries}, {}, 1};
  const Response<ReplaceBatchOrderInfo> amended{
      0, "OK", {{{"1", "a", "linear", "BTCUSDT"}, {"2", "", "linear", "ETHUSDT"}}}, {}, 1};
  // The same function takes cancel and amend replies. The two results are compared field by field,
  // as their orig members hold entries of different types.
  const auto c = cancel_into_unified(cancelled, Exchange::BybitLinear);
  const auto a = cancel_into_unified(amended, Exchange::BybitLinear);
  // Both sizes are asserted before the loop indexes the two lists side by side.
  ASSERT_EQ(c.size(), 2u);
  ASSERT_EQ(a.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(c[i].orig, entries[i]);
    EXPECT_EQ(c[i].symbol, entries[i].symbol);
    EXPECT_EQ(c[i].exchange_order_id, a[i].exchange_order_id);
    EXPECT_EQ(c[i].client_order_id, a[i].client_order_id);
    EXPECT_EQ(c[i].symbol, a[i].symbol);
    EXPECT_EQ(c[i].exchange, a[i].exchange);
    EXPECT_EQ(a[i].orig, amended.result.list[i]);
  }
  // A default reply has no entries and gives no orders, not an error.
  EXPECT_TRUE(cancel_into_unified(Response<CancelBatchOrderInfo>{}, Exchange::BybitLinear).empty());
}

TEST(BybitBatchRecords, Writers) {
  const ReplaceBatchOrderResult amended{"A1", "", "linear", "BTCUSDT"};
  // The record text keeps declaration order; the JSON value sorts its keys.
  EXPECT_EQ(lx_core::serde::to_json(amended), R"({"orderId":"A1","orderLinkId":"","category":"linear","symbol":"BTCUSDT"})");
  EXPECT_EQ(boost::json::serialize(to_json_value(amended)),
            R"({"category":"linear","orderId":"A1","orderLinkId":"","symbol":"BTCUSDT"})");
  // The quote inside the client id has to be escaped, or the text written would not be valid JSON.
  EXPECT_EQ(boost::json::serialize(to_json_value(CancelBatchOrderResult{"1", "c\"1", "spot", "B"})),
            R"({"category":"spot","orderId":"1","orderLinkId":"c\"1","symbol":"B"})");
  // Sorting puts createAt between category and orderId, although it is declared last.
  EXPECT_EQ(boost::json::serialize(to_json_value(CreateBatchOrderResult{"1", "c", "option", "B", "17"})),
            R"({"category":"option","createAt":"17","orderId":"1","orderLinkId":"c","symbol":"B"})");
  // The written text reads back.
  const CreateBatchOrderResult entry{"1", "c", "option", "B", "17"};
  // This holds only as long as the writer and the reader use the same key names, "createAt"
  // included.
  EXPECT_EQ(lx_core::serde::from_str<CreateBatchOrderResult>(lx_core::serde::to_json(entry)).value(), entry);
}

}  // namespace
}  // namespace lx_exchanges::bybit::models
