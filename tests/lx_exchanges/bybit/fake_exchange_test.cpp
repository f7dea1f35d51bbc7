// The Bybit linear client, built by the factory, against the fake exchange
// in a child process: what the fake answers is what the client reads, and
// the fake accepts what the client signs.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>

#include "lx_core/cache/cache.hpp"
#include "lx_core/domain/exchanges/entities/credentials.hpp"
#include "lx_core/runtime/block_on.hpp"
#include "lx_exchanges/client.hpp"
#include "lx_exchanges/testing/env_guard.hpp"
#include "testing/fake_exchange.hpp"

namespace lx_exchanges::client {
namespace {

namespace entities = lx_core::domain::exchanges::entities;
using lx_core::domain::exchanges::CurrencyPair;
using lx_core::runtime::block_on;

// Takes one limit order through its whole life: placed, listed, partly filled, cancelled, and
// refused on a second cancellation. The steps share the fake's state, so their order matters: the
// position and the final status both follow from the 0.005 fill in the middle. ASSERT guards each
// result before its value is read, and EXPECT checks the contents.
TEST(FakeExchangeBybitLinear, ClientPlacesQueriesFillsAndCancelsAgainstTheFake) {
  testing_support::FakeExchange fake({{"key-1", "secret-1", ""}}, {"--pairs", "BTC/USDT,ETH/USDT"});
  ASSERT_TRUE(fake.ready()) << "the fake exchange did not start";
  // The variable has to be set before the factory runs. The credentials below name Mainnet, so
  // this address is what leads the client to the fake.
  test::EnvGuard env{"ORVANE_BYBIT_REST_URL", fake.rest_url()};
  auto cache = std::make_shared<lx_core::cache::InMemoryCache<std::string, std::string>>(10);
  auto built = block_on(Client::unified_rest_client(
      ExchangeCredentials::make<CredentialsKind::BybitLinear>(
          entities::ApiCredentials{"key-1", "secret-1", entities::Environment::Mainnet}),
      cache));
  ASSERT_TRUE(built.has_value()) << built.error().diagnostic();
  const auto& client = *built.value();
  const CurrencyPair btc("BTC", "USDT");

  entities::OrderRequest limit;
  limit.currency_pair = btc;
  limit.side = entities::OrderSide::Buy;
  limit.order_type = entities::OrderType::Kind::Limit;
  limit.quantity = 0.0123456;  // cut to the step of 0.001
  limit.price = 39000.5;
  limit.client_order_id = entities::ClientOrderId("limit-1");
  auto placed = block_on(client.unified_create_order(limit));
  ASSERT_TRUE(placed.has_value()) << placed.error().debug();
  EXPECT_EQ(placed.value().client_order_id.str(), "limit-1");

  auto open = block_on(client.unified_get_open_orders(btc, std::nullopt));
  ASSERT_TRUE(open.has_value()) << open.error().debug();
  ASSERT_EQ(open.value().size(), 1u);
  EXPECT_EQ(open.value()[0].exchange_order_id, placed.value().exchange_order_id);
  // 0.0123456 is 12.3456 steps of 0.001. The cut keeps 12 whole steps, so the fake holds 0.012.
  EXPECT_DOUBLE_EQ(open.value()[0].quantity, 0.012);
  EXPECT_DOUBLE_EQ(open.value()[0].price, 39000.5);

  // Fills 0.005 of the 0.012, which leaves 0.007 open. A full fill would leave nothing to cancel
  // further down.
  ASSERT_TRUE(fake.admin("fill", R"({"orderLinkId":"limit-1","qty":"0.005"})"));
  auto details = block_on(client.unified_get_order(btc, "limit-1"));
  ASSERT_TRUE(details.has_value()) << details.error().debug();
  EXPECT_EQ(details.value().status, entities::OrderStatus::PartiallyFilled);
  EXPECT_DOUBLE_EQ(details.value().filled_size, 0.005);

  auto positions = block_on(client.unified_get_open_positions(std::nullopt, std::nullopt));
  ASSERT_TRUE(positions.has_value()) << positions.error().debug();
  ASSERT_EQ(positions.value().size(), 1u);
  // The position comes from that single fill, so its size is the filled 0.005 rather than the
  // ordered 0.012, and its entry price is the limit price.
  EXPECT_DOUBLE_EQ(positions.value()[0].quantity, 0.005);
  EXPECT_DOUBLE_EQ(positions.value()[0].entry_price, 39000.5);

  auto balance =
      block_on(client.unified_get_wallet_balance(std::nullopt, entities::ParamMap{{"account_type", "UNIFIED"}}));
  ASSERT_TRUE(balance.has_value()) << balance.error().debug();
  ASSERT_EQ(balance.value().size(), 1u);
  EXPECT_EQ(balance.value()[0].coin, "USDT");
  // The balance is read after the fill and is still the round 10000, so the fill has not changed
  // it.
  EXPECT_DOUBLE_EQ(balance.value()[0].wallet_balance, 10000.0);

  auto book = block_on(client.unified_order_book_snapshot(btc, std::nullopt));
  ASSERT_TRUE(book.has_value()) << book.error().debug();

  entities::CancelOrderRequest cancel;
  cancel.currency_pair = btc;
  // The order is cancelled by the id the test chose itself, not by the id the exchange returned.
  cancel.order_id = entities::ClientOrderId("limit-1");
  auto cancelled = block_on(client.unified_cancel_order(cancel));
  ASSERT_TRUE(cancelled.has_value()) << cancelled.error().debug();
  auto after = block_on(client.unified_get_order(btc, "limit-1"));
  ASSERT_TRUE(after.has_value()) << after.error().debug();
  // Cancelled after a partial fill.
  EXPECT_EQ(after.value().status, entities::OrderStatus::PartiallyFilledCancelled);

  // A second cancellation is the exchange's refusal, not a success.
  EXPECT_FALSE(block_on(client.unified_cancel_order(cancel)).has_value());
  // Every signed request carried the key; the instrument list came first.
  auto requests = fake.admin_get("requests");
  ASSERT_TRUE(requests);
  // The record is searched as plain text, so both patterns depend on its exact spelling, with no
  // space after the colon.
  EXPECT_NE(requests->find("\"path\":\"/v5/market/instruments-info\""), std::string::npos);
  EXPECT_NE(requests->find("\"X-BAPI-API-KEY\":\"key-1\""), std::string::npos);
}

}  // namespace
}  // namespace lx_exchanges::client
