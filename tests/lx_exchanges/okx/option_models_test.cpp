// OKX option records: the instrument with every field required, its numbers
// and expiry read strictly, the cache text round trip, and the listed order
// whose reduce-only flag is a flag.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "lx_exchanges/okx/option/rest/models.hpp"
#include "lx_exchanges/testing/fixtures.hpp"

namespace lx_exchanges::okx::option::models {
namespace {

using lx_exchanges::test::edit;
using lx_exchanges::test::expect_refused;

// Binds the folder name, so the tests below give only the file name.
std::string fixture(const char* name) { return lx_exchanges::test::load_fixture("okx", name); }

// The wire names and the record's own names go through one parse: `instType` beside
// `instrument_type` counts as a duplicate, and the cache text with its own names reads back.
TEST(OkxOptionInstruments, ReadStrictlyAndRoundTripThroughTheCacheText) {
  auto reply = SymbolInfoResponse::parse(fixture("instruments_option_btc.json"));
  ASSERT_TRUE(reply) << reply.error().message;
  ASSERT_EQ(reply->result.size(), 2u);
  EXPECT_EQ(reply->result[0].strike_price, 90000.0);
  // Milliseconds since 1970: 1743148800000 is 2025-03-28 08:00 UTC, the 250328 of the instrument
  // id.
  EXPECT_EQ(reply->result[0].expiry_time, 1743148800000u);
  EXPECT_EQ(reply->result[0].contract_multiplier, 0.01);

  // One record, so that every edit is made once.
  expect_refused<SymbolInfoResponse>(fixture("instruments_option_eth.json"), {
      {R"("category": "1",)", "", "missing field `category`"},
      {R"("instType": "OPTION",)", R"("instType": "OPTION", "instrument_type": "X",)",
       "duplicate field `instrument_type`"},
      {R"("stk": "3000")", R"("stk": "")", "error while parsing a float"},
      {R"("expTime": "1743148800000")", R"("expTime": 1743148800000)",
       "invalid type: integer `1743148800000`, expected a string"},
      {R"("expTime": "1743148800000")", R"("expTime": "-1")", "invalid digit found in string"},
      {R"("expTime": "1743148800000")", R"("expTime": "")", "cannot parse integer from empty string"},
      {R"("expTime": "1743148800000")", R"("expTime": "18446744073709551616")",
       "number too large to fit in target type"},
  });
  // A swap list (text strike, empty expiry) is not an option list.
  EXPECT_FALSE(SymbolInfoResponse::parse(fixture("instruments_swap_inverse.json")));

  // The cache text reads back equal, infinities included.
  SymbolInfoResponse edited = reply.value();
  // JSON has no number for infinity, so this value survives only if the cache text writes it in
  // another form that the reader accepts. Infinity equals itself, so the comparison at the end
  // still works; NaN would not.
  edited.result[1].max_limit_size = std::numeric_limits<double>::infinity();
  // A value this small is where number formatting tends to turn to exponents, and it must come
  // back as the same double.
  edited.result[1].tick_size = 0.0000001;
  const std::string text = edited.to_cache_text();
  // rfind with position 0 matches only at the start, so this pins the envelope names and the first
  // field of the first record.
  EXPECT_EQ(text.rfind(R"({"ret_code":"0","ret_msg":"","result":[{"instrument_type":"OPTION",)", 0), 0u) << text;
  EXPECT_NE(text.find(R"("strike_price":"90000")"), std::string::npos);
  EXPECT_NE(text.find(R"("expiry_time":"1743148800000")"), std::string::npos);
  auto back = SymbolInfoResponse::parse(text);
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(back.value(), edited);
}

TEST(OkxOptionInstruments, UnifiedInformation) {
  auto reply = SymbolInfoResponse::parse(fixture("instruments_option_btc.json"));
  ASSERT_TRUE(reply);
  // The largest 64-bit value still parses, while one more, 18446744073709551616, is refused by the
  // reader above. The range check on the time therefore belongs to into_unified.
  reply->result[0].expiry_time = std::numeric_limits<std::uint64_t>::max();
  auto far = into_unified(reply.value());
  ASSERT_FALSE(far);
  EXPECT_EQ(far.error().to_string(), "The expiry time 18446744073709551615 of BTC-USD-250328-90000-C is out of range");
  // Puts the good expiry back, so the NaN multiplier is the only reason left for the next refusal.
  reply->result[0].expiry_time = 1743148800000u;
  reply->result[0].contract_multiplier = std::nan("");
  EXPECT_FALSE(into_unified(reply.value()));
  // Two records of one id leave the later.
  reply->result[0] = reply->result[1];
  // Both records now share one id, and only the strike tells them apart: 1.0 in the result means
  // the later won.
  reply->result[1].strike_price = 1.0;
  auto one = into_unified(reply.value());
  ASSERT_TRUE(one) << one.error().to_string();
  ASSERT_EQ(one->size(), 1u);
  EXPECT_EQ(one->begin()->second.option_info->price, 1.0);
}

TEST(OkxOptionOrders, ReduceOnlyIsAFlag) {
  // Kept as text because the refusals below edit this same reply.
  const std::string base = fixture("open_orders_option.json");
  auto reply = Response<GetOrderResult>::parse(base);
  ASSERT_TRUE(reply) << reply.error().message;
  ASSERT_EQ(reply->result.size(), 2u);
  EXPECT_TRUE(reply->result[0].reduce_only);
  EXPECT_FALSE(reply->result[1].reduce_only);
  EXPECT_EQ(reply->result[1].size, 0.25);
  // A text flag must be exactly `true` or `false` in lower case, and the number 1 is neither text
  // nor boolean. Each edit spoils one field, so the message can come only from that field.
  expect_refused<Response<GetOrderResult>>(base, {
      {R"("reduceOnly": true)", R"("reduceOnly": "False")", "provided string was not `true` or `false`"},
      {R"("reduceOnly": true)", R"("reduceOnly": 1)",
       "data did not match any variant of untagged enum StringOrBool"},
      {R"("px": "0.5",
      "quickMgnType": "",)", R"("px": "0.5",)", "missing field `quick_margin_type`"},
      {R"("px": "0.5")", R"("px": "")", "error while parsing a float"},
  });
}

}  // namespace
}  // namespace lx_exchanges::okx::option::models
