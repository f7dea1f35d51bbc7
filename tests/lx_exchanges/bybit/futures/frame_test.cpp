// The futures client frame: identity, symbol information, the request
// address, the not-offered texts and the unified adapter's error wrapping.

#include <gtest/gtest.h>

#include "lx_core/domain/exchanges/rest_caller.hpp"
#include "lx_exchanges/bybit/futures/harness.hpp"
#include "testing/log_capture.hpp"

namespace lx_exchanges::bybit::futures {
namespace {

using namespace testing;
using lx_core::domain::exchanges::UnifiedRestAdapter;
using lx_core::domain::exchanges::UnifiedRestClientError;
using lx_core::domain::exchanges::common::ExchangeError;
using lx_core::domain::exchanges::common::ExchangeErrorKind;

// The exchange comes from the client type and its transport settings, while the id and the host
// are the values the harness passed in.
TEST(BybitFuturesFrame, IdentityOfBothMarkets) {
  Harness<linear::rest::Client> lin;
  Harness<inverse::rest::Client> inv;
  EXPECT_EQ(lin.client.exchange(), Exchange::BybitLinear);
  EXPECT_EQ(inv.client.exchange(), Exchange::BybitInverse);
  EXPECT_EQ(lin.client.client_id(), "bybit-linear_v5");
  EXPECT_EQ(run(inv.client.base_url()), kHost);
}

// Lookups are answered from the map given at construction. No reply is scripted, and the count at
// the end confirms that the linear client sent nothing.
TEST(BybitFuturesFrame, SymbolInfoLookup) {
  Harness<linear::rest::Client> h;
  // Without a pair the whole map comes back: all three default entries, BTCUSD included, even on
  // the linear client.
  auto all = run(h.client.get_symbol_info(std::nullopt, std::nullopt));
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), 3u);

  // The pair is joined to the key "BTCUSDT", and the unrelated parameter does not affect the
  // lookup.
  auto one = run(h.client.get_symbol_info(CurrencyPair("BTC", "USDT"), ParamMap{{"x", "y"}}));
  ASSERT_TRUE(one);
  ASSERT_EQ(one->size(), 1u);
  EXPECT_EQ(one->at("BTCUSDT").symbol, CurrencyPair("BTC", "USDT"));

  EXPECT_EQ(error_text(run(h.client.get_symbol_info(CurrencyPair("ETH", "USDC"), std::nullopt))),
            "Unable to find symbol info for ETHUSDC");

  // An empty map that was given is not the same as no map: the harness keeps it empty instead of
  // filling in the defaults. Asking for everything then succeeds with no entries, while asking for
  // one pair is an error.
  Harness<inverse::rest::Client> empty(SymbolInfoMap{});
  auto none = run(empty.client.get_symbol_info(std::nullopt, std::nullopt));
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  // A pair without quote is looked up by its base alone.
  EXPECT_EQ(error_text(run(empty.client.get_symbol_info(CurrencyPair("BTC", ""), std::nullopt))),
            "Unable to find symbol info for BTC");
  EXPECT_EQ(h.sender->request_count(), 0u);
}

TEST(BybitFuturesFrame, SpotMarginInfoIsNotOffered) {
  Harness<linear::rest::Client> lin;
  Harness<inverse::rest::Client> inv;
  EXPECT_EQ(error_text(run(lin.client.get_spot_margin_info({}))), "BybitLinear has yet to implement get_spot_margin_info");
  EXPECT_EQ(error_text(run(inv.client.get_spot_margin_info({"BTC"}))),
            "BybitInverse has yet to implement get_spot_margin_info");
  // Counts cannot be negative, so a sum of 0 means that neither client sent anything.
  EXPECT_EQ(lin.sender->request_count() + inv.sender->request_count(), 0u);
}

TEST(BybitFuturesFrame, DebugFormNamesTheFieldsAndHidesTheSecret) {
  Harness<linear::rest::Client> h;
  const std::string text = lx_core::fmt::debug_string(h.client);
  EXPECT_EQ(text.rfind("Client { rest_client: ExchangeClient { ", 0), 0u) << text;
  EXPECT_NE(text.find(R"(base_url: "api.bybit.com", client_id: "bybit-linear_v5", )"), std::string::npos) << text;
  // Both strings must match the key and secret in scripted_transport. If only the harness changed,
  // these searches would still find nothing and would no longer prove that the values are hidden.
  EXPECT_EQ(text.find("test-secret"), std::string::npos);
  EXPECT_EQ(text.find("test-key-0001"), std::string::npos);
}

// The adapter puts its own sentence in front of the client's error and still gives access to the
// inner error. Both calls fail before anything is sent, so the sender needs no script.
TEST(BybitFuturesFrame, UnifiedOperationsWrapNativeFailures) {
  UnifiedRestAdapter<inverse::rest::Client> adapter(
      scripted_transport(std::make_shared<ScriptedSender>(), Exchange::BybitInverse, API::InverseV5), kHost, "id",
      FuturesSymbolMap{}, SymbolInfoMap{});
  // The symbol has to come from the extra parameters here, and the map is empty. The inner text
  // names get_position_info, not the unified operation that was called.
  auto r = run(adapter.unified_get_current_hedge_mode(ParamMap{}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), UnifiedRestClientError::Kind::Exchange);
  EXPECT_EQ(r.error().to_string(),
            "An error occurred while calling the exchange's rest API: "
            "Symbol is required to be passed in extra_param for get_position_info");
  auto margin = run(adapter.unified_get_spot_margin_info({}));
  ASSERT_FALSE(margin);
  EXPECT_EQ(margin.error().exchange_error()->to_string(), "BybitInverse has yet to implement get_spot_margin_info");
  // The cast selects the interface type, so the debug text is reached through the base class
  // rather than the adapter's own type.
  EXPECT_EQ(lx_core::fmt::debug_string(static_cast<const lx_core::domain::exchanges::UnifiedRestClient&>(adapter))
                .rfind("Client { ", 0),
            0u);
}

// Contrasts two failures of the same call: first the exchange refuses, then it reports success
// with content that cannot be read. Both arrive as ExchangeError, but only the refusal carries a
// code.
TEST(BybitFuturesFrame, TransportAndReadingFailures) {
  Harness<linear::rest::Client> h;
  h.reply(R"({"retCode":10003,"retMsg":"API key is invalid.","result":{},"retExtInfo":{},"time":1})");
  auto refused = run(h.client.get_open_positions(std::nullopt, std::nullopt));
  ASSERT_FALSE(refused);
  const auto* ex = refused.error().downcast<ExchangeError>();
  ASSERT_NE(ex, nullptr);
  EXPECT_EQ(*ex, (ExchangeError{ExchangeErrorKind::Authentication, "API key is invalid.", 10003}));

  // The capture starts after the refused call, so the record searched for below belongs to the
  // second reply.
  testing_support::LogCapture logs(lx_core::log::Level::Debug);
  h.reply(R"({"retCode":0,"retMsg":"OK","result":{"list":[]},"retExtInfo":{},"time":1})");
  auto unread = run(h.client.get_open_positions(std::nullopt, std::nullopt));
  ASSERT_FALSE(unread);
  ex = unread.error().downcast<ExchangeError>();
  ASSERT_NE(ex, nullptr);
  EXPECT_EQ(ex->error_type.kind(), ExchangeErrorKind::ParsingError);
  // The exchange reported no error, so there is no code to pass on. The kind and the message come
  // from the reader.
  EXPECT_EQ(ex->code, std::nullopt);
  EXPECT_EQ(ex->message.rfind("Unable to parse positions: Error(\"missing field", 0), 0u) << ex->message;
  // The raw reply was logged before it was read.
  bool logged = false;
  for (const auto& r : logs.records()) {
    if (r.target == "lx_exchanges::bybit::linear::rest::client" &&
        r.message.rfind("Raw response from [get_open_positions]: ", 0) == 0)
      logged = true;
  }
  EXPECT_TRUE(logged);
}

}  // namespace
}  // namespace lx_exchanges::bybit::futures
