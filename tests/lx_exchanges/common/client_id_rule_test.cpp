// Which client order ids each market takes, checked before anything is sent.

#include "lx_exchanges/common/client_id_rule.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lx_exchanges/client_id_rules.hpp"

namespace lx_exchanges::common {
namespace {

using lx_core::domain::exchanges::entities::Exchange;

TEST(ClientIdRule, EachMarketTakesTheIdsItsExchangeDocuments) {
  const std::string id36(36, 'a');
  struct Case {
    Exchange market;
    std::string id;
    bool taken;
  };
  // Most rows sit on either side of a limit: 36 characters pass for Bybit and 37 fail. For GateIo
  // a leading "t-" is not counted, so "t-" plus 28 characters passes at 30 in total, 29 without
  // the prefix fail, and "t-" alone fails because nothing follows it.
  const std::vector<Case> cases{
      {Exchange::BybitLinear, id36, true},
      {Exchange::BybitLinear, id36 + "b", false},
      {Exchange::BybitLinear, "", false},
      {Exchange::BybitLinear, "my-id_1", true},
      {Exchange::BybitLinear, "my.id", false},
      {Exchange::ZoomexLinear, "my id", false},
      {Exchange::BinanceLinear, "my.id:/x_y-z", true},
      {Exchange::BinanceLinear, "my id", false},
      {Exchange::BinanceLinear, "caf\xc3\xa9", false},
      {Exchange::BinanceSpot, id36 + "b", false},
      {Exchange::OkxLinear, std::string(32, '7'), true},
      {Exchange::OkxLinear, std::string(33, '7'), false},
      {Exchange::OkxLinear, "my-id", false},
      {Exchange::GateIoLinear, std::string(28, 'x'), true},
      {Exchange::GateIoLinear, "t-" + std::string(28, 'x'), true},
      {Exchange::GateIoLinear, std::string(29, 'x'), false},
      {Exchange::GateIoLinear, "t-", false},
      {Exchange::KucoinLinear, std::string(40, 'k'), true},
      {Exchange::KucoinLinear, std::string(41, 'k'), false},
      {Exchange::BitgetLinear, "a_b-c", true},
      {Exchange::BitmartLinear, "a_b", false},
      {Exchange::MexcLinear, std::string(33, 'm'), false},
  };
  for (const auto& c : cases) {
    // Quotes around the id keep the empty one visible in a failure message.
    SCOPED_TRACE(std::string(lx_core::domain::exchanges::entities::to_string(c.market)) + " \"" + c.id + "\"");
    EXPECT_EQ(follows(client_id_rule(c.market), c.id), c.taken);
  }
  // Every id the engine makes itself is taken everywhere.
  const std::string made = "0e5fe0c81700000000123Aa9dZ1j";
  // Walks the enum by number, which needs the markets to run from 0 without gaps. The id has 28
  // characters, GateIo's limit above, and only letters and digits, as the OKX rule demands.
  for (std::size_t i = 0; i < lx_core::domain::exchanges::entities::kExchangeCount; ++i)
    EXPECT_TRUE(follows(client_id_rule(static_cast<Exchange>(i)), made)) << i;
}

TEST(ClientIdRule, ARefusalNamesTheIdTheMarketAndTheRule) {
  // The limit and the character list in the text come from the market's rule: the OKX message
  // below says 32 and leaves out - and _.
  EXPECT_EQ(check_client_order_id("bybit_linear", client_id_rule(Exchange::BybitLinear), "").error().to_string(),
            "The client order id \"\" cannot be sent to bybit_linear: it must be 1 to 36 characters of 0-9, A-Z, "
            "a-z, - and _");
  EXPECT_EQ(check_client_order_id("okx_linear", client_id_rule(Exchange::OkxLinear), "a b").error().to_string(),
            "The client order id \"a b\" cannot be sent to okx_linear: it must be 1 to 32 characters of 0-9, A-Z "
            "and a-z");
  // Only the opening is compared, so the way the non-ASCII bytes are printed stays open.
  EXPECT_EQ(check_client_order_id("binance_linear", client_id_rule(Exchange::BinanceLinear), "x\xc3\xa9")
                .error()
                .to_string()
                .rfind("The client order id ", 0),
            0u);
  EXPECT_TRUE(check_client_order_id("bybit_linear", client_id_rule(Exchange::BybitLinear), "ok-1"));
}

}  // namespace
}  // namespace lx_exchanges::common
